"""The variables the command works on: found by name or by walking the tree,
with the kind word and format text the kernel reported, and their value's bytes."""

from __future__ import annotations

from kelvo._kinds import FIXED_WIDTH_KINDS, OPAQUE, STRING, kind_of
from kelvo._native import format_of, kind_word, raw_value, walk_next
from kelvo._native import lookup as _lookup

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from _kelvo import Sysctl

# The whole-tree walk starts after kern, as sysctl(8)'s does: entries that sort
# before it (and kern itself) are left out.
_FIRST_TOP_LEVEL = [1]


class Entry:
    """One kernel entry: the binding's object, its kind word with every flag, and
    its format text."""

    __slots__ = ("fmt", "kind_word", "obj")

    def __init__(self, obj: Sysctl, kind_word: int, fmt: str) -> None:
        self.obj = obj
        self.kind_word = kind_word
        self.fmt = fmt

    @classmethod
    def of(cls, obj: Sysctl) -> Entry:
        # Objects made by lookup() and filter() always carry both.
        return cls(obj, kind_word(obj) or 0, format_of(obj) or "")

    @property
    def name(self) -> str:
        return str(self.obj.name)

    @property
    def oid(self) -> tuple[int, ...]:
        return tuple(self.obj.oid)

    @property
    def kind(self) -> int:
        return kind_of(self.kind_word)

    def has(self, flag: int) -> bool:
        return bool(self.kind_word & flag)


def lookup(name: str) -> Entry | None:
    """The entry of this exact name, None when there is none.

    Raises OSError when the kernel fails (with the name as its filename when it is
    the entry's format that could not be read), UnicodeDecodeError when its name for
    the entry is not UTF-8.
    """
    try:
        obj = _lookup(name)
    except UnicodeDecodeError:
        raise
    except ValueError:  # text no kernel name can be (a NUL, a lone surrogate)
        return None
    return None if obj is None else Entry.of(obj)


class Walk:
    """The entries after a start, one kernel step at a time, so that each can be
    shown as it comes and a walk that fails is known to have stopped after ``last``.

    Without a node, every entry after kern; without include_skipped, the walk of
    value listings: leaves and handler nodes, skip subtrees left out by the kernel.
    With it, every entry, plain nodes and skip entries included. Beneath a node,
    every entry beneath it.
    """

    def __init__(self, node: Entry | None = None, *, include_skipped: bool = True) -> None:
        self.prefix = [] if node is None else list(node.obj.oid)
        self.position = _FIRST_TOP_LEVEL if node is None else self.prefix
        self.include_skipped = include_skipped or node is not None
        self.last: Entry | None = None  # the last entry the walk gave

    def next(self) -> Entry | None:
        """The next entry, None when the walk is done.  Raises OSError when the kernel
        fails, UnicodeDecodeError for a dotted name that is not UTF-8."""
        obj = walk_next(self.position, self.include_skipped)
        if obj is None:
            return None
        oid = obj.oid
        if oid[: len(self.prefix)] != self.prefix:
            return None  # left the subtree
        self.position = oid
        self.last = Entry.of(obj)
        return self.last


def value_bytes(entry: Entry, buffer_size: int = 0) -> bytes:
    """The value's bytes as the kernel delivers them (read afresh, not cached).

    With buffer_size set, the kernel is offered exactly that many bytes, as sysctl(8)
    does with -B. Raises OSError when the value cannot be read (a plain node: EISDIR;
    more bytes than buffer_size: ENOMEM) and UnicodeDecodeError for text that is not
    UTF-8.
    """
    data = raw_value(entry.obj, buffer_size)
    if entry.kind == STRING:
        data.split(b"\0", 1)[0].decode("utf-8")  # text is UTF-8, or reported as such
    return data


def decoded(entry: Entry, data: bytes) -> Any:
    """What ``kelvo.decode()`` gives for the entry when its value's bytes are data;
    raises RecordError for a record whose bytes do not fit its layout."""
    from kelvo._decode import decode_data

    return decode_data(entry.kind, entry.fmt, data)


def write_value(entry: Entry, value: str | list[int], packed: bytes) -> None:
    """Writes a string, or numbers (packed: their bytes), to the kernel.

    One number goes through the discovered object, as a script would write it;
    several, an array, go as their bytes through an object addressed by the same
    numeric name.  Raises what assigning ``value`` raises.
    """
    if isinstance(value, str):
        entry.obj.value = value
    elif len(value) == 1 and entry.kind in FIXED_WIDTH_KINDS:
        entry.obj.value = bytearray(packed)
    elif len(value) == 1:
        entry.obj.value = value[0]
    else:
        from _kelvo import Sysctl

        raw = Sysctl(name=entry.name, oid=list(entry.oid), type=OPAQUE, writable=True)
        raw.value = bytearray(packed)
