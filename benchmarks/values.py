"""Prints what reading and assigning `value` cost, as ratios.

- a cached `value` read against reading `name` of the same object (expected <= 1.5);
- a first read against the two kernel calls it makes (size query and fetch);
- an assignment against the one kernel write it makes.

The kernel calls are timed on the simulated kernel by a small C loop, compiled when
the script runs (they are skipped without a C compiler). Run: python benchmarks/values.py
"""

from __future__ import annotations

import ctypes
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import timeit

import kelvo
import kelvo.sim as sim

COUNT = 2000
REPEATS = 7


def best(stmt, number: int, **names) -> float:
    """Best mean seconds per run of `stmt` over REPEATS runs of `number` runs."""
    timer = timeit.Timer(stmt, globals=names)
    return min(timer.repeat(repeat=REPEATS, number=number)) / number


# Times the kernel calls in a C loop, so that no Python call cost is counted. The
# loop calls the simulator through the function pointer ctypes hands it.
TIMER_SOURCE = r"""
#include <stddef.h>
#include <time.h>

typedef int (*sysctl_fn)(const int *, unsigned int, void *, size_t *, const void *, size_t);

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double time_read(void *fn, const int *name, unsigned int namelen, long count) {
    sysctl_fn call = (sysctl_fn)fn;
    char buffer[4096];
    double start = now();
    for (long i = 0; i < count; ++i) {
        size_t len = 0;
        call(name, namelen, NULL, &len, NULL, 0);
        call(name, namelen, buffer, &len, NULL, 0);
    }
    return (now() - start) / (double)count;
}

double time_write(void *fn, const int *name, unsigned int namelen, const void *data,
                  size_t size, long count) {
    sysctl_fn call = (sysctl_fn)fn;
    double start = now();
    for (long i = 0; i < count; ++i) {
        call(name, namelen, NULL, NULL, data, size);
    }
    return (now() - start) / (double)count;
}
"""


def kernel_timer(workdir: str) -> ctypes.CDLL | None:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    source = os.path.join(workdir, "timer.c")
    library = os.path.join(workdir, "timer.so")
    with open(source, "w") as handle:
        handle.write(TIMER_SOURCE)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    timer = ctypes.CDLL(library)
    timer.time_read.restype = ctypes.c_double
    timer.time_read.argtypes = [
        ctypes.c_void_p,
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_uint,
        ctypes.c_long,
    ]
    timer.time_write.restype = ctypes.c_double
    timer.time_write.argtypes = [
        ctypes.c_void_p,
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_uint,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_long,
    ]
    return timer


def kernel_costs(oid: list[int]) -> tuple[float, float] | None:
    """Seconds for a size query plus a fetch, and for a 4-byte write, on `oid`."""
    # The same file the extension links: the process has one simulated kernel.
    kernel = ctypes.CDLL(os.path.join(os.path.dirname(kelvo.__file__), "libkelvo_sim.so"))
    entry = ctypes.cast(kernel.kelvo_sim_sysctl, ctypes.c_void_p)
    name = (ctypes.c_int * len(oid))(*oid)
    data = ctypes.create_string_buffer(struct.pack("=i", 7), 4)
    with tempfile.TemporaryDirectory() as workdir:
        timer = kernel_timer(workdir)
        if timer is None:
            return None
        calls = COUNT * 10
        read = min(timer.time_read(entry, name, len(oid), calls) for _ in range(REPEATS))
        write = min(timer.time_write(entry, name, len(oid), data, 4, calls) for _ in range(REPEATS))
    return read, write


def main() -> None:
    sim.reset()
    sim.clear()
    for index in range(COUNT):
        sim.add(f"bench.v{index}", sim.INT, index, flags=sim.RW, description="benchmark")
    objects = kelvo.filter("bench")
    obj = objects[0]
    obj.value  # fill the caches
    obj.description

    # Statements, not lambdas: a function call would hide the difference.
    cached = best("obj.value", COUNT * 100, obj=obj)
    name = best("obj.name", COUNT * 100, obj=obj)
    # Another attribute served by a getter from a cache: the floor for `value`, since the
    # interpreter has a fast path for plain members but not for getters.
    description = best("obj.description", COUNT * 100, obj=obj)

    first_reads = []
    for _ in range(REPEATS):
        batch = kelvo.filter("bench")
        timer = timeit.Timer("for item in batch: item.value", globals={"batch": batch})
        first_reads.append(timer.timeit(number=1) / len(batch))
    first = min(first_reads)

    writes = best("obj.value = 7", COUNT * 5, obj=obj)

    kernel = kernel_costs(obj.oid)

    print(f"cached value read       {cached * 1e9:9.1f} ns")
    print(f"name read               {name * 1e9:9.1f} ns")
    print(f"cached description read {description * 1e9:9.1f} ns")
    print(f"  ratio cached value / name:           {cached / name:6.2f}  (expected <= 1.5)")
    print(f"  ratio cached value / description:    {cached / description:6.2f}")
    print(
        f"first value read        {first * 1e9:9.1f} ns  "
        f"(median {statistics.median(first_reads) * 1e9:.1f})"
    )
    print(f"assignment              {writes * 1e9:9.1f} ns")
    if kernel is None:
        print("no C compiler: the kernel calls cannot be timed on their own")
    else:
        kernel_read, kernel_write = kernel
        print(f"kernel size+fetch       {kernel_read * 1e9:9.1f} ns  (timed in C)")
        print(f"kernel write            {kernel_write * 1e9:9.1f} ns  (timed in C)")
        print(f"  ratio first read / its kernel calls: {first / kernel_read:6.2f}")
        print(f"  ratio assignment / its kernel write: {writes / kernel_write:6.2f}")
    sim.reset()


if __name__ == "__main__":
    main()
