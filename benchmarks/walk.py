"""Cost of tree discovery per listed entry, on a small and on a large tree.

Prints, for the embedded default tree and for a generated tree of 100,000
entries:

- the time per listed entry of a whole-tree filter() (the call alone; releasing
  the list it returned is timed apart) and of a walk over a 10-entry subtree;
- filter/floor: filter() against a C loop that makes the same three kernel calls
  per entry (next, format and name query) through the simulated kernel's
  kelvo_sim_sysctl, in the same process, on the same tree (expected <= 2.5);
- the ratio of the per-entry cost between the two trees (expected <= 1.3: the
  cost of an entry does not grow with the tree);
- how many kernel calls one listed entry costs (expected 3: next, format, name);
- on the large tree, the memory one listed entry holds: what tracemalloc sees
  (the object, its name, its oid list and integers, its slot in the result list)
  plus the object's private copies of the numeric name and the format text,
  counted as the allocator's chunks (expected <= 400 bytes).

The C loop is compiled when the script runs, with the system's cc; without a C
compiler the floor is skipped.

    python benchmarks/walk.py [--entries N] [--repeat R]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import shutil
import subprocess
import tempfile
import time
import tracemalloc

import _kelvo
import kelvo.sim as sim

SUBTREE = "kern.bench_ten"
SUBTREE_SIZE = 10

# The walk filter() makes, without Python: from {1}, the next query, then the format
# query and the name query for the entry it returned, with the buffers filter() uses.
FLOOR_SOURCE = r"""
#include <stddef.h>
#include <string.h>
#include <time.h>

typedef int (*sysctl_fn)(const int *, unsigned int, void *, size_t *, const void *, size_t);

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Returns the entries walked, or -1 when a format or name query fails; the time
 * taken goes to *seconds. */
long walk_floor(void *fn, double *seconds) {
    sysctl_fn call = (sysctl_fn)fn;
    int key[2 + 24];
    int entry[22] = {1};
    unsigned int entry_len = 1;
    char format[1024];
    char name[1024];
    long count = 0;
    double start = now();
    for (;;) {
        size_t len = sizeof entry;
        key[0] = 0;
        key[1] = 2;
        memcpy(key + 2, entry, entry_len * sizeof(int));
        if (call(key, entry_len + 2, entry, &len, NULL, 0) != 0) {
            break;
        }
        entry_len = (unsigned int)(len / sizeof(int));
        memcpy(key + 2, entry, entry_len * sizeof(int));
        key[1] = 4;
        len = sizeof format;
        if (call(key, entry_len + 2, format, &len, NULL, 0) != 0) {
            return -1;
        }
        key[1] = 1;
        len = sizeof name;
        if (call(key, entry_len + 2, name, &len, NULL, 0) != 0) {
            return -1;
        }
        ++count;
    }
    *seconds = now() - start;
    return count;
}
"""


class Floor:
    """The C loop, compiled into a temporary directory and loaded with ctypes."""

    def __init__(self, workdir: str) -> None:
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            raise FileNotFoundError("no C compiler")
        source = os.path.join(workdir, "floor.c")
        library = os.path.join(workdir, "floor.so")
        with open(source, "w") as handle:
            handle.write(FLOOR_SOURCE)
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
        self._lib = ctypes.CDLL(library)
        self._lib.walk_floor.restype = ctypes.c_long
        self._lib.walk_floor.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        # The library the extension links: the process has one simulated kernel.
        self._entry = ctypes.cast(sim._lib.kelvo_sim_sysctl, ctypes.c_void_p)

    def per_entry(self, repeat: int, expected: int) -> float:
        best = float("inf")
        for _ in range(repeat):
            seconds = ctypes.c_double()
            count = self._lib.walk_floor(self._entry, ctypes.byref(seconds))
            if count != expected:
                raise RuntimeError(f"the C walk saw {count} entries, filter() {expected}")
            best = min(best, seconds.value / count)
        return best


def generated_tree(entries: int) -> str:
    """A tree file with `entries` int leaves under a few hundred nodes."""
    lines = ["kern 1 node RD - - -", "bench 100 node RD - - -"]
    per_node = 250
    for group in range((entries + per_node - 1) // per_node):
        lines.append(f"bench.g{group} auto node RD - - -")
        for leaf in range(min(per_node, entries - group * per_node)):
            lines.append(f'bench.g{group}.v{leaf} auto int RW - {leaf} "leaf {leaf}"')
    return "\n".join(lines) + "\n"


def add_subtree() -> None:
    for index in range(SUBTREE_SIZE):
        sim.add(f"{SUBTREE}.v{index}", sim.INT, index)


def best_time(action, repeat: int) -> float:
    """Best time of `action` alone: what it returns is released after the clock stops."""
    return best_times(action, repeat)[0]


def best_times(action, repeat: int) -> tuple[float, float]:
    """Best times of `action` and of releasing what it returned."""
    best, best_release = float("inf"), float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = action()
        stop = time.perf_counter()
        del result
        released = time.perf_counter()
        best = min(best, stop - start)
        best_release = min(best_release, released - stop)
    return best, best_release


def chunk(size: int) -> int:
    """Bytes glibc's malloc takes for a request of `size` bytes."""
    return max(32, (size + 8 + 15) // 16 * 16)


_sysctl = sim._lib.kelvo_sim_sysctl
_sysctl.argtypes = [
    ctypes.POINTER(ctypes.c_int),
    ctypes.c_uint,
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_size_t),
    ctypes.c_void_p,
    ctypes.c_size_t,
]
_sysctl.restype = ctypes.c_int


