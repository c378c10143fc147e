// Every text the system shows the developer about its own work. The catalogue only builds
// strings; its callers decide whether a text is printed, logged or carried by an exception.
#include "keldro/foundation/constants/constants_internal.hpp"

#include "common/pyclass.hpp"

#include <string>
#include <utility>

namespace tamberlox::keldro {

namespace {

// Notices whose wording is free of arguments and of the rest of the catalogue.
constexpr std::pair<const char*, const char*> kNotices[] = {
    {"reloader_failure",
     "Tamberlox ran into an internal error and recovered.\n"
     "The last change may not have been applied; save the file again to retry."},
    {"critical_reloader_failure",
     "Tamberlox ran into an internal error it cannot recover from and has to stop the program."},
    {"user_hook_failure", "A hook in your configuration file raised an exception."},
    {"desync_notice",
     "Your running program is out of sync with its sources and can no longer be hot reloaded.\n"
     "Restart the program to continue."},
    {"program_not_found",
     "The program to run was found neither as a file, nor as a module, nor on the search path."},
    {"exe_target_unsupported",
     "Running .exe files is not supported; give a Python file or module."},
    {"service_unreachable",
     "Could not reach the Tamberlox service: the request failed with an HTTP or connection error."},
};

constexpr const char* kNoFilesWatched =
    "No files are watched.\nEditing files will have no effect!\nOnly files inside current working "
    "directory or directories specified in TAMBERLOXPATH environmental variable are watched.";
constexpr const char* kFrameReloadError =
    "An exception occurred during reloading current frame.\nFix your changes and save to reload "
    "or accept exception by resuming the debugger";
constexpr const char* kUserMistake =
    "Oops, it seems like you made a mistake.\nFix your changes and save to reload.";
constexpr const char* kSponsorNotice =
    "If you like this project consider becoming a sponsor or giving a star at ";

std::string text_of(const py::handle& value) {
    return py::str(value);
}

// Notices read the same on every platform: paths are shown with "/" separators.
std::string slashed(const py::handle& path) {
    std::string text = text_of(path);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

py::object make_reload_notices(py::module_& m) {
    using Self = py::object;
    return common::ClassBuilder(m, "ReloadNotices", py::tuple(), "Messages.ReloadNotices")
        .method(
            "file_deleted",
            [](Self, py::object path) { return "File " + quoted(slashed(path)) + " deleted"; },
            py::arg("path"))
        .method(
            "file_moved",
            [](Self, py::object old_path, py::object new_path) {
                return "File " + quoted(slashed(old_path)) + " Moved to " + slashed(new_path);
            },
            py::arg("old"), py::arg("new"))
        .method(
            "function_deleted",
            [](Self, py::object name) { return "Function " + quoted(text_of(name)) + " deleted"; },
            py::arg("name"))
        .method(
            "class_deleted",
            [](Self, py::object name) { return "Class " + quoted(text_of(name)) + " deleted"; },
            py::arg("name"))
        .method(
            "base_class_changed",
            [](Self, py::object name) {
                return "Changed base class for class " + quoted(text_of(name));
            },
            py::arg("name"))
        .build();
}

std::string watching_files(const py::object& count) {
    bool plural = count > py::int_(1);
    return "Watching " + text_of(count) + " file" + (plural ? "s" : "") + ".\n";
}

std::string loaded_watched_modules(const py::iterable& paths, const py::object& count) {
    std::string text = "\nLoaded " + text_of(count) + " watched modules so far from paths:\n";
    for (py::handle path : paths) text += " - " + text_of(path) + "\n";
    return text;
}

std::string functions_on_stack(const py::iterable& names_in) {
    py::list names(names_in);
    bool single = py::len(names) == 1;
    const char* suffix = single ? "" : "s";
    std::string text = std::string("Following function") + suffix + " " + (single ? "is" : "are") +
                       " currently being executed on call stack:\n";
    for (py::handle name : names) text += "- " + text_of(name) + "\n";
    return text + "Changes might not be visible until the function" + suffix +
           " are executed again.\nModifying functions executing on call stack is currently only "
           "possible in suspended frames during debugging.";
}

void add_text_methods(common::ClassBuilder& builder, py::module_& constants) {
    using Self = py::object;
    builder
        .method(
            "watched_path_missing",
            [](Self, py::object path) {
                return "Path " + quoted(text_of(path)) +
                       " was selected to be watched but does not exit and will be ignored.";
            },
            py::arg("path"))
        .method(
            "option_errors",
            [](Self, py::object path) { return "Found option errors in file: " + text_of(path); },
            py::arg("path"))
        .method(
            "watching_files", [](Self, py::object count) { return watching_files(count); },
            py::arg("count"))
        .method("many_files_watched",
                [constants](Self) {
                    return "Already watching " + text_of(constants.attr("MANY_FILES_THRESHOLD")) +
                           " files.\nIf you are experiencing slow startups consider limiting "
                           "number of watched files by changing current work directory or "
                           "ignoring directories.\n";
                })
        .method(
            "loaded_watched_modules",
            [](Self, py::iterable paths, py::object count) {
                return loaded_watched_modules(paths, count);
            },
            py::arg("paths"), py::arg("count"))
        .method(
            "functions_on_stack",
            [](Self, py::iterable names) { return functions_on_stack(names); }, py::arg("self"),
            py::arg("names"))
        .method(
            "modified_not_loaded",
            [](Self, py::object path) {
                return "File " + quoted(text_of(path)) +
                       " has been modified but is not loaded yet.\nHot reloading not needed.";
            },
            py::arg("path"))
        .method(
            "plugin_too_old",
            [](Self, py::object version) {
                return "Your plugin version is too low. At least " + text_of(version) +
                       " version is needed.\nSome of the features might not work properly.";
            },
            py::arg("version"));
}

}  // namespace

py::object make_messages_class(py::module_& constants) {
    py::object reload_notices = make_reload_notices(constants);
    std::string sponsor = kSponsorNotice + text_of(constants.attr("PROJECT_URL"));
    common::ClassBuilder builder(constants, "Messages");
    builder.attr("no_files_watched", py::str(kNoFilesWatched))
        .attr("frame_reload_error", py::str(kFrameReloadError))
        .attr("user_mistake", py::str(kUserMistake))
        .attr("sponsor_notice", py::str(sponsor));
    for (const auto& [name, text] : kNotices) builder.attr(name, py::str(text));
    // The telemetry runner's name for the text of a failure the system cannot recover from.
    builder.property("critical_failure",
                     [](py::object self) { return self.attr("critical_reloader_failure"); });
    builder.attr("ReloadNotices", reload_notices).attr("reload_notices", reload_notices());
    add_text_methods(builder, constants);
    return builder.build();
}

}  // namespace tamberlox::keldro
