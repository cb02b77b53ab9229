"""Capture: the running kernel's tree written as a saved tree."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from dataclasses import dataclass

from kelvo import _native
from kelvo.fleet._files import write_atomically
from kelvo.fleet._tree import SavedTree, parse_tree

__all__ = ["Capture", "Problem", "capture", "running_tree", "save_tree"]


# The reason the capture gives for a name the kernel does not have.
_UNKNOWN_NAME = "unknown oid"


@dataclass(frozen=True, slots=True)
class Problem:
    """An entry a capture had to leave out (or a name it could not find), and why."""

    name: str
    reason: str

    def __str__(self) -> str:
        return f"{self.name}: {self.reason}"

    @property
    def unknown_name(self) -> bool:
        """Whether this is a name asked for that the kernel does not have."""
        return self.reason == _UNKNOWN_NAME


@dataclass(frozen=True, slots=True)
class Capture:
    """What a capture read: the tree file's text, and what it had to leave out."""

    text: str
    problems: tuple[Problem, ...]

    def tree(self) -> SavedTree:
        """The captured entries."""
        return parse_tree(self.text)


def names_argument(names: Iterable[str] | None) -> tuple[list[str] | None, list[str]]:
    """The names to ask the kernel for (None for the whole tree), and those it cannot
    have: names that are not UTF-8 text (undecodable bytes of a command line)."""
    if names is None:
        return None, []
    if isinstance(names, str):
        raise TypeError("names must be an iterable of str, not a str")
    asked: list[str] = []
    impossible: list[str] = []
    for name in names:
        if isinstance(name, str) and not name.isascii():
            try:
                name.encode("utf-8")
            except UnicodeEncodeError:
                impossible.append(name)
                continue
        asked.append(name)  # anything but a str is refused further on
    return asked, impossible


def capture(
    names: Iterable[str] | None = None, *, progress: Callable[[int], object] | None = None
) -> Capture:
    """The running kernel's tree (on FreeBSD the real one, elsewhere the simulated
    one) in the tree file's canonical form, the form ``kelvo.sim.save()`` writes.

    It walks with the query that includes skipped entries and plain nodes and reads
    every entry's number, kind word, format, label, description and value; it never
    writes to the kernel. A value that cannot be read (no permission, the entry
    vanished, a handler that refuses) is written as ``@fails(ERRNAME)`` with the error
    the read gave, so a replayed tree fails the same way. A node with a handler is
    written so too: its answer depends on the components that follow it, which no
    walk lists (``@fails(EOPNOTSUPP)`` when reading it alone succeeds). The kernel
    does not report string capacities, so none is written.

    ``names``: None for the whole tree, or dotted names, each captured with the nodes
    above it and everything beneath it. ``progress``, if given, is called with the
    number of entries read so far every 1024 entries; an exception it raises stops
    the capture and is raised here.

    Entries a tree file cannot hold, and unknown names, are listed in ``problems``
    and left out. Raises ``OSError`` when the walk itself fails.
    """
    asked, impossible = names_argument(names)
    text, problems = _native.capture(asked, progress)
    found = [Problem(name, reason) for name, reason in problems]
    return Capture(text, (*found, *(Problem(name, _UNKNOWN_NAME) for name in impossible)))


def save_tree(
    path: str | os.PathLike[str],
    names: Iterable[str] | None = None,
    *,
    progress: Callable[[int], object] | None = None,
) -> Capture:
    """``capture()`` the running kernel's tree and write it to ``path`` with
    ``write_atomically()`` (a temporary file in the same directory, then a rename):
    the file is never left half written. Returns the capture.

    When a name given is unknown, nothing is written and ``LookupError`` is raised
    naming it: the file keeps what it held. So it does when the capture fails
    (``OSError``, or what ``progress`` raised)."""
    captured = capture(names, progress=progress)
    unknown = [problem.name for problem in captured.problems if problem.unknown_name]
    if unknown:
        raise LookupError(f"unknown oid: {', '.join(unknown)}")
    write_atomically(path, captured.text)
    return captured


def running_tree(names: Iterable[str] | None = None) -> tuple[SavedTree, tuple[Problem, ...]]:
    """The running kernel's tree as a ``SavedTree`` (a capture, read back), and the
    capture's problems."""
    captured = capture(names)
    return captured.tree(), captured.problems
