// The quick structural comparison: what ast_equal answers for trees as the parser makes them,
// without taking a reference to anything. Nothing it calls can run code of its own, so the
// trees cannot change under it; where the general comparison would call an equality that might
// (a developer's value, a key built for a mismatched shape that holds one), it stops before that
// call and answers kUnsure, and the general comparison starts over. Up to that point both take
// the same steps in the same order, so a too-deep tree fails at the same place in either.
#include <cstring>
#include <optional>
#include <vector>

#include "common/dict_entries.hpp"
#include "keldro/utils/ast_structure.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

// The comparison of two values, with the thread state that every level of the walk steps.
QuickAnswer quick_values(PyObject* a, PyObject* b, PyThreadState* thread);

// Text, numbers, None and Ellipsis compare with one another in built-in code that cannot fail.
bool is_plain_scalar(PyTypeObject* type) {
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyFloat_Type || type == &PyComplex_Type || type == Py_TYPE(Py_None) ||
           type == &PyEllipsis_Type;
}

// Bytes only with bytes or None: `python -b` warns, and `-bb` raises, when bytes meet text or
// numbers.
bool safely_comparable(PyObject* a, PyObject* b) {
    bool a_bytes = Py_IS_TYPE(a, &PyBytes_Type);
    bool b_bytes = Py_IS_TYPE(b, &PyBytes_Type);
    if (a_bytes || b_bytes) return (a_bytes || a == Py_None) && (b_bytes || b == Py_None);
    return is_plain_scalar(Py_TYPE(a)) && is_plain_scalar(Py_TYPE(b));
}

// A value that a key of another shape (a tuple) meets in built-in code only, unequal to it.
bool is_tuple_free_scalar(PyObject* value) {
    return is_plain_scalar(Py_TYPE(value)) || Py_IS_TYPE(value, &PyBytes_Type);
}

// Most values are text, numbers or None: they are told from nodes without a subclass check.
bool is_node_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (is_plain_scalar(type) || type == &PyList_Type || type == &PyBytes_Type) return false;
    return is_node(value);
}

// The values a node's key is made of, in the order KeyValues gathers them: each entry's value
// but the left-out ones, and the class name in place of the first "__type__" entry, or last.
// `next_key` yields the entries' keys (false at the end), `take` takes the name (true) or the
// current entry's value (false) and answers false to stop; false when stopped.
template <typename NextKey, typename Take>
bool gather_key_values(NextKey&& next_key, Take&& take) {
    const key_detail::KeyNames& names = key_detail::key_names();
    bool name_placed = false;
    PyObject* key = nullptr;
    while (next_key(key)) {
        KeyRole role = role_of(key, false, names);
        if (role == KeyRole::kDropped) continue;
        bool is_name = role == KeyRole::kTypeEntry && !name_placed;
        name_placed = name_placed || is_name;
        if (!take(is_name)) return false;
    }
    return name_placed || take(true);
}

// The values of a node that its key is made of, borrowed: nothing runs while they are
// compared. The class name is the heap type's own, borrowed as well.
class BorrowedValues {
  public:
    BorrowedValues(PyObject* dict, PyObject* name) {
        PyObject* value = nullptr;
        common::dict_entries::EntryCursor entries(dict);
        gather_key_values([&](PyObject*& key) { return entries.next(key, value); },
                          [&](bool is_name) {
                              push(is_name ? name : value);
                              return true;
                          });
    }
    BorrowedValues(const BorrowedValues&) = delete;
    BorrowedValues& operator=(const BorrowedValues&) = delete;

    std::size_t size() const { return size_; }
    PyObject* operator[](std::size_t i) const { return items_[i]; }

  private:
    static constexpr std::size_t kInPlace = 16;

    void push(PyObject* value) {
        // The walk reads each value's type next: start loading it while the entries are read.
        __builtin_prefetch(value);
        if (size_ == kInPlace) spilled_.assign(in_place_, in_place_ + kInPlace);
        if (size_ >= kInPlace) {
            spilled_.push_back(value);
            items_ = spilled_.data();
        } else {
            in_place_[size_] = value;
        }
        ++size_;
    }

    PyObject* in_place_[kInPlace];
    std::vector<PyObject*> spilled_;
    PyObject** items_ = in_place_;
    std::size_t size_ = 0;
};

// Two nodes made by the parser in the same shape hold the same key objects in the same order.
// Their values then pair up in one walk, each key's role read once; the pairs are compared
// only after the walk, as the general comparison compares only once both sides are gathered.
class PairedValues {
  public:
    PairedValues() = default;
    PairedValues(const PairedValues&) = delete;
    PairedValues& operator=(const PairedValues&) = delete;

