"""The kelvo command line against sysctl(8)'s behaviour, in-process on a small tree."""

from __future__ import annotations

import errno
import io
import json
import os
import struct
import subprocess
import sys
import time

import pytest

from kelvo.cli import main
from kelvo.cli import run as run_cli
from kelvo.cli.options import FLEET_USAGE
from simtools import call_delta

BLOB = bytes(range(20))

TREE = f"""
kern                  1     node    RD          -              -        "Kernel"
kern.ostype           1     string  RD          -              "FreeBSD"  "Operating system name"
kern.maxproc          6     int     RD|TUN      -              4000     "Process limit"
kern.maxfiles         7     int     RW          -              1000     "Open files limit"
kern.hostname         10    string  RW|PRISON   -              "alpha"  "Host name"  cap=16
kern.clockrate        12    opaque  RD          "S,clockinfo"  clockinfo(1000,1000,0,127,8128)  "Clock"
kern.proc             14    node    RD          -              -        "Processes"
kern.proc.all         0     node    RD          -              @proc_all  "Every process"
kern.proc.pid         1     node    RD          -              @proc_arg  "One process"
kern.blob             100   opaque  RW          "S,blob"       hex:{BLOB.hex()}  -
kern.empty_blob       101   opaque  RD          "S,blob"       hex:     -
kern.pid_max          102   int     RW|TUN      -              99999    -
kern.cp_time          103   long    RD          "L"            1,2,3,4,5  "CPU time"
kern.none             104   int     RD          -              -        "No value"
kern.empty            105   node    RD          -              -        ""
kern.geom             106   node    RD|SKIP     -              -        "Storage"
kern.geom.conf        107   string  RD          -              "xml"    "Configuration"
kern.hidden           108   int     RD|SKIP     -              7        "Hidden"
vm                    2     node    RD          -              -        "Memory"
vm.loadavg            2     opaque  RD          "S,loadavg"    loadavg(860,757,634,2048)  "Load"
vm.pages              109   uint    RW          -              4294967295  "Pages"
vm.big                110   u64     RW          -              0xffffffffffffffff  "Big"
hw                    6     node    RD          -              -        "Hardware"
hw.pagesize           7     int     RD          -              4096     "Page size"
hw.small              111   u8      RW          -              200      "Small"
hw.neg                112   s16     RW          -              -2       "Negative"
hw.pair               113   u32     RD          -              1,4000000000  "Pair"
hw.temp               114   int     RW          "IK"           3231     "Temperature"
hw.off                115   int     RD          "IK"           -1       "No reading"
hw.arr                116   int     RW          -              1,2,3    "Array"
hw.fan                117   s16     RD          "IK"           3000     "Fan sensor"
hw.tjmax              118   int     RD          "IK"           3731,-1  "Limits"
hw.sizes              119   opaque  RD          "S,pagesizes"  pagesizes(4096,2097152)  "Sizes"
hw.started            120   opaque  RD          "S,timeval"    timeval(0,5)  "Start"
hw.loadavg            121   opaque  RD          "S"            loadavg(860,757,634,2048)  "Not a record"
hw.resets             122   int     RW|STATS    -              5        "A statistic that may be reset"
net                   4     node    RD          -              -        "Network"
net.inet              2     node    RD          -              -        "Internet"
net.inet.ip           0     node    RD          -              -        "IP"
net.inet.ip.forwarding  1   int     RW|VNET     -              0        ""
net.inet.ip.ttl       3     int     RW|VNET     -              64       "Default time to live"
"""


@pytest.fixture
def tree(kelvo_sim):
    kelvo_sim.load(TREE)
    return kelvo_sim


def run(*argv: str) -> tuple[int, str]:
    """The exit status and everything written, standard output and standard error
    interleaved as a terminal shows them."""
    stream = io.StringIO()
    status = run_cli(list(argv), stream, stream)
    return status, stream.getvalue()


def lines(*text: str) -> str:
    return "".join(line + "\n" for line in text)


USAGE = lines(
    "usage: kelvo [-bdeFhiJlNnoqTtVWx] [-B bufsize] [-f filename] [-j jail] [--json] name[=value] ...",
    "       kelvo [-bdeFhJlNnoqTtVWx] [-B bufsize] [-j jail] [--json] -a",
    "       kelvo --help | --version",
)
# What a mistyped long option shows: the fleet modes too.
FULL_USAGE = USAGE + FLEET_USAGE.format(prog="kelvo").replace("usage:", "      ")

