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

// As without_lock, for a loop whose work may be smaller than what releasing and taking back the
// lock costs (about a tenth of a microsecond, more when other threads wait for it): with
// `release` false it runs with the lock held, with the same translation of native exceptions.
template <class Loop>
void without_lock_if(bool release, Loop &&loop) {
    if (release) return without_lock(std::forward<Loop>(loop));
    try {
        std::forward<Loop>(loop)();
    } catch (...) {
        set_error_from(std::current_exception());
        throw Raised{};
    }
}

}  // namespace qb
