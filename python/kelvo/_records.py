"""The values kelvo reads by format text: temperatures and the records sysctl(8) knows.

Each record format is defined once, below: its layout (amd64, native byte order), how
its bytes are read, and the text sysctl(8) prints for it. The listing, ``decode()``,
``--json``, ``--diff`` and the saved entries of ``kelvo.fleet`` all read values
through these definitions, so they agree on every value and on what they refuse.

A record whose bytes do not fit its layout is refused with ``RecordError``, whose
message is sysctl(8)'s warning (``S_clockinfo 16 != 20``). Each output says so in
its own way: the listing and ``--json`` print the warning, ``decode()`` returns the
raw bytes, Prometheus leaves the entry out.

The result types are frozen, compared and hashed by value. They are plain classes
with slots rather than dataclasses: importing dataclasses costs the command line's
start-up more than all of kelvo's own modules.
"""

from __future__ import annotations

import struct
import time
from operator import attrgetter

from kelvo._kinds import OPAQUE, SIGNED_KINDS
from kelvo._numberstyle import NumberStyle

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime as _datetime
    from collections.abc import Callable
    from typing import Any, ClassVar, Final, Self


#: The C locale's style: what ``str()`` of a value gives.
C_STYLE: Final = NumberStyle()
ABSOLUTE_ZERO_C: Final = 273.15  # 0 degrees Celsius, in kelvin


# Sets a field of a frozen value, past its __setattr__.
_set = object.__setattr__


class _Value:
    """Frozen, compared and hashed by the fields that ``__match_args__`` names, in
    order; each subclass's ``__init__`` sets them with ``_set``."""

    __slots__ = ()
    __match_args__: tuple[str, ...] = ()
    # The fields as a tuple, read in C, so that comparing and hashing stay cheap.
    _fields_of: ClassVar[Callable[[_Value], tuple[object, ...]]]

    def __init_subclass__(cls) -> None:
        super().__init_subclass__()
        names = cls.__match_args__
        if len(names) > 1:
            cls._fields_of = attrgetter(*names)
        else:  # attrgetter needs a name, and gives a single field alone, not in a tuple
            cls._fields_of = lambda value: tuple(getattr(value, name) for name in names)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        assert isinstance(other, _Value)
        fields_of = type(self)._fields_of
        return fields_of(self) == fields_of(other)

    def __hash__(self) -> int:
        return hash(type(self)._fields_of(self))

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__match_args__)
        return f"{type(self).__qualname__}({fields})"

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")

    def __reduce__(self) -> tuple[type[Self], tuple[object, ...]]:
        return type(self), type(self)._fields_of(self)

    def __replace__(self, **changes: object) -> Self:
        """A copy with some fields changed (``copy.replace()``)."""
        values = {name: getattr(self, name) for name in self.__match_args__}
        unknown = changes.keys() - values.keys()
        if unknown:
            raise TypeError(f"{type(self).__name__} has no field {sorted(unknown)[0]!r}")
        values.update(changes)
        return type(self)(**values)

    def _json(self) -> dict[str, Any]:
        return {name: json_value(getattr(self, name)) for name in self.__match_args__}


def json_value(value: Any) -> Any:
    """A decoded value as JSON data: records as objects of their fields, temperatures
    with their units, tuples as lists, any other bytes as a hex string."""
    if isinstance(value, _Value):
        return value._json()
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):
        return {key: json_value(item) for key, item in value.items()}
    return value


# ---------------------------------------------------------------------------
# Temperatures


def to_single(number: float) -> float:
    """``number`` rounded to single precision (C's float), as a Python float; beyond
    the largest finite single, an infinity of its sign, as C's conversion gives."""
    try:
        return float(struct.unpack("=f", struct.pack("=f", number))[0])
    except OverflowError:
        return float("inf") if number > 0 else float("-inf")


def is_temperature(kind: int, fmt: str | None) -> bool:
    """sysctl(8)'s test, which the listing, ``decode()``, ``--json`` and ``--diff``
    apply: a signed integer kind whose format text has ``K`` as its second character
    (``IK``, ``IK3``, ``LK``)."""
    return fmt is not None and kind in SIGNED_KINDS and fmt[1:2] == "K"


