// The node factory: one kernel entry to one complete Sysctl object.
#pragma once

#include <Python.h>

#include <cstdint>

#include "sysctl_object.hpp"

// Returns a new object of `type` for the entry `mib` (`miblen` components) with the kind
// word and format text the format query gave, or null with an exception set and nothing
// left over. `type` is the Sysctl type: _kelvo's own, or the one kelvo._native took from
// _kelvo at start-up.
PyObject *make_sysctl(PyTypeObject *type, const int *mib, unsigned int miblen, uint32_t kind_word,
                      const char *fmt);

// _kelvo's factory, for discovery.
inline PyObject *new_sysctlobj(const int *mib, unsigned int miblen, uint32_t kind_word,
                               const char *fmt) {
    return make_sysctl(&SysctlType, mib, miblen, kind_word, fmt);
}
