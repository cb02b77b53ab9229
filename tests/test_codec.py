"""The value codec, seen through objects made by discovery on small simulated trees.

Bytes are put into the simulated kernel with ``set_raw`` and read back through a fresh
object; encodings are checked against the bytes the kernel holds after a write.
"""

from __future__ import annotations

import struct
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvo

NAME = "codec.v"
CLOCKINFO = struct.pack("=5i", 1000, 1000, 7, 127, 8128)
CLOCK_DICT = {"hz": 1000, "tick": 1000, "profhz": 8128, "stathz": 127}

# Kind number -> (element width, signed) for the kinds that decode to integers.
NUMERIC = {2: (4, True), 6: (4, False), 4: (8, True), 7: (8, True), 8: (8, False), 9: (8, False)}
SMALL_KINDS = range(10, 16)
ALL_KINDS = range(2, 16)


def fresh(name: str = NAME) -> kelvo.Sysctl:
    [obj] = kelvo.filter(name)
    return obj


def variable(
    sim, kind: int, data: bytes, *, fmt: str | None = None, flags=None, name: str = NAME
) -> kelvo.Sysctl:
    """Adds a variable holding exactly `data` and returns a discovered object for it."""
    sim.add(name, kind, flags=sim.RW if flags is None else flags, fmt=fmt)
    sim.set_raw(name, data)
    return fresh(name)


def le(fmt: str, *values: int) -> bytes:
    return struct.pack("=" + fmt, *values)


def expected_decoding(kind: int, fmt: str | None, data: bytes):
    """What a value of `kind` holding `data` reads as."""
    if kind in NUMERIC:
        width, signed = NUMERIC[kind]
        items = [
            int.from_bytes(data[i : i + width], sys.byteorder, signed=signed)
            for i in range(0, len(data) - width + 1, width)
        ]
        return items[0] if len(data) == width else items
    if kind == 3:
        return data.split(b"\0", 1)[0].decode("utf-8")
    if kind == 5 and fmt == "S,clockinfo" and len(data) >= 20:
        hz, tick, _, stathz, profhz = struct.unpack_from("=5i", data)
        return {"hz": hz, "tick": tick, "profhz": profhz, "stathz": stathz}
    return bytearray(data)


def assert_same_value(got, want) -> None:
    assert type(got) is type(want)
    assert got == want
    if isinstance(want, dict):
        assert list(got) == list(want)
    if isinstance(want, list):
        assert all(type(item) is int for item in got)


# ---------------------------------------------------------------------------
# Decoding: every kind and length class

