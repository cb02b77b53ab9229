"""Compare: two saved trees (or a saved tree and the running kernel), entry by entry."""

from __future__ import annotations

import re
from collections import defaultdict
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Final, Literal

from kelvo._kinds import STATS
from kelvo._records import is_exporter_temperature, json_value
from kelvo._terminal import escape_controls
from kelvo.fleet._tree import SavedEntry, SavedTree

__all__ = ["VOLATILE", "Difference", "diff", "is_volatile"]

#: Entries known to change on their own, besides statistics counters and temperatures.
#: A ``*`` stands for one name component or part of one.
VOLATILE: Final[tuple[tuple[str, str], ...]] = (
    ("kern.arandom", "random bytes, new on every read"),
    ("kern.cp_time", "CPU time per state, in clock ticks"),
    ("kern.cp_times", "CPU time per CPU and state, in clock ticks"),
    ("kern.timecounter.tc.*.counter", "the time counter hardware's reading"),
    ("kern.lastpid", "the process id handed out last"),
    ("kern.openfiles", "files open now"),
    ("kern.ipc.numopensockets", "sockets open now"),
    ("kern.proc.all", "the process table"),
    ("hw.intrcnt", "interrupt counts"),
    ("vm.loadavg", "load averages"),
    ("vm.vmtotal", "memory and thread totals"),
    ("vm.stats.vm.v_*_count", "pages in each page queue now"),
    ("vm.domain.*.stats.*", "pages in each queue of a memory domain now"),
    ("vm.uma.*.stats.current", "items a memory zone holds now"),
    ("vfs.numvnodes", "vnodes allocated now"),
    ("vfs.freevnodes", "free vnodes now"),
    ("vfs.bufspace", "bytes in the buffer cache now"),
    ("vfs.runningbufspace", "bytes being written now"),
    ("net.inet.tcp.pcbcount", "TCP connections now"),
)

_VOLATILE_NAME: Final = re.compile(
    "|".join(re.escape(pattern).replace(r"\*", "[^.]*") for pattern, _ in VOLATILE)
)

# Opaque values up to this many bytes are shown whole in a line of text.
_FULL_HEX_BYTES: Final = 32


def is_volatile(entry: SavedEntry) -> bool:
    """Whether the entry's value changes on its own: the kernel marks it as statistics
    (the STATS flag), it is a temperature (format ``IK``), or ``VOLATILE`` names it."""
    return (
        entry.kind_word & STATS != 0
        or is_exporter_temperature(entry.format)
        or _VOLATILE_NAME.fullmatch(entry.name) is not None
    )


def _comparable(entry: SavedEntry) -> Any:
    """What two entries' values are compared by: the decoded value, or the handler."""
    return ("@", entry.handler) if entry.handler is not None else entry.value()


def _value_text(entry: SavedEntry) -> str:
    if entry.handler is not None:
        return entry.handler
    return _text(entry.value())


def _text(value: Any) -> str:
    """A value as sysctl(8) shows one (records and temperatures as their ``str()``):
    opaque bytes as hex (long ones cut short)."""
    if isinstance(value, (bytes, bytearray)):
        if len(value) <= _FULL_HEX_BYTES:
            return f"0x{value.hex()}"
        return f"Length:{len(value)} Dump:0x{value[:_FULL_HEX_BYTES].hex()}..."
    if isinstance(value, tuple):  # page sizes, memory map entries
        return "{ " + ", ".join(_text(item) for item in value) + " }"
    if isinstance(value, dict):  # the clock record
        return "{ " + ", ".join(f"{key} = {item}" for key, item in value.items()) + " }"
    if isinstance(value, list):
        return " ".join(_text(item) for item in value)
    return str(value)


def _entry_json(entry: SavedEntry) -> dict[str, Any]:
    return {
        "kind": entry.kind_text(),
        "flags": entry.flags_text(),
        "format": entry.format,
        "value": None if entry.handler is not None else json_value(entry.value()),
        "handler": entry.handler,
    }


