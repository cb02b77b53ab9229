// What the functions of kelvo._native that run longer C++ work share: their argument
// of dotted names, and the guard that keeps C++ exceptions from reaching Python.
#pragma once

#include <Python.h>

#include "kernel_call.hpp"

#include <new>
#include <string>
#include <vector>

namespace kelvo::native {

// The arguments (names=None, <callback>=None) of a walk that reports to a Python
// callable.
struct WalkArguments {
    bool named = false;              // names was given, not None
    std::vector<std::string> names;  // its dotted names
    PyObject *callback = Py_None;    // borrowed from the arguments
};

// Parses them, keyword names as `kwlist` gives them, `format` "|OO:function". False
// with the parser's exception, TypeError or ValueError when names is not None or a
// sequence of str without NUL characters, or TypeError when the callback is neither
// callable nor None. Throws std::bad_alloc when memory runs out.
bool parse_walk_arguments(PyObject *args, PyObject *kwds, const char *const kwlist[3],
                          const char *format, WalkArguments &out);

// Walks everything, or each of the names in turn until one fails: `walk` has
// add_everything() and add_named(const char *), both giving a KernelStatus.
template <typename Walk>
KernelStatus walk_names(Walk &walk, const WalkArguments &arguments) {
    if (!arguments.named) {
        return walk.add_everything();
    }
    for (const std::string &name : arguments.names) {
        if (const KernelStatus status = walk.add_named(name.c_str()); status.failed()) {
            return status;
        }
    }
    return KernelStatus::success();
}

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
