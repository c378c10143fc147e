// The module code_utils: builds, inspects, compiles and runs code objects, and finds the live
// functions that run them.
#include "keldro/utils/code_utils.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

constexpr const char* kTraceGuard = "tamberlox.keldro.utils.trace_guard";
constexpr const char* kCommon = "tamberlox.keldro.utils.common";

const py::object& gc_get_referrers() {
    return common::cached_import<"gc", "get_referrers">();
}

py::handle code_type() {
    return reinterpret_cast<PyObject*>(&PyCode_Type);
}

void append_children_first(py::handle code, py::list& out) {
    py::tuple constants = code.attr("co_consts");
    for (py::handle constant : constants) {
        if (PyCode_Check(constant.ptr())) append_children_first(constant, out);
    }
    out.append(code);
}

bool equals(py::handle left, py::handle right) {
    return common::checked(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ)) != 0;
}

// Where the constructor takes the field `key`; the same ValueError as list.index otherwise.
std::size_t field_position(py::handle key) {
    for (std::size_t i = 0; i < kCodeFieldOrder.size(); ++i) {
        if (equals(py::str(kCodeFieldOrder[i]), key)) return i;
    }
    throw py::value_error(py::repr(key).cast<std::string>() + " is not in list");
}

// Bytes and path objects name a file by their decoded text; anything else by its str().
py::object path_text(py::handle path) {
    if (PyUnicode_Check(path.ptr())) return py::reinterpret_borrow<py::object>(path);
    if (PyBytes_Check(path.ptr()) || py::hasattr(py::type::handle_of(path), "__fspath__")) {
        return common::import_attr("os", "fsdecode")(path);
    }
    return py::str(path);
}

// The two halves of a line-table entry, read lazily so that an odd last byte fails only when
// the walk reaches it, with the IndexError of the table itself.
struct PairCursor {
    py::object table;
    Py_ssize_t index;

    py::tuple operator*() const {
        py::object first = table[py::int_(index)];
        py::object second = table[py::int_(index + 1)];
        return py::make_tuple(first, second);
    }
    PairCursor& operator++() {
        index += 2;
        return *this;
    }
};

struct PairEnd {
    Py_ssize_t size;
};

bool operator==(const PairCursor& cursor, const PairEnd& end) {
    return cursor.index >= end.size;
}

py::iterator byte_pairs(py::object table) {
    Py_ssize_t size = static_cast<Py_ssize_t>(py::len(table));
    return py::make_iterator(PairCursor{std::move(table), 0}, PairEnd{size});
}

}  // namespace

py::list nested_code_objects(py::handle code) {
    py::list out;
    append_children_first(code, out);
    return out;
}

namespace {

bool runs(py::handle function, py::handle code, py::handle globals) {
    return PyFunction_Check(function.ptr()) && PyFunction_GET_CODE(function.ptr()) == code.ptr() &&
           PyFunction_GET_GLOBALS(function.ptr()) == globals.ptr();
}

// The functions of the namespace last searched, as one walk of the heap found them (by weak
// reference, so the list keeps none alive), and the collection counts taken before that walk.
// A reload looks up the functions of many definitions of one module in a row, each lookup a
// walk of every tracked object otherwise: hundreds of them when an edit moves the definitions
// below it. The namespace is held, so its identity cannot pass to another dict.
struct NamespaceScan {
    py::object globals;
    py::object functions;
    py::object counts;
};

NamespaceScan& last_scan() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NamespaceScan> storage;
    return storage
        .call_once_and_store_result(
            [] { return NamespaceScan{py::object(), py::list(), py::list()}; })
        .get_stored();
}

// Whether the objects made since `counts` may lie in the oldest generation, where a search of
// the generations would walk the whole heap again.
bool reached_oldest_generation(py::handle counts, const py::list& now) {
    Py_ssize_t last = static_cast<Py_ssize_t>(py::len(now)) - 1;
    py::list before = py::reinterpret_borrow<py::list>(counts);
    for (Py_ssize_t generation = std::max<Py_ssize_t>(last - 1, 0); generation <= last;
         ++generation) {
        if (!equals(now[generation], before[generation])) return true;
    }
    return false;
}

