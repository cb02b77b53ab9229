// The Sysctl instance record and the functions bound into its type.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kinds.hpp"

namespace kelvo {

struct SysctlObject {
    PyObject_HEAD
    PyObject *name;         // dotted name (text from discovery, anything from a script)
    PyObject *value;        // value cache: empty, or the last value read or assigned
    PyObject *description;  // description cache
    PyObject *writable;
    PyObject *tuneable;
    PyObject *oid;          // numeric name as a list of ints; writes are addressed by it
    int32_t *mib;           // private numeric name, set by discovery only
    char *fmt;              // private format text, set by discovery only
    uint32_t miblen;
    uint32_t type;          // kind, 0 to 15 from discovery
};

// True for objects made by discovery, which carry a private numeric name.
inline bool is_discovered(const SysctlObject *self) { return self->mib != nullptr; }

}  // namespace kelvo

extern PyTypeObject SysctlType;

PyObject *Sysctl_getvalue(PyObject *self, void *closure);
int Sysctl_setvalue(PyObject *self, PyObject *value, void *closure);
PyObject *Sysctl_getdescr(PyObject *self, void *closure);