# sysctl(8) invocations on the default tree, one row per behaviour: the
# arguments, everything printed (standard output and error as a terminal
# shows them), the exit status.
DEFAULT_TREE = [
    # -- one variable, and the options that change its line
    (["kern.ostype", "kern.maxfiles"], lines("kern.ostype: FreeBSD", "kern.maxfiles: 1032124"), 0),
    (["kern.maxfiles."], lines("kern.maxfiles: 1032124"), 0),
    (["-n", "kern.ostype"], lines("FreeBSD"), 0),
    (["-e", "kern.ostype"], lines("kern.ostype=FreeBSD"), 0),
    (["-N", "kern.ostype"], lines("kern.ostype"), 0),
    (
        ["-t", "kern.maxfiles", "kern.cp_time", "kern.ipc.tls.enable"],
        lines(
            "kern.maxfiles: integer", "kern.cp_time: long integer", "kern.ipc.tls.enable: uint8_t"
        ),
        0,
    ),
    (["-d", "kern.maxfiles"], lines("kern.maxfiles: Most open files allowed system-wide"), 0),
    (["-dt", "kern.ostype"], lines("kern.ostype: string: Name of the operating system"), 0),
    (["-nd", "kern.ostype"], lines("Name of the operating system"), 0),
    (
        ["-F", "kern.clockrate", "dev.cpu.0.temperature"],
        lines("kern.clockrate: S,clockinfo", "dev.cpu.0.temperature: IK"),
        0,
    ),
    (
        ["-l", "kern.ostype", "kern.cp_time"],
        lines("kern.ostype: 8: FreeBSD", "kern.cp_time: 40: 118734 92 54210 3187 21894211"),
        0,
    ),
    (["-h", "kern.ostype"], lines("kern.ostype: FreeBSD"), 0),
    # -- records by format text, temperatures
    (
        ["kern.clockrate", "vm.loadavg", "hw.pagesizes"],
        lines(
            "kern.clockrate: { hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
            "vm.loadavg: { 0.42 0.37 0.31 }",
            "hw.pagesizes: { 4096, 2097152, 1073741824 }",
        ),
        0,
    ),
    (
        ["kern.boottime"],
        lines("kern.boottime: { sec = 1735689600, usec = 482113 } Wed Jan  1 00:00:00 2025"),
        0,
    ),
    (
        ["dev.cpu.0.temperature", "hw.acpi.thermal.tz0._PSV"],
        lines("dev.cpu.0.temperature: 50.0C", "hw.acpi.thermal.tz0._PSV: -1"),
        0,
    ),
    # -- opaque values: left out unless -o or -x; records keep their text
    (["kern.arandom"], "", 0),
    (
        ["-o", "kern.arandom"],
        lines("kern.arandom: Format: Length:32 Dump:0x5f1c2e8ab3d4907766e1f0c2a9b84d13..."),
        0,
    ),
    (
        ["-x", "kern.arandom"],
        lines(
            "kern.arandom: Format: Length:32 Dump:0x5f1c2e8ab3d4907766e1f0c2a9b84d13e7250c96f3ab1d4e8827c0f5b6a93e21"
        ),
        0,
    ),
    (
        ["-x", "kern.argmax", "kern.securelevel", "kern.clockrate"],
        lines(
            "kern.argmax: 0x00080000",
            "kern.securelevel: 0xffffffff",
            "kern.clockrate: { hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
        ),
        0,
    ),
    (["-o", "kern.file"], "", 0),  # an empty opaque value is left out
    # -- subtrees: nodes, handler nodes, skip entries
    (
        ["net.inet.ip.portrange.first", "net.inet.ip.portrange.hifirst"],
        lines("net.inet.ip.portrange.first: 10000", "net.inet.ip.portrange.hifirst: 49152"),
        0,
    ),
    (["kern.proc"], "", 0),  # handler nodes hold values sysctl(8) has no text for
    (["kern.proc.all"], "", 0),  # a node named shows only what is beneath it
    (["-d", "kern.proc.pid"], lines("kern.proc.pid: One process, by process id"), 0),
    (
        ["kern.geom.confxml"],
        lines(
            "kern.geom.confxml: <mesh>",
            ' <class id="0xffffffff81c2f0a8">',
            "  <name>DISK</name>",
            " </class>",
            "</mesh>",
            "",
        ),
        0,
    ),
    # -- filters apply to named variables too
    (["-W", "kern.ostype", "kern.maxfiles"], lines("kern.maxfiles: 1032124"), 0),
    (["-T", "kern.maxproc", "kern.maxfiles"], lines("kern.maxproc: 33140"), 0),
    (["-J", "kern.hostname", "kern.maxfiles"], lines("kern.hostname: kelvo-host"), 0),
    (["-V", "net.inet.ip.ttl", "kern.maxfiles"], lines("net.inet.ip.ttl: 64"), 0),
    # -- -B: a value larger than the buffer cannot be read
    (["-B", "8", "kern.ostype"], lines("kern.ostype: FreeBSD"), 0),
    (["-B7", "kern.ostype"], lines("kelvo: kern.ostype: Cannot allocate memory"), 1),
    # -- unknown names; the status counts failed arguments
    (
        ["nosuch", "kern.ostype", "kern.nope"],
        lines(
            "kelvo: unknown oid 'nosuch'", "kern.ostype: FreeBSD", "kelvo: unknown oid 'kern.nope'"
        ),
        2,
    ),
    (["-q", "nosuch", "kern.ostype"], lines("kern.ostype: FreeBSD"), 1),
    (["-i", "nosuch", "kern.ostype"], lines("kern.ostype: FreeBSD"), 0),
    (["", "kern.\udcff"], lines("kelvo: unknown oid ''", "kelvo: unknown oid 'kern.\\xff'"), 2),
    # -- writes
    (["kern.maxfiles=2000"], lines("kern.maxfiles: 1032124 -> 2000"), 0),
    (["kern.maxfiles=010"], lines("kern.maxfiles: 1032124 -> 8"), 0),
    (["kern.maxfiles=0x10"], lines("kern.maxfiles: 1032124 -> 16"), 0),
    (["kern.maxfiles:-0x10"], lines("kern.maxfiles: 1032124 -> -16"), 0),
    (["kern.maxfiles =  '77'"], lines("kern.maxfiles: 1032124 -> 77"), 0),
    (['kern.hostname="two words"'], lines("kern.hostname: kelvo-host -> two words"), 0),
    (['kern.hostname="a:b'], lines("kern.hostname: kelvo-host -> a:b"), 0),
    (["kern.hostname="], lines("kern.hostname: kelvo-host -> "), 0),
    (
        ["kern.ipc.tls.enable=1", "kern.maxvnodes=0x100000"],
        lines("kern.ipc.tls.enable: 0 -> 1", "kern.maxvnodes: 1037530 -> 1048576"),
        0,
    ),
    (
        ["hw.acpi.thermal.tz0._CRT=90C", "hw.acpi.thermal.tz0._CRT=194F"],
        lines(
            "hw.acpi.thermal.tz0._CRT: 100.1C -> 90.1C", "hw.acpi.thermal.tz0._CRT: 90.1C -> 90.1C"
        ),
        0,
    ),
    (
        ["hw.acpi.thermal.tz0._CRT=363.15K", "hw.acpi.thermal.tz0._CRT=3000"],
        lines(
            "hw.acpi.thermal.tz0._CRT: 100.1C -> 90.1C", "hw.acpi.thermal.tz0._CRT: 90.1C -> 26.9C"
        ),
        0,
    ),
    (["-n", "kern.maxfiles=3000", "kern.maxfiles"], lines("1032124 -> 3000", "3000"), 0),
    (["-N", "kern.maxfiles=5"], lines("kern.maxfiles -> kern.maxfiles"), 0),
    (["-d", "kern.maxfiles=5"], lines("kern.maxfiles: Most open files allowed system-wide"), 0),
    # -- refused writes
    (["kern.ostype=Linux"], lines("kelvo: oid 'kern.ostype' is read only"), 1),
    (
        ["kern.maxproc=1"],
        lines(
            "kelvo: oid 'kern.maxproc' is a read only tunable",
            "kelvo: Tunable values are set in /boot/loader.conf",
        ),
        1,
    ),
    (
        ["kern=1", "kern.proc.=1"],
        lines("kelvo: oid 'kern' isn't a leaf node", "kelvo: oid 'kern.proc.' isn't a leaf node"),
        2,
    ),
    (
        ["kern.maxfiles=", "kern.maxfiles=,"],
        lines(
            "kelvo: empty numeric value for oid 'kern.maxfiles'",
            "kelvo: empty numeric value for oid 'kern.maxfiles'",
        ),
        2,
    ),
    (
        ["kern.maxfiles=12x", "kern.maxfiles=08", "kern.maxfiles=1e6"],
        lines(
            "kelvo: invalid integer '12x'",
            "kelvo: invalid integer '08'",
            "kelvo: invalid integer '1e6'",
        ),
        3,
    ),
    (
        ["kern.maxfiles=2147483648", "kern.ipc.tls.enable=256", "kern.maxvnodes=-1"],
        lines(
            "kelvo: invalid integer '2147483648' (out of range: -2147483648 to 2147483647)",
            "kelvo: invalid uint8_t '256' (out of range: 0 to 255)",
            f"kelvo: invalid unsigned long '-1' (out of range: 0 to {2**64 - 1})",
        ),
        3,
    ),
    (
        ["hw.acpi.thermal.tz0._CRT=90X", "hw.acpi.thermal.tz0._CRT=1e40C"],
        lines("kelvo: invalid integer '90X'", "kelvo: invalid integer '1e40C' (out of range)"),
        2,
    ),
    # a temperature is one value: a decimal comma is refused, not taken as two numbers
    (
        [
            "hw.acpi.thermal.tz0._CRT=90,5C",
            "hw.acpi.thermal.tz0._CRT=3632 90C",
            "hw.acpi.thermal.tz0._CRT=90C,91C",
        ],
        lines(
            "kelvo: invalid integer '90,5C' (a temperature takes one value)",
            "kelvo: invalid integer '3632 90C' (a temperature takes one value)",
            "kelvo: invalid integer '90C,91C' (a temperature takes one value)",
        ),
        3,
    ),
    (["kern.hostname=a\udcffb"], lines("kelvo: invalid string 'a\\xffb' (not UTF-8 text)"), 1),
    (
        ["kern.hostuuid=" + "x" * 64],
        lines(
            "kern.hostuuid: 0f3c2a94-7d1e-11ef-9c4b-5a0d3e6b21c7",
            "kelvo: kern.hostuuid=" + "x" * 64 + ": Invalid argument",
        ),
        1,
    ),
    (["nosuch=1"], lines("kelvo: unknown oid 'nosuch'"), 1),
    # a value before and after a write that does not fit -B's buffer: reported, and
    # the assignment counts once
    (
        ["-B", "2", "kern.maxfiles=5"],
        lines(
            "kelvo: kern.maxfiles: old value: Cannot allocate memory",
            " -> ",
            "kelvo: kern.maxfiles: new value: Cannot allocate memory",
        ),
        1,
    ),
    (["-q", "kern.ostype=Linux"], lines("kelvo: oid 'kern.ostype' is read only"), 1),
    # -- usage errors: status 1, the usage text on standard error
    ([], USAGE, 1),
    (["-N"], USAGE, 1),
    (["-Nn", "kern.ostype"], USAGE, 1),
    (["-Z"], "kelvo: illegal option -- Z\n" + USAGE, 1),
    (["-B"], "kelvo: option requires an argument -- B\n" + USAGE, 1),
    (["-B", "lots", "kern.ostype"], "kelvo: invalid buffer size 'lots'\n" + USAGE, 1),
    (
        ["-B", "0x8000000000000000", "kern.ostype"],
        "kelvo: invalid buffer size '0x8000000000000000'\n" + USAGE,
        1,
    ),
    (["--nosuch"], "kelvo: unrecognized option '--nosuch'\n" + FULL_USAGE, 1),
    (["--json=1", "kern"], "kelvo: option '--json' doesn't allow an argument\n" + FULL_USAGE, 1),
    (["--json", "-b", "kern.ostype"], "kelvo: --json and -b cannot be used together\n" + USAGE, 1),
    (
        ["-W", "kern.ostype", "kern.maxfiles=5"],
        "kelvo: Can't set variables when using -T or -W\n" + USAGE,
        1,
    ),
    (["-T", "kern.maxfiles:5"], "kelvo: Can't set variables when using -T or -W\n" + USAGE, 1),
    (["-V", "kern.maxfiles=5"], "kelvo: Can't set variables when using -J or -V\n" + USAGE, 1),
    (
        ["-j", "web", "kern.ostype"],
        "kelvo: -j needs FreeBSD jails; this kelvo talks to a simulated kernel, which has none\n",
        1,
    ),
    # options end at the first name, as with getopt(3)
    (["kern.ostype", "-n"], lines("kern.ostype: FreeBSD", "kelvo: unknown oid '-n'"), 1),
    (["--", "kern.ostype"], lines("kern.ostype: FreeBSD"), 0),
    (["-w", "kern.ostype"], lines("kern.ostype: FreeBSD"), 0),
]


