"""-f: sysctl.conf(5) files, read as sysctl(8) reads them."""

from __future__ import annotations

import io
import struct

import pytest

from kelvo.cli import run as run_cli
from kelvo.cli.conffile import parse_conf

TREE = """
kern                  1     node    RD          -   -          "Kernel"
kern.ostype           1     string  RD          -   "FreeBSD"  "Operating system name"
kern.maxproc          6     int     RD|TUN      -   4000       "Process limit"
kern.maxfiles         7     int     RW          -   1000       "Open files limit"
kern.hostname         10    string  RW          -   "alpha"    "Host name"
kern.logsigexit       34    int     RW          -   1          "Log signals"
kern.corefile         100   string  RW          -   "%N.core"  "Core file name"
"""

# A sysctl.conf with good lines, comments, blank lines and bad lines.
CONF = b"""\
# tuning for the build host
kern.maxfiles=010

kern.hostname = "build # one"   # quoted: the comment starts after the quote
kern.nosuch=1
kern.ostype=Linux
   kern.logsigexit: 0x0\r
kern.maxfiles=12x
kern.corefile=/var/core/\\#%N.core
kern.maxproc=1 # tunables are for loader.conf
kern.ostype
"""


@pytest.fixture
def tree(kelvo_sim):
    kelvo_sim.load(TREE)
    return kelvo_sim


@pytest.fixture
def conf(tmp_path):
    path = tmp_path / "sysctl.conf"
    path.write_bytes(CONF)
    return str(path)


def run(*argv):
    stream = io.StringIO()
    status = run_cli(list(argv), stream, stream)
    return status, stream.getvalue().splitlines()


def test_file_lines_are_applied_and_each_failure_names_its_line(tree, conf):
    status, printed = run("-f", conf)
    assert printed == [
        "kern.maxfiles: 1000 -> 8",
        "kern.hostname: alpha -> build # one",
        "kelvo: unknown oid 'kern.nosuch' at line 5",
        "kelvo: oid 'kern.ostype' is read only at line 6",
        "kern.logsigexit: 1 -> 0",
        "kelvo: invalid integer '12x' at line 8",
        "kern.corefile: %N.core -> /var/core/\\#%N.core",
        "kelvo: oid 'kern.maxproc' is a read only tunable at line 10",
        "kelvo: Tunable values are set in /boot/loader.conf",
        "kern.ostype: FreeBSD",
    ]
    assert status == 4
    assert tree.raw("kern.maxfiles") == struct.pack("=i", 8)
    assert tree.raw("kern.hostname") == b"build # one\0"


def test_file_comes_before_the_arguments(tree, conf):
    status, printed = run("-q", "-f", conf, "kern.maxfiles", "kern.nosuch")
    assert printed[-1] == "kern.maxfiles: 8"
    assert status == 5  # four in the file, one argument; -q silenced the unknown names


def test_messages_name_the_line_and_show_odd_bytes_escaped(tree, tmp_path):
    path = tmp_path / "odd.conf"
    path.write_bytes(
        b"kern.maxfiles=\nkern.no\0such=1\nkern.caf\xe9=1\nkern.hostname=h\xc3\xb4te\n"
    )
    status, printed = run("-f", str(path))
    assert printed == [
        "kelvo: empty numeric value for oid 'kern.maxfiles' at line 1",
        "kelvo: unknown oid 'kern.no\\x00such' at line 2",
        "kelvo: unknown oid 'kern.caf\\xe9' at line 3",
        "kern.hostname: alpha -> h\u00f4te",
    ]
    assert status == 3
    assert tree.raw("kern.hostname") == b"h\xc3\xb4te\0"


def test_missing_file_stops_before_anything(tree, tmp_path):
    missing = str(tmp_path / "none.conf")
    assert run("-f", missing, "kern.maxfiles=5") == (
        66,
        [f"kelvo: {missing}: No such file or directory"],
    )
    assert tree.raw("kern.maxfiles") == struct.pack("=i", 1000)


def test_file_under_W_is_a_usage_error_before_anything(tree, conf):
    status, printed = run("-W", "-f", conf)
    assert (status, printed[0]) == (1, "kelvo: Can't set variables when using -T or -W")
    assert tree.raw("kern.maxfiles") == struct.pack("=i", 1000)


def test_a_without_names_lists_and_leaves_the_file_alone(tree, conf):
    status, printed = run("-a", "-f", conf)
    assert status == 0 and "kern.maxfiles: 1000" in printed


@pytest.mark.parametrize(
    "line, name, value",
    [
        (b"a.b=1", "a.b", "1"),
        (b"a.b = 1  ", "a.b", "1"),
        (b"a.b:1", "a.b", "1"),
        (b"a.b=1 # note", "a.b", "1"),
        (b"a.b=\\#1", "a.b", "\\#1"),  # an escaped # is kept, backslash and all
        (b"a.b='x#y' # note", "a.b", "x#y"),
        (b'a.b="x#y"', "a.b", "x#y"),
        (b"a.b='x#y", "a.b", "x#y"),  # no closing quote: nothing is cut
        (b'a.b="it\'s" # note', "a.b", "it's\" # note"),  # the single quote is looked at first
        (b"a.b", "a.b", None),
        (b"a.b=", "a.b", ""),
    ],
)
def test_line_syntax(line, name, value):
    (argument,) = parse_conf(line + b"\n")
    assert (argument.name, argument.value, argument.line) == (name, value, 1)


@pytest.mark.parametrize("text", [b"", b"\n\n", b"# only a comment\n", b"   \t\n", b"#a.b=1\n"])
def test_lines_without_settings(text):
    assert parse_conf(text) == []


def test_line_numbers_count_every_line():
    arguments = parse_conf(b"# one\n\na.b=1\r\n\nc.d=2")
    assert [(a.name, a.line) for a in arguments] == [("a.b", 3), ("c.d", 5)]


def test_lines_of_any_length():
    (argument,) = parse_conf(b"a.b=" + b"x" * 5000 + b"\n")
    assert argument.value == "x" * 5000
