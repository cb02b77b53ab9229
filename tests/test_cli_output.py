"""The command's output layer: bytes written whole or an error, messages escaped."""

from __future__ import annotations

import fcntl
import io
import os
import threading

import pytest

from kelvo.cli import output as output_module
from kelvo.cli.output import FileSink, Output, StreamSink, shown


def pipe_reader(descriptor: int, received: list[bytes], chunk: int = 4096) -> threading.Thread:
    def read() -> None:
        while data := os.read(descriptor, chunk):
            received.append(data)

    thread = threading.Thread(target=read)
    thread.start()
    return thread


def test_short_writes_are_continued_in_order(monkeypatch):
    read_end, write_end = os.pipe()
    received: list[bytes] = []
    reader = pipe_reader(read_end, received)
    real_write = os.write
    # A descriptor that takes at most 7 bytes a call, as a slow pipe or a nearly full
    # disk may.
    monkeypatch.setattr(output_module.os, "write", lambda fd, data: real_write(fd, data[:7]))
    sink = FileSink(write_end, line_buffered=False)
    text = b"".join(b"line %d\n" % number for number in range(20000))
    for line in text.splitlines(keepends=True):
        sink.write(line)
    sink.flush()
    os.close(write_end)
    reader.join()
    os.close(read_end)
    assert b"".join(received) == text


def test_a_write_that_takes_nothing_is_an_error(monkeypatch):
    monkeypatch.setattr(output_module.os, "write", lambda fd, data: 0)
    sink = FileSink(1, line_buffered=False)
    sink.write(b"lost")
    with pytest.raises(OSError, match="nothing written of 4 bytes"):
        sink.flush()


def test_a_descriptor_left_non_blocking_still_gets_everything():
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    received: list[bytes] = []
    reader = pipe_reader(read_end, received, chunk=100)  # slower than the writer
    sink = FileSink(write_end, line_buffered=False)
    data = bytes(range(256)) * 4096  # 1 MiB, many pipefuls
    sink.write(data)
    sink.flush()
    os.close(write_end)
    reader.join()
    os.close(read_end)
    assert b"".join(received) == data


@pytest.mark.parametrize(
    ("message", "text"),
    [
        ("caf\udce9", "caf\\xe9"),  # a byte that is not UTF-8, as the locale decoded it
        ("a\0b", "a\\x00b"),  # a NUL from a -f line
        ("h\udcc3\udcb4te", "hôte"),  # UTF-8 typed in a locale that is not UTF-8
        ("\ud800", "\\ud800"),  # a surrogate no bytes stand for
        ("a\nforged\r\x1b[2J", "a\\x0aforged\\x0d\\x1b[2J"),  # C0 controls
        ("\x7f\x85\x9f", "\\x7f\\x85\\x9f"),  # DEL and C1 controls
        ("\xa0\tend", "\xa0\tend"),  # a no-break space and a tab are shown as they are
        ("back\\x0a", "back\\x0a"),  # a backslash too
        (b"\x1b\x9b\xc2\x9b", "\\x1b\\x9b\\x9b"),  # bytes: not UTF-8, then controls
        ("plain", "plain"),
    ],
)
def test_messages_show_odd_bytes_and_controls_escaped(message, text):
    assert shown(message) == text


def test_text_streams_keep_every_byte():
    out, err = io.StringIO(), io.StringIO()
    output = Output(StreamSink(out), StreamSink(err))
    output.line(b"raw \xff")
    output.line("hôte")
    output.warn("caf\udce9")
    assert out.getvalue() == "raw \udcff\nhôte\n"
    assert err.getvalue() == "kelvo: caf\\xe9\n"


def test_a_message_that_cannot_be_written_is_remembered():
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody reads standard error
    output = Output(StreamSink(io.StringIO()), FileSink(write_end, line_buffered=True))
    output.warn("lost")
    os.close(write_end)
    assert output.messages_lost