@dataclass(frozen=True, slots=True)
class Difference:
    """One entry that differs between tree A and tree B.

    ``a`` or ``b`` is None for an entry only in the other tree; ``changes`` names what
    differs for an entry in both: ``"value"`` (compared decoded by format), ``"kind"``,
    ``"flags"``, ``"format"``.
    """

    name: str
    a: SavedEntry | None
    b: SavedEntry | None
    changes: tuple[str, ...] = ()

    @property
    def status(self) -> Literal["changed", "only_a", "only_b"]:
        """``"only_a"``, ``"only_b"``, or ``"changed"`` for an entry in both."""
        if self.b is None:
            return "only_a"
        if self.a is None:
            return "only_b"
        return "changed"

    def __str__(self) -> str:
        """One line: ``name: old -> new`` for a changed value, as sysctl(8) shows a
        change, then ``kind old -> new``, ``flags old -> new`` and ``format "old" ->
        "new"`` for those that changed, joined by ``, ``; ``< name: value`` for an
        entry only in A and ``> name: value`` for one only in B (``<`` and ``>`` as
        diff(1) marks lines of its first and second file).

        Control characters, in names and values alike, are shown as ``\\xNN`` (a
        newline as ``\\x0a``): every difference stays on its line, and text from a
        tree file cannot move a terminal's cursor. Bytes that are not UTF-8 stay lone
        surrogates, as in ``name``."""
        return escape_controls(self._line())

    def _line(self) -> str:
        if self.b is None:
            return f"< {self.name}{_value_part(self.a)}"
        if self.a is None:
            return f"> {self.name}{_value_part(self.b)}"
        a, b = self.a, self.b
        texts = {
            "value": f"{_value_text(a)} -> {_value_text(b)}",
            "kind": f"kind {a.kind_text()} -> {b.kind_text()}",
            "flags": f"flags {a.flags_text()} -> {b.flags_text()}",
            "format": f'format "{a.format}" -> "{b.format}"',
        }
        return f"{self.name}: " + ", ".join(texts[change] for change in self.changes)

    def as_json(self) -> dict[str, Any]:
        """The difference as JSON data: ``name``, ``status``, ``changes``, and ``a`` and
        ``b`` (null when absent) with each entry's ``kind``, ``flags``, ``format``,
        ``value`` (opaque bytes as hex, records as objects) and ``handler``."""
        return {
            "name": self.name,
            "status": self.status,
            "changes": list(self.changes),
            "a": None if self.a is None else _entry_json(self.a),
            "b": None if self.b is None else _entry_json(self.b),
        }


def _value_part(entry: SavedEntry | None) -> str:
    if entry is None or entry.is_plain_node:
        return ""
    return f": {_value_text(entry)}"


def _changes(a: SavedEntry, b: SavedEntry, ignore_volatile: bool) -> tuple[str, ...]:
    changes: list[str] = []
    volatile = ignore_volatile and (is_volatile(a) or is_volatile(b))
    # A plain node has no value: a leaf where the other tree has one is a kind change.
    valued = not (a.is_plain_node or b.is_plain_node)
    if valued and not volatile and _comparable(a) != _comparable(b):
        changes.append("value")
    if a.kind != b.kind:
        changes.append("kind")
    if a.flags != b.flags:
        changes.append("flags")
    if a.format != b.format:
        changes.append("format")
    return tuple(changes)


def _merged_names(a: SavedTree, b: SavedTree) -> list[str]:
    """Every name of either tree: A's in A's order, each name only in B right after the
    name that comes before it in B."""
    after: defaultdict[str | None, list[str]] = defaultdict(list)
    previous: str | None = None
    for name in b:
        if name in a:
            previous = name
        else:
            after[previous].append(name)
    merged = list(after[None])
    for name in a:
        merged.append(name)
        merged.extend(after[name])
    return merged


def _wanted(name: str, names: list[str] | None) -> bool:
    return names is None or any(name == root or name.startswith(root + ".") for root in names)


def diff(
    a: SavedTree, b: SavedTree, names: Iterable[str] | None = None, *, ignore_volatile: bool = False
) -> list[Difference]:
    """The entries that differ between tree A and tree B, in the kernel's order.

    An entry is in one tree only, or in both with a different value (compared decoded
    by format, as ``kelvo.decode()`` reads it), kind, flags or format; plain nodes
    count too. Descriptions, labels and numbers are not compared: they differ between
    releases and boots without changing what the entry holds.
    ``names`` limits the comparison to these entries and everything beneath them.
    ``ignore_volatile`` leaves out the value changes of entries that change on their
    own (``is_volatile()``); their kind, flags and format still count.
    """
    roots = None if names is None else list(names)
    differences = []
    for name in _merged_names(a, b):
        if not _wanted(name, roots):
            continue
        entry_a, entry_b = a.get(name), b.get(name)
        if entry_a is None or entry_b is None:
            differences.append(Difference(name, entry_a, entry_b))
            continue
        changes = _changes(entry_a, entry_b, ignore_volatile)
        if changes:
            differences.append(Difference(name, entry_a, entry_b, changes))
    return differences