def format_text_size(oid: list[int]) -> int:
    """Bytes of the entry's format text with its NUL, as the format query gives it."""
    key = (ctypes.c_int * (len(oid) + 2))(0, 4, *oid)
    answer = ctypes.create_string_buffer(1024)
    size = ctypes.c_size_t(len(answer))
    if _sysctl(key, len(oid) + 2, answer, ctypes.byref(size), None, 0) != 0:
        raise OSError(ctypes.get_errno(), "format query failed")
    return answer.raw[4 : size.value].index(b"\0") + 1


def bytes_per_entry() -> float:
    """Memory held per listed entry of a whole-tree filter()."""
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    listed = _kelvo.filter()
    traced = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    # The format block holds the text, its NUL and the 4-byte kind word.
    private = sum(chunk(4 * len(obj.oid)) + chunk(format_text_size(obj.oid) + 4) for obj in listed)
    return (traced + private) / len(listed)


def measure(label: str, repeat: int, floor: Floor | None) -> dict[str, float]:
    add_subtree()
    before = sim.calls()
    listed = _kelvo.filter()
    after = sim.calls()
    calls = sum(after[op] - before[op] for op in after)
    count = len(listed)
    del listed
    # filter() and the floor take turns, so that a busy moment of the machine
    # slows both; each keeps its best round.
    whole, release, floor_time = float("inf"), float("inf"), float("inf")
    for _ in range(repeat):
        call, freed = best_times(_kelvo.filter, 1)
        whole, release = min(whole, call / count), min(release, freed / count)
        if floor is not None:
            floor_time = min(floor_time, floor.per_entry(1, count))
    assert len(_kelvo.filter(SUBTREE)) == SUBTREE_SIZE
    subtree = best_time(lambda: _kelvo.filter(SUBTREE), repeat * 200) / SUBTREE_SIZE
    result = {"whole": whole, "subtree": subtree, "calls": calls / count}
    line = (
        f"{label:>15}: {count:7d} entries  filter() {whole * 1e9:6.0f} ns/entry  "
        f"releasing its list {release * 1e9:5.0f} ns/entry  "
        f"10-entry subtree {subtree * 1e9:6.0f} ns/entry  "
        f"kernel calls/entry {calls / count:5.3f}"
    )
    if floor is not None:
        result["floor"] = floor_time
        line += f"  floor {floor_time * 1e9:6.0f} ns/entry"
    print(line)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        try:
            floor: Floor | None = Floor(workdir)
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"no floor: the C loop could not be built ({error})")
            floor = None
        sim.reset()
        small = measure("default tree", options.repeat, floor)
        sim.load(generated_tree(options.entries))
        large = measure("generated tree", options.repeat, floor)
        memory = bytes_per_entry()
        sim.reset()

    if floor is not None:
        print(
            f"filter/floor: default tree {small['whole'] / small['floor']:.2f}, "
            f"{options.entries}-entry tree {large['whole'] / large['floor']:.2f}  "
            "(expected <= 2.5)"
        )
    print(
        f"per-entry cost, large/small tree: filter() {large['whole'] / small['whole']:.2f}, "
        f"subtree walk {large['subtree'] / small['subtree']:.2f}  (expected <= 1.3)"
    )
    print(
        f"kernel calls per listed entry: {small['calls']:.3f} and {large['calls']:.3f}  "
        "(expected 3, plus the walk's final query)"
    )
    print(
        f"memory per listed entry on the {options.entries}-entry tree: {memory:.0f} bytes  "
        "(expected <= 400)"
    )


if __name__ == "__main__":
    main()