def temperature_precision(fmt: str) -> int:
    """The decimals of a temperature's unit as sysctl(8)'s listing reads them: 1 for
    ``IK``; with a third character, that character less ``'0'`` (``IK3``: 3), which
    for a character that is not a digit is whatever that subtraction gives in C."""
    if len(fmt) < 3:
        return 1
    first = fmt[2].encode("utf-8", "surrogatepass")[0]
    as_c_char = first - 256 if first > 127 else first  # char is signed on amd64
    return as_c_char - ord("0")


def is_exporter_temperature(fmt: str) -> bool:
    """prometheus_sysctl_exporter(8)'s test: a format text that starts with ``IK``, on
    an integer of any kind. sysctl(8) reads a temperature typed in for an ``int``
    variable by the same test."""
    return fmt.startswith("IK")


def unit_digits(fmt: str) -> int:
    """The decimals of a temperature's unit as the exporter, and sysctl(8) reading a
    temperature typed in, count them: the digit after ``IK``, else 1."""
    digit = fmt[2:3]
    return int(digit) if digit and digit in "0123456789" else 1


def _scale(precision: int) -> int:
    # sysctl(8) multiplies its divisor by ten `precision` times: none for precision < 1.
    return int(10 ** max(precision, 0))


def _single_scale(precision: int) -> float:
    scale = 1.0
    for _ in range(precision):
        scale = to_single(scale * 10.0)  # becomes infinite past 10**38, as in C
    return scale


class Temperature(_Value):
    """A temperature as the kernel reports it: ``raw`` counts 10**-``precision`` kelvin.

    Variables of format ``IK`` count tenths of a kelvin (precision 1), those of format
    ``IKn`` count 10**-n kelvin. ``str()`` gives what sysctl(8) prints, degrees Celsius
    with ``precision`` decimals: ``Temperature(3231)`` is ``50.0C``.
    """

    __match_args__ = ("raw", "precision")
    __slots__ = __match_args__

    raw: int
    precision: int

    def __init__(self, raw: int, precision: int = 1) -> None:
        _set(self, "raw", raw)
        _set(self, "precision", precision)

    @property
    def kelvin(self) -> float:
        """The temperature in kelvin."""
        return self.raw / _scale(self.precision)

    @property
    def celsius(self) -> float:
        """The temperature in degrees Celsius."""
        return self.kelvin - ABSOLUTE_ZERO_C

    def text(self, style: NumberStyle = C_STYLE) -> str:
        """What sysctl(8) prints, in ``style``'s locale (never grouped)."""
        # sysctl(8) divides in single precision before it subtracts in double; doing
        # the same prints the same last digit. A precision below zero prints as
        # printf prints a negative precision: six decimals.
        kelvin = to_single(to_single(self.raw) / _single_scale(self.precision))
        decimals = self.precision if self.precision >= 0 else 6
        return style.decimal(kelvin - ABSOLUTE_ZERO_C, decimals) + "C"

    def __str__(self) -> str:
        return self.text()

    def _json(self) -> dict[str, Any]:
        places = max(self.precision, 2)  # enough for the exact difference to 273.15
        return {
            "raw": self.raw,
            "precision": self.precision,
            "kelvin": self.kelvin,
            "celsius": round(self.celsius, places),
        }


# ---------------------------------------------------------------------------
# Records


class RecordError(ValueError):
    """Bytes that do not fit their record's layout; the message is sysctl(8)'s warning."""


class Record:
    """One record format: ``parse`` turns its bytes into the value ``decode()`` gives
    (raising ``RecordError`` for bytes that do not fit), ``text`` turns that value into
    what sysctl(8) prints after the name."""

    __slots__ = ("format", "parse", "text")

    format: str
    parse: Callable[[bytes | bytearray], Any]
    text: Callable[[Any, NumberStyle, Callable[[], int]], str]

    def __init__(
        self,
        fmt: str,
        parse: Callable[[bytes | bytearray], Any],
        text: Callable[[Any, NumberStyle, Callable[[], int]], str],
    ) -> None:
        self.format = fmt
        self.parse = parse
        self.text = text

    def __repr__(self) -> str:
        return f"<Record {self.format}>"