DECODING = [
    # (kind, fmt, bytes, expected)
    pytest.param(2, None, le("i", -1), -1, id="int-one"),
    pytest.param(2, None, le("i", 2**31 - 1), 2**31 - 1, id="int-max"),
    pytest.param(2, None, le("2i", -5, 7), [-5, 7], id="int-two"),
    pytest.param(2, None, le("i", 9) + b"\xff", [9], id="int-five-bytes"),
    pytest.param(2, None, le("i", 9) + b"\xff" * 3, [9], id="int-seven-bytes"),
    pytest.param(2, None, b"", [], id="int-empty"),
    pytest.param(2, None, b"\x01\x02\x03", [], id="int-short"),
    pytest.param(6, None, b"\xff" * 4, 4294967295, id="uint-one"),
    pytest.param(6, None, b"\xff" * 8, [4294967295] * 2, id="uint-two"),
    pytest.param(6, None, b"\x01", [], id="uint-short"),
    pytest.param(4, None, b"\xff" * 8, -1, id="s64-one"),
    pytest.param(4, None, le("q", -(2**63)) + b"\x00" * 4, [-(2**63)], id="s64-twelve-bytes"),
    pytest.param(7, None, b"\xff" * 8, -1, id="long-one"),
    pytest.param(7, None, le("5q", 1, 2, 3, 4, -5), [1, 2, 3, 4, -5], id="long-five"),
    pytest.param(7, None, b"\x00" * 7, [], id="long-short"),
    pytest.param(8, None, b"\xff" * 8, 2**64 - 1, id="ulong-one"),
    pytest.param(8, None, b"\xff" * 16, [2**64 - 1] * 2, id="ulong-two"),
    pytest.param(9, None, b"\xff" * 8, 2**64 - 1, id="u64-one"),
    pytest.param(9, None, le("Q", 2**63) + b"\x01", [2**63], id="u64-nine-bytes"),
    pytest.param(9, None, b"", [], id="u64-empty"),
    pytest.param(3, None, b"abc\0", "abc", id="string"),
    pytest.param(3, None, b"ab\0cd\0", "ab", id="string-embedded-nul"),
    pytest.param(3, None, b"abc", "abc", id="string-unterminated"),
    pytest.param(3, None, "h\u00e9\u20ac\0".encode(), "h\u00e9\u20ac", id="string-utf8"),
    pytest.param(3, None, b"\0", "", id="string-lone-nul"),
    pytest.param(3, None, b"", "", id="string-empty"),
    pytest.param(5, "S,clockinfo", CLOCKINFO, CLOCK_DICT, id="clockinfo"),
    pytest.param(5, "S,clockinfo", CLOCKINFO + b"\xff" * 4, CLOCK_DICT, id="clockinfo-long"),
    pytest.param(5, "S,clockinfo", CLOCKINFO[:19], bytearray(CLOCKINFO[:19]), id="clockinfo-short"),
    pytest.param(5, "S,clockinfo", b"", bytearray(), id="clockinfo-empty"),
    pytest.param(5, "S,loadavg", CLOCKINFO, bytearray(CLOCKINFO), id="opaque-other-format"),
    pytest.param(5, "S,clockinfo2", CLOCKINFO, bytearray(CLOCKINFO), id="opaque-format-prefix"),
    pytest.param(5, "", b"\x00\x01\0\xff", bytearray(b"\x00\x01\0\xff"), id="opaque-raw"),
    pytest.param(5, "S", b"", bytearray(), id="opaque-empty"),
    *(
        pytest.param(
            kind, None, b"\x80\0\x01\xff", bytearray(b"\x80\0\x01\xff"), id=f"small-kind-{kind}"
        )
        for kind in SMALL_KINDS
    ),
    *(
        pytest.param(kind, None, b"", bytearray(), id=f"small-kind-{kind}-empty")
        for kind in SMALL_KINDS
    ),
]


@pytest.mark.parametrize(("kind", "fmt", "data", "expected"), DECODING)
def test_decoding_by_kind_and_length(sim, kind, fmt, data, expected):
    obj = variable(sim, kind, data, fmt=fmt)
    assert obj.type == kind
    assert_same_value(obj.value, expected)


def test_clock_record_keys_in_order_and_spare_word_ignored(sim):
    record = struct.pack("=5i", 100, 10000, 123456, -1, 2**31 - 1)
    value = variable(sim, 5, record, fmt="S,clockinfo").value
    assert list(value.items()) == [
        ("hz", 100),
        ("tick", 10000),
        ("profhz", 2**31 - 1),
        ("stathz", -1),
    ]


def test_text_that_is_not_utf8_raises_the_decoding_error(sim):
    obj = variable(sim, 3, b"ok\xff\xfe\0")
    with pytest.raises(UnicodeDecodeError):
        obj.value


def test_bytes_after_the_terminator_do_not_break_the_text(sim):
    # Only the text up to the terminator is decoded: rubbish after it is not an error.
    assert variable(sim, 3, b"fine\0\xff\xfe").value == "fine"


# ---------------------------------------------------------------------------
# Decoding: any bytes, any kind


def test_any_bytes_decode_for_every_kind(sim):
    for kind in ALL_KINDS:
        sim.add(f"codec.k{kind}", kind, flags=sim.RW)
    sim.add("codec.clock", 5, fmt="S,clockinfo")

    targets = [(f"codec.k{kind}", kind, None) for kind in ALL_KINDS]
    targets.append(("codec.clock", 5, "S,clockinfo"))

    @settings(max_examples=60, deadline=None)
    @given(data=st.binary(max_size=48))
    def check(data):
        for name, kind, fmt in targets:
            sim.set_raw(name, data)
            obj = fresh(name)
            try:
                want = expected_decoding(kind, fmt, data)
            except UnicodeDecodeError:
                with pytest.raises(UnicodeDecodeError):
                    obj.value
                continue
            assert_same_value(obj.value, want)

    check()


# ---------------------------------------------------------------------------
# Encoding: the bytes a write leaves in the kernel

