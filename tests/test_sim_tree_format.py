"""The tree file format, through kelvo.sim.load: columns, value forms, repeats, errors."""

from __future__ import annotations

import errno
import struct
import sys

import pytest


def word(number: int, width: int, signed: bool = False) -> bytes:
    return number.to_bytes(width, sys.byteorder, signed=signed)


@pytest.mark.parametrize(
    ("kind", "value", "stored"),
    [
        ("int", "-1", word(-1, 4, True)),
        ("int", "0x10", word(16, 4)),
        ("uint", "1,2,3", word(1, 4) + word(2, 4) + word(3, 4)),
        ("long", "-5", word(-5, 8, True)),
        ("u64", "18446744073709551615", b"\xff" * 8),
        ("u8", "255", b"\xff"),
        ("s16", "-2", word(-2, 2, True)),
        ("string", '"a \\"q\\" \\\\ \\n\\t"', b'a "q" \\ \n\t\0'),
        ("string", "-", b"\0"),
        ("opaque", "hex:00ff10", b"\x00\xff\x10"),
        ("opaque", "hex:", b""),
        ("opaque", "clockinfo(1000,1000,0,127,8128)", struct.pack("=5i", 1000, 1000, 0, 127, 8128)),
        ("opaque", "timeval(1700000000,5)", struct.pack("=qq", 1700000000, 5)),
        ("opaque", "loadavg(0.5,1.25,512,2048)", struct.pack("=3I4xq", 1024, 2560, 512, 2048)),
        ("opaque", "pagesizes(4096,2097152)", struct.pack("=2Q", 4096, 2097152)),
        ("opaque", "zero(3)", b"\0\0\0"),
        ("int", "-", b""),
        ("opaque", "-", b""),
        ("string", '"caf\\xc3\\xa9\\x01\\x7f"', "café\x01\x7f".encode() + b"\0"),
        ("string", "hex:6869", b"hi"),  # any bytes, even without a NUL
        ("string", "hex:", b""),
        ("int", "hex:010203", b"\1\2\3"),  # any length, for any kind
        ("u64", "hex:", b""),
    ],
)
def test_values(kelvo_sim, kind, value, stored):
    kelvo_sim.load(f"a 1 node RD - - -\na.v 1 {kind} RD - {value} -")
    assert kelvo_sim.raw("a.v") == stored


def test_columns_flags_format_description_and_capacity(kelvo_sim, sim_kernel):
    kelvo_sim.load(
        "a 1 node RD - - -\n"
        'a.s 4 string RW|PRISON|TUN "X,y" "v" "the text" cap=4\n'
        "\t# comment line\n\n"
        'a.e 5 int RD "" 1 ""'
    )
    reply = sim_kernel.call([0, 4, 1, 4], 100)
    kind_word = 3 | 0x80000000 | 0x40000000 | 0x04000000 | 0x00080000
    assert reply.data == struct.pack("=I", kind_word) + b"X,y\0"
    assert sim_kernel.call([0, 5, 1, 4], 100).data == b"the text\0"
    assert sim_kernel.call([0, 4, 1, 5], 100).data[4:] == b"\0"
    assert sim_kernel.call([0, 5, 1, 5], 100).data == b"\0"
    assert sim_kernel.call([1, 4], None, b"abc").ok
    assert sim_kernel.call([1, 4], None, b"abcd").errno == 22


@pytest.mark.parametrize(
    ("flags", "word"),
    [
        ("RD|STATS|0x00000100", 0x80000000 | 0x2000 | 0x100),
        ("RW|CAPRD|CAPWR|DYING|NEEDGIANT", 0xC0000000 | 0x8000 | 0x4000 | 0x10000 | 0x800),
        ("RD|CAPRW", 0x80000000 | 0xC000),
        ("0x00f00000|SECURE", 0x08F00000),
        ("-", 0),
    ],
)
def test_any_kind_word(kelvo_sim, sim_kernel, flags, word):
    kelvo_sim.load(f"a 1 node RD - - -\na.f 1 int {flags} - 1 -")
    reply = sim_kernel.call([0, 4, 1, 1], 100)
    assert struct.unpack("=I", reply.data[:4])[0] == word | 2


