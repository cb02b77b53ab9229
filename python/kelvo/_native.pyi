"""Type stubs for kelvo._native, the package's helper extension module."""

from collections.abc import Callable, Sequence
from typing import Any

from _kelvo import Sysctl

def lookup(name: str, /) -> Sysctl | None:
    """The entry with this exact dotted name, leaf or node, as a Sysctl object."""

def format_of(obj: Sysctl, /) -> str | None:
    """The kernel's format text of a Sysctl object made by discovery."""

def kind_word(obj: Sysctl, /) -> int | None:
    """The full kind word the kernel reported for a Sysctl object made by discovery."""

def start_error() -> str | None:
    """Why the simulated kernel could not load the tree file KELVO_SIM_TREE names."""

def capture(
    names: Sequence[str] | None = None,
    progress: Callable[[int], object] | None = None,
) -> tuple[str, list[tuple[str, str]]]:
    """The running kernel's tree as the text of a saved tree, and what it left out."""

def read_tree(
    text: str | bytes, /
) -> list[tuple[str, int, str, bytes, str | None, str | None, str | None]]:
    """The entries of a tree file's text, in the kernel's order."""

def kind_word_names(kind_word: int, /) -> tuple[str, str]:
    """The kind and the flags of a kind word as a tree file writes them."""

def value_of(kind: int, fmt: str | None, data: bytes, /) -> Any:
    """What Sysctl.value gives for a value of this kind and format whose bytes are data."""

def raw_value(obj: Sysctl, bufsize: int = 0, /) -> bytes:
    """The bytes the kernel delivers for the value of a Sysctl object made by discovery."""

def prometheus_text(
    names: Sequence[str] | None = None,
    keep: Callable[[str], object] | None = None,
) -> str:
    """The running kernel's numeric variables in Prometheus' text exposition format."""

def walk_next(after: Sequence[int], include_skipped: bool, /) -> Sysctl | None:
    """The entry that follows the numeric name `after` in the kernel's order."""
