// kelvo._native's module state, shared by its functions.
#pragma once

#include <Python.h>

namespace kelvo::native {

struct ModuleState {
    // _kelvo.Sysctl, taken at start-up once its layout was checked: the type of every
    // object this module makes or reads.
    PyTypeObject *sysctl_type;
};

inline ModuleState *module_state(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// The Sysctl type of this module instance, or null with SystemError set once the
// module has been cleared.
PyTypeObject *sysctl_type(PyObject *module);

}  // namespace kelvo::native
