"""The variables the command works on: found by name or by walking the tree,
with the kind word and format text the kernel reported, and their value's bytes."""

from __future__ import annotations

from typing import Any

import kelvo
from kelvo._decode import decode_data
from kelvo._kinds import FIXED_WIDTH_KINDS, OPAQUE, STRING, kind_of
from kelvo._native import raw_value

# The whole-tree walk starts after kern, as sysctl(8)'s does: entries that sort
# before it (and kern itself) are left out.
_FIRST_TOP_LEVEL = (1,)


class Entry:
    """One kernel entry: the binding's object, its kind word with every flag, and
    its format text."""

    __slots__ = ("fmt", "kind_word", "obj")

    def __init__(self, obj: kelvo.Sysctl, kind_word: int, fmt: str) -> None:
        self.obj = obj
        self.kind_word = kind_word
        self.fmt = fmt

    @classmethod
    def of(cls, obj: kelvo.Sysctl) -> Entry:
        # Objects made by lookup() and filter() always carry both.
        return cls(obj, kelvo.kind_word(obj) or 0, kelvo.format_of(obj) or "")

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

    Raises OSError when the kernel fails, UnicodeDecodeError when its name for
    the entry is not UTF-8.
    """
    try:
        obj = kelvo.lookup(name)
    except UnicodeDecodeError:
        raise
    except ValueError:  # text no kernel name can be (a NUL, a lone surrogate)
        return None
    return None if obj is None else Entry.of(obj)


def walk_tree(*, include_skipped: bool) -> list[Entry]:
    """Every entry after kern.  Without include_skipped, the walk of value listings:
    leaves and handler nodes, skip subtrees left out by the kernel.  With it, every
    entry, plain nodes and skip entries included.  Raises OSError."""
    objects = kelvo.filter("" if include_skipped else None)
    return [Entry.of(obj) for obj in objects if tuple(obj.oid) > _FIRST_TOP_LEVEL]


def walk_subtree(node: Entry) -> list[Entry]:
    """Every entry beneath a node, plain nodes and skip entries included."""
    beneath = [obj for obj in kelvo.filter(node.name) if tuple(obj.oid) != node.oid]
    return [Entry.of(obj) for obj in beneath]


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
        raw = kelvo.Sysctl(name=entry.name, oid=list(entry.oid), type=OPAQUE, writable=True)
        raw.value = bytearray(packed)
