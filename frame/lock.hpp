// Running a kernel loop without the interpreter lock.
#pragma once

#include "error.hpp"

#include <exception>
#include <utility>

namespace qb {

// Runs `loop` with the interpreter lock released. The loop must touch nothing but bound views
// and native values. A native exception thrown inside is carried out of the lock-free section
// and translated once the lock is held again.
template <class Loop>
void without_lock(Loop &&loop) {
    std::exception_ptr error;
    PyThreadState *saved = PyEval_SaveThread();
    try {
        std::forward<Loop>(loop)();
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (error) {
        set_error_from(error);
        throw Raised{};
    }
}

}  // namespace qb
