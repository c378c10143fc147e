// What the error guards use of other modules. Every service is looked up when it is called:
// logs, utils and telemetry import this module themselves, and tests patch the services in
// their modules.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

// Gives the guards late-bound access to Python objects: each call goes through import_attr by
// module and attribute name, so a replacement patched into the owning module is seen by the next
// call. Only the logger is kept, as an attribute of the errors module itself.
py::object errors_attr(const char* name) {
    return common::import_attr(kModuleName, name);
}

// PyObject_IsTrue gives 1, 0 or -1; checked handles the -1 of a raising __bool__, so an error is
// not read as true.
bool is_true(py::handle value) {
    return common::checked(PyObject_IsTrue(value.ptr())) != 0;
}

namespace services {

namespace {

constexpr const char* kUtilsCommon = "tamberlox.keldro.utils.common";
constexpr const char* kFrameUtils = "tamberlox.keldro.utils.frame_utils";

}  // namespace

py::object logger() {
    py::module_ errors = py::module_::import(kModuleName);
    // A logger already set on the module wins, so log_manager is asked only while the attribute is
    // absent.
    if (py::hasattr(errors, "logger")) return errors.attr("logger");
    py::object made = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                          .attr("get_logger")(kModuleName);
    errors.attr("logger") = made;
    return made;
}

py::object dev_options() {
    return common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
}

py::object message_text(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.constants", "messages").attr(name);
}

py::object user_config_path() {
    return common::import_attr("tamberlox.keldro.foundation.constants", "USER_CONFIG_PATH");
}

void report_exception(py::handle exception) {
    common::import_attr("tamberlox.keldro.telemetry.error_reporting",
                        "report_exception")(exception);
}

void print_error(py::handle text) {
    common::import_attr(kUtilsCommon, "print_error")(text);
}

// Can return when the Python function is patched; the guards then carry on to their own return
// value.
void exit_process(int code) {
    common::import_attr(kUtilsCommon, "exit_process")(code);
}

py::object restore_stderr() {
    return common::import_attr(kUtilsCommon, "restore_stderr")();
}

// The result is a context manager: the caller hands it to with_context, which encloses the
// formatting that needs the replaced attribute.
py::object temporary_attribute(py::handle target, const char* name, py::handle value) {
    return common::import_attr(kUtilsCommon, "temporary_attribute")(target, name, value);
}

py::object traceback_line_in_file(py::handle tb, py::handle path) {
    return common::import_attr("tamberlox.keldro.utils.traceback_utils", "traceback_line_in_file")(
        tb, path);
}

// walk_user_frames asks this first, so a system frame neither shows nor clears a pending run of
// bootstrap frames.
bool is_own_frame(py::handle frame) {
    return is_true(common::import_attr(kFrameUtils, "is_own_frame")(frame));
}

bool is_importlib_frame(py::handle frame) {
    return is_true(common::import_attr(kFrameUtils, "is_importlib_frame")(frame));
}

}  // namespace services

}  // namespace tamberlox::keldro::errors
