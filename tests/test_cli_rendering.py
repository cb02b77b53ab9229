"""Values to text, from bytes and format text, without a kernel."""

from __future__ import annotations

import struct
import time

import pytest

from kelvo import _kinds as kinds
from kelvo._numberstyle import NumberStyle
from kelvo._records import RecordError
from kelvo.cli.rendering import RenderOptions, value_text

PLAIN = RenderOptions()
HEX = RenderOptions(hex_integers=True)
OPAQUE = RenderOptions(show_opaque=True)
# en_US's conventions, without depending on the machine having that locale.
GROUPED = NumberStyle(decimal_point=".", thousands_sep=",", grouping=(3, 3, 0), human=True)
COMMA_DECIMAL = NumberStyle(decimal_point=",", thousands_sep=".", grouping=(3, 0))

CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)
LOADAVG = struct.pack("=3I4xq", 860, 757, 634, 2048)
VMTOTAL = struct.pack("=9Q5h6x", 10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5)


def text(kind, fmt, data, options=PLAIN):
    return value_text(kind, fmt, data, options)


@pytest.mark.parametrize(
    "kind, fmt, data, options, expected",
    [
        (kinds.INT, "I", struct.pack("=i", -5), PLAIN, "-5"),
        (kinds.UINT, "IU", struct.pack("=2I", 1, 4294967295), PLAIN, "1 4294967295"),
        (kinds.LONG, "L", struct.pack("=q", 1032124), RenderOptions(style=GROUPED), "1,032,124"),
        (
            kinds.ULONG,
            "LU",
            struct.pack("=Q", 2**64 - 1),
            RenderOptions(style=GROUPED),
            "18,446,744,073,709,551,615",
        ),
        (kinds.S8, "C", bytes([0xFF, 0x80]), PLAIN, "-1 -128"),
        (kinds.U16, "SU", b"\x01", PLAIN, ""),  # shorter than one element
        (
            kinds.U32,
            "IU",
            b"\xff\xff\xff\xff\x00",
            PLAIN,
            "4294967295",
        ),  # a partial element is ignored
        # -x: 0x and zero padding to the type's width, but zero is all zeros (printf's %#0*x)
        (kinds.INT, "I", struct.pack("=i", 1032124), HEX, "0x000fbfbc"),
        (kinds.INT, "I", struct.pack("=i", -1), HEX, "0xffffffff"),
        (kinds.INT, "I", struct.pack("=i", 0), HEX, "0000000000"),
        (kinds.U8, "CU", bytes([200]), HEX, "0xc8"),
        (kinds.S64, "Q", struct.pack("=q", 1), HEX, "0x0000000000000001"),
        (kinds.STRING, "A", b"FreeBSD\0", PLAIN, "FreeBSD"),
        (kinds.STRING, "A", b"\0", PLAIN, ""),
    ],
)
def test_numbers_and_text(kind, fmt, data, options, expected):
    assert text(kind, fmt, data, options) == expected


@pytest.mark.parametrize(
    "raw, fmt, style, expected",
    [
        (3231, "IK", NumberStyle(), "50.0C"),
        (3011, "IK", NumberStyle(), "28.0C"),  # 301.1 K in single precision is 27.95000305
        (3632, "IK", NumberStyle(), "90.1C"),
        (0, "IK", NumberStyle(), "-273.1C"),
        (-1, "IK", NumberStyle(), "-1"),  # drivers' "no reading" stays a number
        (323150, "IK3", NumberStyle(), "50.000C"),
        (3231, "IK", COMMA_DECIMAL, "50,0C"),
        # -h groups no temperature, but the locale's decimal point stays.
        (12732, "IK", GROUPED, "1000.0C"),
        (12732, "IK", NumberStyle(",", ".", (3, 0), human=True), "1000,0C"),
        (-12731, "IK", GROUPED, "-12731"),
        (3231, "IK12", NumberStyle(), "50.0C"),  # one character of precision
        # A third character that is not a digit is still read as one ('x' - '0' = 72).
        (3231, "IKx", NumberStyle(), f"{-273.15:.72f}C"),
    ],
)
def test_temperatures(raw, fmt, style, expected):
    assert text(kinds.INT, fmt, struct.pack("=i", raw), RenderOptions(style=style)) == expected


