"""Text of the records sysctl(8) knows, chosen by the variable's format text.

Each printer takes the record's bytes (native order, amd64 layout) and returns the
text sysctl(8) prints after the name; a record of the wrong size raises
``RecordSizeError`` with sysctl(8)'s warning.
"""

from __future__ import annotations

import struct
import time
from collections.abc import Callable

from kelvo.cli.numberstyle import NumberStyle

PAGE_KILOBYTES_DEFAULT = 4


class RecordSizeError(ValueError):
    """A record whose length does not match its layout."""


def _expect_size(label: str, data: bytes, size: int) -> None:
    if len(data) != size:
        raise RecordSizeError(f"{label} {len(data)} != {size}")


# struct clockinfo: hz, tick, spare, stathz, profhz (five ints)
_CLOCKINFO = struct.Struct("=5i")


def clockinfo(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    _expect_size("S_clockinfo", data, _CLOCKINFO.size)
    hz, tick, _spare, stathz, profhz = _CLOCKINFO.unpack(data)
    n = style.integer
    return f"{{ hz = {n(hz)}, tick = {n(tick)}, profhz = {n(profhz)}, stathz = {n(stathz)} }}"


# struct loadavg: three fixed-point u32 loads, padding, the long scale
_LOADAVG = struct.Struct("=3I4xq")


def _ratio(numerator: int, denominator: int) -> float:
    """C's double division, which gives inf or nan where Python raises."""
    if denominator == 0:
        return float("nan") if numerator == 0 else float("inf")
    return numerator / denominator


def loadavg(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    _expect_size("S_loadavg", data, _LOADAVG.size)
    *loads, scale = _LOADAVG.unpack(data)
    return "{ " + " ".join(style.fixed(_ratio(load, scale), 2) for load in loads) + " }"


# struct timeval on amd64: time_t seconds, long microseconds
_TIMEVAL = struct.Struct("=qq")


def timeval(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    _expect_size("S_timeval", data, _TIMEVAL.size)
    seconds, micros = _TIMEVAL.unpack(data)
    text = f"{{ sec = {style.integer(seconds)}, usec = {style.integer(micros)} }}"
    try:
        return f"{text} {time.ctime(seconds)}"
    except (OverflowError, OSError, ValueError):
        return text  # no calendar date for this many seconds


# struct vmtotal: nine u64 page counts, five s16 thread counts, padding
_VMTOTAL = struct.Struct("=9Q5h6x")


def vmtotal(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    _expect_size("S_vmtotal", data, _VMTOTAL.size)
    vm, avm, rm, arm, vmshr, avmshr, rmshr, armshr, free, rq, dw, pw, sl, _sw = _VMTOTAL.unpack(
        data
    )
    per_page = page_kilobytes()

    def kilobytes(pages: int) -> str:
        return f"{pages * per_page}K"

    def pair(total: int, active: int) -> str:
        return f"(Total: {kilobytes(total)} Active: {kilobytes(active)})"

    lines = [
        "",
        "System wide totals computed every five seconds: (values in kilobytes)",
        "=" * 47,
        f"Processes:\t\t(RUNQ: {rq} Disk Wait: {dw} Page Wait: {pw} Sleep: {sl})",
        f"Virtual Memory:\t\t{pair(vm, avm)}",
        f"Real Memory:\t\t{pair(rm, arm)}",
        f"Shared Virtual Memory:\t{pair(vmshr, avmshr)}",
        f"Shared Real Memory:\t{pair(rmshr, armshr)}",
        f"Free Memory:\t{kilobytes(free)}",
    ]
    return "\n".join(lines)


# struct input_id: bus type, vendor, product, version (u16 each)
_INPUT_ID = struct.Struct("=4H")


def input_id(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    _expect_size("S_input_id", data, _INPUT_ID.size)
    bustype, vendor, product, version = _INPUT_ID.unpack(data)
    return (
        f"{{ bustype = 0x{bustype:04x}, vendor = 0x{vendor:04x}, "
        f"product = 0x{product:04x}, version = 0x{version:04x} }}"
    )


def pagesizes(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    """The u_long page sizes up to the first zero; a partial last one is ignored."""
    sizes = []
    for (size,) in struct.iter_unpack("=Q", data[: len(data) - len(data) % 8]):
        if size == 0:
            break
        sizes.append(str(size))
    return "{ " + ", ".join(sizes) + " }"


# The EFI memory map: a header (memory size, descriptor size, version), padded to
# 16 bytes, then descriptors of the header's size.
_EFI_HEADER = struct.Struct("=QQI4x")
_EFI_HEADER_PADDED = (_EFI_HEADER.size + 0xF) & ~0xF
_EFI_DESCRIPTOR = struct.Struct("=I4xQQQQ")  # type, physical, virtual, pages, attributes
_EFI_TYPES = (
    "Reserved",
    "LoaderCode",
    "LoaderData",
    "BootServicesCode",
    "BootServicesData",
    "RuntimeServicesCode",
    "RuntimeServicesData",
    "ConventionalMemory",
    "UnusableMemory",
    "ACPIReclaimMemory",
    "ACPIMemoryNVS",
    "MemoryMappedIO",
    "MemoryMappedIOPortSpace",
    "PalCode",
    "PersistentMemory",
)
_EFI_ATTRIBUTES = (
    (0x1, "UC "),
    (0x2, "WC "),
    (0x4, "WT "),
    (0x8, "WB "),
    (0x10, "UCE "),
    (0x1000, "WP "),
    (0x2000, "RP "),
    (0x4000, "XP "),
    (1 << 63, "RUNTIME"),
)


def _pointer(address: int) -> str:
    return f"0x{address:x}"  # FreeBSD's %p, which writes 0x0 for a null pointer


def efi_map_header(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    if len(data) < _EFI_HEADER.size:
        raise RecordSizeError("S_efi_map length less than header")
    memory_size, descriptor_size, _version = _EFI_HEADER.unpack_from(data)
    if descriptor_size == 0:
        return ""
    expected = _EFI_HEADER_PADDED + memory_size
    if len(data) != expected:
        raise RecordSizeError(f"S_efi_map length mismatch {len(data)} vs {expected}")
    text = [f"\n{'Type':>23} {'Physical':>12} {'Virtual':>12} {'#Pages':>8} {'Attr':>4}"]
    for index in range(memory_size // descriptor_size):
        offset = _EFI_HEADER_PADDED + index * descriptor_size
        if offset + _EFI_DESCRIPTOR.size > len(data):
            break  # a descriptor size smaller than the layout: the rest is not there
        md_type, physical, virtual, pages, attributes = _EFI_DESCRIPTOR.unpack_from(data, offset)
        name = _EFI_TYPES[md_type] if md_type < len(_EFI_TYPES) else "<INVALID>"
        text.append(f"\n{name:>23} {physical:012x} {_pointer(virtual):>12} {pages:08x} ")
        text.extend(word for bit, word in _EFI_ATTRIBUTES if attributes & bit)
    return "".join(text)


# struct bios_smap_xattr (packed): base, length, type, extended attributes
_SMAP = struct.Struct("=QQII")


def bios_smap_xattr(data: bytes, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    if len(data) % _SMAP.size:
        raise RecordSizeError(f"S_bios_smap_xattr {len(data)} is not a multiple of {_SMAP.size}")
    return "".join(
        f"\nSMAP type={kind:02x}, xattr={xattr:02x}, base={base:016x}, len={length:016x}"
        for base, length, kind, xattr in _SMAP.iter_unpack(data)
    )


RecordPrinter = Callable[[bytes, NumberStyle, Callable[[], int]], str]

PRINTERS: dict[str, RecordPrinter] = {
    "S,clockinfo": clockinfo,
    "S,timeval": timeval,
    "S,loadavg": loadavg,
    "S,vmtotal": vmtotal,
    "S,input_id": input_id,
    "S,pagesizes": pagesizes,
    "S,efi_map_header": efi_map_header,
    "S,bios_smap_xattr": bios_smap_xattr,
}


def printer_for(fmt: str) -> RecordPrinter | None:
    return PRINTERS.get(fmt)
