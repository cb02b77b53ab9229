/*
 * The simulated FreeBSD kernel: a stand-in for sysctl(3) on systems without it.
 *
 * The library holds one tree of kernel state variables per process and answers
 * kelvo_sim_sysctl() and kelvo_sim_nametomib() as a FreeBSD 14 amd64 kernel answers
 * sysctl(3) and sysctlnametomib(3).
 *
 * The tree it starts with: when the environment variable KELVO_SIM_TREE is set and not
 * empty, the tree file it names (read when the library is first used, or started with
 * kelvo_sim_start(); at most 64 MiB, within the bounds of a tree file); otherwise the
 * embedded default tree (see python/kelvo/TREE_FORMAT.md). kelvo_sim_reset() returns to
 * that start tree. A KELVO_SIM_TREE file that cannot be read or parsed is never replaced by the
 * embedded tree: the simulator then holds an empty tree, every kernel call fails with
 * EIO, kelvo_sim_reset() fails with EIO, and kelvo_sim_start_error() says why.
 *
 * A simulated host shared by several processes: when KELVO_SIM_STATE is set and not
 * empty, it names a state file, a tree file that every process using the library reads
 * and into which every change of the tree is saved. A missing file is made from the
 * start tree. Every call first checks whether another process has replaced the file
 * (one lstat) and reads it again when it has. Every change of the tree (a successful
 * write through kelvo_sim_sysctl, and kelvo_sim_add, _remove, _set_raw, _load, _clear
 * and _reset) takes an exclusive flock on the file FILE.lock beside it, starts from the
 * latest state, and replaces the file whole (a temporary file in the same directory,
 * renamed over it), so that concurrent writers lose nothing and readers never see part
 * of a file. The uid, the securelevel, injected faults, growths and delays and the call
 * counters stay with each process; writes that a tree file cannot hold (a counter's,
 * kern.securelevel's) fail with EOPNOTSUPP. A state file that cannot be read or parsed
 * at start keeps the simulator from starting, as a bad KELVO_SIM_TREE does
 * (kelvo_sim_start_error() names KELVO_SIM_STATE, the file and the reason); a state
 * that cannot be read or saved later fails the call with EIO and changes nothing, and
 * kelvo_sim_last_error() says why, for kernel calls too. The file must be a regular
 * file, not a symbolic link.
 *
 * The control functions below change the tree and the simulated machine from the
 * "kernel side", for tests and tools.
 *
 * Every function is thread-safe: each call takes the library's one lock. Injected
 * delays (kelvo_sim_delay) sleep before the lock is taken.
 *
 * Conventions of the control API: 0 on success, -1 with errno set on failure; after a
 * failure, kelvo_sim_last_error() describes it in words (per thread). Dotted names have
 * 1 to 24 non-empty components.
 *
 * No C++ exception leaves the library. When the library cannot allocate memory, the
 * call fails with ENOMEM (EIO for any other unexpected failure) and changes nothing:
 * a kernel call then leaves *old_length alone, a control call leaves the tree as it was.
 */
#ifndef KELVO_SIM_H
#define KELVO_SIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(KELVO_SIM_BUILDING)
#define KELVO_SIM_API __attribute__((visibility("default")))
#else
#define KELVO_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The kernel calls ------------------------------------------------------------ */

/* sysctl(3): read and/or write the entry named by name[0..name_length). Meta queries
 * start with 0: {0,1,...} name, {0,2,...} next, {0,3} name to number, {0,4,...}
 * format, {0,5,...} description, {0,6,...} label, {0,7,...} next without skipping.
 * 0, or -1 and errno. */
KELVO_SIM_API int kelvo_sim_sysctl(const int *name, unsigned int name_length, void *old_buffer,
                                   size_t *old_length, const void *new_value, size_t new_length);

/* sysctlnametomib(3): *sizep holds the capacity of mibp in components on entry and the
 * number of components on success; it is left unchanged on failure. */
KELVO_SIM_API int kelvo_sim_nametomib(const char *name, int *mibp, size_t *sizep);

/* ---- Kinds, flags and operations ---------------------------------------------------- */

enum {
    KELVO_SIM_NODE = 1,
    KELVO_SIM_INT,
    KELVO_SIM_STRING,
    KELVO_SIM_S64,
    KELVO_SIM_OPAQUE,
    KELVO_SIM_UINT,
    KELVO_SIM_LONG,
    KELVO_SIM_ULONG,
    KELVO_SIM_U64,
    KELVO_SIM_U8,
    KELVO_SIM_U16,
    KELVO_SIM_S8,
    KELVO_SIM_S16,
    KELVO_SIM_S32,
    KELVO_SIM_U32
};

