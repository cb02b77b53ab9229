"""Shared fixtures.

``sim`` is the simulated kernel with an empty tree; ``sim_kernel`` calls the simulated
kernel's kelvo_sim_sysctl directly, the way _kelvo does, for tests of the kernel's own
contract.

The plugin ``without_simulator`` skips what needs the simulated kernel where kelvo is
built without it, and gives ``fresh_kernel``, a kernel reset to its start tree.
"""

from __future__ import annotations

import ctypes
import os
import struct
from dataclasses import dataclass

import pytest

pytest_plugins = ["without_simulator"]

# The suite's simulated kernel is its own: a shared state the shell names would carry
# one test's changes into the next, and into the user's rehearsals. Tests of the
# shared state name their own files.
os.environ.pop("KELVO_SIM_STATE", None)


@dataclass(frozen=True)
class KernelReply:
    ok: bool
    errno: int
    length: int  # *oldlenp after the call
    data: bytes | None  # the old buffer, cut at length

    def ints(self) -> list[int]:
        assert self.data is not None
        return list(struct.unpack(f"={len(self.data) // 4}i", self.data))


class SimKernel:
    """kelvo_sim_sysctl and kelvo_sim_nametomib through ctypes."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._sysctl = lib.kelvo_sim_sysctl
        self._sysctl.argtypes = [
            ctypes.POINTER(ctypes.c_int),
            ctypes.c_uint,
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_size_t),
            ctypes.c_void_p,
            ctypes.c_size_t,
        ]
        self._sysctl.restype = ctypes.c_int
        self._nametomib = lib.kelvo_sim_nametomib
        self._nametomib.argtypes = [
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_size_t),
        ]
        self._nametomib.restype = ctypes.c_int

    def call(
        self,
        name: list[int],
        size: int | None = None,
        new: bytes | None = None,
        *,
        oldlen: int | None = None,
    ) -> KernelReply:
        """One call: size is the old buffer's size (None: no buffer), oldlen what
        *oldlenp holds on entry (default: size, or 0 without a buffer)."""
        mib = (ctypes.c_int * max(len(name), 1))(*name)
        buffer = ctypes.create_string_buffer(size) if size is not None else None
        length = ctypes.c_size_t(oldlen if oldlen is not None else (size or 0))
        ctypes.set_errno(0)
        result = self._sysctl(
            mib, len(name), buffer, ctypes.byref(length), new, len(new) if new is not None else 0
        )
        error = ctypes.get_errno() if result != 0 else 0
        data = buffer.raw[: min(length.value, size)] if buffer is not None else None
        return KernelReply(result == 0, error, length.value, data)

    def name2mib(self, dotted: str, capacity: int = 24) -> tuple[bool, int, list[int]]:
        mib = (ctypes.c_int * max(capacity, 1))()
        size = ctypes.c_size_t(capacity)
        ctypes.set_errno(0)
        result = self._nametomib(dotted.encode(), mib, ctypes.byref(size))
        if result != 0:
            return False, ctypes.get_errno(), []
        return True, 0, list(mib[: size.value])


@pytest.fixture
def sim(kelvo_sim):
    """The kelvo.sim module on an empty tree, for tests that build exactly the entries
    they need (reset around the test by kelvo_sim)."""
    from kelvo import sim as module

    module.clear()
    return module


@pytest.fixture
def sim_kernel(kelvo_sim) -> SimKernel:
    """The raw kernel calls, on a simulator reset around the test."""
    from kelvo import sim as module

    return SimKernel(module._lib)
