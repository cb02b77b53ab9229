// The node factory: one kernel entry to one complete Sysctl object.
#pragma once

#include <Python.h>

#include <cstdint>

// Returns a new Sysctl for the entry `mib` (`miblen` components) with the kind word and
// format text the format query gave, or null with an exception set and nothing left over.
PyObject *new_sysctlobj(const int *mib, unsigned int miblen, uint32_t kind_word, const char *fmt);