@pytest.fixture
def plain_environment(monkeypatch):
    """Dates in UTC, numbers in the C locale."""
    monkeypatch.setenv("TZ", "UTC")
    monkeypatch.setenv("LC_ALL", "C")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.fixture
def default_tree(kelvo_sim, plain_environment):
    return kelvo_sim


@pytest.mark.parametrize(
    "argv, printed, status", DEFAULT_TREE, ids=[" ".join(row[0]) for row in DEFAULT_TREE]
)
def test_invocation_on_the_default_tree(default_tree, argv, printed, status):
    assert run(*argv) == (status, printed)


# What the default tree has no example of, on the small tree above.
SMALL_TREE = [
    (["kern.cp_time", "hw.pair"], lines("kern.cp_time: 1 2 3 4 5", "hw.pair: 1 4000000000"), 0),
    # records and temperatures by their format text, whatever their name or kind
    (
        ["hw.sizes", "hw.started", "hw.loadavg"],
        lines(
            "hw.sizes: { 4096, 2097152 }",
            "hw.started: { sec = 0, usec = 5 } Thu Jan  1 00:00:00 1970",
        ),
        0,
    ),
    (["hw.fan", "hw.tjmax"], lines("hw.fan: 26.9C", "hw.tjmax: 100.0C -1"), 0),
    (
        ["vm.pages", "vm.big", "hw.small", "hw.neg"],
        lines("vm.pages: 4294967295", f"vm.big: {2**64 - 1}", "hw.small: 200", "hw.neg: -2"),
        0,
    ),
    (["-x", "hw.small", "kern.maxfiles"], lines("hw.small: 0xc8", "kern.maxfiles: 0x000003e8"), 0),
    (
        ["-o", "kern.blob"],
        lines("kern.blob: Format:S,blob Length:20 Dump:0x" + BLOB[:16].hex() + "..."),
        0,
    ),
    (["-o", "kern.empty_blob", "kern.none"], "", 0),  # empty values are left out
    (["-d", "kern.pid_max"], lines("kern.pid_max: "), 0),  # no description at all
    (["kern.empty"], "", 0),
    (
        ["-N", "net"],
        lines("net.inet", "net.inet.ip", "net.inet.ip.forwarding", "net.inet.ip.ttl"),
        0,
    ),
    (
        ["-d", "net.inet.ip"],
        lines(
            "net.inet.ip: IP", "net.inet.ip.forwarding: ", "net.inet.ip.ttl: Default time to live"
        ),
        0,
    ),
    (
        ["-t", "net.inet"],
        lines("net.inet.ip: node", "net.inet.ip.forwarding: integer", "net.inet.ip.ttl: integer"),
        0,
    ),
    (["-dte", "kern.maxfiles"], lines("kern.maxfiles=integer=Open files limit"), 0),
    # skip entries: left out of value listings with all beneath them, shown by -N
    (
        ["kern"],
        lines(
            "kern.ostype: FreeBSD",
            "kern.maxproc: 4000",
            "kern.maxfiles: 1000",
            "kern.hostname: alpha",
            "kern.clockrate: { hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
            "kern.pid_max: 99999",
            "kern.cp_time: 1 2 3 4 5",
        ),
        0,
    ),
    (["kern.geom"], lines("kern.geom.conf: xml"), 0),  # a skip node named shows what it holds
    (["kern.geom.conf", "kern.hidden"], lines("kern.geom.conf: xml", "kern.hidden: 7"), 0),
    (["-N", "kern.geom"], lines("kern.geom.conf"), 0),
    (["-TN", "kern"], lines("kern.maxproc", "kern.pid_max"), 0),
    (["-WTN", "kern"], lines("kern.pid_max"), 0),
    (["-W", "hw.resets", "hw.small"], lines("hw.small: 200"), 0),  # -W leaves statistics out
    (["-JN", "kern"], lines("kern.hostname"), 0),
    (["-V", "net"], lines("net.inet.ip.forwarding: 0", "net.inet.ip.ttl: 64"), 0),
    (
        ["hw.small=0x7f", "hw.neg=-32768", "vm.big=0"],
        lines("hw.small: 200 -> 127", "hw.neg: -2 -> -32768", f"vm.big: {2**64 - 1} -> 0"),
        0,
    ),
    # every number is sent; a plain int variable of the simulated kernel keeps the first
    (["hw.arr=4,5 6"], lines("hw.arr: 1 2 3 -> 4 2 3"), 0),
    (
        ["vm.pages=-1", "hw.arr=1,2,x"],
        lines(
            "kelvo: invalid unsigned integer '-1' (out of range: 0 to 4294967295)",
            "kelvo: invalid integer 'x'",
        ),
        2,
    ),
    (["kern.blob=00"], lines("kelvo: oid 'kern.blob' is type 5, cannot set that"), 1),
    (["kern.empty.=1"], lines("kelvo: oid 'kern.empty.' isn't a leaf node"), 1),
]