void scan_namespace(NamespaceScan& scan, py::handle globals, py::list counts) {
    // The collector visits every object it tracks to find the referrers: a scan of the heap.
    py::list referrers = gc_get_referrers()(globals);
    py::list functions;
    for (py::handle referrer : referrers) {
        if (!PyFunction_Check(referrer.ptr())) continue;
        if (PyFunction_GET_GLOBALS(referrer.ptr()) != globals.ptr()) continue;
        functions.append(common::steal(PyWeakref_NewRef(referrer.ptr(), nullptr)));
    }
    scan.globals = py::reinterpret_borrow<py::object>(globals);
    scan.functions = std::move(functions);
    scan.counts = std::move(counts);
}

}  // namespace

// Those alive of the functions the last walk found, checked again (a function's code may have
// been swapped since), and those made since the walk, which lie in the young generations.
py::set functions_of_code(py::handle code, py::handle globals) {
    NamespaceScan& scan = last_scan();
    py::list now = collection_counts();
    bool known =
        scan.globals && scan.globals.is(globals) && !reached_oldest_generation(scan.counts, now);
    if (!known) scan_namespace(scan, globals, now);
    py::set found;
    for (py::handle reference : scan.functions) {
        py::handle function = PyWeakref_GetObject(reference.ptr());
        if (runs(function, code, globals)) found.add(function);
    }
    if (known) {
        for (py::handle function : functions_made_since(code, globals, scan.counts)) {
            found.add(function);
        }
    }
    return found;
}

py::list collection_counts() {
    py::list counts;
    for (py::handle stats : common::cached_import<"gc", "get_stats">()()) {
        counts.append(stats["collections"]);
    }
    return counts;
}

py::set functions_made_since(py::handle code, py::handle globals, py::handle counts) {
    py::list now = collection_counts();
    // A new container starts in the youngest generation, and a collection of a generation
    // moves what survives of it and the younger ones into the next: the functions made since
    // the counts were taken lie no further than one generation past the oldest collected.
    Py_ssize_t last = static_cast<Py_ssize_t>(py::len(now)) - 1;
    Py_ssize_t oldest = 0;
    for (Py_ssize_t generation = 0; generation <= last; ++generation) {
        if (!equals(now[generation], py::reinterpret_borrow<py::list>(counts)[generation])) {
            oldest = std::min(generation + 1, last);
        }
    }
    py::set found;
    for (Py_ssize_t generation = 0; generation <= oldest; ++generation) {
        py::list objects =
            common::cached_import<"gc", "get_objects">()(py::arg("generation") = generation);
        for (py::handle object : objects) {
            if (runs(object, code, globals)) found.add(object);
        }
    }
    return found;
}

py::object replace_code(py::handle code, py::handle fields) {
    py::list arguments;
    for (const char* name : kCodeFieldOrder) arguments.append(code.attr(name));
    for (py::handle item : fields.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        arguments[field_position(pair[0])] = pair[1];
    }
    return code_type()(*arguments);
}

py::object nested_code(py::handle code, const py::str& name) {
    py::object current = py::reinterpret_borrow<py::object>(code);
    for (py::handle part : name.attr("split")(".")) {
        py::object match;
        for (py::handle constant : py::tuple(current.attr("co_consts"))) {
            if (PyCode_Check(constant.ptr()) && equals(constant.attr("co_name"), part)) {
                match = py::reinterpret_borrow<py::object>(constant);
                break;
            }
        }
        if (!match) throw std::runtime_error("Cannot get code");
        current = std::move(match);
    }
    return current;
}

py::object compile_code(py::handle source, py::handle path, py::handle mode) {
    py::object file_name = path_text(path);
    // The compiler's warnings would otherwise reach the developer's console as the program's.
    py::object proxy = common::import_attr(kCommon, "install_stderr_proxy")();
    auto compiled = common::with_context(
        proxy, [&] { return common::import_attr("builtins", "compile")(source, file_name, mode); });
    return compiled ? *compiled : py::object(py::none());
}

void exec_code(py::handle code, py::handle globals, py::handle locals) {
    py::object proxy = common::import_attr(kCommon, "install_stderr_proxy")();
    common::with_context(proxy, [&] {
        // Keeps an attached debugger from tracing or stopping in code run for the developer.
        py::object suspended = common::import_attr(kTraceGuard, "suspended_trace")();
        common::with_context(suspended, [&] {
            // What the code writes is the program's own output: straight to the interpreter's
            // stream, past the proxy that would drop it while the system's frames are below.
            py::object own_stream = common::import_attr(kCommon, "restore_stderr")();
            common::with_context(own_stream, [&] {
                common::import_attr("builtins", "exec")(code, globals, locals);
            });
        });
    });
}

}  // namespace utils

