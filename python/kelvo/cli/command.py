"""One run of the command: each argument shown or set, as sysctl(8) does it."""

from __future__ import annotations

import os

from kelvo._kinds import NODE, STRING, type_name
from kelvo._kinds import PRISON as FLAG_PRISON
from kelvo._kinds import SKIP as FLAG_SKIP
from kelvo._kinds import STATS as FLAG_STATS
from kelvo._kinds import TUN as FLAG_TUNABLE
from kelvo._kinds import VNET as FLAG_VNET
from kelvo._kinds import WR as FLAG_WRITABLE
from kelvo.cli import entries, reason
from kelvo.cli.entries import Entry
from kelvo.cli.output import shown
from kelvo.cli.rendering import RenderOptions, is_shown_without_dump, value_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from kelvo._numberstyle import NumberStyle
    from kelvo.cli.arguments import Argument
    from kelvo.cli.assignment import NewValue
    from kelvo.cli.options import Options
    from kelvo.cli.output import Output


class ReadFailure(Exception):
    """A value or description that cannot be read; the message says why.

    ``always``: reported even within a listing, which otherwise leaves such an
    entry out silently (text that is not UTF-8 is always reported).
    """

    def __init__(self, message: str, *, always: bool = False) -> None:
        super().__init__(message)
        self.always = always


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
        self.escapes = output.escapes_listing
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

    def tree_text(self, text: str) -> str:
        """The kernel's own text (a name, a string, a format, a description) as the
        listing writes it: escaped (``shown()``) when ``escapes``."""
        return shown(text) if self.escapes else text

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
        self,
        entry: Entry,
        *,
        honor_skip: bool,
        named: bool,
        values_only: bool = False,
        what: str = "",
    ) -> str | bytes | None:
        """What one entry prints, without its newline; None when it prints nothing.

        named: the user asked for this entry itself, so a value that cannot be
        read or shown is reported as a failure rather than left out; `what` then
        says which value it was ("old value: ").
        """
        try:
            return self.fragment_or_failure(
                entry, honor_skip=honor_skip, named=named, values_only=values_only
            )
        except ReadFailure as failure:
            # sysctl(8) leaves out a value it cannot read; asked for by name,
            # kelvo says so.
            if named or failure.always:
                self.fail(f"{entry.name}: {what}{failure}")
            return None

    def fragment_or_failure(
        self, entry: Entry, *, honor_skip: bool, named: bool, values_only: bool
    ) -> str | bytes | None:
        opts = self.options
        if not self.passes_filters(entry):
            return None
        name = shown(entry.name) if self.escapes else entry.name
        prefix = "" if opts.values_only or values_only else name + opts.separator
        if opts.names_only:
            return name
        if opts.metadata:
            return prefix + opts.separator.join(self.metadata(entry))
        data = self.value(entry, honor_skip=honor_skip)
        if data is None:
            return None
        if opts.raw:
            return shown(data) if self.escapes else data
        try:
            text = value_text(entry.kind, entry.fmt, data, self.render)
        except ValueError as exc:
            from kelvo._records import RecordError  # loaded: a record raised it

            if not isinstance(exc, RecordError):
                raise
            self.report(str(exc), named)
            return None
        if self.escapes and (
            entry.kind == STRING or not is_shown_without_dump(entry.kind, entry.fmt)
        ):
            # A string, or a dump that names the format. Numbers need no escaping, and
            # a record's text is kelvo's own (lines of a memory map included).
            text = shown(text)
        length = f"{len(data)}{opts.separator}" if opts.lengths else ""
        return prefix + length + text

    def value(self, entry: Entry, *, honor_skip: bool) -> bytes | None:
        """The value's bytes when the entry shows one, else None; raises ReadFailure
        when it cannot be read."""
        if self.skips.hides(entry, honor_skip) or not self.fetches(entry):
            return None
        try:
            data = entries.value_bytes(entry, self.options.buffer_size)
        except UnicodeDecodeError as exc:
            raise ReadFailure(str(exc), always=True) from None
        except OSError as exc:
            raise ReadFailure(reason(exc)) from None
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
        return [self.tree_text(field) for field in fields]

    def description(self, entry: Entry) -> str | None:
        """The description, None when there is none; raises ReadFailure for one that
        is not UTF-8, which is reported as such a value is."""
        try:
            description = entry.obj.description
        except UnicodeDecodeError as exc:
            raise ReadFailure(str(exc), always=True) from None
        except OSError:
            return None  # as sysctl(8), which prints no description, or an empty one
        return None if description is None else str(description)

    def json_record(self, entry: Entry, *, honor_skip: bool, named: bool) -> None:
        try:
            record = self.json_record_or_failure(entry, honor_skip=honor_skip, named=named)
        except ReadFailure as failure:
            if named or failure.always:
                self.fail(f"{entry.name}: {failure}")
            return
        if record is not None:
            self.output.record(record)

    def json_record_or_failure(
        self, entry: Entry, *, honor_skip: bool, named: bool
    ) -> dict[str, Any] | None:
        from kelvo._records import RecordError, json_value

        opts = self.options
        if not self.passes_filters(entry):
            return None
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
            data = self.value(entry, honor_skip=honor_skip)
            if data is None:
                return None
            # Decoded from the bytes just read: one fetch per value, as in text. A
            # record the listing refuses is refused here with the same warning.
            try:
                record["value"] = json_value(entries.decoded(entry, data))
            except RecordError as exc:
                self.report(str(exc), named)
                return None
        return record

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
            if exc.filename is not None:  # found, but its format could not be read
                self.fail(
                    f"couldn't find format of oid '{argument.name}'{argument.where}: {reason(exc)}"
                )
                return None
            if not opts.quiet:
                self.output.warn(f"unknown oid '{argument.name}'{argument.where}: {reason(exc)}")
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
        self.show_walk(entries.Walk(entry), f"{entry.name}: ")

    def show_all(self) -> None:
        include_skipped = self.options.names_only or self.options.metadata
        self.show_walk(entries.Walk(include_skipped=include_skipped), "")

    def show_walk(self, walk: entries.Walk, about: str) -> None:
        """Shows each entry as the walk gives it. A walk the kernel cannot finish
        keeps what it showed and is reported, naming where it stopped."""
        while True:
            try:
                entry = walk.next()
            except (OSError, UnicodeDecodeError) as exc:
                where = "before its first entry" if walk.last is None else f"after {walk.last.name}"
                self.fail(f"{about}listing stopped {where}: {reason(exc)}")
                return
            if entry is None:
                return
            self.show(entry, honor_skip=True, named=False)

    # -- writes

    def assign(self, entry: Entry, argument: Argument) -> None:
        from kelvo.cli.assignment import Refusal, new_value

        try:
            new = new_value(entry.kind_word, entry.fmt, argument)
        except Refusal as refusal:
            self.fail(refusal.messages[0])
            for message in refusal.messages[1:]:
                self.output.warn(message)
            return
        # An assignment counts once, however many of its steps fail.
        failures = self.failures
        if self.options.json:
            self.assign_json(entry, argument, new)
        else:
            self.assign_text(entry, argument, new)
        self.failures = min(self.failures, failures + 1)

    def assign_text(self, entry: Entry, argument: Argument, new: NewValue) -> None:
        from kelvo.cli.assignment import write_failure

        # As sysctl(8): the value before, then the write, then the value after; a
        # value that cannot be read is reported.
        before = self.fragment(entry, honor_skip=False, named=True, what="old value: ")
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
        try:
            after = self.fragment_or_failure(
                self.reread(entry), honor_skip=False, named=True, values_only=True
            )
        except ReadFailure as failure:
            self.output.end_line()  # the message goes on a line of its own
            self.fail(f"{entry.name}: new value: {failure}")
            return
        if after is not None:
            self.output.write(after)
        self.output.end_line()

    @staticmethod
    def reread(entry: Entry) -> Entry:
        """A new object for the entry: the written one caches what was assigned.
        Raises ReadFailure when the entry cannot be found again."""
        try:
            fresh = entries.lookup(entry.name)
        except (OSError, UnicodeDecodeError) as exc:
            raise ReadFailure(reason(exc)) from None
        if fresh is None:
            raise ReadFailure("the entry has gone")
        return fresh

    def assign_json(self, entry: Entry, argument: Argument, new: NewValue) -> None:
        from kelvo.cli.assignment import write_failure

        before = self.json_data(entry, "old value: ")
        try:
            entries.write_value(entry, new.value, new.packed)
        except (OSError, TypeError, OverflowError) as exc:
            self.fail(write_failure(argument, exc))
            return
        try:
            after = self.json_data(self.reread(entry), "new value: ")
        except ReadFailure as failure:
            self.fail(f"{entry.name}: new value: {failure}")
            after = None
        record = {
            "name": entry.name,
            "oid": list(entry.oid),
            "type": entry.kind,
            "format": entry.fmt,
            "old": before,
            "new": after,
        }
        self.output.record(record)

    def json_data(self, entry: Entry, what: str) -> Any:
        """The value as JSON data; None, reported, when it cannot be read."""
        from kelvo._records import json_value

        try:
            data = self.value(entry, honor_skip=False)
        except ReadFailure as failure:
            self.fail(f"{entry.name}: {what}{failure}")
            return None
        return None if data is None else json_value(entries.decoded(entry, data))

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
