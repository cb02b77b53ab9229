"""Text from a tree file never drives a terminal: --diff and messages always show control
characters escaped, a listing of a replayed tree does on a terminal, and into a pipe or
a file the kernel's bytes stay exact."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import tty
from pathlib import Path

import pytest

from bounded import environment, limits
from kelvo.cli import run as run_cli

# Names, strings, a description and a format that would forge a line, return the
# cursor, clear the screen, retitle the window, hide text or ring the bell.
HOSTILE_TREE = r"""kern 1 node RD - - -
"kern.a\nkern" 100 node RD - - -
"kern.a\nkern.securelevel" 1 int RD - -1 -
kern.motd 101 string RD - "ok\x0d\x1b[2Jforged\x07" "see\x1b]0;owned\x07 this"
kern.blob 102 opaque RD "S,\x1b[8m" hex:0102 -
kern.c1 103 string RD - "\xc2\x9b2J\tend" -
"kern.b\x1b[1Aad" 104 string RD - "\xff" -
"""
BASE_TREE = 'kern 1 node RD - - -\nkern.motd 101 string RD - "hello" -\n'

# What a value listing of the hostile tree shows.
ALL_ON_TERMINAL = (
    b"kern.a\\x0akern.securelevel: -1\n"
    b"kern.motd: ok\\x0d\\x1b[2Jforged\\x07\n"
    b"kern.c1: \\x9b2J\tend\n"
)
ALL_INTO_PIPE = (
    b"kern.a\nkern.securelevel: -1\nkern.motd: ok\r\x1b[2Jforged\x07\nkern.c1: \xc2\x9b2J\tend\n"
)
# The entry whose value is not UTF-8, reported by name.
BAD_VALUE = (
    "kelvo: kern.b\\x1b[1Aad: 'utf-8' codec can't decode byte 0xff in position 0: "
    "invalid start byte\n"
)

BAD_KIND = "kelvo: bad.tree: line 1: unknown kind 'no\\x1b[2Jde'\n"


@pytest.fixture
def trees(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("hostile.tree").write_text(HOSTILE_TREE)
    Path("base.tree").write_text(BASE_TREE)
    Path("bad.tree").write_text("kern 1 no\x1b[2Jde RD - - -\n")
    return tmp_path


def read_terminal(controller: int) -> bytes:
    """Everything written to the terminal, once its last descriptor is closed."""
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # EIO: the other side is closed and everything has been read
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def on_terminal(argv: list[str]) -> tuple[int, bytes, str]:
    """The command with standard output on a pseudo-terminal that passes bytes as they
    are (raw mode: no newline becomes carriage return and newline)."""
    controller, terminal = os.openpty()
    try:
        tty.setraw(terminal)
        err = io.StringIO()
        with open(terminal, "w", closefd=False) as out:
            assert out.isatty()
            status = run_cli(argv, out, err)
        os.close(terminal)
        terminal = -1
        return status, read_terminal(controller), err.getvalue()
    finally:
        if terminal >= 0:
            os.close(terminal)
        os.close(controller)


def into_pipe(argv: list[str]) -> tuple[int, bytes, str]:
    read_end, write_end = os.pipe()
    err = io.StringIO()
    with open(read_end, "rb") as received, open(write_end, "w") as out:
        status = run_cli(argv, out, err)
        out.close()
        return status, received.read(), err.getvalue()


@pytest.mark.parametrize(
    ("argv", "terminal", "pipe"),
    [
        (["-a"], ALL_ON_TERMINAL, ALL_INTO_PIPE),
        (
            ["-aN"],
            b"kern.a\\x0akern\nkern.a\\x0akern.securelevel\nkern.motd\nkern.blob\nkern.c1\n"
            b"kern.b\\x1b[1Aad\n",
            b"kern.a\nkern\nkern.a\nkern.securelevel\nkern.motd\nkern.blob\nkern.c1\n"
            b"kern.b\x1b[1Aad\n",
        ),
        (
            ["-d", "kern.motd"],
            b"kern.motd: see\\x1b]0;owned\\x07 this\n",
            b"kern.motd: see\x1b]0;owned\x07 this\n",
        ),
        (["-F", "kern.blob"], b"kern.blob: S,\\x1b[8m\n", b"kern.blob: S,\x1b[8m\n"),
        (
            ["-o", "kern.blob"],
            b"kern.blob: Format:S,\\x1b[8m Length:2 Dump:0x0102\n",
            b"kern.blob: Format:S,\x1b[8m Length:2 Dump:0x0102\n",
        ),
        (["-b", "kern.motd"], b"ok\\x0d\\x1b[2Jforged\\x07\\x00", b"ok\r\x1b[2Jforged\x07\0"),
        (["-n", "kern.c1"], b"\\x9b2J\tend\n", b"\xc2\x9b2J\tend\n"),
    ],
)
def test_a_replayed_listing_is_escaped_on_a_terminal_and_exact_elsewhere(
    kelvo_sim, trees, argv, terminal, pipe
):
    assert on_terminal(["--tree", "hostile.tree", *argv])[1] == terminal
    assert into_pipe(["--tree", "hostile.tree", *argv])[1] == pipe


@pytest.mark.simulator
@pytest.mark.parametrize("variable", ["KELVO_SIM_TREE", "KELVO_SIM_STATE"])
def test_a_tree_from_the_environment_is_listed_escaped_on_a_terminal(trees, variable):
    controller, terminal = os.openpty()
    tty.setraw(terminal)
    try:
        result = subprocess.run(
            [sys.executable, "-m", "kelvo", "-a"],
            env=environment(**{variable: str(trees / "hostile.tree")}),
            preexec_fn=limits,
            stdin=subprocess.DEVNULL,
            stdout=terminal,
            stderr=subprocess.PIPE,
            text=True,
            timeout=60,
        )
    finally:
        os.close(terminal)
    try:
        shown = read_terminal(controller)
    finally:
        os.close(controller)
    assert (result.returncode, shown, result.stderr) == (1, ALL_ON_TERMINAL, BAD_VALUE)


def test_the_embedded_tree_is_listed_raw_and_a_replay_of_it_escaped(kelvo_sim, trees):
    # kern.version holds newlines (the last one ends it), which a terminal shows as
    # they are for the kernel's own tree, escaped for the same tree replayed.
    assert run_cli(["--save-tree", "default.tree"], io.StringIO(), io.StringIO()) == 0
    _, raw, _ = on_terminal(["kern.version"])
    assert raw.startswith(b"kern.version: FreeBSD") and raw.endswith(b"\n\n")
    _, replayed, _ = on_terminal(["--tree", "default.tree", "kern.version"])
    assert replayed == raw[:-1].replace(b"\n", b"\\x0a") + b"\n"


@pytest.mark.parametrize(
    ("argv", "status", "err"),
    [
        (["--tree", "hostile.tree", "kern.b\x1b[1Aad"], 1, BAD_VALUE),
        (["--tree", "hostile.tree", "-a"], 1, BAD_VALUE),  # reported within a listing too
        (
            ["--tree", "hostile.tree", "kern.no\x1b]0;x\x07such"],
            1,
            "kelvo: unknown oid 'kern.no\\x1b]0;x\\x07such'\n",
        ),
        (["--tree", "bad.tree", "-a"], 65, BAD_KIND),  # the reader's error quotes the file
        (["--diff", "bad.tree", "base.tree"], 2, BAD_KIND),
    ],
)
def test_messages_that_repeat_the_trees_text_are_escaped(kelvo_sim, trees, argv, status, err):
    assert on_terminal(argv)[0::2] == (status, err)


def test_the_diff_is_escaped_wherever_it_goes_and_its_json_is_exact(trees):
    expected = (
        "> kern.a\\x0akern\n"
        "> kern.a\\x0akern.securelevel: -1\n"
        "kern.motd: hello -> ok\\x0d\\x1b[2Jforged\\x07\n"
        "> kern.blob: 0x0102\n"
        "> kern.c1: \\x9b2J\tend\n"
        "> kern.b\\x1b[1Aad: 0xff00\n"  # not UTF-8: bytes, with the string's NUL
    )
    status, text, err = into_pipe(["--diff", "base.tree", "hostile.tree"])
    assert (status, text.decode(), err) == (1, expected, "")
    assert on_terminal(["--diff", "base.tree", "hostile.tree"])[1].decode() == expected
    out = io.StringIO()
    assert run_cli(["--diff", "--json", "base.tree", "hostile.tree"], out, io.StringIO()) == 1
    records = json.loads(out.getvalue())
    assert [record["name"] for record in records][:2] == [
        "kern.a\nkern",
        "kern.a\nkern.securelevel",
    ]
    assert records[2]["b"]["value"] == "ok\r\x1b[2Jforged\x07"
