// The Sysctl instance record and the functions bound into its type.
#pragma once

#include <Python.h>

#include <cstdint>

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

// Kinds of the kind word (its low four bits).
inline constexpr uint32_t kKindMask = 0xF;
inline constexpr uint32_t kKindNode = 1;
inline constexpr uint32_t kKindInt = 2;
inline constexpr uint32_t kKindString = 3;
inline constexpr uint32_t kKindS64 = 4;
inline constexpr uint32_t kKindOpaque = 5;
inline constexpr uint32_t kKindUint = 6;
inline constexpr uint32_t kKindLong = 7;
inline constexpr uint32_t kKindUlong = 8;
inline constexpr uint32_t kKindU64 = 9;

// Flags of the kind word that discovery reports.
inline constexpr uint32_t kFlagWritable = 0x40000000;
inline constexpr uint32_t kFlagTunable = 0x00080000;

// Components of a numeric name the kernel accepts.
inline constexpr unsigned kMaxNameComponents = 24;

// True for objects made by discovery, which carry a private numeric name.
inline bool is_discovered(const SysctlObject *self) { return self->mib != nullptr; }

}  // namespace kelvo

extern PyTypeObject SysctlType;

PyObject *Sysctl_getvalue(PyObject *self, void *closure);
int Sysctl_setvalue(PyObject *self, PyObject *value, void *closure);
PyObject *Sysctl_getdescr(PyObject *self, void *closure);
