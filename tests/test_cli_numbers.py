"""Number input of the command line against the C library's own parsing.

sysctl(8) reads numbers with strtol and its siblings (base 0) and casts the
result to the variable's C type; temperatures go through strtof and float
arithmetic.  These tests call the C library for the same texts, through ctypes,
and check that whatever kelvo accepts is exactly what sysctl(8) would write,
and that kelvo refuses only what sysctl(8) refuses or would have wrapped.
"""

from __future__ import annotations

import ctypes
import math
import sys

import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

from kelvo import _kinds as kinds
from kelvo._records import unit_digits
from kelvo.cli import numbers
from kelvo.cli.numbers import InvalidNumber

libc = ctypes.CDLL(None, use_errno=True)


def _bind(name, restype):
    function = getattr(libc, name)
    function.restype = restype
    function.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
    return function


STRTOL = _bind("strtol", ctypes.c_long)
STRTOUL = _bind("strtoul", ctypes.c_ulong)
STRTOIMAX = _bind("strtoimax", ctypes.c_int64)
STRTOUMAX = _bind("strtoumax", ctypes.c_uint64)
STRTOF = libc.strtof
STRTOF.restype = ctypes.c_float
STRTOF.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]

# The C function sysctl(8) reads each kind with.
READER = {
    kinds.INT: STRTOL,
    kinds.LONG: STRTOL,
    kinds.S8: STRTOL,
    kinds.S16: STRTOL,
    kinds.S32: STRTOL,
    kinds.S64: STRTOIMAX,
    kinds.UINT: STRTOUL,
    kinds.ULONG: STRTOUL,
    kinds.U8: STRTOUL,
    kinds.U16: STRTOUL,
    kinds.U32: STRTOUL,
    kinds.U64: STRTOUMAX,
}


def _consumed(buffer, end) -> int:
    return ctypes.cast(end, ctypes.c_void_p).value - ctypes.cast(buffer, ctypes.c_void_p).value


def c_read(reader, text: str, *args) -> tuple[object, int, int] | None:
    """(result, characters consumed, errno) of reader(text, &end, *args)."""
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        raw = text.encode("utf-8")
    buffer = ctypes.create_string_buffer(raw)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    result = reader(buffer, ctypes.byref(end), *args)
    return result, _consumed(buffer, end), ctypes.get_errno(), len(raw)


def wrap(number: int, layout: kinds.Kind) -> int:
    """A C cast of number to the layout's type."""
    return int.from_bytes(
        (number & ((1 << (layout.width * 8)) - 1)).to_bytes(layout.width, "little"),
        "little",
        signed=layout.signed,
    )


def sysctl_integer(kind: int, text: str) -> tuple[int | None, bool]:
    """(the number sysctl(8) writes or None when it refuses, whether a cast or an
    unsigned negation changed the number written)."""
    result, consumed, error, length = c_read(READER[kind], text, 0)
    if error or consumed == 0 or consumed != length:
        return None, False
    layout = kinds.KINDS[kind]
    written = wrap(result, layout)
    negated = READER[kind] not in (STRTOL, STRTOIMAX) and text.lstrip(" \t\n\v\f\r").startswith("-")
    return written, written != result or (negated and result != 0)


def kelvo_integer(kind: int, text: str) -> int | None:
    try:
        return numbers.parse_integer(kind, text)
    except InvalidNumber:
        return None


INTEGER_KINDS = sorted(kinds.INTEGER_KINDS)

_spaces = st.sampled_from(["", " ", "\t", "\n\v", "\f\r "])
_signs = st.sampled_from(["", "+", "-", "+-", "--"])
_prefixes = st.sampled_from(["", "0", "0x", "0X", "00", "0x0"])
_digits = st.text(alphabet="0123456789abcdefABCDEFxX\u0663_", max_size=22)
_suffixes = st.sampled_from(["", "", " ", "x", "8", "g", "\t", "."])
_spelled = st.builds(
    lambda a, b, c, d, e: a + b + c + d + e, _spaces, _signs, _prefixes, _digits, _suffixes
)