ENCODING = [
    # (kind, initial bytes, assigned value, bytes the kernel holds afterwards)
    pytest.param(2, le("i", 0), -1, b"\xff" * 4, id="int-minus-one"),
    pytest.param(2, le("i", 0), -(2**31), le("i", -(2**31)), id="int-min"),
    pytest.param(6, le("I", 0), -1, b"\xff" * 4, id="uint-minus-one"),
    pytest.param(6, le("I", 0), 3000000000, le("I", 3000000000), id="uint-large"),
    pytest.param(4, le("q", 0), -(2**63), le("q", -(2**63)), id="s64-min"),
    pytest.param(7, le("q", 0), -2, le("q", -2), id="long-negative"),
    pytest.param(8, le("Q", 0), 2**64 - 1, b"\xff" * 8, id="ulong-max"),
    pytest.param(8, le("Q", 0), -1, b"\xff" * 8, id="ulong-minus-one"),
    pytest.param(9, le("Q", 0), 2**63, le("Q", 2**63), id="u64-above-signed"),
    pytest.param(3, b"old\0", "new text", b"new text\0", id="string"),
    pytest.param(3, b"old\0", "", b"\0", id="string-empty"),
    pytest.param(3, b"old\0", "ab\0cd", b"ab\0", id="string-cut-at-nul"),
    pytest.param(3, b"old\0", "\0cd", b"\0", id="string-leading-nul"),
    pytest.param(3, b"old\0", "h\u00e9\u20ac", "h\u00e9\u20ac\0".encode(), id="string-utf8"),
    pytest.param(5, b"\0" * 4, bytearray(b"\x01\x02\x03\x04"), b"\x01\x02\x03\x04", id="opaque"),
    pytest.param(10, b"\0", bytearray(b"\xfe"), b"\xfe", id="u8"),
    pytest.param(11, b"\0" * 2, bytearray(b"\x01\x02"), b"\x01\x02", id="u16"),
    pytest.param(12, b"\0", bytearray(b"\x80"), b"\x80", id="s8"),
    pytest.param(13, b"\0" * 2, bytearray(b"\xff\x7f"), b"\xff\x7f", id="s16"),
    pytest.param(14, b"\0" * 4, bytearray(b"\x01\0\0\x80"), b"\x01\0\0\x80", id="s32"),
    pytest.param(15, b"\0" * 4, bytearray(b"\xff" * 4), b"\xff" * 4, id="u32"),
]


@pytest.mark.parametrize(("kind", "initial", "assigned", "stored"), ENCODING)
def test_encoding_by_kind(sim, kind, initial, assigned, stored):
    obj = variable(sim, kind, initial)
    obj.value = assigned
    assert sim.raw(NAME) == stored
    assert obj.value is assigned


class ByteArrayChild(bytearray):
    pass


def test_bytearray_subclass_is_accepted_for_opaque(sim):
    obj = variable(sim, 5, b"\0" * 3)
    obj.value = ByteArrayChild(b"xyz")
    assert sim.raw(NAME) == b"xyz"


def test_text_goes_out_without_terminator(sim):
    # A capacity of 4 takes at most 3 bytes: "abc" fits only if no NUL is sent with it.
    sim.add(NAME, 3, "x", flags=sim.RW, capacity=4)
    obj = fresh()
    obj.value = "abc"
    assert sim.raw(NAME) == b"abc\0"
    # The part after an embedded NUL is not sent either, so this fits as well.
    obj.value = "ab\0cdefgh"
    assert sim.raw(NAME) == b"ab\0"


def test_opaque_write_copies_the_array_before_sending(sim):
    obj = variable(sim, 5, b"\0" * 4)
    data = bytearray(b"abcd")
    obj.value = data
    data[:] = b"zzzz"
    assert sim.raw(NAME) == b"abcd"
    # The cache holds the assigned array itself, so the change shows through `value`.
    assert obj.value is data


# ---------------------------------------------------------------------------
# Integer kinds: the range an assignment accepts, and what it sends

# (kind, its name, lowest and highest accepted number, the range as the error states it).
# A signed kind takes its C type's range; an unsigned kind takes 0 to its maximum and
# also the negatives of the signed type of its width, sent as two's complement.
INTEGER_RANGES = [
    (2, "int", -(2**31), 2**31 - 1, "-2**31 to 2**31-1"),
    (6, "uint", -(2**31), 2**32 - 1, "-2**31 to 2**32-1"),
    (4, "s64", -(2**63), 2**63 - 1, "-2**63 to 2**63-1"),
    (7, "long", -(2**63), 2**63 - 1, "-2**63 to 2**63-1"),
    (8, "ulong", -(2**63), 2**64 - 1, "-2**63 to 2**64-1"),
    (9, "u64", -(2**63), 2**64 - 1, "-2**63 to 2**64-1"),
]
assert sorted(kind for kind, *_ in INTEGER_RANGES) == sorted(NUMERIC)