@pytest.mark.parametrize(
    "argv, printed, status", SMALL_TREE, ids=[" ".join(row[0]) for row in SMALL_TREE]
)
def test_invocation_on_a_small_tree(tree, plain_environment, argv, printed, status):
    assert run(*argv) == (status, printed)


# ---------------------------------------------------------------------------
# Listing the whole tree


def names(text: str) -> list[str]:
    return [line.split(":", 1)[0] for line in text.splitlines()]


def test_a_lists_values_of_leaves_outside_skip_subtrees(tree):
    status, text = run("-a")
    assert status == 0
    assert names(text) == [
        "kern.ostype",
        "kern.maxproc",
        "kern.maxfiles",
        "kern.hostname",
        "kern.clockrate",
        "kern.pid_max",
        "kern.cp_time",
        "vm.loadavg",
        "vm.pages",
        "vm.big",
        "net.inet.ip.forwarding",
        "net.inet.ip.ttl",
        "hw.pagesize",
        "hw.small",
        "hw.neg",
        "hw.pair",
        "hw.temp",
        "hw.off",
        "hw.arr",
        "hw.fan",
        "hw.tjmax",
        "hw.sizes",
        "hw.started",
        "hw.resets",
    ]


def test_a_is_ignored_when_names_are_given(tree):
    assert run("-a", "kern.ostype") == run("kern.ostype")