def _written_number(number: int, style: str) -> str:
    sign = "-" if number < 0 else ""
    magnitude = abs(number)
    return (
        sign
        + {"dec": str(magnitude), "hex": hex(magnitude), "oct": "0" + format(magnitude, "o")}[style]
    )


_numbers = st.builds(
    _written_number,
    st.integers(-(2**66), 2**66)
    | st.sampled_from([2**31, 2**32, 2**63, 2**64, -(2**31) - 1, -(2**63) - 1]),
    st.sampled_from(["dec", "hex", "oct"]),
)


@settings(max_examples=300)
@given(kind=st.sampled_from(INTEGER_KINDS), text=_spelled | _numbers)
@example(kind=kinds.INT, text="010")
@example(kind=kinds.UINT, text="-1")
@example(kind=kinds.U8, text="256")
@example(kind=kinds.INT, text="0x")
@example(kind=kinds.INT, text="08")
@example(kind=kinds.LONG, text="9223372036854775808")
def test_accepted_integers_are_what_sysctl_writes(kind, text):
    ours = kelvo_integer(kind, text)
    theirs, changed = sysctl_integer(kind, text)
    if ours is not None:
        # Everything kelvo takes, sysctl(8) takes too, to the same number, unwrapped.
        assert (ours, changed) == (theirs, False)
    else:
        # kelvo refuses only what sysctl(8) refuses or would wrap.
        assert theirs is None or changed


@pytest.mark.parametrize(
    "kind, text, number",
    [
        (kinds.INT, "010", 8),
        (kinds.INT, "0x10", 16),
        (kinds.INT, "-0X1f", -31),
        (kinds.INT, " \t42", 42),
        (kinds.INT, "+7", 7),
        (kinds.UINT, "-0", 0),
        (kinds.U64, "0xffffffffffffffff", 2**64 - 1),
        (kinds.S8, "-0200", -128),
        (kinds.INT, "0" * 5000 + "7", 7),  # longer than Python turns into an int at once
    ],
)
def test_integer_spellings(kind, text, number):
    assert numbers.parse_integer(kind, text) == number


@pytest.mark.parametrize(
    "kind, text, detail",
    [
        (kinds.INT, "08", None),
        (kinds.INT, "1e6", None),
        (kinds.INT, "12 ", None),
        (kinds.INT, "", None),
        (kinds.INT, "2147483648", "out of range: -2147483648 to 2147483647"),
        (kinds.UINT, "-1", "out of range: 0 to 4294967295"),
        (kinds.U8, "0x100", "out of range: 0 to 255"),
        (kinds.ULONG, "18446744073709551616", f"out of range: 0 to {2**64 - 1}"),
        # more digits than any C integer has: refused at once, whatever their value
        (kinds.INT, "1" * 5000, "out of range: -2147483648 to 2147483647"),
        (kinds.U64, "0x" + "f" * 5000, f"out of range: 0 to {2**64 - 1}"),
    ],
)
def test_integers_refused(kind, text, detail):
    with pytest.raises(InvalidNumber) as refused:
        numbers.parse_integer(kind, text)
    assert (refused.value.token, refused.value.detail) == (text, detail)


# ---------------------------------------------------------------------------
# Temperatures


def c_single(value: float) -> float:
    return ctypes.c_float(value).value


