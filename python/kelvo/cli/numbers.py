"""Numbers typed on the command line, read the way sysctl(8) reads them.

sysctl(8) hands each number to the C library's strtol family with base 0, so
``0x`` means hexadecimal and a leading ``0`` octal, and then casts the result
to the variable's C type.  kelvo reads the same spellings to the same numbers
but refuses, instead of wrapping, a number the C type cannot hold.

Temperatures (formats ``IK`` and ``IKn``) are read as sysctl(8) reads them:
with a ``C``, ``F`` or ``K`` suffix through single-precision arithmetic, or
as a bare decimal count of the variable's unit.
"""

from __future__ import annotations

import math
import re
import sys
from fractions import Fraction

from kelvo._kinds import INT, KINDS, Kind, type_name
from kelvo._records import ABSOLUTE_ZERO_C, is_exporter_temperature, to_single, unit_digits

# What C's isspace() accepts in the C locale; strtol skips these first.
_C_SPACE = " \t\n\v\f\r"

_INTEGER = re.compile(
    rf"[{_C_SPACE}]*(?P<sign>[+-]?)(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<oct>0[0-7]*)|(?P<dec>[1-9][0-9]*))"
)
_DECIMAL_INTEGER = re.compile(rf"[{_C_SPACE}]*[+-]?[0-9]+")
_DECIMAL_FRACTION = re.compile(
    rf"[{_C_SPACE}]*[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
)

# sysctl(8) separates the numbers of an array by single blanks or commas.
_LIST_SEPARATORS = re.compile("[ ,]")

_FLOAT_MAX_EXPONENT = 128  # single precision: largest finite value below 2**128
_FLOAT_MIN_NORMAL_EXPONENT = -126
_FLOAT_MANTISSA_BITS = 24
# Powers of ten that bound single precision: 10**39 is past its largest finite value
# (3.4e38), 10**-39 below its smallest normal one (1.2e-38).
_FLOAT_DECIMAL_RANGE = range(-39, 40)
# More significant digits than a temperature is ever typed with; the exact reading of
# text this long would cost more than it could matter.
_MOST_DECIMAL_DIGITS = 1000
# Digits that no C integer has so many of (a 64-bit one has at most 22, in octal).
_MOST_INTEGER_DIGITS = 64
# What a longer number reads as: beyond every C integer, so refused by every kind.
_BEYOND_ANY_INTEGER = 1 << 64


class InvalidNumber(ValueError):
    """A number that the variable cannot take; ``token`` is the text refused."""

    def __init__(self, kind: int, token: str, detail: str | None = None) -> None:
        self.kind = kind
        self.token = token
        self.detail = detail
        text = f"invalid {type_name(kind)} '{token}'"
        super().__init__(f"{text} ({detail})" if detail else text)


def _magnitude(digits: str, base: int) -> int:
    """The number the digits write, or 2**64 (beyond every C integer) when there are
    more digits than any C integer has: their exact value does not matter then, and
    would be slow to work out."""
    significant = digits.lstrip("0")
    if len(significant) > _MOST_INTEGER_DIGITS:
        return _BEYOND_ANY_INTEGER
    return int(significant or "0", base)


def c_integer(text: str) -> int | None:
    """The number strtol(text, &end, 0) reads when it reads all of text, else None.

    The sign is kept as written: whether the number fits is the caller's question. A
    number longer than any C integer reads as 2**64, which no kind takes.
    """
    match = _INTEGER.fullmatch(text)
    if match is None:
        return None
    if match["hex"] is not None:
        magnitude = _magnitude(match["hex"], 16)
    elif match["oct"] is not None:
        magnitude = _magnitude(match["oct"], 8)
    else:
        magnitude = _magnitude(match["dec"], 10)
    return -magnitude if match["sign"] == "-" else magnitude


def _checked(kind: Kind, token: str, number: int) -> int:
    if not kind.fits(number):
        raise InvalidNumber(kind.number, token, f"out of range: {kind.low} to {kind.high}")
    return number


def parse_integer(kind: int, token: str) -> int:
    """One element of an integer kind, refused unless it fits the C type."""
    number = c_integer(token)
    if number is None:
        raise InvalidNumber(kind, token)
    return _checked(KINDS[kind], token, number)


# ---------------------------------------------------------------------------
# Temperatures