def test_A_is_a_with_o(tree):
    status, text = run("-A")
    assert status == 0
    assert names(text) == names(run("-a", "-o")[1])
    assert "kern.blob" in names(text) and "kern.proc.all" in names(text)
    assert "kern.hidden" not in names(text)


def test_X_is_a_with_x(tree):
    assert run("-X") == run("-a", "-x")
    assert "kern.maxfiles: 0x000003e8" in run("-X")[1].splitlines()


def test_aN_walks_every_entry_after_kern(tree):
    status, text = run("-aN")
    listed = text.splitlines()
    assert status == 0
    assert listed[:3] == ["kern.ostype", "kern.maxproc", "kern.maxfiles"]
    assert "kern" not in listed  # the walk starts after kern, as sysctl(8)'s does
    assert {
        "vm",
        "net",
        "net.inet",
        "kern.proc",
        "kern.geom",
        "kern.geom.conf",
        "kern.hidden",
    } <= set(listed)


def test_ad_shows_nodes_and_their_descriptions(tree):
    listed = run("-ad")[1].splitlines()
    assert "hw: Hardware" in listed and "kern.empty: " in listed


def test_a_fetches_only_what_it_shows(tree):
    before = tree.calls()["fetch"]
    _, text = run("-a")
    # one fetch per line shown, and one for kern.none, read and found empty
    assert tree.calls()["fetch"] - before == len(text.splitlines()) + 1


# ---------------------------------------------------------------------------
# Kernel failures


