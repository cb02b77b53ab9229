"""The sysctl.conf(5) lines that -f reads: name=value, comments, blank lines."""

from __future__ import annotations

from kelvo._reading import MIB, read_bounded
from kelvo.cli.arguments import C_SPACE, Argument, split_argument, utf8_text

# Far more than any sysctl.conf holds.
CONF_FILE_LIMIT = 16 * MIB


def _strip_comment(line: str) -> str:
    """The line without its comment, as sysctl(8) finds it.

    A '#' starts a comment unless a backslash comes right before it.  Once a
    quote has been opened earlier on the line, the first such '#' instead cuts
    the line just after the quote's closing partner (single quotes first).
    """
    single = line.find("'")
    double = line.find('"')
    start = 0
    while (hash_at := line.find("#", start)) >= 0:
        for quote_at in (single, double):
            if 0 <= quote_at < hash_at:
                closing = line.find(line[quote_at], quote_at + 1)
                return line[: closing + 1] if closing >= 0 else line
        if hash_at == 0 or line[hash_at - 1] != "\\":
            return line[:hash_at]
        start = hash_at + 1
    return line


def parse_conf(data: bytes) -> list[Argument]:
    """The arguments of a sysctl.conf file's bytes, each with its line number."""
    arguments = []
    for number, raw in enumerate(data.split(b"\n"), start=1):
        line = _strip_comment(utf8_text(raw)).strip(C_SPACE)
        if line:
            arguments.append(split_argument(line, number))
    return arguments


def read_conf(path: str) -> list[Argument]:
    """Raises OSError when the file cannot be read or is larger than CONF_FILE_LIMIT."""
    return parse_conf(read_bounded(path, CONF_FILE_LIMIT, "a sysctl.conf file"))