/* FreeBSD's flag bits. Any bits above the kind's four may be set; these have names. */
#define KELVO_SIM_RD 0x80000000u
#define KELVO_SIM_WR 0x40000000u
#define KELVO_SIM_RW (KELVO_SIM_RD | KELVO_SIM_WR)
#define KELVO_SIM_DORMANT 0x20000000u
#define KELVO_SIM_ANYBODY 0x10000000u
#define KELVO_SIM_SECURE 0x08000000u
#define KELVO_SIM_PRISON 0x04000000u
#define KELVO_SIM_DYN 0x02000000u
#define KELVO_SIM_SKIP 0x01000000u
#define KELVO_SIM_TUN 0x00080000u
#define KELVO_SIM_MPSAFE 0x00040000u
#define KELVO_SIM_VNET 0x00020000u
#define KELVO_SIM_DYING 0x00010000u
#define KELVO_SIM_CAPRD 0x00008000u
#define KELVO_SIM_CAPWR 0x00004000u
#define KELVO_SIM_STATS 0x00002000u
#define KELVO_SIM_NOFETCH 0x00001000u
#define KELVO_SIM_NEEDGIANT 0x00000800u
/* A SECURE entry refuses writes while the securelevel is above the level held in
 * these bits: SECURE alone above 0, SECURE2 above 1, SECURE3 above 2. */
#define KELVO_SIM_SECURE2 (KELVO_SIM_SECURE | 0x00100000u)
#define KELVO_SIM_SECURE3 (KELVO_SIM_SECURE | 0x00200000u)

/* Operations, as counted by kelvo_sim_calls and named in kelvo_sim_fail/kelvo_sim_delay.
 * Each kernel call counts as the operations below that describe it:
 *   "name", "next", "nextnoskip", "name2oid", "format": every call of that meta query,
 *       whatever the buffers;
 *   "size": every read without an old buffer (old_buffer NULL, no new value), of a value, a
 *       description or a label;
 *   "description", "label": the description and label queries with an old buffer (or
 *       with a new value, which they refuse);
 *   "fetch": a read of a value into a buffer, also the old-value part of a write;
 *   "write": any call with a new value to an entry.
 * "label" was added last, so the other indices keep their meaning. */
enum {
    KELVO_SIM_OP_NAME,
    KELVO_SIM_OP_NEXT,
    KELVO_SIM_OP_NEXTNOSKIP,
    KELVO_SIM_OP_NAME2OID,
    KELVO_SIM_OP_FORMAT,
    KELVO_SIM_OP_DESCRIPTION,
    KELVO_SIM_OP_SIZE,
    KELVO_SIM_OP_FETCH,
    KELVO_SIM_OP_WRITE,
    KELVO_SIM_OP_LABEL,
    KELVO_SIM_OP_COUNT
};

/* The text name of operation op (0 <= op < KELVO_SIM_OP_COUNT), or NULL. */
KELVO_SIM_API const char *kelvo_sim_op_name(int op);

/* ---- Control API ------------------------------------------------------------------- */

/* The text of the calling thread's last control failure, or of its last kernel call
 * that failed because the state file could not be read or saved (never NULL). */
KELVO_SIM_API const char *kelvo_sim_last_error(void);

/* Starts the simulator now, unless it has started: reads its start tree, asking
 * `interrupted` (NULL for none) now and then while it reads. When `interrupted` returns
 * nonzero (a signal arrived: Python's PyErr_CheckSignals has this shape), the reading
 * stops, the simulator stays unstarted (its next use starts it again) and the call
 * fails with EINTR. 0 once started, also with a start tree that did not load
 * (kelvo_sim_start_error() then says why). Any other call starts the simulator too,
 * without such a check. */
KELVO_SIM_API int kelvo_sim_start(int (*interrupted)(void));

/* NULL when the simulator started with its tree; otherwise why it could not, naming
 * the KELVO_SIM_TREE or KELVO_SIM_STATE file and the line ("KELVO_SIM_TREE: /path:
 * line 3: ..."). */
KELVO_SIM_API const char *kelvo_sim_start_error(void);

/* Back to the start tree, uid 0, securelevel -1, no faults, over-reports, growths or
 * delays, all counters zero. With a state file, the start tree becomes the shared
 * state. EIO if the simulator could not start or the state could not be saved. */
KELVO_SIM_API int kelvo_sim_reset(void);

/* An empty tree; automatic numbering restarts at 0x7fffffff. Nothing else changes. */
KELVO_SIM_API int kelvo_sim_clear(void);

/* Replace the tree by one parsed from text[0..len) in the tree file format. On a
 * syntax or consistency error, or a text beyond the bounds of a tree file (nesting,
 * lines, repetitions and bytes it expands to; TREE_FORMAT.md, "Bounds"): EINVAL, the
 * message names the line, and the tree is unchanged. Nothing else (uid, faults,
 * counters) changes. */
KELVO_SIM_API int kelvo_sim_load(const char *text, size_t len);

