"""A handle on kelvo's simulated FreeBSD kernel.

Where FreeBSD's sysctl(3) does not exist, kelvo is built against a simulated kernel,
the shared library ``libkelvo_sim.so`` inside this package. ``_kelvo`` and this module
load the same library, so every change made here is what ``kelvo.filter`` and the
``Sysctl`` objects see in the same process. A kelvo built for FreeBSD's sysctl(3)
has no simulated kernel: importing this module there raises ImportError saying so.

The simulator starts with an embedded default tree modelled on a FreeBSD 14 amd64
host, or with the tree file named by the environment variable ``KELVO_SIM_TREE``
(importing this module raises ImportError, naming the file and the line, when that
file cannot be read or parsed). Tests change it from the kernel side::

    from kelvo import sim

    sim.reset()
    sim.add("kern.example.answer", sim.INT, 42, flags=sim.RW, description="An answer")
    sim.fail("fetch", errno.EIO)          # the next value fetch fails with EIO
    sim.calls()["fetch"]                  # calls of each operation since reset()
    text = sim.save()                     # the whole tree as a tree file
    sim.load(text)                        # ... and back

With the environment variable ``KELVO_SIM_STATE`` naming a file, the simulated kernel
is one host shared by every process that names the same file: the tree is kept in it
(a tree file, made from the start tree when missing), every change of the tree is
saved into it under a lock (a write through sysctl(3), and ``add``, ``remove``,
``set_raw``, ``load``, ``clear`` and ``reset``), and every call sees the latest saved
state. The uid, the securelevel, injected faults and delays and the call counters
stay with each process. A state that cannot be read or saved raises ``OSError``
(EIO) naming the file, and changes nothing.

Entry names are dotted names such as ``"kern.ostype"``. An unknown entry raises
``KeyError``; a malformed name, kind, value or operation raises ``ValueError``; an
argument of the wrong type raises ``TypeError``.

``session()`` resets the simulator before a block of code and again after it, and hands
out a ``Simulator``, a typed handle with every function and constant of this module as
its attributes; the ``kelvo_sim`` pytest fixture does the same around each test that
asks for it. The tree file format is described in ``TREE_FORMAT.md``, installed inside
the package; ``kelvo.fleet.TREE_FORMAT`` is its path.
"""

from __future__ import annotations

import contextlib
import ctypes
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Final

from kelvo._kinds import (
    ANYBODY,
    CAPRD,
    CAPWR,
    DORMANT,
    DYING,
    DYN,
    INT,
    KIND_MASK,
    KINDS,
    LONG,
    MPSAFE,
    NEEDGIANT,
    NODE,
    NOFETCH,
    OPAQUE,
    PRISON,
    RD,
    RW,
    S8,
    S16,
    S32,
    S64,
    SECURE,
    SECURE2,
    SECURE3,
    SKIP,
    STATS,
    STRING,
    TUN,
    U8,
    U16,
    U32,
    U64,
    UINT,
    ULONG,
    VNET,
    WR,
    KindAndFlagNames,
)
from kelvo._native import SIMULATED

if not SIMULATED:
    raise ImportError(
        "kelvo.sim exists only where kelvo is built with its simulated kernel "
        "(KELVO_KERNEL=sim, the default everywhere but FreeBSD); this kelvo is built for "
        "FreeBSD's sysctl(3) and talks to the real kernel",
        name=__name__,
    )

_LIBRARY_PATH: Final = Path(__file__).with_name("libkelvo_sim.so")

__all__ = [
    "ANYBODY",
    "CAPRD",
    "CAPWR",
    "DORMANT",
    "DYING",
    "DYN",
    "INT",
    "LONG",
    "MPSAFE",
    "NEEDGIANT",
    "NODE",
    "NOFETCH",
    "OPAQUE",
    "OPS",
    "PRISON",
    "RD",
    "RW",
    "S8",
    "S16",
    "S32",
    "S64",
    "SECURE",
    "SECURE2",
    "SECURE3",
    "SKIP",
    "STATS",
    "STRING",
    "TUN",
    "U8",
    "U16",
    "U32",
    "U64",
    "UINT",
    "ULONG",
    "VNET",
    "WR",
    "Simulator",
    "add",
    "allocation_failed",
    "calls",
    "clear",
    "delay",
    "fail",
    "fail_allocation",
    "grow",
    "load",
    "overreport",
    "raw",
    "remove",
    "reset",
    "save",
    "session",
    "set_raw",
    "set_securelevel",
    "set_uid",
]

