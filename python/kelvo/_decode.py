"""Values decoded by their format text, the way sysctl(8) reads them.

``Sysctl.value`` decodes by kind alone; ``decode()`` also reads the format text the
kernel reported, so that records, temperatures and the fixed-width kinds come out as
Python values instead of raw bytes. What each format means is defined once, in
``kelvo._records`` and ``kelvo._kinds``.
"""

from __future__ import annotations

import struct

from _kelvo import Sysctl
from kelvo._kinds import FIXED_WIDTH_KINDS, KINDS
from kelvo._native import format_of, value_of
from kelvo._records import (
    RecordError,
    Temperature,
    is_temperature,
    record_for,
    temperature_precision,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

__all__ = ["decode", "decode_data", "decode_value"]


def _fixed_width_value(kind: int, data: bytes | bytearray) -> int | list[int]:
    """The integers in the bytes of a fixed-width kind, shaped as ``value`` shapes the
    numeric kinds: exactly one element is an int, anything else a list (a trailing
    part shorter than an element is dropped)."""
    width, code = KINDS[kind].width, KINDS[kind].code
    numbers = list(struct.unpack_from(f"={len(data) // width}{code}", data))
    return numbers[0] if len(data) == width else numbers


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
    variable of this kind and format text (None: no format known). A record whose
    bytes do not fit its layout stays ``value``."""
    if isinstance(value, (bytes, bytearray)):
        record = record_for(kind, fmt)
        if record is not None:
            try:
                return record.parse(value)
            except RecordError:
                return value
        if kind in FIXED_WIDTH_KINDS:
            value = _fixed_width_value(kind, value)
    if is_temperature(kind, fmt):
        assert fmt is not None
        return _temperatures(value, temperature_precision(fmt))
    return value


def decode_data(kind: int, fmt: str | None, data: bytes) -> Any:
    """What ``decode()`` gives for a variable of this kind and format text whose value's
    bytes are ``data``, except that a record whose bytes do not fit its layout raises
    ``RecordError`` (with sysctl(8)'s warning) instead of staying bytes.

    Raises UnicodeDecodeError for a string that is not UTF-8.
    """
    record = record_for(kind, fmt)
    if record is not None:
        return record.parse(data)
    return decode_value(kind, fmt, value_of(kind, fmt, data))


def decode(obj: Sysctl) -> Any:
    """The value of ``obj`` as its kind and format text say to read it.

    It reads ``obj.value`` (so the value is fetched once and cached, as always) and
    returns, by the kernel's format text:

    - ``IK``, ``IKn`` and any format whose second character is ``K`` on a signed
      integer kind: a ``Temperature``, or a list of them; a negative reading stays an
      ``int``;
    - ``S,timeval``: a ``Timeval``; ``S,loadavg``: a ``LoadAvg``; ``S,vmtotal``: a
      ``VmTotal``; ``S,input_id``: an ``InputId``; ``S,efi_map_header``: an
      ``EfiMemoryMap``; ``S,bios_smap_xattr``: a tuple of ``SmapEntry``;
      ``S,pagesizes``: a tuple of ints, up to the first zero; ``S,clockinfo``: the
      dict ``value`` gives;
    - the fixed-width kinds 10 to 15: an ``int``, or a list of ints when the value
      does not hold exactly one element;
    - anything else, a record whose bytes do not fit its layout included: what
      ``value`` returns.

    Objects built by a script have no format text, so only their kind counts. Raises
    TypeError for anything that is not a ``Sysctl``, and whatever reading ``value``
    raises.
    """
    if not isinstance(obj, Sysctl):
        raise TypeError(f"decode() needs a Sysctl object, not {type(obj).__name__}")
    return decode_value(obj.type, format_of(obj), obj.value)
