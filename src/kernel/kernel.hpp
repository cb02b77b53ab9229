// The kernel state interface: the only door from the binding to the kernel, and the
// only place that picks a backend. Only kernel_call.cpp includes it.
//
// Two calls in the shapes of sysctl(3) and sysctlnametomib(3): 0 on success, -1 with
// errno set on failure. On FreeBSD they are libc's; elsewhere they go to the simulated
// kernel library, which answers as a FreeBSD amd64 kernel does.
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(KELVO_KERNEL_FREEBSD)
// FreeBSD's sys/sysctl.h declares its calls with the types of sys/types.h, which must
// come first.
#include <sys/types.h>

#include <sys/sysctl.h>
#else
#include "sim/kelvo_sim.h"
#endif

namespace kelvo::kernel {

// Whether the calls below go to the simulated kernel.
#if defined(KELVO_KERNEL_FREEBSD)
inline constexpr bool kSimulated = false;
#else
inline constexpr bool kSimulated = true;
#endif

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

// The variables that ask for the simulated kernel and name a file for it, each with
// why a build without one refuses it: going on would use the running kernel instead,
// and let a script meant for the simulated host set the real one.
struct SimulatorFileVariable {
    const char *name;
    const char *refusal;
};
inline constexpr SimulatorFileVariable kSimulatorFileVariables[] = {
    {"KELVO_SIM_TREE",
     "KELVO_SIM_TREE is set, but this kelvo is built for FreeBSD's sysctl(3) and has no "
     "simulated kernel to load a tree into; unset KELVO_SIM_TREE to use the running kernel"},
    {"KELVO_SIM_STATE",
     "KELVO_SIM_STATE is set, but this kelvo is built for FreeBSD's sysctl(3) and has no "
     "simulated kernel to keep a state for; unset KELVO_SIM_STATE to use the running kernel"},
};

// Why the kernel must not be used, or null. Only a file named by one of the variables
// above can stand in the way; without one the simulator is not asked, which would start
// it and parse the embedded tree for nothing.
inline const char *start_error() {
    for (const SimulatorFileVariable &variable : kSimulatorFileVariables) {
        const char *path = std::getenv(variable.name);
        if (path == nullptr || *path == '\0') {
            continue;
        }
#if defined(KELVO_KERNEL_FREEBSD)
        return variable.refusal;
#else
        // The simulator cannot be used when it could not load the file.
        return kelvo_sim_start_error();
#endif
    }
    return nullptr;
}

// Starts the kernel if it needs starting, asking `interrupted` (a check that a signal
// arrived, nonzero to stop) now and then while it does: 0, or -1 with errno set (EINTR
// when the check stopped it, which leaves it unstarted). FreeBSD's needs no start. The
// simulator starts by reading its start tree; it is started here only for a file
// KELVO_SIM_TREE or KELVO_SIM_STATE names, which may come from anywhere (the embedded
// tree is read when first used).
inline int start(int (*interrupted)()) {
#if defined(KELVO_KERNEL_FREEBSD)
    (void)interrupted;
    return 0;
#else
    for (const SimulatorFileVariable &variable : kSimulatorFileVariables) {
        const char *path = std::getenv(variable.name);
        if (path != nullptr && *path != '\0') {
            return kelvo_sim_start(interrupted);
        }
    }
    return 0;
#endif
}

}  // namespace kelvo::kernel
