"""Text from a kernel or a tree file, made safe to show on a terminal.

A tree file may come from another host, and its names, strings, formats and
descriptions hold any characters. Written to a terminal as they are, a newline or a
carriage return forges or hides lines, and an escape sequence moves the cursor, clears
the screen or retitles the window. Shown escaped, they are visible instead.
"""

from __future__ import annotations

_CONTROLS: dict[int, str] | None = None


def _controls() -> dict[int, str]:
    """C0 controls, DEL and C1 controls, each as \\xNN: the spelling messages use for
    bytes that are not UTF-8. A tab stays: it only moves the cursor right, over blanks,
    to a tab stop, and cannot end, overwrite or hide a line (resetting tab stops takes
    an escape sequence, which is escaped). A backslash stays as it is. Made when first
    needed: most runs never show a control character, and the command starts sooner."""
    global _CONTROLS
    if _CONTROLS is None:
        codes = (*range(0x20), *range(0x7F, 0xA0))
        _CONTROLS = {code: f"\\x{code:02x}" for code in codes if code != ord("\t")}
    return _CONTROLS


def escape_controls(text: str) -> str:
    """The text with every control character but the tab (U+0000 to U+001F, U+007F,
    U+0080 to U+009F) as ``\\xNN``; everything else, backslashes included, as it is."""
    if text.isprintable():  # most text, at the cost of one pass in C
        return text
    return text.translate(_controls())


def shown(text: str | bytes) -> str:
    """Text as a terminal may show it: bytes that are not UTF-8 (lone surrogates in a
    str, as "surrogateescape" makes them) and control characters as ``\\xNN``; a lone
    surrogate that stands for no byte as ``\\udNNN``."""
    if isinstance(text, bytes):
        data = text
    elif text.isprintable():
        return text
    else:
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            data = text.encode("utf-8", "backslashreplace")
    return escape_controls(data.decode("utf-8", "backslashreplace"))
