"""Type stubs for kelvo._native, the package's helper extension module."""

from _kelvo import Sysctl

def lookup(name: str, /) -> Sysctl | None:
    """The entry with this exact dotted name, leaf or node, as a Sysctl object."""

def format_of(obj: Sysctl, /) -> str | None:
    """The kernel's format text of a Sysctl object made by discovery."""

def kind_word(obj: Sysctl, /) -> int | None:
    """The full kind word the kernel reported for a Sysctl object made by discovery."""
