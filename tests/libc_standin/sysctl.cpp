// sysctl(3) and sysctlnametomib(3) for the libc stand-in: each call goes to the
// simulated kernel, which answers as a FreeBSD amd64 kernel does. A process gets these
// symbols by preloading this library, as a FreeBSD process gets them from libc.
#include <sys/types.h>

#include <sys/sysctl.h>

#include "kelvo_sim.h"

#define STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" STANDIN_EXPORT int sysctl(const int *name, u_int namelen, void *oldp, size_t *oldlenp,
                                     const void *newp, size_t newlen) {
    return kelvo_sim_sysctl(name, namelen, oldp, oldlenp, newp, newlen);
}

extern "C" STANDIN_EXPORT int sysctlnametomib(const char *name, int *mibp, size_t *sizep) {
    return kelvo_sim_nametomib(name, mibp, sizep);
}
