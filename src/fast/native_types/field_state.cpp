/*
 * Carries the set fields of a native object into a dict and back. The pickling tuple combines that
 * dict with the object's class, and restoring assigns the dict's items one by one.
 */
#include "fast/native_types/native_types.hpp"

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"

namespace tamberlox::fast {

py::dict fields_state(py::handle self, FieldNames fields) {
    py::dict state;
    for (const char* field : fields) {
        py::object name = common::interned(field);
        PyObject* found = nullptr;
        // A field that was never set reads as missing and stays out of the state.
        if (common::checked(common::lookup_attribute(self.ptr(), name.ptr(), &found)) != 0) {
            // A non-zero answer leaves a reference in found, which is taken over here.
            state[name] = common::steal(found);
        }
    }
    return state;
}

void restore_fields(py::handle self, py::handle state) {
    // Asks only for items(), so the state need not be a dict; when one assignment raises, the
    // fields before it stay set.
    for (py::handle item : state.attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        py::setattr(self, pair[0], pair[1]);
    }
}

py::tuple reduce_to_fields(py::handle self, FieldNames fields) {
    return py::make_tuple(common::cached_import<"copyreg", "__newobj__">(),
                          py::make_tuple(py::type::handle_of(self)), fields_state(self, fields));
}

}  // namespace tamberlox::fast