def _unpack_exact(layout: struct.Struct, data: bytes | bytearray, label: str) -> tuple[Any, ...]:
    if len(data) != layout.size:
        raise RecordError(f"{label} {len(data)} != {layout.size}")
    return layout.unpack(data)


# -- S,clockinfo: struct clockinfo, five ints: hz, tick, spare, stathz, profhz.
# Decoded as the dict Sysctl.value gives, in its key order.

_CLOCKINFO = struct.Struct("=5i")


def _clockinfo(data: bytes | bytearray) -> dict[str, int]:
    hz, tick, _spare, stathz, profhz = _unpack_exact(_CLOCKINFO, data, "S_clockinfo")
    return {"hz": hz, "tick": tick, "profhz": profhz, "stathz": stathz}


def _clockinfo_text(clock: dict[str, int], style: NumberStyle, _: Callable[[], int]) -> str:
    fields = ", ".join(f"{key} = {style.integer(number)}" for key, number in clock.items())
    return f"{{ {fields} }}"


# -- S,timeval: struct timeval, time_t tv_sec and suseconds_t tv_usec (both 64 bits).

_TIMEVAL = struct.Struct("=qq")


class Timeval(_Value):
    """A time as the kernel's ``struct timeval`` holds it (``kern.boottime``).

    ``sec`` and ``usec`` count seconds and microseconds since the epoch, 1970-01-01
    UTC. ``str()`` gives what sysctl(8) prints: the two fields, then the local time.
    """

    __match_args__ = ("sec", "usec")
    __slots__ = __match_args__

    sec: int
    usec: int

    def __init__(self, sec: int, usec: int) -> None:
        _set(self, "sec", sec)
        _set(self, "usec", usec)

    def datetime(self) -> _datetime.datetime:
        """The time as an aware ``datetime`` in UTC.

        Raises OverflowError when the time lies outside what ``datetime`` can hold.
        """
        import datetime  # only for this method: it costs the command line's start-up

        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)
        return epoch + datetime.timedelta(seconds=self.sec, microseconds=self.usec)

    def text(self, style: NumberStyle = C_STYLE) -> str:
        """What sysctl(8) prints, with ``style``'s digit grouping."""
        fields = f"{{ sec = {style.integer(self.sec)}, usec = {style.integer(self.usec)} }}"
        try:
            return f"{fields} {time.ctime(self.sec)}"
        except (OverflowError, OSError, ValueError):  # no calendar date for it
            return fields

    def __str__(self) -> str:
        return self.text()


def _timeval(data: bytes | bytearray) -> Timeval:
    return Timeval(*_unpack_exact(_TIMEVAL, data, "S_timeval"))


def _timeval_text(value: Timeval, style: NumberStyle, _: Callable[[], int]) -> str:
    return value.text(style)


# -- S,loadavg: struct loadavg, three fixed-point u32 loads, padding, the long scale.

_LOADAVG = struct.Struct("=3I4xq")


class LoadAvg(_Value):
    """The system's load averages (``vm.loadavg``).

    ``one``, ``five`` and ``fifteen`` are the average numbers of runnable threads over
    the last 1, 5 and 15 minutes. ``str()`` gives what sysctl(8) prints:
    ``{ 0.42 0.37 0.31 }``.
    """

    __match_args__ = ("one", "five", "fifteen")
    __slots__ = __match_args__

    one: float
    five: float
    fifteen: float

    def __init__(self, one: float, five: float, fifteen: float) -> None:
        _set(self, "one", one)
        _set(self, "five", five)
        _set(self, "fifteen", fifteen)

    def text(self, style: NumberStyle = C_STYLE) -> str:
        """What sysctl(8) prints, in ``style``'s locale."""
        loads = (style.fixed(load, 2) for load in (self.one, self.five, self.fifteen))
        return "{ " + " ".join(loads) + " }"

    def __str__(self) -> str:
        return self.text()


def _loadavg(data: bytes | bytearray) -> LoadAvg:
    *loads, scale = _unpack_exact(_LOADAVG, data, "S_loadavg")
    if scale <= 0:  # no fixed-point scale to read the loads with
        raise RecordError(f"S_loadavg scale {scale} is not positive")
    one, five, fifteen = (float(load) / float(scale) for load in loads)
    return LoadAvg(one, five, fifteen)


