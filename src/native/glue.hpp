// What the functions of kelvo._native that run longer C++ work share: their argument
// of dotted names, and the guard that keeps C++ exceptions from reaching Python.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <vector>

namespace kelvo::native {

// Reads `names` (None, or a sequence of str without NUL characters) into `out` and
// sets `given` to whether it was not None. False with TypeError or ValueError set.
bool names_argument(PyObject *names, std::vector<std::string> &out, bool &given);

// Text from the kernel or a tree file as a str; bytes that are not UTF-8 become
// backslash escapes.
PyObject *text_object(const std::string &text);

// Runs `work` (which returns a new reference, or null with an exception set) so that
// no C++ exception leaves it: running out of memory raises MemoryError.
template <typename Work>
PyObject *guarded(Work &&work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "kelvo._native: unexpected C++ exception");
        return nullptr;
    }
}

}  // namespace kelvo::native