def test_temperature_under_x_is_hex():
    assert text(kinds.INT, "IK", struct.pack("=i", 3231), HEX) == "0x00000c9f"


def test_temperature_needs_a_signed_kind():
    assert text(kinds.UINT, "IK", struct.pack("=I", 3231)) == "3231"


@pytest.mark.parametrize(
    "fmt, data, style, expected",
    [
        (
            "S,clockinfo",
            CLOCKINFO,
            NumberStyle(),
            "{ hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
        ),
        (
            "S,clockinfo",
            CLOCKINFO,
            GROUPED,
            "{ hz = 1,000, tick = 1,000, profhz = 8,128, stathz = 127 }",
        ),
        ("S,loadavg", LOADAVG, NumberStyle(), "{ 0.42 0.37 0.31 }"),
        ("S,loadavg", LOADAVG, COMMA_DECIMAL, "{ 0,42 0,37 0,31 }"),
        (
            "S,pagesizes",
            struct.pack("=3Q", 4096, 2097152, 1073741824),
            NumberStyle(),
            "{ 4096, 2097152, 1073741824 }",
        ),
        ("S,pagesizes", struct.pack("=3Q", 4096, 0, 8192) + b"\x01", NumberStyle(), "{ 4096 }"),
        ("S,pagesizes", b"", NumberStyle(), "{  }"),
        (
            "S,input_id",
            struct.pack("=4H", 3, 0x46D, 0xC52B, 0x111),
            NumberStyle(),
            "{ bustype = 0x0003, vendor = 0x046d, product = 0xc52b, version = 0x0111 }",
        ),
        (
            "S,bios_smap_xattr",
            struct.pack("=QQII", 0x1000, 0x9F000, 1, 1),
            NumberStyle(),
            "\nSMAP type=01, xattr=01, base=0000000000001000, len=000000000009f000",
        ),
        ("S,bios_smap_xattr", b"", NumberStyle(), ""),
    ],
)
def test_records(fmt, data, style, expected):
    assert text(kinds.OPAQUE, fmt, data, RenderOptions(style=style)) == expected


def test_records_keep_their_text_under_o_and_x():
    for options in (HEX, OPAQUE):
        assert text(kinds.OPAQUE, "S,loadavg", LOADAVG, options) == "{ 0.42 0.37 0.31 }"