def _loadavg_text(value: LoadAvg, style: NumberStyle, _: Callable[[], int]) -> str:
    return value.text(style)


# -- S,vmtotal: struct vmtotal, nine u64 page counts, five s16 thread counts, padding.

_VMTOTAL = struct.Struct("=9Q5h6x")


class VmTotal(_Value):
    """System-wide memory and thread totals (``vm.vmtotal``), FreeBSD's ``struct vmtotal``.

    The ``t_`` fields keep the structure's names. Memory is counted in pages (of
    ``hw.pagesize`` bytes); the last five fields count threads. ``str()`` lists every
    field as ``{ t_vm = ..., ..., t_sw = ... }``.
    """

    __match_args__ = (
        "t_vm",
        "t_avm",
        "t_rm",
        "t_arm",
        "t_vmshr",
        "t_avmshr",
        "t_rmshr",
        "t_armshr",
        "t_free",
        "t_rq",
        "t_dw",
        "t_pw",
        "t_sl",
        "t_sw",
    )
    __slots__ = __match_args__

    t_vm: int  # total virtual memory
    t_avm: int  # active virtual memory
    t_rm: int  # total real memory in use
    t_arm: int  # active real memory
    t_vmshr: int  # shared virtual memory
    t_avmshr: int  # active shared virtual memory
    t_rmshr: int  # shared real memory
    t_armshr: int  # active shared real memory
    t_free: int  # free memory
    t_rq: int  # threads in the run queue
    t_dw: int  # threads in disk wait
    t_pw: int  # threads in page wait
    t_sl: int  # threads sleeping in core
    t_sw: int  # threads swapped out while runnable or in a short wait

    def __init__(
        self,
        t_vm: int,
        t_avm: int,
        t_rm: int,
        t_arm: int,
        t_vmshr: int,
        t_avmshr: int,
        t_rmshr: int,
        t_armshr: int,
        t_free: int,
        t_rq: int,
        t_dw: int,
        t_pw: int,
        t_sl: int,
        t_sw: int,
    ) -> None:
        _set(self, "t_vm", t_vm)
        _set(self, "t_avm", t_avm)
        _set(self, "t_rm", t_rm)
        _set(self, "t_arm", t_arm)
        _set(self, "t_vmshr", t_vmshr)
        _set(self, "t_avmshr", t_avmshr)
        _set(self, "t_rmshr", t_rmshr)
        _set(self, "t_armshr", t_armshr)
        _set(self, "t_free", t_free)
        _set(self, "t_rq", t_rq)
        _set(self, "t_dw", t_dw)
        _set(self, "t_pw", t_pw)
        _set(self, "t_sl", t_sl)
        _set(self, "t_sw", t_sw)

    def __str__(self) -> str:
        fields = ", ".join(f"{name} = {getattr(self, name)}" for name in self.__match_args__)
        return f"{{ {fields} }}"


def _vmtotal(data: bytes | bytearray) -> VmTotal:
    return VmTotal(*_unpack_exact(_VMTOTAL, data, "S_vmtotal"))


def _vmtotal_text(v: VmTotal, style: NumberStyle, page_kilobytes: Callable[[], int]) -> str:
    """sysctl(8)'s summary, memory in kilobytes of the page size (never grouped)."""
    per_page = page_kilobytes()

    def pair(total: int, active: int) -> str:
        return f"(Total: {total * per_page}K Active: {active * per_page}K)"

    return "\n".join(
        [
            "",
            "System wide totals computed every five seconds: (values in kilobytes)",
            "=" * 47,
            f"Processes:\t\t(RUNQ: {v.t_rq} Disk Wait: {v.t_dw} Page Wait: {v.t_pw}"
            f" Sleep: {v.t_sl})",
            f"Virtual Memory:\t\t{pair(v.t_vm, v.t_avm)}",
            f"Real Memory:\t\t{pair(v.t_rm, v.t_arm)}",
            f"Shared Virtual Memory:\t{pair(v.t_vmshr, v.t_avmshr)}",
            f"Shared Real Memory:\t{pair(v.t_rmshr, v.t_armshr)}",
            f"Free Memory:\t{v.t_free * per_page}K",
        ]
    )


