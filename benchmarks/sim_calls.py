"""Mean cost of simulated kernel calls on the default tree and on a 100,000-entry tree.

Prints, for a next query, a format query and a value read, the mean time per call
on each tree and the ratio between them. Calls are O(log n) in the size of the tree,
so the ratio is expected to stay at or below 2.

    python benchmarks/sim_calls.py [--calls N]
"""

from __future__ import annotations

import argparse
import ctypes
import random
import struct
import time

from kelvo import sim

GENERATED_TREE = """
bench                     1     node  RD  -  -    "generated for the benchmark"
@for A in 0..99
bench.group{A}            auto  node  RD  -  -    -
@for B in 0..998
bench.group{A}.value{B}   auto  int   RW  -  {B}  "generated value"
@end
@end
"""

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


def as_mib(numbers: list[int]) -> tuple[ctypes.Array, int]:
    return (ctypes.c_int * len(numbers))(*numbers), len(numbers)


def all_leaves() -> list[list[int]]:
    """Every entry the next query returns, in order."""
    buffer = ctypes.create_string_buffer(4 * 24)
    leaves, current = [], []
    while True:
        mib, length = as_mib([0, 2, *current])
        size = ctypes.c_size_t(len(buffer))
        if _sysctl(mib, length, buffer, ctypes.byref(size), None, 0) != 0:
            return leaves
        current = list(struct.unpack(f"={size.value // 4}i", buffer.raw[: size.value]))
        leaves.append(current)


def mean_ns(names: list[tuple[ctypes.Array, int]], calls: int) -> float:
    buffer = ctypes.create_string_buffer(65536)
    size = ctypes.c_size_t()
    size_ref = ctypes.byref(size)
    count = len(names)
    started = time.perf_counter_ns()
    for i in range(calls):
        mib, length = names[i % count]
        size.value = 65536
        _sysctl(mib, length, buffer, size_ref, None, 0)
    return (time.perf_counter_ns() - started) / calls


def measure(calls: int) -> dict[str, float]:
    leaves = all_leaves()
    sample = random.Random(7).sample(leaves, min(1000, len(leaves)))
    readable = [name for name in sample if name[:2] != [1, 14]]  # skip process tables
    return {
        "entries walked": len(leaves),
        "next": mean_ns([as_mib([0, 2, *name]) for name in sample], calls),
        "format": mean_ns([as_mib([0, 4, *name]) for name in sample], calls),
        "value read": mean_ns([as_mib(name) for name in readable], calls),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000, help="calls per measurement")
    calls = parser.parse_args().calls

    sim.reset()
    default = measure(calls)
    sim.load(GENERATED_TREE)
    large = measure(calls)
    sim.reset()

    print(
        f"leaves walked: default tree {default['entries walked']}, "
        f"generated tree {large['entries walked']}"
    )
    print(f"{'call':<12}{'default ns':>12}{'100k ns':>12}{'ratio':>8}")
    for call in ("next", "format", "value read"):
        ratio = large[call] / default[call]
        print(f"{call:<12}{default[call]:>12.0f}{large[call]:>12.0f}{ratio:>8.2f}")


if __name__ == "__main__":
    main()
