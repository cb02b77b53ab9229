"""One run of the command: each argument shown or set, as sysctl(8) does it."""

from __future__ import annotations

import os
from typing import Any

import kelvo
from kelvo.cli import entries
from kelvo.cli.arguments import Argument
from kelvo.cli.entries import Entry
from kelvo.cli.jsonshape import json_value
from kelvo.cli.kinds import (
    FLAG_PRISON,
    FLAG_SKIP,
    FLAG_STATS,
    FLAG_TUNABLE,
    FLAG_VNET,
    FLAG_WRITABLE,
    NODE,
    STRING,
    is_integer,
    type_name,
)
from kelvo.cli.numbers import InvalidNumber, pack_numbers, parse_numbers
from kelvo.cli.numberstyle import NumberStyle
from kelvo.cli.options import Options
from kelvo.cli.output import Output
from kelvo.cli.records import RecordSizeError
from kelvo.cli.rendering import RenderOptions, is_shown_without_dump, value_text

# The kernel's refusals of a write that sysctl(8) words itself; the binding raises
# them as TypeError with these texts.
_WRITE_REFUSALS = {
    "Value is not available": "value is not available",
    "Specification is incomplete": "specification is incomplete",
    "Type is unknown to this program": "type is unknown to this program",
}

def _reason(exc: BaseException) -> str:
    """The system's message for a kernel error, the text of any other."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


class SkipTracker:
    """Which entries of a walk sit in a skip subtree, as sysctl(8) tracks them.

    A value listing leaves out every entry flagged skip and everything beneath it.
    The last skip entry seen is remembered for the whole run.
    """

    def __init__(self) -> None:
        self.prefix: tuple[int, ...] | None = None

    def hides(self, entry: Entry, honor: bool) -> bool:
        oid = entry.oid
        if entry.has(FLAG_SKIP) and (self.prefix is None or len(self.prefix) >= len(oid)):
            self.prefix = oid
        if not honor:
            return False
        if self.prefix is not None and oid[: len(self.prefix)] == self.prefix:
            return True
        self.prefix = None
        return False


class Command:
    def __init__(self, options: Options, output: Output, style: NumberStyle) -> None:
        self.options = options
        self.output = output
        self.failures = 0
        self.skips = SkipTracker()
        self._page_kilobytes: int | None = None
        self.render = RenderOptions(
            hex_integers=options.hex_dump,
            show_opaque=options.show_opaque,
            style=style,
            page_kilobytes=self.page_kilobytes,
        )

    # -- messages

    def fail(self, message: str) -> None:
        self.failures += 1
        self.output.warn(message)

    # -- which entries are shown

    def passes_filters(self, entry: Entry) -> bool:
        opts = self.options
        if opts.writable_only and (not entry.has(FLAG_WRITABLE) or entry.has(FLAG_STATS)):
            return False
        if opts.tunable_only and not entry.has(FLAG_TUNABLE):
            return False
        if opts.prison_only and not entry.has(FLAG_PRISON):
            return False
        if opts.vnet_only and not entry.has(FLAG_VNET):
            return False
        return True

    def fetches(self, entry: Entry) -> bool:
        """Whether the value is read at all: sysctl(8) leaves values it has no text
        for (unknown records, handler nodes) alone unless -o, -x or -b asks."""
        opts = self.options
        return is_shown_without_dump(entry.kind, entry.fmt) or opts.raw or self.render.dumps

    # -- one entry

    def show(self, entry: Entry, *, honor_skip: bool, named: bool) -> None:
        if self.options.json:
            self.json_record(entry, honor_skip=honor_skip, named=named)
            return
        fragment = self.fragment(entry, honor_skip=honor_skip, named=named)
        if fragment is not None:
            self.output.line(fragment)

    def fragment(
        self, entry: Entry, *, honor_skip: bool, named: bool, values_only: bool = False
    ) -> str | bytes | None:
        """What one entry prints, without its newline; None when it prints nothing.

        named: the user asked for this entry itself, so a value that cannot be
        read or shown is reported as a failure rather than left out.
        """
        opts = self.options
        if not self.passes_filters(entry):
            return None
        prefix = "" if opts.values_only or values_only else entry.name + opts.separator
        if opts.names_only:
            return entry.name
        if opts.metadata:
            return prefix + opts.separator.join(self.metadata(entry))
        data = self.value(entry, honor_skip=honor_skip, named=named)
        if data is None:
            return None
        if opts.raw:
            return data
        try:
            text = value_text(entry.kind, entry.fmt, data, self.render)
        except RecordSizeError as exc:
            self.report(str(exc), named)
            return None
        length = f"{len(data)}{opts.separator}" if opts.lengths else ""
        return prefix + length + text

    def value(self, entry: Entry, *, honor_skip: bool, named: bool) -> bytes | None:
        """The value's bytes when the entry shows one, else None."""
        if self.skips.hides(entry, honor_skip) or not self.fetches(entry):
            return None
        try:
            data = entries.value_bytes(entry, self.options.buffer_size)
        except UnicodeDecodeError as exc:
            self.report(f"{entry.name}: {exc}", True)
            return None
        except OSError as exc:
            # sysctl(8) leaves out a value it cannot read; asked for by name,
            # kelvo says so.
            if named:
                self.fail(f"{entry.name}: {_reason(exc)}")
            return None
        if not data and entry.kind != STRING:
            return None
        return data

    def report(self, message: str, counts: bool) -> None:
        if counts:
            self.fail(message)
        else:
            self.output.warn(message)

    def metadata(self, entry: Entry) -> list[str]:
        opts = self.options
        fields = []
        if opts.types:
            fields.append(type_name(entry.kind))
        if opts.formats:
            fields.append(entry.fmt)
        if opts.descriptions:
            fields.append(self.description(entry) or "")
        return fields

    def description(self, entry: Entry) -> str | None:
        try:
            return entry.obj.description
        except (OSError, UnicodeDecodeError):
            return None  # sysctl(8) prints an empty description for any failure

    def json_record(self, entry: Entry, *, honor_skip: bool, named: bool) -> None:
        opts = self.options
        if not self.passes_filters(entry):
            return
        record: dict[str, Any] = {
            "name": entry.name,
            "oid": list(entry.oid),
            "type": entry.kind,
            "format": entry.fmt,
            "writable": entry.has(FLAG_WRITABLE),
            "tuneable": entry.has(FLAG_TUNABLE),
        }
        if opts.types:
            record["type_name"] = type_name(entry.kind)
        if opts.descriptions:
            record["description"] = self.description(entry)
        if not (opts.names_only or opts.metadata):
            if self.value(entry, honor_skip=honor_skip, named=named) is None:
                return
            record["value"] = json_value(kelvo.decode(entry.obj))
        self.output.record(record)

    # -- arguments

    def run_argument(self, argument: Argument) -> None:
        entry = self.find(argument)
        if entry is None:
            return
        if argument.value is None or self.options.descriptions:
            self.show_named(entry)
        else:
            self.assign(entry, argument)

    def find(self, argument: Argument) -> Entry | None:
        opts = self.options
        try:
            entry = entries.lookup(argument.name)
        except OSError as exc:
            if not opts.quiet:
                self.output.warn(f"unknown oid '{argument.name}'{argument.where}: {_reason(exc)}")
            self.failures += 1
            return None
        if entry is None and not opts.ignore_unknown:
            if not opts.quiet:
                self.output.warn(f"unknown oid '{argument.name}'{argument.where}")
            self.failures += 1
        return entry

    def show_named(self, entry: Entry) -> None:
        if entry.kind != NODE:
            self.show(entry, honor_skip=False, named=True)
            return
        if self.options.descriptions:
            self.show(entry, honor_skip=False, named=True)
        try:
            beneath = entries.walk_subtree(entry)
        except (OSError, UnicodeDecodeError) as exc:
            self.fail(f"{entry.name}: {_reason(exc)}")
            return
        for child in beneath:
            self.show(child, honor_skip=True, named=False)

    def show_all(self) -> None:
        include_skipped = self.options.names_only or self.options.metadata
        try:
            listing = entries.walk_tree(include_skipped=include_skipped)
        except (OSError, UnicodeDecodeError) as exc:
            self.fail(_reason(exc))
            return
        for entry in listing:
            self.show(entry, honor_skip=True, named=False)

    # -- writes

    def assign(self, entry: Entry, argument: Argument) -> None:
        new_value = self.checked_value(entry, argument)
        if new_value is None:
            return
        value, packed = new_value
        if self.options.json:
            self.assign_json(entry, argument, value, packed)
            return
        old = self.fragment(entry, honor_skip=False, named=False)
        if old is not None:
            self.output.write(old)
        try:
            entries.write_value(entry, value, packed)
        except (OSError, TypeError, OverflowError) as exc:
            if old is not None:
                self.output.end_line()
            self.fail(self.write_failure(argument, exc))
            return
        if not self.options.raw:
            self.output.write(" -> ")
        new = self.fresh_fragment(entry)
        if new is not None:
            self.output.write(new)
        self.output.end_line()

    def fresh_fragment(self, entry: Entry) -> str | bytes | None:
        """The value the kernel holds now, read through a new object (the written
        one caches what was assigned)."""
        try:
            fresh = entries.lookup(entry.name)
        except OSError:
            fresh = None
        if fresh is None:
            return None
        return self.fragment(fresh, honor_skip=False, named=False, values_only=True)

    def checked_value(self, entry: Entry, argument: Argument) -> tuple[str | list[int], bytes] | None:
        """The value to write and its bytes, after sysctl(8)'s checks; None once a
        refusal has been reported."""
        where = argument.where
        text = argument.value or ""
        if entry.kind == NODE:
            self.fail(f"oid '{argument.name}' isn't a leaf node{where}")
            return None
        if not entry.has(FLAG_WRITABLE):
            if entry.has(FLAG_TUNABLE):
                self.fail(f"oid '{argument.name}' is a read only tunable{where}")
                self.output.warn("Tunable values are set in /boot/loader.conf")
            else:
                self.fail(f"oid '{argument.name}' is read only{where}")
            return None
        if entry.kind == STRING:
            return self.checked_text(text, where)
        if not is_integer(entry.kind):
            self.fail(f"oid '{argument.name}' is type {entry.kind}, cannot set that{where}")
            return None
        try:
            numbers = parse_numbers(entry.kind, entry.fmt, text)
        except InvalidNumber as exc:
            detail = f" ({exc.detail})" if exc.detail else ""
            self.fail(f"invalid {type_name(exc.kind)} '{exc.token}'{where}{detail}")
            return None
        if not numbers:
            self.fail("empty numeric value")
            return None
        return numbers, pack_numbers(entry.kind, numbers)

    def checked_text(self, text: str, where: str) -> tuple[str, bytes] | None:
        try:
            encoded = text.encode("utf-8")
        except UnicodeEncodeError:
            # Bytes the locale could not decode arrive as lone surrogates.
            self.fail(f"invalid string '{text}'{where} (not UTF-8 text)")
            return None
        return text, encoded

    @staticmethod
    def write_failure(argument: Argument, exc: BaseException) -> str:
        if isinstance(exc, TypeError) and str(exc) in _WRITE_REFUSALS:
            return f"{argument.text}: {_WRITE_REFUSALS[str(exc)]}{argument.where}"
        return f"{argument.text}{argument.where}: {_reason(exc)}"

    def assign_json(self, entry: Entry, argument: Argument, value: str | list[int], packed: bytes) -> None:
        try:
            old: Any = json_value(kelvo.decode(entry.obj))
        except (OSError, UnicodeDecodeError):
            old = None
        try:
            entries.write_value(entry, value, packed)
        except (OSError, TypeError, OverflowError) as exc:
            self.fail(self.write_failure(argument, exc))
            return
        try:
            fresh = entries.lookup(entry.name)
            new: Any = json_value(kelvo.decode(fresh.obj)) if fresh else None
        except (OSError, UnicodeDecodeError):
            new = None
        self.output.record(
            {"name": entry.name, "oid": list(entry.oid), "type": entry.kind, "format": entry.fmt,
             "old": old, "new": new}
        )

    # -- helpers

    def page_kilobytes(self) -> int:
        if self._page_kilobytes is None:
            self._page_kilobytes = self._page_size() // 1024
        return self._page_kilobytes

    @staticmethod
    def _page_size() -> int:
        # sysctl(8) uses the running system's page size; the kernel's own word for
        # it is hw.pagesize (the simulated kernel's too).
        try:
            entry = entries.lookup("hw.pagesize")
            if entry is not None:
                return int(entry.obj.value)
        except (OSError, TypeError, ValueError):
            pass
        return os.sysconf("SC_PAGE_SIZE")