    // False where the keys differ, by identity or in number, or there are more values than
    // fit in place; the values are then gathered side by side.
    bool fill(PyObject* left_dict, PyObject* right_dict, PyObject* left_name,
              PyObject* right_name) {
        if (PyDict_GET_SIZE(left_dict) != PyDict_GET_SIZE(right_dict)) return false;
        common::dict_entries::EntryCursor left_entries(left_dict);
        common::dict_entries::EntryCursor right_entries(right_dict);
        PyObject* left_value = nullptr;
        PyObject* right_value = nullptr;
        bool paired = true;
        // Equal sizes: the right walk ends with the left one.
        bool complete = gather_key_values(
            [&](PyObject*& key) {
                if (!left_entries.next(key, left_value)) return false;
                PyObject* right_key = nullptr;
                paired = right_entries.next(right_key, right_value) && right_key == key;
                return paired;
            },
            [&](bool is_name) {
                return is_name ? push(left_name, right_name) : push(left_value, right_value);
            });
        return paired && complete;
    }

    QuickAnswer compare(PyThreadState* thread) const {
        for (std::size_t i = 0; i < size_; ++i) {
            QuickAnswer answer = quick_values(left_[i], right_[i], thread);
            if (answer != QuickAnswer::kEqual) return answer;
        }
        return QuickAnswer::kEqual;
    }

  private:
    static constexpr std::size_t kInPlace = 16;

    bool push(PyObject* left, PyObject* right) {
        if (size_ == kInPlace) return false;
        // The walk reads each value's type next: start loading it while the entries are read.
        __builtin_prefetch(left);
        __builtin_prefetch(right);
        left_[size_] = left;
        right_[size_] = right;
        ++size_;
        return true;
    }

    PyObject* left_[kInPlace];
    PyObject* right_[kInPlace];
    std::size_t size_ = 0;
};

// Dicts over one shared key table pair every value in the order either side would gather them,
// so the pairs are compared as they are met: gathering first would compare the same pairs in the
// same order.
QuickAnswer quick_shared(PyObject* left_dict, PyObject* right_dict, PyObject* left_name,
                         PyObject* right_name, PyThreadState* thread) {
    common::dict_entries::SharedKeysCursor entries(left_dict, right_dict);
    PyObject* left_value = nullptr;
    PyObject* right_value = nullptr;
    QuickAnswer answer = QuickAnswer::kEqual;
    gather_key_values([&](PyObject*& key) { return entries.next(key, left_value, right_value); },
                      [&](bool is_name) {
                          answer = is_name ? quick_values(left_name, right_name, thread)
                                           : quick_values(left_value, right_value, thread);
                          return answer == QuickAnswer::kEqual;
                      });
    return answer;
}

// The class name of a heap type is read from the type itself; any other type answers through an
// attribute lookup, which is left to the general comparison.
PyObject* heap_type_name(PyObject* node) {
    PyTypeObject* type = Py_TYPE(node);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
}

PyObject* dict_of(PyObject* node) {
    // A fixed-size node keeps its dict at a fixed offset; the call works out the rest.
    Py_ssize_t offset = Py_TYPE(node)->tp_dictoffset;
    if (offset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + offset);
    PyObject** dict_slot = _PyObject_GetDictPtr(node);
    return dict_slot != nullptr ? *dict_slot : nullptr;
}

// Kept out of line so that a deep walk's frames hold only the pairs.
[[gnu::noinline]] QuickAnswer quick_unpaired(PyObject* left_dict, PyObject* right_dict,
                                             PyObject* left_name, PyObject* right_name,
                                             PyThreadState* thread) {
    BorrowedValues left(left_dict, left_name);
    BorrowedValues right(right_dict, right_name);
    if (left.size() != right.size()) return QuickAnswer::kUnequal;
    for (std::size_t i = 0; i < left.size(); ++i) {
        QuickAnswer answer = quick_values(left[i], right[i], thread);
        if (answer != QuickAnswer::kEqual) return answer;
    }
    return QuickAnswer::kEqual;
}

