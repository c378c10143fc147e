// The one place that knows the CPython 3.10 frame and code internals.
#pragma once

#include <Python.h>
#include <frameobject.h>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "Tamberlox is built against CPython 3.10 only");