def two_complement(kind: int, number: int) -> bytes:
    width, _ = NUMERIC[kind]
    return (number % 2 ** (8 * width)).to_bytes(width, sys.byteorder)


def range_edges(accepted: bool):
    for kind, name, low, high, text in INTEGER_RANGES:
        numbers = (low, -1, 0, high) if accepted else (low - 1, high + 1)
        for number in numbers:
            yield pytest.param(kind, name, number, text, id=f"{name}-{number}")


@pytest.mark.parametrize(("kind", "name", "number", "text"), list(range_edges(accepted=True)))
def test_integer_range_edges_are_written_as_assigned(sim, kind, name, number, text):
    obj = variable(sim, kind, b"\x5a" * NUMERIC[kind][0])
    obj.value = number
    assert sim.raw(NAME) == two_complement(kind, number)
    assert obj.value is number
    # Read back, the bytes mean the same number in the kind's own reading.
    assert (fresh().value - number) % 2 ** (8 * NUMERIC[kind][0]) == 0


@pytest.mark.parametrize(("kind", "name", "number", "text"), list(range_edges(accepted=False)))
def test_one_past_each_edge_is_refused_and_nothing_is_sent(sim, kind, name, number, text):
    stored = b"\x5a" * NUMERIC[kind][0]
    uncached = variable(sim, kind, stored)
    cached = fresh()
    before = cached.value
    calls = sim.calls()
    for obj in (uncached, cached):
        with pytest.raises(OverflowError) as raised:
            obj.value = number
        assert str(raised.value) == f"value out of range for kind {name} ({text})"
    assert sim.calls() == calls
    assert sim.raw(NAME) == stored
    assert cached.value is before
    # The refused assignment left the other cache empty: this read asks the kernel.
    assert uncached.value == before
    assert sim.calls()["fetch"] == calls["fetch"] + 1


@pytest.mark.parametrize(("kind", "name", "low", "high", "text"), INTEGER_RANGES)
def test_integer_round_trip(sim, kind, name, low, high, text):
    width, signed = NUMERIC[kind]
    bits = 8 * width
    sim.add(NAME, kind, b"\0" * width, flags=sim.RW)
    writer = fresh()

    @settings(max_examples=80, deadline=None)
    @given(number=st.integers(low, high) | st.sampled_from([low, -1, 0, 1, high]))
    def check(number):
        writer.value = number
        assert sim.raw(NAME) == two_complement(kind, number)
        read = fresh().value
        assert type(read) is int
        # Negative numbers for an unsigned kind come back as their unsigned reading.
        assert read == (number if signed or number >= 0 else number + 2**bits)

    check()


@pytest.mark.parametrize(("kind", "name", "low", "high", "text"), INTEGER_RANGES)
def test_integers_far_outside_the_range_are_refused(sim, kind, name, low, high, text):
    obj = variable(sim, kind, b"\x5a" * NUMERIC[kind][0])
    for number in (2**64, 2**200, -(2**63) - 1, -(2**200)):
        with pytest.raises(OverflowError, match=f"kind {name} "):
            obj.value = number
    assert sim.calls()["write"] == 0


def test_handler_node_decodes_to_bytes(kelvo_sim):
    # A node with a handler comes back from discovery as kind 1; its value is bytes.
    kelvo_sim.load("kern 1 node RD - - -\nkern.table 1 node RD - @proc_all -")
    (obj,) = [found for found in kelvo.filter("kern") if found.name == "kern.table"]
    assert obj.type == 1
    assert type(obj.value) is bytearray and len(obj.value) > 0


def test_text_round_trip(sim):
    sim.add(NAME, 3, "", flags=sim.RW, capacity=1024)
    writer = fresh()

    @settings(max_examples=80, deadline=None)
    @given(text=st.text(max_size=60))
    def check(text):
        writer.value = text
        assert fresh().value == text.split("\0", 1)[0]

    check()
