// Structural keys and structural equality of syntax trees. Both run on every node of every file
// that is loaded or compared, so they walk the node dictionaries through the C API directly.
#include <vector>

#include "keldro/utils/ast_structure.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

// The values of a node that make up its key, not yet turned into keys, in dictionary order,
// held as strong references (values may run code that changes the node while they are
// compared). The class name takes the place of the first "__type__" entry, else it comes last;
// a text is its own key, so it can stand among the raw values. Nodes rarely have more than a
// dozen entries, so they stay in place rather than on the heap.
class KeyValues {
  public:
    KeyValues(py::handle node, bool keep_lines) {
        PyObject** dict_slot = _PyObject_GetDictPtr(node.ptr());
        PyObject* dict = dict_slot != nullptr ? *dict_slot : nullptr;
        py::object name = type_name(Py_TYPE(node.ptr()));
        bool name_placed = false;
        if (dict != nullptr) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(dict, &position, &key, &value)) {
                KeyRole role = role_of(key, keep_lines);
                if (role == KeyRole::kDropped) continue;
                if (role == KeyRole::kTypeEntry && !name_placed) {
                    push(name.ptr());
                    name_placed = true;
                    continue;
                }
                push(value);
            }
        }
        if (!name_placed) push(name.ptr());
    }
    KeyValues(const KeyValues&) = delete;
    KeyValues& operator=(const KeyValues&) = delete;
    ~KeyValues() {
        for (std::size_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
    }

    std::size_t size() const { return size_; }
    py::handle operator[](std::size_t i) const { return items_[i]; }

  private:
    static constexpr std::size_t kInPlace = 16;

    void push(PyObject* borrowed) {
        if (size_ == kInPlace) {
            spilled_.assign(in_place_, in_place_ + kInPlace);
            items_ = nullptr;
        }
        if (size_ >= kInPlace) {
            spilled_.push_back(Py_NewRef(borrowed));
            items_ = spilled_.data();
        } else {
            in_place_[size_] = Py_NewRef(borrowed);
        }
        ++size_;
    }

    PyObject* in_place_[kInPlace];
    std::vector<PyObject*> spilled_;
    PyObject** items_ = in_place_;
    std::size_t size_ = 0;
};

py::object node_key(py::handle node, bool keep_lines) {
    RecursionGuard guard(" while building a structure key");
    KeyValues values(node, keep_lines);
    py::tuple key(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i),
                         structure_key(values[i], keep_lines).release().ptr());
    }
    return key;
}

py::object list_key(py::handle list, bool keep_lines) {
    RecursionGuard guard(" while building a structure key");
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    std::vector<py::object> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(list.ptr()); ++i)
        items.push_back(structure_key(PyList_GET_ITEM(list.ptr(), i), keep_lines));
    py::tuple key(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return key;
}

bool keys_equal(py::handle a, py::handle b) {
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

// Gives the same answer as comparing the two keys, but stops at the first difference and
// builds keys only where a node meets a value of another shape.
bool values_equal(py::handle a, py::handle b) {
    if (is_node(a) && is_node(b)) {
        RecursionGuard guard(kComparingTrees);
        KeyValues left(a, false);
        KeyValues right(b, false);
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i)
            if (!values_equal(left[i], right[i])) return false;
        return true;
    }
    if (PyList_Check(a.ptr()) && PyList_Check(b.ptr())) {
        RecursionGuard guard(kComparingTrees);
        if (PyList_GET_SIZE(a.ptr()) != PyList_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.ptr()) && i < PyList_GET_SIZE(b.ptr()); ++i) {
            // A value's own equality may run code that changes the lists: hold the items.
            py::object left = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a.ptr(), i));
            py::object right = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(b.ptr(), i));
            if (!values_equal(left, right)) return false;
        }
        return true;
    }
    // Neither a node nor a list is its own key.
    if (!is_node(a) && !is_node(b) && !PyList_Check(a.ptr()) && !PyList_Check(b.ptr())) {
        return keys_equal(a, b);
    }
    return keys_equal(structure_key(a, false), structure_key(b, false));
}

py::object listed_if_set(py::handle value) {
    if (PySet_Check(value.ptr())) {
        PyObject* items = PySequence_List(value.ptr());
        if (items == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(items);
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool truth_of(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

}  // namespace

KeyRole role_by_content(PyObject* key, bool keep_lines, const key_detail::KeyNames& names) {
    for (const py::object& name : names.columns)
        if (key_detail::same_name(key, name)) return KeyRole::kDropped;
    if (!keep_lines) {
        for (const py::object& name : names.lines)
            if (key_detail::same_name(key, name)) return KeyRole::kDropped;
    }
    return key_detail::same_name(key, names.type_entry) ? KeyRole::kTypeEntry : KeyRole::kValue;
}

// type(node).__name__, read anew each time since a class may be renamed.
py::object type_name(PyTypeObject* type) {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)).attr("__name__");
}

py::object structure_key(py::handle node, bool keep_lines) {
    if (is_node(node)) return node_key(node, keep_lines);
    if (PyList_Check(node.ptr())) return list_key(node, keep_lines);
    return py::reinterpret_borrow<py::object>(node);
}

// Trees as the parser makes them are answered by the quick walk; the general one starts over
// only where that walk met a value with an equality of its own.
bool ast_equal(py::handle a, py::handle b) {
    py::object left = listed_if_set(a);
    py::object right = listed_if_set(b);
    QuickAnswer answer = quick_equal(left.ptr(), right.ptr());
    if (answer != QuickAnswer::kUnsure) return answer == QuickAnswer::kEqual;
    return values_equal(left, right);
}

void add_structure_functions(py::module_& m) {
    m.def(
        "structure_key",
        [](py::object node, py::object keep_lines) {
            return structure_key(node, truth_of(keep_lines));
        },
        py::arg("node"), py::arg("keep_lines") = false);
    m.def(
        "ast_equal", [](py::object a, py::object b) { return ast_equal(a, b); }, py::arg("a"),
        py::arg("b"));
}

}  // namespace tamberlox::keldro::utils::ast_nodes
