// The module file_cache: records that describe one source file each, stored on disk as pickles
// between runs of the developer's program.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro {

namespace {

py::object make_cache_info(py::module_& m) {
    py::object text = py::module_::import("builtins").attr("str");
    py::dict keys;
    keys["version"] = text;
    keys["python_version"] = text;
    py::object info = common::import_attr("typing", "TypedDict")("CacheInfo", keys);
    info.attr("__module__") = m.attr("__name__");
    return info;
}

}  // namespace

void init_utils_file_cache(py::module_& m) {
    m.attr("__all__") = py::make_tuple("FileCache");
    m.attr("CacheInfo") = make_cache_info(m);
    m.attr("CacheEntry") = file_cache::make_cache_entry_class(m);
    m.attr("T") =
        common::import_attr("typing", "TypeVar")("T", py::arg("bound") = m.attr("CacheEntry"));
    m.attr("CacheUnpickler") = file_cache::make_cache_unpickler_class(m);
    m.attr("FileCache") = file_cache::make_file_cache_class(m, m.attr("T"));
}

}  // namespace tamberlox::keldro
