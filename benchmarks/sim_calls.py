"""Mean cost of simulated kernel calls on the default tree and on a 100,000-entry tree,
and what a shared state (KELVO_SIM_STATE) adds to them.

Prints, for a next query, a format query and a value read, the mean time per call
on each tree and the ratio between them. Calls are O(log n) in the size of the tree,
so the ratio is expected to stay at or below 2.

Then, on the default tree, a value read and a value write without and with a state
file (measured in a child process started with KELVO_SIM_STATE), and a read right
after another process saved a change, which reads the state file again.

    python benchmarks/sim_calls.py [--calls N]
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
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


MAXFILES = [1, 7]
WRITES = 300  # each one saves the whole tree into the state file
CHANGES = 50  # each one reads the whole tree again


def write_ns(writes: int) -> float:
    """Mean time of a write of kern.maxfiles, with the old value read back."""
    mib, length = as_mib(MAXFILES)
    old = ctypes.c_int()
    size = ctypes.c_size_t()
    started = time.perf_counter_ns()
    for i in range(writes):
        size.value = 4
        new = ctypes.c_int(1000 + i)
        _sysctl(mib, length, ctypes.byref(old), ctypes.byref(size), ctypes.byref(new), 4)
    return (time.perf_counter_ns() - started) / writes


def read_after_change_ns(state: str, changes: int) -> float:
    """Mean time of a value read right after another process replaced the state file
    (here: a copy of it renamed over it, which is what a save does)."""
    mib, length = as_mib(MAXFILES)
    value = ctypes.c_int()
    size = ctypes.c_size_t()
    total = 0
    for _ in range(changes):
        shutil.copyfile(state, state + ".new")
        os.replace(state + ".new", state)
        size.value = 4
        started = time.perf_counter_ns()
        _sysctl(mib, length, ctypes.byref(value), ctypes.byref(size), None, 0)
        total += time.perf_counter_ns() - started
    return total / changes


def shared_state_child(calls: int) -> None:
    """Run with KELVO_SIM_STATE set: prints this process's costs as JSON."""
    leaves = all_leaves()
    sample = random.Random(7).sample(leaves, min(1000, len(leaves)))
    readable = [as_mib(name) for name in sample if name[:2] != [1, 14]]
    print(
        json.dumps(
            {
                "value read": mean_ns(readable, calls),
                "value write": write_ns(WRITES),
                "read after another save": read_after_change_ns(
                    os.environ["KELVO_SIM_STATE"], CHANGES
                ),
            }
        )
    )


def shared_state(calls: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as directory:
        env = dict(os.environ, KELVO_SIM_STATE=os.path.join(directory, "host.state"))
        env.pop("KELVO_SIM_TREE", None)
        child = subprocess.run(
            [sys.executable, __file__, "--calls", str(calls), "--shared-state-child"],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        )
    return json.loads(child.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000, help="calls per measurement")
    parser.add_argument("--shared-state-child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    calls = arguments.calls
    if arguments.shared_state_child:
        shared_state_child(calls)
        return

    sim.reset()
    default = measure(calls)
    default["value write"] = write_ns(WRITES)
    sim.load(GENERATED_TREE)
    large = measure(calls)
    sim.reset()
    shared = shared_state(calls)

    print(
        f"leaves walked: default tree {default['entries walked']}, "
        f"generated tree {large['entries walked']}"
    )
    print(f"{'call':<12}{'default ns':>12}{'100k ns':>12}{'ratio':>8}")
    for call in ("next", "format", "value read"):
        ratio = large[call] / default[call]
        print(f"{call:<12}{default[call]:>12.0f}{large[call]:>12.0f}{ratio:>8.2f}")

    print(f"\nshared state (KELVO_SIM_STATE), default tree of {default['entries walked']} leaves")
    print(f"{'call':<26}{'without ns':>12}{'with ns':>12}{'ratio':>8}")
    for call in ("value read", "value write"):
        ratio = shared[call] / default[call]
        print(f"{call:<26}{default[call]:>12.0f}{shared[call]:>12.0f}{ratio:>8.2f}")
    after = "read after another save"
    print(f"{after:<26}{'-':>12}{shared[after]:>12.0f}{'-':>8}")


if __name__ == "__main__":
    main()
