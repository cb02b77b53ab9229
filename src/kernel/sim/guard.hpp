// The boundary of the C API: no C++ exception leaves the library.
#pragma once

#include <cerrno>
#include <new>

namespace kelvo::sim {

// Records the text kelvo_sim_last_error() returns; never throws.
void set_last_error(const char *message) noexcept;

// Runs body, which returns 0 or -1 with errno set. An exception becomes -1 with errno
// ENOMEM (allocation failure) or EIO (anything else); body must leave the simulator as
// it was when it throws.
template <class Body>
int guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        set_last_error("out of memory");
        errno = ENOMEM;
    } catch (...) {
        set_last_error("internal error");
        errno = EIO;
    }
    return -1;
}

}  // namespace kelvo::sim