# (operation, error, calls that succeed first, calls that fail, arguments, status, everything printed)
FAULTS = [
    # a variable named that cannot be read is reported; within a listing, left out
    (
        "fetch",
        errno.EIO,
        0,
        1,
        ["kern.maxfiles", "kern.ostype"],
        1,
        lines("kelvo: kern.maxfiles: Input/output error", "kern.ostype: FreeBSD"),
    ),
    ("fetch", errno.EIO, 0, 1, ["net.inet.ip"], 0, lines("net.inet.ip.ttl: 64")),
    # a lookup the kernel fails: sysctl(8)'s words, and the next argument goes on
    (
        "name2oid",
        errno.EIO,
        0,
        1,
        ["kern.ostype", "kern.maxfiles"],
        1,
        lines("kelvo: unknown oid 'kern.ostype': Input/output error", "kern.maxfiles: 1000"),
    ),
    # a name found whose format cannot be read: said so, as sysctl(8) says it
    (
        "format",
        errno.ENOMEM,
        0,
        1,
        ["kern.ostype", "kern.maxfiles"],
        1,
        lines(
            "kelvo: couldn't find format of oid 'kern.ostype': Cannot allocate memory",
            "kern.maxfiles: 1000",
        ),
    ),
    # a walk the kernel cannot finish: what came before, then where it stopped, and
    # the next argument goes on
    (
        "next",
        errno.EIO,
        2,
        1,
        ["-a"],
        1,
        lines(
            "kern.ostype: FreeBSD",
            "kern.maxproc: 4000",
            "kelvo: listing stopped after kern.maxproc: Input/output error",
        ),
    ),
    (
        "next",
        errno.EIO,
        0,
        1,
        ["-a"],
        1,
        lines("kelvo: listing stopped before its first entry: Input/output error"),
    ),
    (
        "nextnoskip",
        errno.EIO,
        2,
        1,
        ["net", "kern.ostype"],
        1,
        lines(
            "kelvo: net: listing stopped after net.inet.ip: Input/output error",
            "kern.ostype: FreeBSD",
        ),
    ),
    (
        "nextnoskip",
        errno.EIO,
        3,
        1,
        ["net", "kern.ostype"],
        1,
        lines(
            "net.inet.ip.forwarding: 0",
            "kelvo: net: listing stopped after net.inet.ip.forwarding: Input/output error",
            "kern.ostype: FreeBSD",
        ),
    ),
    # a description that cannot be read is printed empty, as by sysctl(8)
    ("description", errno.EIO, 0, 1, ["-d", "kern.maxfiles"], 0, lines("kern.maxfiles: ")),
    # the value before and after a write, when it cannot be read, is reported; the
    # assignment counts once
    (
        "fetch",
        errno.EIO,
        0,
        1,
        ["kern.maxfiles=5", "kern.ostype"],
        1,
        lines(
            "kelvo: kern.maxfiles: old value: Input/output error",
            " -> 5",
            "kern.ostype: FreeBSD",
        ),
    ),
    (
        "fetch",
        errno.EIO,
        1,
        1,
        ["kern.maxfiles=5"],
        1,
        lines("kern.maxfiles: 1000 -> ", "kelvo: kern.maxfiles: new value: Input/output error"),
    ),
]


@pytest.mark.parametrize(
    "op, error, after, times, argv, status, printed",
    FAULTS,
    ids=[f"{row[0]} {' '.join(row[4])}" for row in FAULTS],
)
def test_kernel_failure(tree, op, error, after, times, argv, status, printed):
    tree.fail(op, error, after=after, times=times)
    assert run(*argv) == (status, printed)


# Entries a walk cannot read, as FreeBSD's kernel would give them: each stops the walk
# with ENOMEM after the entries before it.
UNREADABLE_ENTRIES = [
    pytest.param("hw.q." + ".".join(["d"] * 21), {}, id="23 components"),
    pytest.param("hw.q." + "x" * 1024, {}, id="a name of 1,024 bytes or more"),
    pytest.param("hw.q.wide", {"fmt": "S," + "f" * 1100}, id="a long format"),
]


@pytest.mark.parametrize(("name", "options"), UNREADABLE_ENTRIES)
def test_a_walk_that_meets_an_entry_it_cannot_read(tree, name, options):
    tree.add("hw.q", tree.NODE, number=200)  # after hw.resets
    tree.add(name, tree.INT, 7, **options)
    tree.add("hw.zz", tree.INT, 1, number=300)  # after the entry
    status, text = run("-a")
    assert status == 1
    # everything up to the entry, then where the walk stopped
    assert text.startswith("kern.ostype: FreeBSD\n")
    assert text.endswith(
        lines("hw.resets: 5", "kelvo: listing stopped after hw.resets: Cannot allocate memory")
    )
    # named: the same, and the next argument goes on
    status, text = run("hw", "kern.ostype")
    *shown, stop, after = text.splitlines()
    assert (status, after) == (1, "kern.ostype: FreeBSD")
    assert shown[-1].startswith("hw.resets: 5")
    assert stop.startswith("kelvo: hw: listing stopped after hw.")
    assert stop.endswith(": Cannot allocate memory") and "hw.zz" not in text


def test_a_description_that_is_not_utf8_is_reported_and_counted(tree):
    tree.add("hw.cafe", tree.INT, 1, description="café description", number=200)
    tree.load(tree.save().replace('"café description"', '"caf\\xe9 description"'))
    failure = (
        "kelvo: hw.cafe: 'utf-8' codec can't decode byte 0xe9 in position 3: "
        "invalid continuation byte"
    )
    assert run("-d", "hw.cafe", "kern.ostype") == (
        1,
        lines(failure, "kern.ostype: Operating system name"),
    )
    status, text = run("-d", "hw")
    assert status == 1 and failure in text.splitlines() and "hw.small: Small" in text
    assert run("--json", "-d", "hw.cafe") == (1, lines(failure, "[]"))


def test_handler_node_that_cannot_be_read_is_left_out_of_o(tree):
    status, text = run("-o", "kern.proc")
    assert status == 0
    assert names(text) == ["kern.proc.all"]
    assert text.startswith("kern.proc.all: Format:N Length:")


def test_text_that_is_not_utf8(tree):
    tree.set_raw("kern.ostype", b"Free\xffBSD\0")
    status, text = run("kern.ostype", "kern.maxfiles")
    assert status == 1
    assert text.startswith("kelvo: kern.ostype: 'utf-8' codec can't decode byte 0xff")
    assert text.endswith("kern.maxfiles: 1000\n")


def test_record_of_the_wrong_size_warns(tree):
    tree.set_raw("kern.clockrate", bytes(16))
    assert run("kern.clockrate") == (1, "kelvo: S_clockinfo 16 != 20\n")
    # in a listing the warning is given, the rest goes on, the status stays 0
    status, text = run("kern")
    assert (
        status == 0 and "kelvo: S_clockinfo 16 != 20\n" in text and "kern.ostype: FreeBSD\n" in text
    )