QuickAnswer quick_nodes(PyObject* a, PyObject* b, PyThreadState* thread) {
    common::RecursionLevel level(thread, kComparingTrees);
    PyObject* left_name = heap_type_name(a);
    PyObject* right_name = heap_type_name(b);
    if (left_name == nullptr || right_name == nullptr) return QuickAnswer::kUnsure;
    PyObject* left_dict = dict_of(a);
    PyObject* right_dict = dict_of(b);
    if (left_dict != nullptr && right_dict != nullptr) {
        if (common::dict_entries::SharedKeysCursor::applies(left_dict, right_dict)) {
            return quick_shared(left_dict, right_dict, left_name, right_name, thread);
        }
        PairedValues pairs;
        if (pairs.fill(left_dict, right_dict, left_name, right_name)) return pairs.compare(thread);
    }
    return quick_unpaired(left_dict, right_dict, left_name, right_name, thread);
}

QuickAnswer quick_lists(PyObject* a, PyObject* b, PyThreadState* thread) {
    common::RecursionLevel level(thread, kComparingTrees);
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return QuickAnswer::kUnequal;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
        QuickAnswer answer = quick_values(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i), thread);
        if (answer != QuickAnswer::kEqual) return answer;
    }
    return QuickAnswer::kEqual;
}

QuickAnswer quick_leaves(PyObject* a, PyObject* b) {
    // The interpreter's equality answers an object's comparison with itself before any code.
    if (a == b) return QuickAnswer::kEqual;
    if (!safely_comparable(a, b)) return QuickAnswer::kUnsure;
    int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0 ? QuickAnswer::kEqual : QuickAnswer::kUnequal;
}

// Exact text compares as the interpreter's own text equality does: one representation per
// content once a text is ready, so length, width and bytes decide.
QuickAnswer quick_texts(PyObject* a, PyObject* b) {
    if (a == b) return QuickAnswer::kEqual;
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b)) return quick_leaves(a, b);
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    bool equal =
        length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
        std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                    static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
    return equal ? QuickAnswer::kEqual : QuickAnswer::kUnequal;
}

// A node or list against a scalar: the general comparison builds the key of each side and finds
// a tuple unequal to the scalar; building them can only fail as the keys would.
QuickAnswer quick_mismatch(PyObject* a, PyObject* b, bool a_leaf) {
    if (!(a_leaf ? is_tuple_free_scalar(a) : is_tuple_free_scalar(b))) {
        return QuickAnswer::kUnsure;
    }
    // Building a key allocates, so a collection could run code that frees a borrowed side.
    py::object left = py::reinterpret_borrow<py::object>(a);
    py::object right = py::reinterpret_borrow<py::object>(b);
    structure_key(left, false);
    structure_key(right, false);
    return QuickAnswer::kUnequal;
}

// Values of one type are the common case: the type is told once for both, and a scalar met
// twice (None, a shared small number) is answered as the interpreter answers identity.
// Anything else takes the general dispatch below, which answers these the same way.
std::optional<QuickAnswer> quick_same_type(PyObject* a, PyObject* b, PyThreadState* thread) {
    PyTypeObject* type = Py_TYPE(a);
    if (type != Py_TYPE(b)) return std::nullopt;
    if (type == &PyUnicode_Type) return quick_texts(a, b);
    if (type == &PyList_Type) return quick_lists(a, b, thread);
    if (is_plain_scalar(type)) {
        if (a == b) return QuickAnswer::kEqual;
        return std::nullopt;
    }
    if (type != &PyBytes_Type && is_node(a)) return quick_nodes(a, b, thread);
    return std::nullopt;
}

QuickAnswer quick_values(PyObject* a, PyObject* b, PyThreadState* thread) {
    if (std::optional<QuickAnswer> answer = quick_same_type(a, b, thread)) return *answer;
    // Names and texts are the most common values, and neither a node nor a list.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return quick_texts(a, b);
    bool a_node = is_node_value(a);
    bool b_node = is_node_value(b);
    if (a_node && b_node) return quick_nodes(a, b, thread);
    bool a_list = PyList_Check(a);
    bool b_list = PyList_Check(b);
    if (a_list && b_list) return quick_lists(a, b, thread);
    bool a_leaf = !a_node && !a_list;
    bool b_leaf = !b_node && !b_list;
    if (a_leaf && b_leaf) return quick_leaves(a, b);
    if (a_leaf == b_leaf) return QuickAnswer::kUnsure;  // a node against a list
    return quick_mismatch(a, b, a_leaf);
}

}  // namespace

// The thread state is read once per comparison: each level of the walk steps its depth.
QuickAnswer quick_equal(PyObject* a, PyObject* b) {
    return quick_values(a, b, PyThreadState_Get());
}

}  // namespace tamberlox::keldro::utils::ast_nodes