def _decimal_parts(text: str) -> tuple[bool, str, int]:
    """Decimal text such as "-0.0500e3" as its sign, its significant digits ("5", no
    zeros before or after; "" for zero) and the power of ten of the first (1), read
    from the text alone: no number as large as the text is made."""
    body = text.strip(_C_SPACE)
    mantissa, _, exponent = body.lstrip("+-").lower().partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    power = len(whole) - (len(whole + fraction) - len(digits)) - 1
    scale = _magnitude(exponent.lstrip("+-"), 10)  # 2**64 when far past any float
    power = power - scale if exponent.startswith("-") else power + scale
    return body.startswith("-"), digits.rstrip("0"), power


def _single_from_decimal(text: str) -> float | None:
    """What strtof reads from decimal text, correctly rounded; None on overflow or
    underflow (where strtof reports ERANGE).

    Raises ValueError for text with more significant digits than any temperature is
    written with (1000).
    """
    negative, digits, power = _decimal_parts(text)
    if not digits:
        return 0.0
    if power not in _FLOAT_DECIMAL_RANGE:  # decided before any large number is made
        return None
    if len(digits) > _MOST_DECIMAL_DIGITS:
        raise ValueError("too many digits")
    magnitude = Fraction(int(digits)) * Fraction(10) ** (power - len(digits) + 1)
    exponent = magnitude.numerator.bit_length() - magnitude.denominator.bit_length()
    if Fraction(2) ** exponent > magnitude:
        exponent -= 1
    if exponent < _FLOAT_MIN_NORMAL_EXPONENT:
        return None
    step = Fraction(2) ** (exponent - _FLOAT_MANTISSA_BITS + 1)
    rounded = round(magnitude / step) * step  # round() on a Fraction: half to even
    if rounded >= Fraction(2) ** _FLOAT_MAX_EXPONENT:
        return None
    return -float(rounded) if negative else float(rounded)


def parse_temperature(token: str, fmt: str) -> int:
    """The raw value of an IK variable for 90C, 194F, 363.15K or a bare number."""
    precision = unit_digits(fmt)
    unit = token[-1:]
    if unit not in ("C", "F", "K"):
        if not _DECIMAL_INTEGER.fullmatch(token):
            raise InvalidNumber(INT, token)
        bare = token.strip(_C_SPACE)
        count = _magnitude(bare.lstrip("+-"), 10)
        return _checked(KINDS[INT], token, -count if bare[0] == "-" else count)
    number = token[:-1]
    if not _DECIMAL_FRACTION.fullmatch(number):
        raise InvalidNumber(INT, token)
    try:
        temperature = _single_from_decimal(number)
    except ValueError as exc:
        raise InvalidNumber(INT, token, str(exc)) from None
    if temperature is None:
        raise InvalidNumber(INT, token, "out of range")
    if unit == "F":
        temperature = to_single(to_single(to_single(temperature - 32) * 5) / 9)
    if unit != "K":
        temperature = to_single(temperature + ABSOLUTE_ZERO_C)
    for _ in range(precision):
        temperature = to_single(temperature * 10.0)
    if math.isinf(temperature):
        raise InvalidNumber(INT, token, "out of range")
    raw = math.trunc(temperature + 0.5)
    return _checked(KINDS[INT], token, raw)


# ---------------------------------------------------------------------------
# Whole values


def is_temperature_input(kind: int, fmt: str) -> bool:
    """sysctl(8) reads a temperature typed in for an int variable by the exporter's test."""
    return kind == INT and is_exporter_temperature(fmt)


def parse_numbers(kind: int, fmt: str, text: str) -> list[int]:
    """Every number of a value such as "1,2 3", in order; empty pieces are skipped."""
    tokens = [token for token in _LIST_SEPARATORS.split(text) if token]
    if is_temperature_input(kind, fmt):
        # One temperature: "90,5C" is a decimal comma, never 90 tenths of a kelvin
        # and then 5C.
        if len(tokens) > 1:
            raise InvalidNumber(INT, text, "a temperature takes one value")
        return [parse_temperature(token, fmt) for token in tokens]
    return [parse_integer(kind, token) for token in tokens]


def pack_numbers(kind: int, numbers: list[int]) -> bytes:
    """The numbers as the kernel holds them: native order, the kind's width."""
    layout = KINDS[kind]
    return b"".join(
        number.to_bytes(layout.width, sys.byteorder, signed=layout.signed) for number in numbers
    )