# -- S,input_id: struct input_id, four u16: bus type, vendor, product, version.

_INPUT_ID = struct.Struct("=4H")


class InputId(_Value):
    """An input device's identity (``struct input_id`` of the evdev drivers)."""

    __match_args__ = ("bustype", "vendor", "product", "version")
    __slots__ = __match_args__

    bustype: int
    vendor: int
    product: int
    version: int

    def __init__(self, bustype: int, vendor: int, product: int, version: int) -> None:
        _set(self, "bustype", bustype)
        _set(self, "vendor", vendor)
        _set(self, "product", product)
        _set(self, "version", version)

    def __str__(self) -> str:
        return (
            f"{{ bustype = 0x{self.bustype:04x}, vendor = 0x{self.vendor:04x}, "
            f"product = 0x{self.product:04x}, version = 0x{self.version:04x} }}"
        )


def _input_id(data: bytes | bytearray) -> InputId:
    return InputId(*_unpack_exact(_INPUT_ID, data, "S_input_id"))


def _input_id_text(value: InputId, style: NumberStyle, _: Callable[[], int]) -> str:
    return str(value)


# -- S,pagesizes: u_long page sizes, up to the first zero. Any length is read: a
# partial last size is ignored, as sysctl(8) ignores it. Decoded as a tuple.

_PAGE_SIZE = struct.Struct("=Q")


def _pagesizes(data: bytes | bytearray) -> tuple[int, ...]:
    whole = len(data) - len(data) % _PAGE_SIZE.size
    sizes = []
    for (size,) in _PAGE_SIZE.iter_unpack(data[:whole]):
        if size == 0:  # the list ends at its first unused slot
            break
        sizes.append(size)
    return tuple(sizes)


def _pagesizes_text(sizes: tuple[int, ...], style: NumberStyle, _: Callable[[], int]) -> str:
    return "{ " + ", ".join(str(size) for size in sizes) + " }"


# -- S,efi_map_header: the UEFI memory map, a header (memory size, descriptor size,
# descriptor version) padded to 16 bytes, then descriptors of the header's size.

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


class EfiDescriptor(_Value):
    """One region of the UEFI memory map: its type (7 is conventional memory), physical
    and virtual start, size in 4096-byte pages, and attribute bits."""

    __match_args__ = ("type", "physical", "virtual", "pages", "attributes")
    __slots__ = __match_args__

    type: int
    physical: int
    virtual: int
    pages: int
    attributes: int

    def __init__(self, type: int, physical: int, virtual: int, pages: int, attributes: int) -> None:
        _set(self, "type", type)
        _set(self, "physical", physical)
        _set(self, "virtual", virtual)
        _set(self, "pages", pages)
        _set(self, "attributes", attributes)

    def __str__(self) -> str:
        """sysctl(8)'s line for the region: type name, addresses, pages, attributes."""
        name = _EFI_TYPES[self.type] if self.type < len(_EFI_TYPES) else "<INVALID>"
        virtual = f"0x{self.virtual:x}"  # FreeBSD's %p, which writes 0x0 for a null pointer
        words = "".join(word for bit, word in _EFI_ATTRIBUTES if self.attributes & bit)
        return f"{name:>23} {self.physical:012x} {virtual:>12} {self.pages:08x} {words}"


class EfiMemoryMap(_Value):
    """The UEFI memory map the loader handed to the kernel (``machdep.efi_map``):
    the header's sizes (bytes) and descriptor version, and the regions."""

    __match_args__ = ("memory_size", "descriptor_size", "descriptor_version", "descriptors")
    __slots__ = __match_args__

    memory_size: int
    descriptor_size: int
    descriptor_version: int
    descriptors: tuple[EfiDescriptor, ...]

    def __init__(
        self,
        memory_size: int,
        descriptor_size: int,
        descriptor_version: int,
        descriptors: tuple[EfiDescriptor, ...],
    ) -> None:
        _set(self, "memory_size", memory_size)
        _set(self, "descriptor_size", descriptor_size)
        _set(self, "descriptor_version", descriptor_version)
        _set(self, "descriptors", descriptors)

    def __str__(self) -> str:
        """sysctl(8)'s table, one line per region, each line after a newline."""
        if not self.descriptor_size:
            return ""
        head = f"\n{'Type':>23} {'Physical':>12} {'Virtual':>12} {'#Pages':>8} {'Attr':>4}"
        return head + "".join(f"\n{descriptor}" for descriptor in self.descriptors)


