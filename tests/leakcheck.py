"""Detects steady growth of allocated memory over many repetitions of an action.

Counts both the C allocator's bytes in use (glibc's mallinfo2, which sees the
extension's private blocks and, under PYTHONMALLOC=malloc, every Python object) and
the interpreter's own allocated blocks. Under a sanitizer the allocator is replaced
and mallinfo2 reports nothing useful; the sanitizer run then relies on the block
count alone.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import itertools
import sys
from collections.abc import Callable


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _load_mallinfo2():
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        function = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    function.restype = _MallInfo2
    function.argtypes = []
    return function


_mallinfo2 = _load_mallinfo2()


def _malloc_bytes() -> int:
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def _snapshot() -> tuple[int, int]:
    gc.collect()
    return _malloc_bytes(), sys.getallocatedblocks()


def assert_no_leak(
    action: Callable[[], None],
    *,
    repeats: int = 2000,
    rounds: int = 5,
    max_bytes_per_call: float = 8.0,
    max_blocks_per_call: float = 0.05,
) -> None:
    """Runs ``action`` ``repeats`` times per round and fails on steady growth.

    The first round warms caches up; growth is measured from the end of the first
    round to the end of the last, and must also show in every round to count as
    steady (a one-off allocation, such as a free list, does not).
    """
    for _ in range(repeats):
        action()
    samples = [_snapshot()]
    for _ in range(rounds - 1):
        for _ in range(repeats):
            action()
        samples.append(_snapshot())
    calls = repeats * (rounds - 1)
    for index, label, limit in (
        (0, "malloc bytes", max_bytes_per_call),
        (1, "interpreter blocks", max_blocks_per_call),
    ):
        values = [sample[index] for sample in samples]
        growth = values[-1] - values[0]
        steady = all(later > earlier for earlier, later in itertools.pairwise(values))
        if steady and growth > limit * calls:
            raise AssertionError(f"{label} grew by {growth} over {calls} calls ({values}): a leak")