#: The operations counted by calls() and named in fail() and delay(). "size" is every
#: read without a buffer (of a value, a description or a label); "description" and
#: "label" are the fetches of those texts; "fetch" the fetches of values.
OPS: Final = (
    "name",
    "next",
    "nextnoskip",
    "name2oid",
    "format",
    "description",
    "size",
    "fetch",
    "write",
    "label",
)

_MAX_COMPONENTS: Final = 24
_MAX_DELAY: Final = 3600.0

_ENOENT: Final = 2
_EIO: Final = 5
_ENOMEM: Final = 12

_size_p = ctypes.POINTER(ctypes.c_size_t)


def _load_library() -> ctypes.CDLL:
    lib = ctypes.CDLL(str(_LIBRARY_PATH), use_errno=True)
    signatures = {
        "kelvo_sim_last_error": ([], ctypes.c_char_p),
        "kelvo_sim_start_error": ([], ctypes.c_char_p),
        "kelvo_sim_op_name": ([ctypes.c_int], ctypes.c_char_p),
        "kelvo_sim_reset": ([], ctypes.c_int),
        "kelvo_sim_clear": ([], ctypes.c_int),
        "kelvo_sim_save": ([ctypes.c_void_p, _size_p], ctypes.c_int),
        "kelvo_sim_add": (
            [
                ctypes.c_char_p,
                ctypes.c_int,
                ctypes.c_uint32,
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_int32),
                ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_int),
                _size_p,
            ],
            ctypes.c_int,
        ),
        "kelvo_sim_add_with_label": (
            [
                ctypes.c_char_p,
                ctypes.c_int,
                ctypes.c_uint32,
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_int32),
                ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_int),
                _size_p,
            ],
            ctypes.c_int,
        ),
        "kelvo_sim_remove": ([ctypes.c_char_p], ctypes.c_int),
        "kelvo_sim_raw": ([ctypes.c_char_p, ctypes.c_void_p, _size_p], ctypes.c_int),
        "kelvo_sim_set_raw": ([ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
        "kelvo_sim_set_uid": ([ctypes.c_uint32], ctypes.c_int),
        "kelvo_sim_set_securelevel": ([ctypes.c_int], ctypes.c_int),
        "kelvo_sim_fail": (
            [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64],
            ctypes.c_int,
        ),
        "kelvo_sim_overreport": ([ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
        "kelvo_sim_grow": ([ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
        "kelvo_sim_delay": ([ctypes.c_char_p, ctypes.c_double], ctypes.c_int),
        "kelvo_sim_calls": ([ctypes.POINTER(ctypes.c_uint64)], ctypes.c_int),
        "kelvo_sim_fail_allocation": ([ctypes.c_uint64], ctypes.c_int),
        "kelvo_sim_allocation_failed": ([], ctypes.c_int),
    }
    for function, (argtypes, restype) in signatures.items():
        getattr(lib, function).argtypes = argtypes
        getattr(lib, function).restype = restype
    library_ops = tuple(lib.kelvo_sim_op_name(i).decode() for i in range(len(OPS)))
    if library_ops != OPS:
        raise ImportError(f"{_LIBRARY_PATH} counts other operations: {library_ops}")
    start_error = lib.kelvo_sim_start_error()
    if start_error is not None:
        raise ImportError(
            f"the simulated kernel did not start: {start_error.decode(errors='replace')}",
            name=__name__,
            path=str(_LIBRARY_PATH),
        )
    return lib


_lib: Final = _load_library()


def _interruptible_load() -> Callable[[bytes], int]:
    """kelvo_sim_load, stopped by a signal whose handler raises (Ctrl-C).

    A tree file may come from anywhere and take a while to read. ctypes' usual calls
    release the interpreter lock, but Python runs signal handlers only in its own
    loop, which waits for the call: so this one call keeps the lock (a ``PyDLL``
    call) and hands the library Python's own check, ``PyErr_CheckSignals``, which
    the library asks as it reads. When a handler raises, the library stops, changes
    nothing, and ctypes raises the handler's exception.
    """
    function = ctypes.PyDLL(str(_LIBRARY_PATH), use_errno=True).kelvo_sim_load_interruptible
    function.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
    function.restype = ctypes.c_int
    check = ctypes.cast(ctypes.pythonapi.PyErr_CheckSignals, ctypes.c_void_p)
    return lambda data: int(function(data, len(data), check))


_load_text: Final = _interruptible_load()


# ---- argument checks -------------------------------------------------------------------


def _require_int(value: object, what: str) -> int:
    if not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


def _int_in_range(value: object, what: str, low: int, high: int) -> int:
    number = _require_int(value, what)
    if not low <= number <= high:
        raise ValueError(f"{what} must be between {low} and {high}, not {number}")
    return number


def _encode_name(name: object) -> bytes:
    if not isinstance(name, str):
        raise TypeError(f"an entry name must be a str, not {type(name).__name__}")
    parts = name.split(".")
    if not name or "" in parts or len(parts) > _MAX_COMPONENTS or "\0" in name:
        raise ValueError(
            f"malformed name {name!r}: 1 to {_MAX_COMPONENTS} non-empty dot-separated "
            "components expected"
        )
    return name.encode()


def _encode_text(text: object, what: str) -> bytes | None:
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str or None, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"{what} must not contain NUL characters")
    return text.encode()


def _encode_op(op: object) -> bytes:
    if not isinstance(op, str):
        raise TypeError(f"an operation must be a str, not {type(op).__name__}")
    if op not in OPS:
        raise ValueError(f"unknown operation {op!r}; expected one of {', '.join(OPS)}")
    return op.encode()


def _pack_integer(number: int, width: int) -> bytes:
    bits = width * 8
    if not -(1 << (bits - 1)) <= number < (1 << bits):
        raise ValueError(f"{number} does not fit in {width} bytes")
    return (number & ((1 << bits) - 1)).to_bytes(width, sys.byteorder)


def _pack_value(kind: int, value: object) -> bytes:
    """The bytes an entry of this kind stores for value."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if kind == NODE and data:
            raise ValueError("a node holds no value")
        return data
    width = KINDS[kind].width if kind in KINDS else 0  # 0: no integers
    if isinstance(value, str):
        if kind != STRING:
            raise ValueError("a str value is for STRING entries")
        if "\0" in value:
            raise ValueError("a string value must not contain NUL characters")
        return value.encode() + b"\0"
    if isinstance(value, int):
        if not width:
            raise ValueError(f"an int value is for integer kinds, not kind {kind}")
        return _pack_integer(value, width)
    if isinstance(value, (list, tuple)):
        if not width:
            raise ValueError(f"a list of ints is for integer kinds, not kind {kind}")
        return b"".join(_pack_integer(_require_int(item, "a list item"), width) for item in value)
    raise TypeError(
        f"a value must be bytes, an int, a str or a list of ints, not {type(value).__name__}"
    )


def _raise_last_error(name: str | None = None) -> None:
    code = ctypes.get_errno()
    message = (_lib.kelvo_sim_last_error() or b"").decode(errors="replace")
    if code == _ENOENT and name is not None:
        raise KeyError(name)
    if code == _ENOMEM:
        raise MemoryError(message or "the simulated kernel is out of memory")
    if code == _EIO:  # the state file could not be read or saved
        raise OSError(code, message or os.strerror(code))
    raise ValueError(message or f"refused (errno {code})")


def _check(result: int, name: str | None = None) -> None:
    if result != 0:
        _raise_last_error(name)


# ---- the tree --------------------------------------------------------------------------


def reset() -> None:
    """Back to the start tree, uid 0, securelevel -1, no injected behaviour, counters 0.

    The start tree is the embedded default tree, or the tree file that KELVO_SIM_TREE
    named when the process started. With a shared state (KELVO_SIM_STATE), the start
    tree is saved as the state, which every process sharing it sees.
    """
    if _lib.kelvo_sim_reset() != 0:
        code = ctypes.get_errno()
        if _lib.kelvo_sim_start_error() is None:
            ctypes.set_errno(code)  # every call through the library replaces it
            _raise_last_error()
        message = _lib.kelvo_sim_last_error().decode(errors="replace")
        raise RuntimeError(f"the start tree does not load: {message}")


def clear() -> None:
    """Empty the tree (automatic numbering starts over); nothing else changes."""
    _check(_lib.kelvo_sim_clear())


def load(source: str | os.PathLike[str] | os.PathLike[bytes]) -> None:
    """Replace the tree by one written in the tree file format (TREE_FORMAT.md, beside
    this module in the package).

    source is the text itself (a str) or the path of a tree file (an os.PathLike such
    as pathlib.Path): ``load("host.tree")`` reads the nine characters as a tree, and
    ``load(Path("host.tree"))`` the file. Raises ValueError, naming the line (and the
    file), if the text does not parse, and OSError if the file cannot be read; the tree
    is then unchanged. Nothing else (uid, faults, counters) changes.
    """
    if isinstance(source, str):
        data = source.encode()
        if _load_text(data) != 0:
            try:
                _raise_last_error()
            except ValueError as error:
                if _names_a_file(source):
                    raise ValueError(
                        f"{error}; a str is read as the tree's text, and {source!r} is the "
                        f"name of a file: to load the file, pass pathlib.Path({source!r})"
                    ) from None
                raise
        return
    if not isinstance(source, os.PathLike):
        raise TypeError(f"source must be a str or a path, not {type(source).__name__}")
    from kelvo._reading import TREE_FILE_LIMIT, read_bounded

    data = read_bounded(source, TREE_FILE_LIMIT, "a tree file")
    if _load_text(data) != 0:
        try:
            _raise_last_error()
        except ValueError as error:
            raise ValueError(f"{os.fsdecode(source)}: {error}") from None


def _names_a_file(text: str) -> bool:
    """Whether a one-line text is the name of an existing file."""
    return "\n" not in text.rstrip("\n") and os.path.isfile(text.rstrip("\n"))


def save() -> str:
    """The whole tree as a tree file, in the canonical form that TREE_FORMAT.md (beside
    this module in the package) describes.

    load(save()) gives the same tree, and saving it again gives the same text.
    """
    size = ctypes.c_size_t(0)
    _check(_lib.kelvo_sim_save(None, ctypes.byref(size)))
    while True:  # another thread may change the tree between the two calls
        buffer = ctypes.create_string_buffer(max(size.value, 1))
        size.value = len(buffer)
        if _lib.kelvo_sim_save(buffer, ctypes.byref(size)) == 0:
            return buffer.raw[: size.value].decode()
        if ctypes.get_errno() != _ENOMEM or size.value <= len(buffer):
            _raise_last_error()


def add(
    name: str,
    kind: int,
    value: bytes | int | str | Sequence[int] = b"",
    *,
    flags: int = RD,
    fmt: str | None = None,
    description: str | None = None,
    label: str | None = None,
    number: int | None = None,
    capacity: int | None = None,
) -> list[int]:
    """Add an entry and return its numeric name.

    Missing parents become plain read-only nodes; at the top, kern, vm, vfs, net,
    debug, hw, machdep, user and p1003_1b get FreeBSD's numbers 1 to 9. value is stored
    as is when it is bytes; an int or a list of ints is packed by kind in native order;
    a str is stored in UTF-8 with its NUL (STRING only). flags may hold any bits above
    the kind's four. fmt defaults by kind; description and label None mean the entry
    has none. number None numbers the entry automatically, as the kernel does.
    capacity (STRING only, terminator included) defaults to max(256, size of value).
    """
    encoded_name = _encode_name(name)
    kind = _int_in_range(kind, "kind", 1, 15)
    flags = _int_in_range(flags, "flags", 0, 2**32 - 1)
    if flags & KIND_MASK:
        raise ValueError(f"flags {flags:#x} set bits of the kind (0xf)")
    encoded_fmt = _encode_text(fmt, "fmt")
    encoded_description = _encode_text(description, "description")
    encoded_label = _encode_text(label, "label")
    data = _pack_value(kind, value)
    fixed_number = None
    if number is not None:
        fixed_number = ctypes.c_int32(_int_in_range(number, "number", -(2**31), 2**31 - 1))
    size = 0
    if capacity is not None:
        if kind != STRING:
            raise ValueError("capacity is for STRING entries")
        size = _int_in_range(capacity, "capacity", max(len(data), 1), 2**31 - 1)
    mib = (ctypes.c_int * _MAX_COMPONENTS)()
    miblen = ctypes.c_size_t()
    _check(
        _lib.kelvo_sim_add_with_label(
            encoded_name,
            kind,
            flags,
            encoded_fmt,
            encoded_description,
            encoded_label,
            data,
            len(data),
            ctypes.byref(fixed_number) if fixed_number is not None else None,
            size,
            mib,
            ctypes.byref(miblen),
        )
    )
    return list(mib[: miblen.value])


def remove(name: str) -> None:
    """Remove the entry and everything beneath it."""
    _check(_lib.kelvo_sim_remove(_encode_name(name)), name)


def raw(name: str) -> bytes:
    """The bytes the entry stores (a string's include its NUL)."""
    encoded = _encode_name(name)
    size = ctypes.c_size_t(0)
    _check(_lib.kelvo_sim_raw(encoded, None, ctypes.byref(size)), name)
    while True:  # another thread may change the value between the two calls
        buffer = ctypes.create_string_buffer(max(size.value, 1))
        size.value = len(buffer)
        if _lib.kelvo_sim_raw(encoded, buffer, ctypes.byref(size)) == 0:
            return buffer.raw[: size.value]
        if ctypes.get_errno() != _ENOMEM or size.value <= len(buffer):
            _raise_last_error(name)


def set_raw(name: str, data: bytes) -> None:
    """Replace the bytes the entry stores, as the kernel itself would.

    With a shared state (KELVO_SIM_STATE), a counter's count cannot be set: a tree
    file does not hold it (ValueError).
    """
    encoded = _encode_name(name)
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    payload = bytes(data)
    _check(_lib.kelvo_sim_set_raw(encoded, payload, len(payload)), name)


# ---- the machine -----------------------------------------------------------------------


def set_uid(uid: int) -> None:
    """The uid of every caller; 0 is root, others may only write ANYBODY entries."""
    _check(_lib.kelvo_sim_set_uid(_int_in_range(uid, "uid", 0, 2**32 - 1)))


def set_securelevel(level: int) -> None:
    """The securelevel; above 0 SECURE entries refuse writes (SECURE2 above 1, SECURE3
    above 2)."""
    _check(_lib.kelvo_sim_set_securelevel(_int_in_range(level, "level", -(2**31), 2**31 - 1)))


# ---- injected behaviour ----------------------------------------------------------------


def fail(op: str, errno: int, *, after: int = 0, times: int = 1) -> None:
    """Counting from now, calls after+1 to after+times of op fail with errno.

    A failing call returns -1 with that errno (0 is allowed) and changes nothing. Each
    operation has one rule; a new one replaces it, and times=0 removes it.
    """
    encoded = _encode_op(op)
    code = _int_in_range(errno, "errno", 0, 2**31 - 1)
    after = _int_in_range(after, "after", 0, 2**64 - 1)
    times = _int_in_range(times, "times", 0, 2**64 - 1)
    _check(_lib.kelvo_sim_fail(encoded, code, after, times))


def overreport(name: str, extra: int) -> None:
    """Size queries of name report extra more bytes than it holds, until reset or 0."""
    encoded = _encode_name(name)
    _check(_lib.kelvo_sim_overreport(encoded, _int_in_range(extra, "extra", 0, 2**62)), name)


def grow(name: str, extra: int) -> None:
    """Right after the next size query of name, its value grows by extra bytes.

    Integer and opaque values gain zero bytes; a string gains 'x' characters before its
    terminating NUL. Once only; 0 cancels a pending growth.
    """
    encoded = _encode_name(name)
    _check(_lib.kelvo_sim_grow(encoded, _int_in_range(extra, "extra", 0, 2**31)), name)


def delay(op: str, seconds: float) -> None:
    """Every call of op sleeps seconds before it takes the simulator's lock; 0 removes."""
    encoded = _encode_op(op)
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"seconds must be a number, not {type(seconds).__name__}")
    if math.isnan(seconds) or not 0 <= seconds <= _MAX_DELAY:
        raise ValueError(f"seconds must be between 0 and {_MAX_DELAY:g}, not {seconds}")
    _check(_lib.kelvo_sim_delay(encoded, float(seconds)))


def calls() -> dict[str, int]:
    """The number of calls of each operation since reset(), failed ones included."""
    counts = (ctypes.c_uint64 * len(OPS))()
    _check(_lib.kelvo_sim_calls(counts))
    return dict(zip(OPS, counts, strict=True))


# ---- injected allocation failures (for tests of error paths) ---------------------------


def fail_allocation(nth: int) -> None:
    """The nth allocation the simulator itself makes from now on fails, once; 0 disarms.

    The failing call raises or returns as it does when memory runs out (the kernel calls
    fail with ENOMEM, kelvo.sim raises MemoryError) and changes nothing. Only the
    simulator's own allocations are affected. See allocation_failed().
    """
    _check(_lib.kelvo_sim_fail_allocation(_int_in_range(nth, "nth", 0, 2**64 - 1)))


def allocation_failed() -> bool:
    """Whether the failure armed by fail_allocation() has happened."""
    return bool(_lib.kelvo_sim_allocation_failed())


# ---- a typed handle, for tests -----------------------------------------------------------


class Simulator(KindAndFlagNames):
    """A typed handle on the simulated kernel: every function and constant of
    ``kelvo.sim`` as an attribute of the same name.

    ``session()`` and the ``kelvo_sim`` pytest fixture hand one out; annotate a test's
    parameter with it (``def test_tuning(kelvo_sim: kelvo.sim.Simulator) -> None``) and
    mypy and pyright check every call. A handle holds no state of its own: all of them
    control the one simulated kernel of the process.
    """

    __slots__ = ()

    OPS: Final = OPS

    reset = staticmethod(reset)
    clear = staticmethod(clear)
    load = staticmethod(load)
    save = staticmethod(save)
    add = staticmethod(add)
    remove = staticmethod(remove)
    raw = staticmethod(raw)
    set_raw = staticmethod(set_raw)
    set_uid = staticmethod(set_uid)
    set_securelevel = staticmethod(set_securelevel)
    fail = staticmethod(fail)
    overreport = staticmethod(overreport)
    grow = staticmethod(grow)
    delay = staticmethod(delay)
    calls = staticmethod(calls)
    fail_allocation = staticmethod(fail_allocation)
    allocation_failed = staticmethod(allocation_failed)

    def __repr__(self) -> str:
        return "<kelvo.sim.Simulator: the simulated kernel of this process>"


@contextlib.contextmanager
def session() -> Iterator[Simulator]:
    """The simulated kernel, reset to its start tree before the block and again after
    it, however the block ends; the same guarantee as the ``kelvo_sim`` pytest fixture,
    for unittest and plain scripts::

        with kelvo.sim.session() as sim:
            sim.set_raw("kern.hostname", b"build-01\\0")
            run_my_script()

        class TuningTest(unittest.TestCase):
            def setUp(self) -> None:
                self.sim = self.enterContext(kelvo.sim.session())

    Yields a ``Simulator``. There is one simulated kernel per process: a session inside
    another resets the outer one's tree too.
    """
    reset()
    try:
        yield Simulator()
    finally:
        reset()
