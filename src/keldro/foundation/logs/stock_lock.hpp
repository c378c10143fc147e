// A handler's lock is the low-level RLock on every handler the system makes. Taking it through
// `lock.acquire()` looks the method up and binds it on every record; the type is immutable and
// its instances have no dict, so that lookup always finds the type's own method, which is called
// here directly instead.
#pragma once

#include <Python.h>

namespace tamberlox::keldro::logs {

enum class LockStep { acquire, release };

// Takes the low-level RLock type and its two methods (called while `logs` loads).
void take_stock_lock();

// Runs `lock.acquire()` or `lock.release()` directly when `lock` is exactly the low-level RLock:
// 1 when it ran, 0 for any other lock (the caller makes the call), -1 with the error set when
// the method raised.
int stock_lock_step(PyObject* lock, LockStep step);

// True when `lock` is exactly the low-level RLock, whose truth is always true.
bool is_stock_lock(PyObject* lock);

}  // namespace tamberlox::keldro::logs