namespace {

py::object code_fields_type(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::object bytes_type = builtins.attr("bytes");
    py::object str_type = builtins.attr("str");
    py::object any_tuple = typing.attr("Tuple")[py::make_tuple(typing.attr("Any"), py::ellipsis())];
    py::object str_tuple = typing.attr("Tuple")[py::make_tuple(str_type, py::ellipsis())];
    py::dict keywords;
    keywords["total"] = false;
    return common::ClassBuilder(
               m, "CodeFields",
               py::make_tuple(common::import_attr("typing_extensions", "TypedDict")))
        .field("co_argcount", int_type)
        .field("co_posonlyargcount", int_type)
        .field("co_kwonlyargcount", int_type)
        .field("co_nlocals", int_type)
        .field("co_stacksize", int_type)
        .field("co_flags", int_type)
        .field("co_code", bytes_type)
        .field("co_consts", any_tuple)
        .field("co_names", str_tuple)
        .field("co_varnames", str_tuple)
        .field("co_filename", str_type)
        .field("co_name", str_type)
        .field("co_firstlineno", int_type)
        .field("co_lnotab", bytes_type)
        .field("co_freevars", any_tuple)
        .field("co_cellvars", any_tuple)
        .field("co_linetable", bytes_type)
        .build(keywords);
}

py::list code_field_order() {
    py::list order;
    for (const char* name : utils::kCodeFieldOrder) order.append(name);
    return order;
}

py::dict line_table_fields(py::object table) {
    py::dict fields;
    fields[utils::kLineTableAttr] = std::move(table);
    return fields;
}

// The module's `__getattr__`: `CodeFields`, a type that only annotations and tests read, is
// made at its first read. Its base comes from typing_extensions, whose import was a few
// milliseconds of every start.
py::object lazy_attribute(py::module_ m, const std::string& name) {
    if (name != "CodeFields") {
        throw py::attribute_error("module '" + py::str(m.attr("__name__")).cast<std::string>() +
                                  "' has no attribute '" + name + "'");
    }
    py::object made = code_fields_type(m);
    return m.attr("__dict__").attr("setdefault")("CodeFields", made);
}

}  // namespace

void init_utils_code_utils(py::module_& m) {
    py::module_ self_module = m;
    m.def("__getattr__",
          [self_module](const std::string& name) { return lazy_attribute(self_module, name); });
    m.attr("CODE_FIELD_ORDER") = code_field_order();
    m.attr("LINE_TABLE_ATTR") = utils::kLineTableAttr;

    m.def("replace_code", &utils::replace_code, py::arg("code"), py::arg("fields"));
    m.def("byte_pairs", &utils::byte_pairs, py::arg("table"));
    m.def(
        "walk_code", [](py::object code) { return py::iter(utils::nested_code_objects(code)); },
        py::arg("code"));
    m.attr("walk_code_objects") = m.attr("walk_code");
    m.def(
        "get_line_table", [](py::object code) { return code.attr(utils::kLineTableAttr); },
        py::arg("code"));
    m.def("line_table_fields", &line_table_fields, py::arg("table"));
    m.def(
        "exec_code",
        [](py::object code, py::object globals, py::object locals) {
            utils::exec_code(code, globals, locals);
        },
        py::arg("code"), py::arg("globals") = py::none(), py::arg("locals") = py::none());
    m.def(
        "compile_code",
        [](py::object source, py::object path, py::object mode) {
            return utils::compile_code(source, path, mode);
        },
        py::arg("source"), py::arg("path"), py::arg("mode") = "exec");
    m.def(
        "nested_code", [](py::object code, py::str name) { return utils::nested_code(code, name); },
        py::arg("code"), py::arg("name"));
    m.def(
        "functions_of_code",
        [](py::object code, py::object globals) { return utils::functions_of_code(code, globals); },
        py::arg("code"), py::arg("globals"));

    py::list all;
    for (const char* name :
         {"replace_code", "byte_pairs", "walk_code", "get_line_table", "line_table_fields",
          "exec_code", "compile_code", "nested_code", "functions_of_code"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace tamberlox::keldro