/* kelvo_sim_load(), asking `interrupted` now and then as kelvo_sim_start() does: when it
 * returns nonzero, the call fails with EINTR and the tree is unchanged. */
KELVO_SIM_API int kelvo_sim_load_interruptible(const char *text, size_t len,
                                               int (*interrupted)(void));

/* The whole tree as text in the canonical form of the tree file (python/kelvo/TREE_FORMAT.md,
 * "Saved trees"), without a terminating NUL: with buf NULL, *len receives its size;
 * otherwise up to *len bytes are copied, *len becomes the size, and ENOMEM says the
 * buffer was short. Loading the text gives the same tree; saving it again gives the
 * same text. */
KELVO_SIM_API int kelvo_sim_save(char *buf, size_t *len);

/* Add the entry `name` (missing parents become plain read-only nodes; at the top, kern,
 * vm, vfs, net, debug, hw, machdep, user and p1003_1b get FreeBSD's numbers 1 to 9).
 *   kind: 1..15; flags: any bits above the kind's four (KELVO_SIM_* names them);
 *   format: NULL for the kind's default; description, label: NULL for none;
 *   value/len: the stored bytes (strings include their NUL; must be empty for nodes);
 *   number: the last component, or NULL to number it automatically;
 *   capacity: strings only, terminator included; 0 for max(256, len).
 * On success the numeric name is written to mib (room for 24) and its length to
 * *miblen. Errors: EINVAL (malformed name or argument), EEXIST (name or number taken),
 * ENOTDIR (a parent is not a plain node), ENOSPC (no automatic number left). */
KELVO_SIM_API int kelvo_sim_add_with_label(const char *name, int kind, uint32_t flags,
                                           const char *format, const char *description,
                                           const char *label, const void *value, size_t len,
                                           const int32_t *number, size_t capacity, int *mib,
                                           size_t *miblen);

/* kelvo_sim_add_with_label without a label. */
KELVO_SIM_API int kelvo_sim_add(const char *name, int kind, uint32_t flags, const char *format,
                                const char *description, const void *value, size_t len,
                                const int32_t *number, size_t capacity, int *mib, size_t *miblen);

/* Remove `name` and everything beneath it. ENOENT if absent. */
KELVO_SIM_API int kelvo_sim_remove(const char *name);

/* The stored bytes of `name`: with buf NULL, *len receives their size; otherwise up to
 * *len bytes are copied, *len becomes the size, and ENOMEM says the buffer was short.
 * EISDIR for a plain node; EINVAL for a value made by a handler. */
KELVO_SIM_API int kelvo_sim_raw(const char *name, void *buf, size_t *len);

/* Replace the stored bytes of `name` (a string's capacity grows to fit). With a state
 * file, EINVAL for a counter, whose count a tree file does not hold. */
KELVO_SIM_API int kelvo_sim_set_raw(const char *name, const void *data, size_t len);

/* The uid of every caller (0 is root) and the securelevel. */
KELVO_SIM_API int kelvo_sim_set_uid(uint32_t uid);
KELVO_SIM_API int kelvo_sim_set_securelevel(int level);

/* Counting from this call, calls after+1 to after+times of operation `op` fail with
 * error `err` (0 allowed) and change nothing. Replaces the operation's previous rule. */
KELVO_SIM_API int kelvo_sim_fail(const char *op, int err, uint64_t after, uint64_t times);

/* Size queries of `name` report `extra` more bytes than it holds, until reset or 0. */
KELVO_SIM_API int kelvo_sim_overreport(const char *name, size_t extra);

/* Right after the next size query of `name`, its value grows by `extra` bytes (zero
 * bytes; for a string, 'x' inserted before the terminator). Plain values only. */
KELVO_SIM_API int kelvo_sim_grow(const char *name, size_t extra);

/* Every call of `op` sleeps `seconds` before taking the lock; 0 removes the delay. */
KELVO_SIM_API int kelvo_sim_delay(const char *op, double seconds);

/* The number of calls of each operation since reset, in the order of KELVO_SIM_OP_*. */
KELVO_SIM_API int kelvo_sim_calls(uint64_t counts[KELVO_SIM_OP_COUNT]);

/* For tests of error paths: the nth allocation checkpoint passed from now on (by any
 * call, in any thread) throws the simulator's out-of-memory failure, once; 0 disarms.
 * Checkpoints sit where the simulator allocates (entries, trees, texts, value copies);
 * only the simulator's own allocations are affected, never the rest of the process.
 * kelvo_sim_allocation_failed() is 1 once the armed failure has happened, else 0: a
 * test arms 1, 2, 3, ... for one call until the call passes without it happening. */
KELVO_SIM_API int kelvo_sim_fail_allocation(uint64_t nth);
KELVO_SIM_API int kelvo_sim_allocation_failed(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_SIM_H */