# ---------------------------------------------------------------------------
# Writes


@pytest.mark.parametrize(
    "argument, raw",
    [
        ("kern.maxfiles=010", struct.pack("=i", 8)),
        ("kern.hostname='x y'", b"x y\0"),
        ("hw.small=0x7f", bytes([127])),
        ("hw.neg=-32768", struct.pack("=h", -32768)),
        ("hw.arr=4,5 6", struct.pack("=3i", 4, 2, 3)),
        ("hw.temp=90C", struct.pack("=i", 3632)),
        ("vm.big=0xffffffffffffffff", b"\xff" * 8),
    ],
)
def test_writes_reach_the_kernel(tree, argument, raw):
    assert run(argument)[0] == 0
    assert tree.raw(argument.split("=")[0]) == raw


def test_refusals_send_nothing_to_the_kernel(tree):
    before = {
        name: tree.raw(name) for name in ("kern.maxfiles", "hw.small", "kern.hostname", "hw.arr")
    }
    writes = tree.calls()["write"]
    status, _ = run(
        "kern.maxfiles=abc",
        "hw.small=256",
        "kern.ostype=x",
        "kern.blob=1",
        "hw.arr=1,2,99999999999",
        "kern.hostname=a\udcffb",
    )
    assert status == 6
    assert run("-d", "kern.maxfiles=1")[0] == 0
    assert tree.calls()["write"] == writes
    assert {name: tree.raw(name) for name in before} == before


@pytest.mark.parametrize(
    "error, message",
    [
        (errno.EPERM, "kern.maxfiles=5: Operation not permitted"),
        (errno.EOPNOTSUPP, "kern.maxfiles=5: value is not available"),
        (errno.ENOTDIR, "kern.maxfiles=5: specification is incomplete"),
        (errno.ENOMEM, "kern.maxfiles=5: type is unknown to this program"),
    ],
)
def test_write_refused_by_the_kernel(tree, error, message):
    tree.fail("write", error)
    assert run("kern.maxfiles=5") == (1, lines("kern.maxfiles: 1000", "kelvo: " + message))
    assert tree.raw("kern.maxfiles") == struct.pack("=i", 1000)


def test_write_that_is_not_root(tree):
    tree.set_uid(1001)
    assert run("-q", "kern.maxfiles=5") == (
        1,
        lines("kern.maxfiles: 1000", "kelvo: kern.maxfiles=5: Operation not permitted"),
    )


# ---------------------------------------------------------------------------
# Raw output, exit status, cost of a typo


def test_b_writes_raw_bytes_without_names_or_newlines(tree, capsysbinary):
    assert main(["-b", "kern.ostype", "kern.maxfiles", "kern.blob"]) == 0
    assert capsysbinary.readouterr().out == b"FreeBSD\0" + struct.pack("=i", 1000) + BLOB


def test_b_and_l_show_the_kernels_own_bytes(tree, capsysbinary):
    # What the binding decodes leaves bytes out (the clock record's spare word, the
    # tail of an array shorter than an element): -b and -l show every byte.
    clock = struct.pack("=5i", 1000, 1000, 77, 127, 8128)
    tree.set_raw("kern.clockrate", clock)
    tree.set_raw("hw.arr", struct.pack("=2i", 1, 2) + b"\x09")
    assert main(["-b", "kern.clockrate", "hw.arr"]) == 0
    assert capsysbinary.readouterr().out == clock + struct.pack("=2i", 1, 2) + b"\x09"
    assert main(["-l", "hw.arr"]) == 0
    assert capsysbinary.readouterr().out == b"hw.arr: 9: 1 2\n"


def test_every_value_is_fetched_once(tree):
    # Counters change on every fetch: one fetch per value keeps text and JSON honest.
    fetches = tree.calls()["fetch"]
    assert run("kern.maxfiles")[0] == 0
    assert run("--json", "kern.maxfiles")[0] == 0
    assert tree.calls()["fetch"] - fetches == 2


def test_b_write_shows_old_and_new_bytes(tree, capsysbinary):
    assert main(["-b", "kern.maxfiles=2"]) == 0
    assert capsysbinary.readouterr().out == struct.pack("=2i", 1000, 2)


def test_exit_status_counts_failures_up_to_255(tree):
    assert run("-q", *["nosuch"] * 300) == (255, "")
    assert run("-q", *["nosuch"] * 3) == (3, "")


@pytest.mark.parametrize(
    "argument", ["no.such", "kern.nope", "no.such=1", "kern.nope.deeper", "-d no.such"]
)
def test_a_typo_costs_one_kernel_call(tree, argument):
    (status, _), spent = call_delta(tree, lambda: run(*argument.split()))
    assert status == 1
    assert spent == {"name2oid": 1}


def test_a_node_is_walked_beneath_itself_only(tree):
    (status, printed), spent = call_delta(tree, lambda: run("kern.empty"))
    assert (status, printed) == (0, "")
    assert spent.get("next", 0) == 0 and spent["nextnoskip"] == 1


def test_name_too_long_for_any_entry(tree):
    name = "kern." + "x" * 2000
    assert run(name) == (1, f"kelvo: unknown oid '{name}': File name too long\n")


