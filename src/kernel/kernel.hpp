// The kernel state interface: the only door from the binding to the kernel, and the
// only place that picks a backend. Only kernel_call.cpp includes it.
//
// Two calls in the shapes of sysctl(3) and sysctlnametomib(3): 0 on success, -1 with
// errno set on failure. On FreeBSD they are libc's; elsewhere they go to the simulated
// kernel library, which answers as a FreeBSD amd64 kernel does.
#pragma once

#include <cstddef>

#if defined(KELVO_KERNEL_FREEBSD)
// FreeBSD's sys/sysctl.h declares its calls with the types of sys/types.h, which must
// come first.
#include <sys/types.h>

#include <sys/sysctl.h>
#else
#include <cstdlib>
#include <initializer_list>

#include "sim/kelvo_sim.h"
#endif

namespace kelvo::kernel {

inline int sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                  const void *newp, size_t newlen) {
#if defined(KELVO_KERNEL_FREEBSD)
    return ::sysctl(name, namelen, oldp, oldlenp, newp, newlen);
#else
    return kelvo_sim_sysctl(name, namelen, oldp, oldlenp, newp, newlen);
#endif
}

inline int nametomib(const char *name, int *mibp, size_t *sizep) {
#if defined(KELVO_KERNEL_FREEBSD)
    return ::sysctlnametomib(name, mibp, sizep);
#else
    return kelvo_sim_nametomib(name, mibp, sizep);
#endif
}

// Why the kernel cannot be used, or null. FreeBSD's always can. The simulator cannot
// when the tree file KELVO_SIM_TREE names, or the state file KELVO_SIM_STATE names,
// could not be loaded; without such a file it is not asked, which would start it and
// parse the embedded tree for nothing.
inline const char *start_error() {
#if defined(KELVO_KERNEL_FREEBSD)
    return nullptr;
#else
    for (const char *variable : {"KELVO_SIM_TREE", "KELVO_SIM_STATE"}) {
        const char *path = std::getenv(variable);
        if (path != nullptr && *path != '\0') {
            return kelvo_sim_start_error();
        }
    }
    return nullptr;
#endif
}

}  // namespace kelvo::kernel
