"""A value's text, from its bytes, kind and format, as sysctl(8) prints it."""

from __future__ import annotations

import sys
from collections.abc import Callable
from dataclasses import dataclass

from kelvo.cli import records
from kelvo.cli.kinds import INTEGER_LAYOUTS, OPAQUE, STRING, IntegerLayout
from kelvo.cli.numbers import temperature_precision, to_single
from kelvo.cli.numberstyle import NumberStyle

# Bytes of an opaque value shown by -o before the dump is cut short (-x shows all).
DUMP_PREVIEW_BYTES = 16
_ABSOLUTE_ZERO_C = 273.15


@dataclass(frozen=True)
class RenderOptions:
    hex_integers: bool = False  # -x
    show_opaque: bool = False  # -o
    style: NumberStyle = NumberStyle()  # noqa: RUF009 (immutable, so one default is safe)
    # Asked only for a record that counts pages (the answer may cost kernel calls).
    page_kilobytes: Callable[[], int] = lambda: records.PAGE_KILOBYTES_DEFAULT

    @property
    def dumps(self) -> bool:
        """Whether values sysctl(8) has no text for are shown as a dump."""
        return self.show_opaque or self.hex_integers


def is_shown_without_dump(kind: int, fmt: str) -> bool:
    """Whether a value of this kind and format has a text of its own (no -o/-x needed)."""
    if kind == STRING or kind in INTEGER_LAYOUTS:
        return True
    return kind == OPAQUE and records.printer_for(fmt) is not None


def _hex_element(number: int, layout: IntegerLayout) -> str:
    # printf's %#0*jx: 0x and zero padding to the full width, but a zero is all zeros.
    width = 2 + (layout.width * 8 + 3) // 4
    if number == 0:
        return "0" * width
    return "0x" + format(number, "x").zfill(width - 2)


def temperature_text(raw: int, fmt: str, style: NumberStyle) -> str:
    """An IK value in degrees Celsius, as sysctl(8) computes it in single precision."""
    precision = temperature_precision(fmt)
    kelvin = to_single(to_single(float(raw)) / float(10**precision))
    return style.fixed(kelvin - _ABSOLUTE_ZERO_C, precision) + "C"


def integers_text(kind: int, fmt: str, data: bytes, options: RenderOptions) -> str:
    layout = INTEGER_LAYOUTS[kind]
    style = options.style
    is_temperature = layout.signed and fmt[1:2] == "K"
    texts = []
    for offset in range(0, len(data) - layout.width + 1, layout.width):
        chunk = data[offset : offset + layout.width]
        if options.hex_integers:
            texts.append(_hex_element(int.from_bytes(chunk, sys.byteorder), layout))
            continue
        number = int.from_bytes(chunk, sys.byteorder, signed=layout.signed)
        if is_temperature and number >= 0:
            texts.append(temperature_text(number, fmt, style))
        elif is_temperature:
            texts.append(str(number))
        else:
            texts.append(style.integer(number))
    return " ".join(texts)


def dump_text(fmt: str, data: bytes, options: RenderOptions) -> str:
    shown = data if options.hex_integers else data[:DUMP_PREVIEW_BYTES]
    more = "..." if len(shown) < len(data) else ""
    return f"Format:{fmt} Length:{len(data)} Dump:0x{shown.hex()}{more}"


def value_text(kind: int, fmt: str, data: bytes, options: RenderOptions) -> str:
    """The text after "name: ".  Raises RecordSizeError for a known record of the
    wrong size; the caller decides beforehand whether the value is shown at all."""
    if kind == STRING:
        return data.split(b"\0", 1)[0].decode("utf-8")
    if kind in INTEGER_LAYOUTS:
        return integers_text(kind, fmt, data, options)
    printer = records.printer_for(fmt) if kind == OPAQUE else None
    if printer is not None:
        return printer(data, options.style, options.page_kilobytes)
    return dump_text(fmt, data, options)
