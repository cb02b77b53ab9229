"""One ``name[=value]`` argument or sysctl.conf line, split as sysctl(8) splits it."""

from __future__ import annotations

import os

# What C's isspace() accepts in the C locale.
C_SPACE = " \t\n\v\f\r"
_QUOTES = ("'", '"')


class Argument:
    __slots__ = ("line", "name", "text", "value")

    def __init__(self, text: str, name: str, value: str | None, line: int = 0) -> None:
        self.text = text  # as given, for messages about the whole assignment
        self.name = name
        self.value = value  # None: show the name, do not set it
        self.line = line  # the sysctl.conf line it came from; 0 for the command line

    def __repr__(self) -> str:
        return f"Argument({self.text!r}, {self.name!r}, {self.value!r}, {self.line!r})"

    @property
    def where(self) -> str:
        """The suffix sysctl(8) adds to messages about a line of a file."""
        return f" at line {self.line}" if self.line else ""


def utf8_text(data: bytes) -> str:
    """Bytes typed by the user as text: UTF-8, whatever the locale, as the kernel
    reads its names and text; bytes that are not UTF-8 are kept as lone surrogates."""
    return data.decode("utf-8", "surrogateescape")


def from_command_line(word: str) -> str:
    """A word of the command line as the bytes that were typed say, UTF-8: the
    interpreter decoded it in the locale's encoding."""
    return utf8_text(os.fsencode(word))


def split_argument(text: str, line: int = 0) -> Argument:
    """Splits at the first '=' or ':'.

    Blanks after the name and before the value are dropped, then one leading
    quote (and the same quote at the end, if there is one).
    """
    cut = min((i for i in (text.find("="), text.find(":")) if i >= 0), default=-1)
    if cut < 0:
        return Argument(text, text.rstrip(C_SPACE), None, line)
    name = text[:cut].rstrip(C_SPACE)
    value = text[cut + 1 :].lstrip(C_SPACE)
    if value[:1] in _QUOTES:
        if value[-1] == value[0]:
            value = value[:-1]
        value = value[1:]
    return Argument(text, name, value, line)
