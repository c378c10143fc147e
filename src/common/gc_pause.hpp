// Pauses the cyclic garbage collector for a scope. Building a model allocates tens of thousands
// of containers that all stay alive, so every collection the allocations trigger would traverse
// them (and everything else alive) for nothing; the collector runs as usual once the scope ends.
#pragma once

#include <Python.h>

namespace tamberlox::common {

class GcPause {
  public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

  private:
    // A pause inside a pause, or in a program that turned the collector off, leaves it off.
    bool was_enabled_;
};

}  // namespace tamberlox::common