def test_timeval(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        data = struct.pack("=qq", 1735689600, 482113)
        assert text(kinds.OPAQUE, "S,timeval", data) == (
            "{ sec = 1735689600, usec = 482113 } Wed Jan  1 00:00:00 2025"
        )
        huge = struct.pack("=qq", 2**62, 0)  # no calendar date: the fields alone
        assert text(kinds.OPAQUE, "S,timeval", huge) == f"{{ sec = {2**62}, usec = 0 }}"
    finally:
        monkeypatch.undo()
        time.tzset()


def test_vmtotal_in_kilobytes_of_the_page_size():
    options = RenderOptions(page_kilobytes=lambda: 4)
    assert text(kinds.OPAQUE, "S,vmtotal", VMTOTAL, options).split("\n") == [
        "",
        "System wide totals computed every five seconds: (values in kilobytes)",
        "===============================================",
        "Processes:\t\t(RUNQ: 1 Disk Wait: 2 Page Wait: 3 Sleep: 4)",
        "Virtual Memory:\t\t(Total: 40K Active: 80K)",
        "Real Memory:\t\t(Total: 120K Active: 160K)",
        "Shared Virtual Memory:\t(Total: 200K Active: 240K)",
        "Shared Real Memory:\t(Total: 280K Active: 320K)",
        "Free Memory:\t360K",
    ]


def test_efi_memory_map():
    header = struct.pack("=QQI4x", 2 * 48, 48, 1) + bytes(8)  # padded to 32 bytes
    first = struct.pack("=I4xQQQQ", 7, 0x100000, 0, 0x700, 0xF) + bytes(8)
    second = struct.pack("=I4xQQQQ", 99, 0xFED00000, 0xFFFFF80000000000, 1, 1 | 1 << 63) + bytes(8)
    assert text(kinds.OPAQUE, "S,efi_map_header", header + first + second).split("\n") == [
        "",
        "                   Type     Physical      Virtual   #Pages Attr",
        "     ConventionalMemory 000000100000          0x0 00000700 UC WC WT WB ",
        "              <INVALID> 0000fed00000 0xfffff80000000000 00000001 UC RUNTIME",
    ]


@pytest.mark.parametrize(
    "fmt, data, message",
    [
        ("S,clockinfo", CLOCKINFO[:16], "S_clockinfo 16 != 20"),
        ("S,loadavg", LOADAVG + b"\0", "S_loadavg 25 != 24"),
        ("S,loadavg", struct.pack("=3I4xq", 0, 1, 0, 0), "S_loadavg scale 0 is not positive"),
        (
            "S,loadavg",
            struct.pack("=3I4xq", 1, 1, 1, -2048),
            "S_loadavg scale -2048 is not positive",
        ),
        ("S,timeval", b"\0" * 8, "S_timeval 8 != 16"),
        ("S,vmtotal", VMTOTAL[:80], "S_vmtotal 80 != 88"),
        ("S,input_id", b"\0" * 6, "S_input_id 6 != 8"),
        ("S,bios_smap_xattr", b"\0" * 25, "S_bios_smap_xattr 25 is not a multiple of 24"),
        ("S,efi_map_header", b"\0" * 10, "S_efi_map length less than header"),
        (
            "S,efi_map_header",
            struct.pack("=QQI4x", 48, 48, 1),
            "S_efi_map length mismatch 24 vs 80",
        ),
    ],
)
def test_records_of_the_wrong_size(fmt, data, message):
    with pytest.raises(RecordError, match=f"^{message}$"):
        text(kinds.OPAQUE, fmt, data)


@pytest.mark.parametrize(
    "size, options, expected",
    [
        (16, OPAQUE, "Format:S Length:16 Dump:0x" + bytes(range(16)).hex()),
        (17, OPAQUE, "Format:S Length:17 Dump:0x" + bytes(range(16)).hex() + "..."),
        (40, OPAQUE, "Format:S Length:40 Dump:0x" + bytes(range(16)).hex() + "..."),
        (40, HEX, "Format:S Length:40 Dump:0x" + bytes(range(40)).hex()),
    ],
)
def test_opaque_dumps(size, options, expected):
    assert text(kinds.OPAQUE, "S", bytes(range(size)), options) == expected


def test_handler_node_dump_names_its_format():
    assert text(kinds.NODE, "N", b"\x01\x02", OPAQUE) == "Format:N Length:2 Dump:0x0102"


@pytest.mark.parametrize(
    "grouping, digits, expected",
    [
        ((3, 3, 0), "1234567", "1,234,567"),
        ((3, 0), "123", "123"),
        ((3, 2, 0), "12345678", "1,23,45,678"),  # Indian grouping: 3, then 2s
        ((3, 127), "1234567", "1234,567"),  # CHAR_MAX: no more groups
        ((), "1234567", "1234567"),
    ],
)
def test_digit_grouping(grouping, digits, expected):
    assert NumberStyle(thousands_sep=",", grouping=grouping, human=True).group(digits) == expected


def test_grouping_needs_h():
    assert NumberStyle(thousands_sep=",", grouping=(3, 0)).integer(-1234567) == "-1234567"
    assert GROUPED.integer(-1234567) == "-1,234,567"
    assert GROUPED.fixed(12345.678, 2) == "12,345.68"


def test_style_reads_lc_numeric_and_restores_the_process_locale(monkeypatch):
    import locale

    calls = []
    conventions = {"decimal_point": ",", "thousands_sep": ".", "grouping": [3, 3, 0]}
    monkeypatch.setattr(
        locale, "setlocale", lambda category, value=None: calls.append(value) or "C"
    )
    monkeypatch.setattr(locale, "localeconv", lambda: conventions)
    style = NumberStyle.from_environment(human=True)
    assert (style.integer(1032124), style.fixed(0.419, 2)) == ("1.032.124", "0,42")
    assert calls == [None, "", "C"]  # asked, set from the environment, put back


def test_style_of_an_unknown_locale_is_c(monkeypatch):
    monkeypatch.setenv("LC_ALL", "xx_XX.NOSUCH")
    style = NumberStyle.from_environment(human=True)
    assert (style.integer(1032124), style.fixed(0.5, 2)) == ("1032124", "0.50")
