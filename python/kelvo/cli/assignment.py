"""The checks sysctl(8) makes before it writes, and the words it uses after a
failed write.  Nothing here talks to the kernel."""

from __future__ import annotations

from kelvo._kinds import INTEGER_KINDS, NODE, STRING, TUN, WR, kind_of, type_name
from kelvo.cli.arguments import Argument
from kelvo.cli.numbers import InvalidNumber, pack_numbers, parse_numbers

TUNABLE_HINT = "Tunable values are set in /boot/loader.conf"

# The kernel's refusals of a write that sysctl(8) words itself; the binding raises
# them as TypeError with these texts.
_WRITE_REFUSALS = {
    "Value is not available": "value is not available",
    "Specification is incomplete": "specification is incomplete",
    "Type is unknown to this program": "type is unknown to this program",
}


class Refusal(Exception):
    """A value that is not sent; ``messages`` are what to tell the user, in order."""

    def __init__(self, *messages: str) -> None:
        super().__init__(messages[0])
        self.messages = messages


class NewValue:
    """A value to write: the text, or the numbers in order, and its bytes as the
    kernel will receive them."""

    __slots__ = ("packed", "value")

    def __init__(self, value: str | list[int], packed: bytes) -> None:
        self.value = value
        self.packed = packed


def new_value(kind_word: int, fmt: str, argument: Argument) -> NewValue:
    """The value argument asks to write into a variable of this kind word and
    format; raises Refusal with sysctl(8)'s messages."""
    name, where, text = argument.name, argument.where, argument.value or ""
    kind = kind_of(kind_word)
    if kind == NODE:
        raise Refusal(f"oid '{name}' isn't a leaf node{where}")
    if not kind_word & WR:
        if kind_word & TUN:
            raise Refusal(f"oid '{name}' is a read only tunable{where}", TUNABLE_HINT)
        raise Refusal(f"oid '{name}' is read only{where}")
    if kind == STRING:
        try:
            return NewValue(text, text.encode("utf-8"))
        except UnicodeEncodeError:
            # Bytes the locale could not decode arrive as lone surrogates.
            raise Refusal(f"invalid string '{text}'{where} (not UTF-8 text)") from None
    if kind not in INTEGER_KINDS:
        raise Refusal(f"oid '{name}' is type {kind}, cannot set that{where}")
    try:
        numbers = parse_numbers(kind, fmt, text)
    except InvalidNumber as exc:
        detail = f" ({exc.detail})" if exc.detail else ""
        raise Refusal(f"invalid {type_name(exc.kind)} '{exc.token}'{where}{detail}") from None
    if not numbers:  # sysctl(8) would send nothing and print the value as if set
        raise Refusal(f"empty numeric value for oid '{name}'{where}")
    return NewValue(numbers, pack_numbers(kind, numbers))


def write_failure(argument: Argument, exc: BaseException) -> str:
    """sysctl(8)'s message for a write the kernel refused."""
    if isinstance(exc, TypeError) and str(exc) in _WRITE_REFUSALS:
        return f"{argument.text}: {_WRITE_REFUSALS[str(exc)]}{argument.where}"
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    return f"{argument.text}{argument.where}: {reason}"
