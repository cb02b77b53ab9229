"""A value's text, from its bytes, kind and format, as sysctl(8) prints it."""

from __future__ import annotations

import sys

from kelvo._kinds import INTEGER_KINDS, KINDS, STRING, Kind
from kelvo._numberstyle import NumberStyle

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable  # collections costs the command's start-up
    from types import ModuleType

# Bytes of an opaque value shown by -o before the dump is cut short (-x shows all).
DUMP_PREVIEW_BYTES = 16
# Kilobytes per page where the page size is not asked for (amd64's 4096 bytes).
PAGE_KILOBYTES_DEFAULT = 4


def _default_page_kilobytes() -> int:
    return PAGE_KILOBYTES_DEFAULT


class RenderOptions:
    """How values are shown: -x, -o, the locale's number style, and the page size."""

    __slots__ = ("hex_integers", "page_kilobytes", "show_opaque", "style")

    def __init__(
        self,
        hex_integers: bool = False,  # -x
        show_opaque: bool = False,  # -o
        style: NumberStyle | None = None,
        # Asked only for a record that counts pages (the answer may cost kernel calls).
        page_kilobytes: Callable[[], int] = _default_page_kilobytes,
    ) -> None:
        self.hex_integers = hex_integers
        self.show_opaque = show_opaque
        self.style = style if style is not None else NumberStyle()
        self.page_kilobytes = page_kilobytes

    @property
    def dumps(self) -> bool:
        """Whether values sysctl(8) has no text for are shown as a dump."""
        return self.show_opaque or self.hex_integers


def _records() -> ModuleType:
    """kelvo._records, loaded when a value first needs it: text needs none of it, and
    the command that reads one starts faster without it."""
    import kelvo._records

    return kelvo._records


def is_shown_without_dump(kind: int, fmt: str) -> bool:
    """Whether a value of this kind and format has a text of its own (no -o/-x needed)."""
    return kind == STRING or kind in INTEGER_KINDS or _records().record_for(kind, fmt) is not None


def _hex_element(number: int, kind: Kind) -> str:
    # printf's %#0*jx: 0x and zero padding to the full width, but a zero is all zeros.
    width = 2 + (kind.width * 8 + 3) // 4
    if number == 0:
        return "0" * width
    return "0x" + format(number, "x").zfill(width - 2)


def integers_text(kind: int, fmt: str, data: bytes, options: RenderOptions) -> str:
    layout = KINDS[kind]
    style = options.style
    records = _records()
    precision = records.temperature_precision(fmt) if records.is_temperature(kind, fmt) else None
    texts = []
    for offset in range(0, len(data) - layout.width + 1, layout.width):
        chunk = data[offset : offset + layout.width]
        if options.hex_integers:
            texts.append(_hex_element(int.from_bytes(chunk, sys.byteorder), layout))
            continue
        number = int.from_bytes(chunk, sys.byteorder, signed=layout.signed)
        if precision is None:
            texts.append(style.integer(number))
        elif number >= 0:
            texts.append(records.Temperature(number, precision).text(style))
        else:
            texts.append(str(number))  # drivers' "no reading", printed as it is
    return " ".join(texts)


def dump_text(fmt: str, data: bytes, options: RenderOptions) -> str:
    shown = data if options.hex_integers else data[:DUMP_PREVIEW_BYTES]
    more = "..." if len(shown) < len(data) else ""
    return f"Format:{fmt} Length:{len(data)} Dump:0x{shown.hex()}{more}"


def value_text(kind: int, fmt: str, data: bytes, options: RenderOptions) -> str:
    """The text after "name: ".  Raises RecordError for a record whose bytes do not
    fit its layout; the caller decides beforehand whether the value is shown at all."""
    if kind == STRING:
        return data.split(b"\0", 1)[0].decode("utf-8")
    if kind in INTEGER_KINDS:
        return integers_text(kind, fmt, data, options)
    record = _records().record_for(kind, fmt)
    if record is not None:
        return record.text(record.parse(data), options.style, options.page_kilobytes)
    return dump_text(fmt, data, options)
