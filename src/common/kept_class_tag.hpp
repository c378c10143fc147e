// A class's version tag as it stood when something about the class was found out. The
// interpreter renews the tag whenever an attribute of the class or of a base changes, so while
// it stands the finding still holds; a class that cannot hold a tag keeps nothing.
#pragma once

#include <Python.h>

namespace tamberlox::common {

class KeptClassTag {
  public:
    bool stands_for(PyTypeObject* type) const {
        return type_ == type && tagged(type) && tag_ == type->tp_version_tag;
    }

    // Called right after the finding, with no code run since, so the tag is the one it used.
    void keep(PyTypeObject* type) {
        type_ = tagged(type) ? type : nullptr;
        tag_ = type->tp_version_tag;
    }

  private:
    static bool tagged(PyTypeObject* type) {
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    }

    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
};

}  // namespace tamberlox::common