def _efi_map(data: bytes | bytearray) -> EfiMemoryMap:
    if len(data) < _EFI_HEADER.size:
        raise RecordError("S_efi_map length less than header")
    memory_size, descriptor_size, version = _EFI_HEADER.unpack_from(data)
    if descriptor_size == 0:  # sysctl(8) prints nothing, whatever follows
        return EfiMemoryMap(memory_size, 0, version, ())
    expected = _EFI_HEADER_PADDED + memory_size
    if len(data) != expected:
        raise RecordError(f"S_efi_map length mismatch {len(data)} vs {expected}")
    descriptors = []
    for index in range(memory_size // descriptor_size):
        offset = _EFI_HEADER_PADDED + index * descriptor_size
        if offset + _EFI_DESCRIPTOR.size > len(data):
            break  # a descriptor size smaller than the layout: the rest is not there
        descriptors.append(EfiDescriptor(*_EFI_DESCRIPTOR.unpack_from(data, offset)))
    return EfiMemoryMap(memory_size, descriptor_size, version, tuple(descriptors))


def _efi_map_text(value: EfiMemoryMap, style: NumberStyle, _: Callable[[], int]) -> str:
    return str(value)


# -- S,bios_smap_xattr: the BIOS memory map, packed entries of base, length (u64),
# type and extended attributes (u32). Decoded as a tuple of entries.

_SMAP = struct.Struct("=QQII")


class SmapEntry(_Value):
    """One region of the BIOS memory map (``machdep.smap``): start, length in bytes,
    type (1 is usable memory) and extended attributes."""

    __match_args__ = ("base", "length", "type", "xattr")
    __slots__ = __match_args__

    base: int
    length: int
    type: int
    xattr: int

    def __init__(self, base: int, length: int, type: int, xattr: int) -> None:
        _set(self, "base", base)
        _set(self, "length", length)
        _set(self, "type", type)
        _set(self, "xattr", xattr)

    def __str__(self) -> str:
        """sysctl(8)'s line for the region."""
        return (
            f"SMAP type={self.type:02x}, xattr={self.xattr:02x}, "
            f"base={self.base:016x}, len={self.length:016x}"
        )


def _smap(data: bytes | bytearray) -> tuple[SmapEntry, ...]:
    if len(data) % _SMAP.size:
        raise RecordError(f"S_bios_smap_xattr {len(data)} is not a multiple of {_SMAP.size}")
    return tuple(
        SmapEntry(base, length, kind, xattr)
        for base, length, kind, xattr in _SMAP.iter_unpack(data)
    )


def _smap_text(entries: tuple[SmapEntry, ...], style: NumberStyle, _: Callable[[], int]) -> str:
    return "".join(f"\n{entry}" for entry in entries)


#: The records sysctl(8) knows, by format text; only opaque entries are read as records.
RECORDS: Final[dict[str, Record]] = {
    record.format: record
    for record in (
        Record("S,clockinfo", _clockinfo, _clockinfo_text),
        Record("S,timeval", _timeval, _timeval_text),
        Record("S,loadavg", _loadavg, _loadavg_text),
        Record("S,vmtotal", _vmtotal, _vmtotal_text),
        Record("S,input_id", _input_id, _input_id_text),
        Record("S,pagesizes", _pagesizes, _pagesizes_text),
        Record("S,efi_map_header", _efi_map, _efi_map_text),
        Record("S,bios_smap_xattr", _smap, _smap_text),
    )
}


def record_for(kind: int, fmt: str | None) -> Record | None:
    """The record an entry of this kind and format text holds, None if it holds none."""
    if kind != OPAQUE or fmt is None:
        return None
    return RECORDS.get(fmt)