def test_labels_quoted_names_and_escapes(kelvo_sim, sim_kernel):
    kelvo_sim.load(
        'a 1 node RD - - - label="top level"\n"a.b c" 2 int RD "I\\x2c" 1 "d\\xe9\\t" label="\\x41"'
    )
    assert sim_kernel.call([0, 6, 1], 100).data == b"top level\0"
    assert sim_kernel.call([0, 6, 1, 2], 100).data == b"A\0"
    assert sim_kernel.call([0, 1, 1, 2], 100).data == b"a.b c\0"
    assert sim_kernel.call([0, 4, 1, 2], 100).data[4:] == b"I,\0"
    assert sim_kernel.call([0, 5, 1, 2], 100).data == b"d\xe9\t\0"


def test_top_level_auto_numbers(kelvo_sim, sim_kernel):
    kelvo_sim.load("zz auto node RD - - -\nkern auto node RD - - -\np1003_1b auto node RD - - -")
    assert [sim_kernel.name2mib(n)[2] for n in ("zz", "kern", "p1003_1b")] == [
        [0x7FFFFFFF],
        [1],
        [9],
    ]


@pytest.mark.parametrize("kind", ["int", "string", "opaque", "node"])
def test_fails_makes_every_read_fail_with_its_error(kelvo_sim, sim_kernel, kind):
    kelvo_sim.load(f'a 1 node RD - - -\na.x 1 {kind} RW - @fails(EOPNOTSUPP) "gone"')
    for size in (None, 100):
        reply = sim_kernel.call([1, 1], size, oldlen=7)
        assert (reply.ok, reply.errno, reply.length) == (False, errno.EOPNOTSUPP, 7)
    assert sim_kernel.call([1, 1], None, b"\0" * 8).errno == errno.EOPNOTSUPP
    assert sim_kernel.call([0, 5, 1, 1], 100).data == b"gone\0"  # the meta queries answer
    # The walk lists it like a leaf, a node too (it stands for a handler node).
    assert sim_kernel.call([0, 2, 1], 100).ints() == [1, 1]
    with pytest.raises(ValueError, match="handler"):
        kelvo_sim.raw("a.x")


def test_repeats_nest_and_substitute_everywhere(kelvo_sim, sim_kernel):
    kelvo_sim.load(
        "dev 1 node RD - - -\n"
        "@for IF in em0 lo0\n"
        "dev.{IF} auto node RD - - -\n"
        "@for Q in 0..1\n"
        'dev.{IF}.q{Q} auto string RD - "{IF}/{Q}" "queue {Q} of {IF}"\n'
        "@end\n"
        "@end\n"
    )
    assert kelvo_sim.raw("dev.lo0.q1") == b"lo0/1\0"
    assert kelvo_sim.add("dev.x", kelvo_sim.INT, 1) == [1, 0x7FFFFFFF - 6]  # 6 autos used
    mib = sim_kernel.name2mib("dev.em0.q0")[2]
    assert mib == [1, 0x7FFFFFFF, 0x7FFFFFFF - 1]
    assert sim_kernel.call([0, 5, *mib], 100).data == b"queue 0 of em0\0"


