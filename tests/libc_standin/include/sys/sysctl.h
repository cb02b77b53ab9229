/*
 * For tests only: a stand-in for FreeBSD's <sys/sysctl.h> on systems without it.
 *
 * It declares the two calls kelvo's freebsd backend makes, with the prototypes of
 * FreeBSD's libc. As there, the types come from <sys/types.h>, which must be included
 * first. The library built beside it (tests/libc_standin) defines them.
 */
#ifndef KELVO_LIBC_STANDIN_SYS_SYSCTL_H
#define KELVO_LIBC_STANDIN_SYS_SYSCTL_H

#ifdef __cplusplus
extern "C" {
#endif

int sysctl(const int *name, u_int namelen, void *oldp, size_t *oldlenp, const void *newp,
           size_t newlen);
int sysctlnametomib(const char *name, int *mibp, size_t *sizep);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_LIBC_STANDIN_SYS_SYSCTL_H */
