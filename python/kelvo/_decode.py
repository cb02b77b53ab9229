"""Values decoded by their format text, the way sysctl(8) reads them.

``Sysctl.value`` decodes by kind alone; ``decode()`` also reads the format text the
kernel reported, so that records, temperatures and the fixed-width kinds come out as
Python values instead of raw bytes.
"""

from __future__ import annotations

import dataclasses
import datetime as _datetime
import struct
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final

from _kelvo import CTLTYPE_INT, CTLTYPE_LONG, CTLTYPE_OPAQUE, CTLTYPE_S64, Sysctl
from kelvo._kinds import CTLTYPE_S8, CTLTYPE_S16, CTLTYPE_S32, FIXED_WIDTHS
from kelvo._native import format_of

__all__ = ["LoadAvg", "Temperature", "Timeval", "VmTotal", "decode"]

_UTC_EPOCH: Final = _datetime.datetime(1970, 1, 1, tzinfo=_datetime.UTC)

# Kinds whose integers sysctl(8) reads as signed: only those can be temperatures.
_SIGNED_KINDS: Final = frozenset(
    {CTLTYPE_INT, CTLTYPE_LONG, CTLTYPE_S64, CTLTYPE_S8, CTLTYPE_S16, CTLTYPE_S32}
)
# "IK" counts tenths of a kelvin; "IK<n>", n one digit, counts 10**-n kelvin.
_DEFAULT_PRECISION: Final = 1
_DIGITS: Final = "0123456789"

# The records' layouts on amd64, in native byte order.
_TIMEVAL: Final = struct.Struct("=qq")  # time_t tv_sec; suseconds_t tv_usec
_LOADAVG: Final = struct.Struct("=3I4xq")  # fixpt_t ldavg[3]; padding; long fscale
_VMTOTAL: Final = struct.Struct("=9Q5h6x")  # nine page counts; five thread counts; padding
_PAGE_SIZE: Final = struct.Struct("=Q")  # one u_long


def _single(number: float) -> float:
    """The number rounded to single precision, as a C float holds it."""
    return float(struct.unpack("=f", struct.pack("=f", number))[0])


@dataclass(frozen=True, slots=True)
class Temperature:
    """A temperature as the kernel reports it: ``raw`` counts 10**-``precision`` kelvin.

    Variables of format ``IK`` count tenths of a kelvin (precision 1), those of format
    ``IKn`` count 10**-n kelvin. ``str()`` gives what sysctl(8) prints, degrees Celsius
    with ``precision`` decimals: ``Temperature(3231)`` is ``50.0C``.
    """

    raw: int
    precision: int = _DEFAULT_PRECISION

    @property
    def kelvin(self) -> float:
        """The temperature in kelvin."""
        return self.raw / 10**self.precision

    @property
    def celsius(self) -> float:
        """The temperature in degrees Celsius."""
        return self.kelvin - 273.15

    def __str__(self) -> str:
        # sysctl(8) divides in single precision before it subtracts; doing the same
        # prints the same last digit.
        kelvin = _single(_single(self.raw) / _single(10**self.precision))
        return f"{kelvin - 273.15:.{self.precision}f}C"


@dataclass(frozen=True, slots=True)
class Timeval:
    """A time as the kernel's ``struct timeval`` holds it (``kern.boottime``).

    ``sec`` and ``usec`` count seconds and microseconds since the epoch, 1970-01-01
    UTC. ``str()`` gives what sysctl(8) prints: the two fields, then the local time.
    """

    sec: int
    usec: int

    def datetime(self) -> _datetime.datetime:
        """The time as an aware ``datetime`` in UTC.

        Raises OverflowError when the time lies outside what ``datetime`` can hold.
        """
        return _UTC_EPOCH + _datetime.timedelta(seconds=self.sec, microseconds=self.usec)

    def __str__(self) -> str:
        fields = f"{{ sec = {self.sec}, usec = {self.usec} }}"
        try:
            return f"{fields} {time.ctime(self.sec)}"
        except (OverflowError, OSError, ValueError):  # no local time for it
            return fields


@dataclass(frozen=True, slots=True)
class LoadAvg:
    """The system's load averages (``vm.loadavg``).

    ``one``, ``five`` and ``fifteen`` are the average numbers of runnable threads over
    the last 1, 5 and 15 minutes. ``str()`` gives what sysctl(8) prints:
    ``{ 0.42 0.37 0.31 }``.
    """

    one: float
    five: float
    fifteen: float

    def __str__(self) -> str:
        return f"{{ {self.one:.2f} {self.five:.2f} {self.fifteen:.2f} }}"