def sysctl_temperature(text: str, precision: int) -> int | None:
    """The raw value sysctl(8) computes for text, with C's own strtof and floats;
    None when it refuses.  A bare number is read as a decimal count of the unit."""
    unit = text[-1]
    if unit not in "CFK":
        result, consumed, error, length = c_read(_bind("strtol", ctypes.c_long), text, 10)
        if error or consumed == 0 or consumed != length:
            return None
        return result
    result, consumed, error, length = c_read(STRTOF, text)
    if error or consumed == 0 or consumed != length - 1:
        return None
    temperature = result
    if unit == "F":
        temperature = c_single(c_single(c_single(temperature - 32) * 5) / 9)
    if unit != "K":
        temperature = c_single(temperature + 273.15)
    for _ in range(precision):
        temperature = c_single(temperature * 10.0)
    if not math.isfinite(temperature):
        return None
    return math.trunc(temperature + 0.5)


_decimals = st.builds(
    lambda sign, whole, fraction, exponent: sign + whole + fraction + exponent,
    st.sampled_from(["", "-", "+"]),
    st.text("0123456789", min_size=1, max_size=5),
    st.sampled_from(["", "."]).flatmap(
        lambda dot: st.text("0123456789", max_size=4).map(lambda d: dot + d if dot else "")
    ),
    st.sampled_from(["", "e1", "e-2", "E+3"]),
)


@settings(max_examples=300)
@given(
    number=_decimals | st.text(alphabet="0123456789.eE+-x CFK", max_size=8),
    unit=st.sampled_from(["C", "F", "K", ""]),
    fmt=st.sampled_from(["IK", "IK0", "IK1", "IK3"]),
)
@example(number="90", unit="C", fmt="IK")
@example(number="194", unit="F", fmt="IK")
@example(number="363.15", unit="K", fmt="IK")
@example(number="3632", unit="", fmt="IK")
def test_accepted_temperatures_are_what_sysctl_writes(number, unit, fmt):
    text = number + unit
    assume(text)
    precision = unit_digits(fmt)
    theirs = sysctl_temperature(text, precision)
    try:
        ours = numbers.parse_temperature(text, fmt)
    except InvalidNumber:
        ours = None
    if ours is not None:
        assert ours == theirs
    elif theirs is not None and -(2**31) <= theirs < 2**31:
        # kelvo refuses C's other float spellings (hex, inf, nan) and nothing else
        # that fits an int.
        assert unit and not numbers._DECIMAL_FRACTION.fullmatch(text[:-1])


@pytest.mark.parametrize(
    "text, fmt, raw",
    [
        ("90C", "IK", 3632),
        ("194F", "IK", 3632),
        ("363.15K", "IK", 3632),
        ("3632", "IK", 3632),
        ("-1", "IK", -1),
        ("50C", "IK3", 323150),
        ("0K", "IK", 0),
        ("0" * 5000 + "90C", "IK", 3632),
        ("90.0e" + "0" * 5000 + "C", "IK", 3632),
        ("0.09e+3C", "IK", 3632),
    ],
)
def test_temperature_spellings(text, fmt, raw):
    assert numbers.parse_temperature(text, fmt) == raw


@pytest.mark.parametrize(
    "text",
    [
        "C",
        "90x",
        "0x10",
        "1e40C",
        "nanC",
        "infK",
        "0x10C",
        "90CC",
        "9 0C",
        "3e9K",
        # refused at once, however large a number they write: no endless arithmetic
        "1e99999999999C",
        "1e-99999999999C",
        "1" * 5000 + "C",
        "1" * 5000,
        "1." + "1" * 1200 + "C",
    ],
    ids=lambda text: text if len(text) < 20 else f"{text[:8]}...({len(text)})",
)
def test_temperatures_refused(text):
    with pytest.raises(InvalidNumber):
        numbers.parse_temperature(text, "IK")


def test_lists_split_on_blanks_and_commas():
    assert numbers.parse_numbers(kinds.INT, "I", "1,2 3,,  0x10") == [1, 2, 3, 16]
    assert numbers.pack_numbers(kinds.U16, [1, 2]) == (1).to_bytes(2, sys.byteorder) + (2).to_bytes(
        2, sys.byteorder
    )
    assert numbers.parse_numbers(kinds.INT, "IK", "90C,") == [3632]  # one temperature
