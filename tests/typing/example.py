"""A small typed script that uses every public name of kelvo.

Type checkers read it in their strictest mode (mypy --strict, pyright strict): every
name must resolve, and each assert_type pins a type the package promises. The tests
also run it against the simulated kernel's default tree.
"""

from __future__ import annotations

import datetime
from typing import Any, NoReturn, assert_type

import kelvo
from kelvo import (
    CTLTYPE,
    CTLTYPE_INT,
    CTLTYPE_LONG,
    CTLTYPE_NODE,
    CTLTYPE_OPAQUE,
    CTLTYPE_S8,
    CTLTYPE_S16,
    CTLTYPE_S32,
    CTLTYPE_S64,
    CTLTYPE_STRING,
    CTLTYPE_STRUCT,
    CTLTYPE_U8,
    CTLTYPE_U16,
    CTLTYPE_U32,
    CTLTYPE_U64,
    CTLTYPE_UINT,
    CTLTYPE_ULONG,
    EfiDescriptor,
    EfiMemoryMap,
    InputId,
    LoadAvg,
    SmapEntry,
    Sysctl,
    Temperature,
    Timeval,
    VmTotal,
    decode,
    error_out,
    filter,
    format_of,
    kind_word,
    lookup,
)

KIND_NAMES: dict[int, str] = {
    CTLTYPE_NODE: "node",
    CTLTYPE_INT: "int",
    CTLTYPE_STRING: "string",
    CTLTYPE_S64: "s64",
    CTLTYPE_OPAQUE: "opaque",
    CTLTYPE_UINT: "uint",
    CTLTYPE_LONG: "long",
    CTLTYPE_ULONG: "ulong",
    CTLTYPE_U64: "u64",
    CTLTYPE_U8: "u8",
    CTLTYPE_U16: "u16",
    CTLTYPE_S8: "s8",
    CTLTYPE_S16: "s16",
    CTLTYPE_S32: "s32",
    CTLTYPE_U32: "u32",
}


def kind_name(obj: Sysctl) -> str:
    assert_type(obj.type, int)
    return KIND_NAMES.get(obj.type & CTLTYPE, "unknown")


def describe(name: str) -> str:
    obj = lookup(name)
    assert_type(obj, Sysctl | None)
    if obj is None:
        return f"{name}: no such entry"
    fmt = format_of(obj)
    assert_type(fmt, str | None)
    word = kind_word(obj)
    assert_type(word, int | None)
    value = decode(obj)
    assert_type(value, Any)
    return f"{obj.name} ({kind_name(obj)}, {fmt}, {word:#x}): {value}"


def temperature(name: str) -> float | None:
    obj = lookup(name)
    reading = decode(obj) if obj is not None else None
    if isinstance(reading, Temperature):
        assert_type(reading.celsius, float)
        assert_type(reading.kelvin, float)
        assert_type(reading.raw, int)
        assert_type(reading.precision, int)
        return reading.celsius
    return None


def boot_time() -> datetime.datetime | None:
    obj = lookup("kern.boottime")
    stamp = decode(obj) if obj is not None else None
    if isinstance(stamp, Timeval):
        assert_type(stamp.sec, int)
        assert_type(stamp.usec, int)
        return stamp.datetime()
    return None


def load() -> tuple[float, float, float] | None:
    (obj,) = filter("vm.loadavg")
    averages = decode(obj)
    if isinstance(averages, LoadAvg):
        return averages.one, averages.five, averages.fifteen
    return None


def free_pages() -> int | None:
    obj = lookup("vm.vmtotal")
    totals = decode(obj) if obj is not None else None
    return totals.t_free if isinstance(totals, VmTotal) else None


def memory_maps(efi: Sysctl, smap: Sysctl) -> tuple[int, int]:
    """Conventional memory in pages (UEFI's map) and usable bytes (the BIOS map)."""
    efi_map = decode(efi)
    pages = 0
    if isinstance(efi_map, EfiMemoryMap):
        regions = efi_map.descriptors
        assert_type(regions, tuple[EfiDescriptor, ...])
        pages = sum(region.pages for region in regions if region.type == 7)
    entries: tuple[SmapEntry, ...] = decode(smap) if format_of(smap) == "S,bios_smap_xattr" else ()
    usable = sum(entry.length for entry in entries if entry.type == 1)
    return pages, usable


def input_vendor(obj: Sysctl) -> int | None:
    identity = decode(obj)
    if isinstance(identity, InputId):
        assert_type(identity.vendor, int)
        return identity.vendor
    return None


def writable_names(subtree: str) -> list[str]:
    entries = filter(subtree, True)
    assert_type(entries, list[Sysctl])
    return [str(entry.name) for entry in entries]


def made_by_hand() -> Sysctl:
    obj = Sysctl("my.own", value=5, description="a script's own", type=CTLTYPE_STRUCT)
    assert_type(obj.value, Any)
    assert_type(obj.description, Any)
    return obj


def give_up() -> NoReturn:
    error_out()


def main() -> None:
    assert_type(kelvo.__version__, str)
    print(f"kelvo {kelvo.__version__}")
    for name in ("kern.ostype", "dev.cpu.0.temperature", "hw.pagesizes", "no.such"):
        print(describe(name))
    print(temperature("dev.cpu.0.temperature"), boot_time(), load(), free_pages())
    print(writable_names("net.inet.ip"), made_by_hand())
    boottime = lookup("kern.boottime")
    if boottime is not None:  # no such records on the default tree: both give 0
        print(memory_maps(boottime, boottime), input_vendor(boottime))
    try:
        give_up()
    except Exception as error:  # the module's own Error class
        print(type(error).__name__)


if __name__ == "__main__":
    main()
