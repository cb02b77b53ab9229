"""Saved trees: the tree file format, read by the simulated kernel's own parser."""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Final

from kelvo import _native
from kelvo._decode import decode_data
from kelvo._kinds import KIND_MASK, NODE
from kelvo._reading import TREE_FILE_LIMIT, read_bounded
from kelvo._records import RecordError

__all__ = ["TREE_FORMAT", "SavedEntry", "SavedTree", "parse_tree", "read_tree"]

#: The description of the tree file format, installed with the package.
TREE_FORMAT: Final = Path(__file__).resolve().parent.parent / "TREE_FORMAT.md"


@dataclass(frozen=True, slots=True)
class SavedEntry:
    """One entry of a saved tree, as its line in the tree file describes it."""

    name: str
    kind_word: int  # the kind in the low four bits, the flags above them
    format: str
    raw: bytes  # the stored value; empty for a node and for a handler
    handler: str | None  # the value column's "@counter", "@fails(EPERM)", ...; else None
    description: str | None
    label: str | None

    @property
    def kind(self) -> int:
        """The kind, 1 to 15 (``CTLTYPE_INT`` 2, ``CTLTYPE_STRING`` 3, ...)."""
        return self.kind_word & KIND_MASK

    @property
    def flags(self) -> int:
        """The flag bits of the kind word."""
        return self.kind_word & ~KIND_MASK

    @property
    def is_plain_node(self) -> bool:
        """Whether the entry is a node without a handler, which holds no value."""
        return self.kind == NODE and self.handler is None

    def kind_text(self) -> str:
        """The kind as the tree file writes it (``"int"``, ``"string"``, ...)."""
        return str(_native.kind_word_names(self.kind_word)[0])

    def flags_text(self) -> str:
        """The flags as the tree file writes them (``"RW|TUN"``, ``"-"`` for none)."""
        return str(_native.kind_word_names(self.kind_word)[1])

    def value(self) -> Any:
        """The value as ``kelvo.decode()`` gives it for a live entry of this kind and
        format: ``Temperature``, ``Timeval``, ``LoadAvg``, ``VmTotal`` and the other
        records, an int or a list of ints, a str, the clock record's dict, or the raw
        ``bytearray`` (also for a record whose bytes do not fit its layout).

        A string that is not UTF-8 comes back as its raw ``bytes``. None for a plain
        node and for an entry whose value a handler makes (see ``handler``).
        """
        if self.handler is not None or self.is_plain_node:
            return None
        try:
            return decode_data(self.kind, self.format, self.raw)
        except UnicodeDecodeError:
            return self.raw
        except RecordError:
            return bytearray(self.raw)


class SavedTree(Mapping[str, SavedEntry]):
    """The entries of a saved tree by dotted name, in the kernel's order (pre-order,
    children by number)."""

    __slots__ = ("_entries",)

    def __init__(self, entries: dict[str, SavedEntry]) -> None:
        self._entries = entries

    def __getitem__(self, name: str) -> SavedEntry:
        return self._entries[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._entries)

    def __len__(self) -> int:
        return len(self._entries)

    def __repr__(self) -> str:
        return f"<SavedTree: {len(self)} entries>"


def parse_tree(text: str | bytes) -> SavedTree:
    """The saved tree that ``text`` (in the tree file format) describes.

    Raises ``ValueError`` naming the line when the text is not a tree file.
    """
    entries = (SavedEntry(*fields) for fields in _native.read_tree(text))
    return SavedTree({entry.name: entry for entry in entries})


def read_tree(path: str | os.PathLike[str]) -> SavedTree:
    """The saved tree in the file at ``path``.

    Raises ``OSError`` when the file cannot be read or is larger than a tree file
    may be, and ``ValueError`` naming the file and the line when it is not a tree
    file.
    """
    data = read_bounded(path, TREE_FILE_LIMIT, "a tree file")
    try:
        return parse_tree(data)
    except ValueError as error:
        raise ValueError(f"{os.fspath(path)}: {error}") from None
