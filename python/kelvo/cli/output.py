"""Where the command writes: lines and raw bytes on standard output, messages on
standard error, and the JSON array collected until the end.

Everything is written as bytes, whatever the locale: text as UTF-8, the kernel's own
bytes as they are, as sysctl(8) writes them. Standard output is written with
``os.write`` and every count is checked, so that output cut short (a full disk, a
closed pipe) is an error, never a success.
"""

from __future__ import annotations

import os
from _thread import allocate_lock

from kelvo.cli import PROG

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

# Bytes kept before they are written; a terminal gets each line at once.
_BUFFER_LIMIT = 64 * 1024


def shown(text: str | bytes) -> str:
    """Text as a terminal may show it (kelvo._terminal.shown): loaded when first
    needed, since a run that prints no message and lists no replayed tree never does."""
    from kelvo._terminal import shown as terminal_shown

    return terminal_shown(text)


def _utf8(text: str) -> bytes:
    """The bytes of text: UTF-8, and bytes that arrived undecodable (as lone
    surrogates, from the command line or a file) as they came."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace")


class FileSink:
    """Bytes to a file descriptor, gathered and written with os.write; a write that
    does not take everything is continued, one that takes nothing is an error. Threads
    may share one (the metrics server reports from its own)."""

    def __init__(self, descriptor: int, *, line_buffered: bool) -> None:
        self.descriptor = descriptor
        self.line_buffered = line_buffered
        self.pending: list[bytes] = []
        self.size = 0
        self.lock = allocate_lock()

    def write(self, data: bytes) -> None:
        with self.lock:
            self.pending.append(data)
            self.size += len(data)
            if self.size >= _BUFFER_LIMIT or (self.line_buffered and b"\n" in data):
                self._write_pending()

    def flush(self) -> None:
        with self.lock:
            self._write_pending()

    def _write_pending(self) -> None:
        if not self.pending:
            return
        data = memoryview(b"".join(self.pending))
        self.pending.clear()
        self.size = 0
        while data:
            try:
                written = os.write(self.descriptor, data)
            except BlockingIOError:  # a descriptor left non-blocking by whoever started us
                _wait_writable(self.descriptor)
                continue
            if written <= 0:
                raise OSError(f"nothing written of {len(data)} bytes")
            data = data[written:]

    def discard(self) -> None:
        with self.lock:
            self.pending.clear()
            self.size = 0


def _wait_writable(descriptor: int) -> None:
    import select

    select.select([], [descriptor], [])


class StreamSink:
    """Bytes to a Python stream without a file descriptor of its own (an in-memory
    stream): to its binary buffer when it has one, else as text, undecodable bytes
    kept as lone surrogates."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, data: bytes) -> None:
        binary = getattr(self.stream, "buffer", None)
        if binary is None:
            self.stream.write(data.decode("utf-8", "surrogateescape"))
            return
        self.stream.flush()
        binary.write(data)

    def flush(self) -> None:
        binary = getattr(self.stream, "buffer", None)
        self.stream.flush()
        if binary is not None:
            binary.flush()

    def discard(self) -> None:
        pass


def _is_terminal(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):  # no such method, or a closed stream
        return False


def sink_for(stream: IO[str], *, line_buffered: bool = False) -> FileSink | StreamSink:
    """Where to write what the command writes to `stream`: its file descriptor when it
    has one (after what the stream holds), else the stream itself."""
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return StreamSink(stream)
    stream.flush()
    return FileSink(descriptor, line_buffered=line_buffered or os.isatty(descriptor))


class Output:
    def __init__(
        self,
        out: FileSink | StreamSink,
        err: FileSink | StreamSink,
        *,
        prog: str = PROG,
        newlines: bool = True,
        err_is_terminal: bool = False,
        out_is_terminal: bool = False,
    ) -> None:
        self.out = out
        self.err = err
        self.prog = prog
        self.err_is_terminal = err_is_terminal  # where progress can be shown
        self.out_is_terminal = out_is_terminal
        # The kernel holds a tree read from a file (--tree, KELVO_SIM_TREE, the state
        # file of KELVO_SIM_STATE), whose text may come from anywhere.
        self.replayed = False
        self.failure_status = 1  # the exit status when standard output fails
        self.newlines = newlines  # -b leaves every value unterminated
        self.records: list[dict[str, Any]] = []
        self.messages_lost = False  # a message standard error did not take

    @classmethod
    def to_streams(cls, out: IO[str], err: IO[str], *, prog: str = PROG) -> Output:
        return cls(
            sink_for(out),
            sink_for(err, line_buffered=True),
            prog=prog,
            err_is_terminal=_is_terminal(err),
            out_is_terminal=_is_terminal(out),
        )

    @property
    def escapes_listing(self) -> bool:
        """Whether a listing shows the kernel's text escaped (``shown()``): for a tree
        from a file, on a terminal. Into a pipe or a file the bytes stay exact, as
        sysctl(8) writes them, and so does the running or the embedded tree."""
        return self.replayed and self.out_is_terminal

    def write(self, fragment: str | bytes) -> None:
        self.out.write(_utf8(fragment) if isinstance(fragment, str) else fragment)

    def end_line(self) -> None:
        if self.newlines:
            self.out.write(b"\n")

    def line(self, fragment: str | bytes) -> None:
        self.write(fragment)
        self.end_line()

    def warn(self, message: str) -> None:
        # Standard output first, so that a terminal shows both in the order written.
        self.out.flush()
        self.message(f"{self.prog}: {shown(message)}\n")

    def message(self, text: str) -> None:
        """Text for standard error as it stands (usage, progress)."""
        try:
            self.err.write(_utf8(text))
            self.err.flush()
        except OSError:
            self.err.discard()
            self.messages_lost = True  # nowhere left to say so; the exit status will

    def record(self, record: dict[str, Any]) -> None:
        self.records.append(record)

    def flush_json(self) -> None:
        import json

        # One variable per line: valid JSON for parsers, still easy to grep.
        lines = ",\n".join(json.dumps(record) for record in self.records)
        self.write(f"[\n{lines}\n]\n" if lines else "[]\n")

    def flush(self) -> None:
        """Writes what standard output still holds; raises OSError when it cannot."""
        self.out.flush()

    def discard(self) -> None:
        """Drops what standard output still holds (it cannot be written)."""
        self.out.discard()