@pytest.mark.parametrize(
    ("text", "line", "message"),
    [
        ("a 1 node RD - - -\na.b.c 1 int RD - 1 -", 2, "parent"),
        ("a 1 node RD - - -\na 2 node RD - - -", 2, "duplicate"),
        ("a 1 node RD - - -\na.b 1 int RD - 1 -\na.c 1 int RD - 1 -", 3, "number"),
        ("a 1 nod RD - - -", 1, "kind"),
        ("a 1 node RD|XX - - -", 1, "flag"),
        ("a 1 node RD - - -\na.b 1 u8 RD - 256 -", 2, "fit"),
        ('a 1 node RD - - -\na.b 1 int RD - "1" -', 2, "quoted"),
        ('a 1 node RD - - -\na.b 1 string RD - "x -', 2, "unterminated"),
        ("a 1 node RD - - -\na.b 1 int RD - @proc_all -", 2, "handler"),
        ("a 1 node RD - - -\na.b 1 int RD - @nope -", 2, "handler"),
        ("a 1 node RD - - -\na.b 1 int RD - 1 - cap=8", 2, "cap"),
        ("a 1 node RD - - -\na.b 1 int RD - 1 no-quotes", 2, "description"),
        ("a 1 node RD - - -\na.b 1 opaque RD - hex:123 -", 2, "hex"),
        ("a 1 node RD - - -\na.b 1 opaque RD - timeval(1) -", 2, "timeval"),
        # A negative scale makes a negative load, which 4 unsigned bytes cannot hold.
        ("a 1 node RD - - -\na.b 1 opaque RD - loadavg(0.5,0.5,0.5,-2048) -", 2, "fit"),
        ("a 1 node RD - - -\na.b 1 opaque RD - loadavg(2097152.0,0,0,2048) -", 2, "fit"),
        ("a 1 node RD - - -\na.b 1 int RD - 1 -\na.b.c 1 int RD - 1 -", 3, "plain node"),
        ("@for N in 0..2\na{N} auto node RD - - -", 1, "@end"),
        ("a 1 node RD - - -\n@end", 2, "@for"),
        ("0 0 node RD - - -", 1, "meta"),
        ("a 1 node RD -", 1, "7 columns"),
        ("a 1 node RD - - -\na.b 1 int RD - @fails(ENOPE) -", 2, "error name"),
        ("a 1 node RD - - -\na.b 1 int RD - @fails -", 2, "ERRNAME"),
        ("a 1 node RD - - -\na.b 1 int RD - @counter(EIO) -", 2, "handler"),
        ("a 1 node RD - - -\na.b 1 int RD|0x1 - 1 -", 2, "kind"),
        ("a 1 node RD - - -\na.b 1 int RD|0xZZ - 1 -", 2, "flag"),
        ('a 1 node RD - - - label="x" label="y"', 1, "twice"),
        ("a 1 node RD - - - cap=3", 1, "cap"),
        ('a 1 node RD - - "a\\x00b"', 1, "NUL"),
        ('a 1 node RD - - - label="a\\x00"', 1, "NUL"),
        ('a 1 node RD - - label="x"', 1, "before the 7th column"),
        ('a 1 node RD - - - - label="x"', 1, "unknown option"),
        ('a 1 node RD - - "\\xZZ"', 1, "hex digits"),
        ("a 1 node RD - hex:00 -", 1, "no value"),
    ],
)
def test_errors_name_the_line(kelvo_sim, text, line, message):
    with pytest.raises(ValueError, match=f"line {line}: .*{message}"):
        kelvo_sim.load(text)
    assert kelvo_sim.raw("kern.ostype") == b"FreeBSD\0"  # the tree is unchanged


@pytest.mark.parametrize(
    ("kind", "shown"),
    [
        ("\x1b[2Jx" + "y" * 100, "\\x1b[2Jx" + "y" * 43 + "..."),  # cut at 48 bytes
        ("no\x7fde\u009b1m", "no\\x7fde\\xc2\\x9b1m"),  # DEL, and CSI as UTF-8's C1
        ("nöde", "nöde"),
    ],
)
def test_errors_repeat_the_text_short_and_without_control_characters(kelvo_sim, kind, shown):
    with pytest.raises(ValueError) as error:
        kelvo_sim.load(f"a 1 {kind} RD - - -")
    assert str(error.value) == f"line 1: unknown kind '{shown}'"