def test_a_leaf_costs_its_lookup_and_one_read(tree):
    before = tree.calls()
    run("kern.maxfiles")
    after = tree.calls()
    spent = {op: after[op] - before[op] for op in after if after[op] != before[op]}
    assert (
        sum(spent.values()) <= 5 and spent.get("next", 0) == 0 and spent.get("nextnoskip", 0) == 0
    )


# ---------------------------------------------------------------------------
# JSON


def json_run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = run_cli(["--json", *argv], out, err)
    return status, json.loads(out.getvalue())


def test_json_decodes_values_by_format(tree):
    status, records = json_run(
        "kern.maxfiles",
        "kern.clockrate",
        "hw.temp",
        "hw.off",
        "hw.pair",
        "vm.loadavg",
        "kern.ostype",
    )
    assert status == 0
    by_name = {record["name"]: record for record in records}
    assert by_name["kern.maxfiles"] == {
        "name": "kern.maxfiles",
        "oid": [1, 7],
        "type": 2,
        "format": "I",
        "writable": True,
        "tuneable": False,
        "value": 1000,
    }
    assert by_name["kern.clockrate"]["value"] == {
        "hz": 1000,
        "tick": 1000,
        "profhz": 8128,
        "stathz": 127,
    }
    assert by_name["hw.temp"]["value"] == {
        "raw": 3231,
        "precision": 1,
        "kelvin": 323.1,
        "celsius": 49.95,
    }
    assert by_name["hw.off"]["value"] == -1
    assert by_name["hw.pair"]["value"] == [1, 4000000000]
    assert by_name["vm.loadavg"]["value"] == {
        "one": 860 / 2048,
        "five": 757 / 2048,
        "fifteen": 634 / 2048,
    }
    assert by_name["kern.ostype"]["value"] == "FreeBSD"


def test_json_follows_the_text_listing(tree):
    assert [r["name"] for r in json_run("-a")[1]] == names(run("-a")[1])
    records = json_run("-o", "kern.blob")[1]
    assert records[0]["value"] == BLOB.hex()
    assert json_run("kern.blob") == (0, [])


def test_json_metadata_and_names(tree):
    records = json_run("-dt", "net.inet.ip")[1]
    assert [(r["name"], r["type_name"], r["description"]) for r in records] == [
        ("net.inet.ip", "node", "IP"),
        ("net.inet.ip.forwarding", "integer", ""),
        ("net.inet.ip.ttl", "integer", "Default time to live"),
    ]
    assert all("value" not in r for r in json_run("-N", "net")[1])
    assert json_run("-d", "kern.pid_max")[1][0]["description"] is None


def test_json_write(tree):
    status, records = json_run("hw.temp=90C", "kern.ostype=x")
    assert status == 1
    assert records == [
        {
            "name": "hw.temp",
            "oid": records[0]["oid"],
            "type": 2,
            "format": "IK",
            "old": {"raw": 3231, "precision": 1, "kelvin": 323.1, "celsius": 49.95},
            "new": {"raw": 3632, "precision": 1, "kelvin": 363.2, "celsius": 90.05},
        }
    ]


def test_help_and_version(tree, capsys):
    import kelvo

    assert main(["--help"]) == 0
    help_text = capsys.readouterr().out
    assert (
        help_text.startswith("usage: kelvo")
        and "--json" in help_text
        and "-f filename" in help_text
    )
    assert "\n  -w  " in help_text  # accepted and ignored, but listed
    assert "kelvo [--tree FILE] --diff" in help_text
    exit_statuses = " ".join(help_text.split("Exit status:", 1)[1].split())
    for status in ("1 for a usage error", "65 when", "66 when", "0 when nothing differs"):
        assert status in exit_statuses
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"kelvo {kelvo.__version__}\n"


# ---------------------------------------------------------------------------
# The real command: python -m kelvo, closed pipes, full disks


def _module_run(*argv, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "kelvo", *argv],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "LC_ALL": "C", "TZ": "UTC"},
        **kwargs,
    )


def test_python_m_kelvo_on_the_default_tree():
    result = _module_run("kern.ostype", "no.such.name", "kern.clockrate")
    assert (result.returncode, result.stderr) == (1, "kelvo: unknown oid 'no.such.name'\n")
    assert result.stdout == lines(
        "kern.ostype: FreeBSD",
        "kern.clockrate: { hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
    )


def test_python_m_kelvo_lists_the_whole_default_tree_without_errors():
    for option in ("-a", "-A", "-aN", "-ad", "-at", "-X"):
        result = _module_run(option)
        assert (result.returncode, result.stderr) == (0, ""), option
        assert len(result.stdout.splitlines()) > 1000


def test_closed_pipe_stops_quietly():
    reader = subprocess.Popen(
        [sys.executable, "-m", "kelvo", "-a"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    first = reader.stdout.readline()
    reader.stdout.close()  # the reader goes away, as with kelvo -a | head -1
    _, error = reader.communicate(timeout=60)
    assert first.startswith(b"kern.")
    assert reader.returncode == 1
    assert error == b""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_output_that_cannot_be_written_is_an_error_not_a_traceback():
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [sys.executable, "-m", "kelvo", "-a"],
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=60,
        )
    assert result.returncode == 1
    assert result.stderr.startswith("kelvo: write error:")
    assert "Traceback" not in result.stderr


def test_closed_standard_output_is_an_error():
    result = subprocess.run(
        [sys.executable, "-m", "kelvo", "kern.ostype"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
        preexec_fn=lambda: os.close(1),
    )
    assert (result.returncode, result.stderr) == (1, "kelvo: standard output is closed\n")
