// The object kinds of values bound in a container, one define_* per file, in the order in which
// they are exported.
#include "keldro/modules.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro {

void init_objects_value_kinds(py::module_& m) {
    m.attr("__all__") = py::list();
    objects::define_variable_kinds(m);
    objects::define_dictionary_kinds(m);
    objects::define_import_kinds(m);
    objects::define_iterable_kinds(m);
}

}  // namespace tamberlox::keldro