@dataclass(frozen=True, slots=True)
class VmTotal:
    """System-wide memory and thread totals (``vm.vmtotal``), FreeBSD's ``struct vmtotal``.

    The ``t_`` fields keep the structure's names. Memory is counted in pages (of
    ``hw.pagesize`` bytes); the last five fields count threads. ``str()`` lists every
    field as ``{ t_vm = ..., ..., t_sw = ... }``.
    """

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

    def __str__(self) -> str:
        fields = ", ".join(
            f"{field.name} = {getattr(self, field.name)}" for field in dataclasses.fields(self)
        )
        return f"{{ {fields} }}"


# Each record decoder returns None for a record shorter than its layout.


def _timeval(data: bytes | bytearray) -> Timeval | None:
    if len(data) < _TIMEVAL.size:
        return None
    return Timeval(*_TIMEVAL.unpack_from(data))


def _loadavg(data: bytes | bytearray) -> LoadAvg | None:
    if len(data) < _LOADAVG.size:
        return None
    *loads, scale = _LOADAVG.unpack_from(data)
    if scale <= 0:  # no fixed-point scale to read the loads with
        return None
    one, five, fifteen = (load / scale for load in loads)
    return LoadAvg(one, five, fifteen)


def _vmtotal(data: bytes | bytearray) -> VmTotal | None:
    if len(data) < _VMTOTAL.size:
        return None
    return VmTotal(*_VMTOTAL.unpack_from(data))


def _pagesizes(data: bytes | bytearray) -> tuple[int, ...] | None:
    if len(data) < _PAGE_SIZE.size:
        return None
    sizes = []
    for (size,) in _PAGE_SIZE.iter_unpack(data[: len(data) - len(data) % _PAGE_SIZE.size]):
        if size == 0:  # the list ends at its first unused slot
            break
        sizes.append(size)
    return tuple(sizes)


_RECORDS: Final[dict[str, Callable[[bytes | bytearray], object | None]]] = {
    "S,timeval": _timeval,
    "S,loadavg": _loadavg,
    "S,vmtotal": _vmtotal,
    "S,pagesizes": _pagesizes,
}


def _fixed_width_value(kind: int, data: bytes | bytearray) -> int | list[int]:
    """The integers in the bytes of a fixed-width kind, shaped as ``value`` shapes the
    numeric kinds: exactly one element is an int, anything else a list (a trailing
    part shorter than an element is dropped)."""
    width, _, code = FIXED_WIDTHS[kind]
    numbers = list(struct.unpack_from(f"={len(data) // width}{code}", data))
    return numbers[0] if len(data) == width else numbers


def _temperature_precision(fmt: str) -> int | None:
    if fmt == "IK":
        return _DEFAULT_PRECISION
    if len(fmt) == 3 and fmt.startswith("IK") and fmt[2] in _DIGITS:
        return int(fmt[2])
    return None


def _temperatures(value: Any, precision: int) -> Any:
    """The integers of ``value`` as temperatures. A negative one stays an int, as
    sysctl(8) prints it raw: drivers use negative values for "no reading"."""

    def convert(item: Any) -> Any:
        if type(item) is int and item >= 0:
            return Temperature(item, precision)
        return item

    if isinstance(value, list):
        return [convert(item) for item in value]
    return convert(value)


def decode_value(kind: int, fmt: str | None, value: Any) -> Any:
    """What ``decode()`` gives for ``value`` as ``Sysctl.value`` returned it, for a
    variable of this kind and format text (None: no format known)."""
    if isinstance(value, (bytes, bytearray)):
        if kind == CTLTYPE_OPAQUE and fmt in _RECORDS:
            record = _RECORDS[fmt](value)
            return value if record is None else record
        if kind in FIXED_WIDTHS:
            value = _fixed_width_value(kind, value)
    if kind in _SIGNED_KINDS and fmt is not None:
        precision = _temperature_precision(fmt)
        if precision is not None:
            return _temperatures(value, precision)
    return value


def decode(obj: Sysctl) -> Any:
    """The value of ``obj`` as its kind and format text say to read it.

    It reads ``obj.value`` (so the value is fetched once and cached, as always) and
    returns, by the kernel's format text:

    - ``IK``, ``IKn`` (signed integer kinds): a ``Temperature``, or a list of them; a
      negative reading stays an ``int``;
    - ``S,timeval``: a ``Timeval``; ``S,loadavg``: a ``LoadAvg``; ``S,vmtotal``: a
      ``VmTotal``; ``S,pagesizes``: a tuple of ints, up to the first zero;
    - the fixed-width kinds 10 to 15: an ``int``, or a list of ints when the value
      does not hold exactly one element;
    - anything else, a record shorter than its layout included: what ``value`` returns.

    A record longer than its layout is read from its first bytes. Objects built by a
    script have no format text, so only their kind counts. Raises TypeError for
    anything that is not a ``Sysctl``, and whatever reading ``value`` raises.
    """
    if not isinstance(obj, Sysctl):
        raise TypeError(f"decode() needs a Sysctl object, not {type(obj).__name__}")
    return decode_value(obj.type, format_of(obj), obj.value)
