// The module common: its export list and bindings, and the own-path test of the system.
#include "keldro/utils/common/common.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

// The own-path test reads a path as pathlib.Path reads it on the POSIX systems the library is
// built for, on the text alone: the same components, so the same answer as comparing the Path
// with its parents, for every kind of argument Path accepts, without making path objects.

// One component: a slice of one of the argument's texts.
struct Component {
    PyObject* text;  // Borrowed reference: owned by PathComponents::texts
    Py_ssize_t start;
    Py_ssize_t end;

    Py_ssize_t size() const { return end - start; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ_CHAR(text, start + i); }

    bool operator==(const Component& other) const {
        if (size() != other.size()) return false;
        for (Py_ssize_t i = 0; i < size(); ++i) {
            if (at(i) != other.at(i)) return false;
        }
        return true;
    }

    bool equals(std::string_view ascii) const {
        if (size() != static_cast<Py_ssize_t>(ascii.size())) return false;
        for (Py_ssize_t i = 0; i < size(); ++i) {
            if (at(i) != static_cast<unsigned char>(ascii[static_cast<size_t>(i)])) return false;
        }
        return true;
    }
};

// What pathlib keeps of a path: its root ("", "/" or "//": exactly two leading slashes stay
// two, more become one) and its components, without empty ones and ".".
struct PathComponents {
    std::vector<py::object> texts;
    std::string_view root;
    std::vector<Component> components;
};

// The root and components of one text; false when the text has a root, which ends pathlib's
// reading: the texts before it (to its left) do not count.
bool read_text(PyObject* text, PathComponents& path) {
    common::checked(PyUnicode_READY(text));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t slashes = 0;
    while (slashes < length && PyUnicode_READ_CHAR(text, slashes) == '/') ++slashes;
    // Components are read backwards, as later texts' components come first here.
    Py_ssize_t end = length;
    for (Py_ssize_t i = length - 1; i >= slashes - 1; --i) {
        if (i >= slashes && PyUnicode_READ_CHAR(text, i) != '/') continue;
        Component component{text, i + 1, end};
        if (component.size() > 0 && !component.equals(".")) path.components.push_back(component);
        end = i;
    }
    if (slashes == 0) return true;
    path.root = slashes == 2 ? std::string_view("//") : std::string_view("/");
    return false;
}

// The texts Path(value) reads: those of a path object's parts, or the text os.fspath gives.
std::vector<py::object> path_texts(py::handle value) {
    std::vector<py::object> texts;
    if (py::isinstance(value, common::cached_import<"pathlib", "PurePath">())) {
        for (py::handle part : value.attr(common::interned<"parts">())) {
            texts.push_back(py::reinterpret_borrow<py::object>(part));
        }
        return texts;
    }
    py::object text = common::steal(PyOS_FSPath(value.ptr()));
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "argument should be a str object or an os.PathLike object returning str, "
                     "not %R",
                     reinterpret_cast<PyObject*>(Py_TYPE(text.ptr())));
        throw py::error_already_set();
    }
    texts.push_back(std::move(text));
    return texts;
}

PathComponents path_components(py::handle value) {
    PathComponents path;
    path.texts = path_texts(value);
    for (auto text = path.texts.rbegin(); text != path.texts.rend(); ++text) {
        if (!read_text(text->ptr(), path)) break;
    }
    std::reverse(path.components.begin(), path.components.end());
    return path;
}

// Path(path).parents holds `directory`: the same root, and the directory's components a proper
// beginning of the path's.
bool is_below(const PathComponents& path, const PathComponents& directory) {
    if (path.root != directory.root) return false;
    if (directory.components.size() >= path.components.size()) return false;
    return std::equal(directory.components.begin(), directory.components.end(),
                      path.components.begin());
}

bool has_component(const PathComponents& path, std::string_view name) {
    return std::any_of(path.components.begin(), path.components.end(),
                       [&](const Component& component) { return component.equals(name); });
}

// The directory that holds the product package's initialiser: Path(tamberlox.__file__).parent.
PathComponents product_directory() {
    PathComponents directory =
        path_components(common::cached_import<"tamberlox">().attr(common::interned<"__file__">()));
    if (!directory.components.empty()) directory.components.pop_back();
    return directory;
}

}  // namespace

bool is_own_path(py::handle path) {
    PathComponents components = path_components(path);
    if (is_below(components, product_directory())) return true;
    return has_component(components, "__obfuscated__") && has_component(components, "tamberlox");
}

bool is_in_product_dir(py::handle path) {
    return is_below(path_components(path), product_directory());
}

}  // namespace utils

void init_utils_common(py::module_& m) {
    py::list exported;
    for (const char* name : {"exit_process", "sleep", "print_error", "is_own_path"}) {
        exported.append(name);
    }
    m.attr("__all__") = exported;
    m.def("is_own_path", [](py::object path) { return utils::is_own_path(path); }, py::arg("path"));
    utils::bind_console(m);
    utils::bind_block_guards(m);
    utils::bind_stderr_proxy(m);
    utils::bind_small_helpers(m);
    utils::bind_module_paths(m);
    utils::bind_signals(m);
}

}  // namespace tamberlox::keldro
