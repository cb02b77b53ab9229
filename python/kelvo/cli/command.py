"""One run of the command: each argument shown or set, as sysctl(8) does it."""

from __future__ import annotations

import os
from typing import Any

import kelvo
from kelvo._kinds import NODE, STRING, type_name
from kelvo._kinds import PRISON as FLAG_PRISON
from kelvo._kinds import SKIP as FLAG_SKIP
from kelvo._kinds import STATS as FLAG_STATS
from kelvo._kinds import TUN as FLAG_TUNABLE
from kelvo._kinds import VNET as FLAG_VNET
from kelvo._kinds import WR as FLAG_WRITABLE
from kelvo._numberstyle import NumberStyle
from kelvo._records import RecordError, json_value
from kelvo.cli import entries
from kelvo.cli.arguments import Argument
from kelvo.cli.assignment import NewValue, Refusal, new_value, write_failure
from kelvo.cli.entries import Entry
from kelvo.cli.options import Options
from kelvo.cli.output import Output
from kelvo.cli.rendering import RenderOptions, is_shown_without_dump, value_text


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
        return not (opts.vnet_only and not entry.has(FLAG_VNET))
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
        except RecordError as exc:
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
            self.fail(f"{entry.name}: {exc}")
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
            description = entry.obj.description
        except (OSError, UnicodeDecodeError):
            return None  # sysctl(8) prints an empty description for any failure
        return None if description is None else str(description)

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
            data = self.value(entry, honor_skip=honor_skip, named=named)
            if data is None:
                return
            # Decoded from the bytes just read: one fetch per value, as in text. A
            # record the listing refuses is refused here with the same warning.
            try:
                record["value"] = json_value(entries.decoded(entry, data))
            except RecordError as exc:
                self.report(str(exc), named)
                return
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
        except UnicodeDecodeError as exc:
            self.fail(f"{argument.name}{argument.where}: {exc}")
            return None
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
        try:
            new = new_value(entry.kind_word, entry.fmt, argument)
        except Refusal as refusal:
            self.fail(refusal.messages[0])
            for message in refusal.messages[1:]:
                self.output.warn(message)
            return
        if self.options.json:
            self.assign_json(entry, argument, new)
            return
        # As sysctl(8): the value before, then the write, then the value after.
        before = self.fragment(entry, honor_skip=False, named=False)
        if before is not None:
            self.output.write(before)
        try:
            entries.write_value(entry, new.value, new.packed)
        except (OSError, TypeError, OverflowError) as exc:
            if before is not None:
                self.output.end_line()
            self.fail(write_failure(argument, exc))
            return
        if not self.options.raw:
            self.output.write(" -> ")
        fresh = self.reread(entry)
        after = (
            None
            if fresh is None
            else self.fragment(fresh, honor_skip=False, named=False, values_only=True)
        )
        if after is not None:
            self.output.write(after)
        self.output.end_line()

    @staticmethod
    def reread(entry: Entry) -> Entry | None:
        """A new object for the entry: the written one caches what was assigned."""
        try:
            return entries.lookup(entry.name)
        except (OSError, UnicodeDecodeError):
            return None

    def assign_json(self, entry: Entry, argument: Argument, new: NewValue) -> None:
        before = self.decoded(entry)
        try:
            entries.write_value(entry, new.value, new.packed)
        except (OSError, TypeError, OverflowError) as exc:
            self.fail(write_failure(argument, exc))
            return
        fresh = self.reread(entry)
        record = {
            "name": entry.name,
            "oid": list(entry.oid),
            "type": entry.kind,
            "format": entry.fmt,
        }
        record.update(old=before, new=None if fresh is None else self.decoded(fresh))
        self.output.record(record)

    @staticmethod
    def decoded(entry: Entry) -> Any:
        """The value as JSON data, None when it cannot be read."""
        try:
            return json_value(kelvo.decode(entry.obj))
        except (OSError, UnicodeDecodeError):
            return None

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
