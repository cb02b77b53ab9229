"""The kelvo command line, run in-process on small simulated trees."""

from __future__ import annotations

import errno
import json
import os
import struct
import subprocess
import sys

import pytest
from hypothesis import given, strategies as st

import kelvo
from kelvo import cli
from kelvo.cli import main
from simtools import call_delta

CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)
CLOCK_TEXT = "{ hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }"
LOADAVG = struct.pack("=3I4xq", 287, 450, 512, 2048)
BLOB = bytes(range(20))


@pytest.fixture
def tree(kelvo_sim):
    """A small tree holding one variable of each shape the output cares about."""
    sim = kelvo_sim
    sim.clear()
    add = sim.add
    add("kern.ostype", sim.STRING, "FreeBSD", description="Operating system name")
    add("kern.hostname", sim.STRING, "alpha", flags=sim.RW, capacity=16, description="Host name")
    add("kern.maxfiles", sim.INT, 1000, flags=sim.RW, description="Open files limit")
    add("kern.maxproc", sim.INT, 4000, flags=sim.RD | sim.TUN, description="Process limit")
    add("kern.pid_max", sim.INT, 99999, flags=sim.RW | sim.TUN)
    add("kern.cp_time", sim.LONG, [1, 2, 3, 4, 5])
    add("kern.clockrate", sim.OPAQUE, CLOCKINFO, fmt="S,clockinfo")
    add("kern.blob", sim.OPAQUE, BLOB, fmt="S", flags=sim.RW)
    add("kern.hidden", sim.INT, 7, flags=sim.RD | sim.SKIP)
    add("kern.empty.gone", sim.INT, 1)
    sim.remove("kern.empty.gone")
    add("vm.loadavg", sim.OPAQUE, LOADAVG, fmt="S,loadavg")
    add("vm.pages", sim.UINT, 4294967295, flags=sim.RW)
    add("vm.big", sim.U64, 2**64 - 1, flags=sim.RW)
    add("hw.small", sim.U8, 200, flags=sim.RW)
    add("hw.neg", sim.S16, -2, flags=sim.RW)
    add("hw.pair", sim.U32, [1, 4000000000])
    add("net.inet.ip.forwarding", sim.INT, 0, flags=sim.RW, description="")
    add("net.inet.ip.ttl", sim.INT, 64, flags=sim.RW, description="Default time to live")
    return sim


def run(capsys, *argv):
    status = main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out.splitlines(), captured.err


# ---------------------------------------------------------------------------
# Listings


@pytest.mark.parametrize(
    "line",
    [
        "kern.ostype: FreeBSD",
        "kern.maxfiles: 1000",
        "kern.cp_time: 1 2 3 4 5",
        f"kern.clockrate: {CLOCK_TEXT}",
        "kern.blob: Length:20 Dump:0x000102030405060708090a0b0c0d0e0f...",
        "vm.loadavg: { 0.14 0.22 0.25 }",
        "vm.pages: 4294967295",
        f"vm.big: {2**64 - 1}",
        "hw.small: 200",
        "hw.neg: -2",
        "hw.pair: 1 4000000000",
        "net.inet.ip.ttl: 64",
    ],
)
def test_listing_shows_values_as_sysctl_does(tree, capsys, line):
    status, out, err = run(capsys, "-a")
    assert (status, err) == (0, "")
    assert line in out


def test_no_names_lists_everything_like_a(tree, capsys):
    assert run(capsys) == run(capsys, "-a")


def test_listing_leaves_out_nodes_and_skipped_entries(tree, capsys):
    _, out, _ = run(capsys, "-a")
    names = {line.split(":", 1)[0] for line in out}
    assert "kern.hidden" not in names
    assert not names & {"kern", "kern.empty", "vm", "hw", "net", "net.inet", "net.inet.ip"}


def test_A_adds_skipped_entries_but_still_no_nodes(tree, capsys):
    _, out, _ = run(capsys, "-A")
    assert "kern.hidden: 7" in out
    assert not any(line.startswith(("kern:", "kern.empty:")) for line in out)


def test_values_are_fetched_once_per_listed_variable(tree, capsys):
    before = tree.calls()["fetch"]
    _, out, _ = run(capsys, "-a")
    assert tree.calls()["fetch"] - before == len(out)


def test_leaf_and_subtree_names(tree, capsys):
    status, out, _ = run(capsys, "kern.maxfiles", "net.inet")
    assert status == 0
    assert out[0] == "kern.maxfiles: 1000"
    assert sorted(out[1:]) == ["net.inet.ip.forwarding: 0", "net.inet.ip.ttl: 64"]


def test_named_subtree_shows_its_skipped_entries(tree, capsys):
    _, out, _ = run(capsys, "kern")
    assert "kern.hidden: 7" in out
    assert all(line.startswith("kern.") for line in out)


def test_empty_node_prints_nothing_and_succeeds(tree, capsys):
    assert run(capsys, "kern.empty") == (0, [], "")


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["-N", "net.inet.ip"], {"net.inet.ip.forwarding", "net.inet.ip.ttl"}),
        (["-n", "kern.ostype", "kern.maxfiles"], {"FreeBSD", "1000"}),
        (["-e", "kern.ostype", "hw.small"], {"kern.ostype=FreeBSD", "hw.small=200"}),
        (["-t", "kern.ostype", "vm.pages", "hw.neg"],
         {"kern.ostype: string", "vm.pages: unsigned integer", "hw.neg: int16_t"}),
        (["-d", "kern.ostype", "net.inet.ip"],
         {"kern.ostype: Operating system name", "net.inet.ip.forwarding: ",
          "net.inet.ip.ttl: Default time to live"}),
        (["-dt", "kern.maxfiles"], {"kern.maxfiles: integer: Open files limit"}),
        (["-nd", "kern.maxfiles"], {"Open files limit"}),
        (["-x", "kern.blob"], {"kern.blob: Length:20 Dump:0x" + BLOB.hex()}),
        (["-x", "vm.loadavg"], {"vm.loadavg: Length:24 Dump:0x" + LOADAVG.hex()}),
    ],
)
def test_output_options(tree, capsys, argv, expected):
    status, out, err = run(capsys, *argv)
    assert (status, err) == (0, "")
    assert set(out) == expected and len(out) == len(expected)


def test_description_listing_shows_nodes_and_missing_descriptions(tree, capsys):
    status, out, _ = run(capsys, "-d", "kern")
    assert status == 0
    # kern.pid_max has no description at all, kern.empty is a plain node.
    assert {"kern.pid_max: ", "kern.empty: "} <= set(out)


def test_W_and_T_filter(tree, capsys):
    _, writable, _ = run(capsys, "-WN")
    _, tunable, _ = run(capsys, "-TN")
    _, both, _ = run(capsys, "-WTN")
    assert set(writable) == {
        "kern.hostname", "kern.maxfiles", "kern.pid_max", "kern.blob", "vm.pages",
        "vm.big", "hw.small", "hw.neg", "net.inet.ip.forwarding", "net.inet.ip.ttl",
    }
    assert set(tunable) == {"kern.maxproc", "kern.pid_max"}
    assert both == ["kern.pid_max"]


def test_W_applies_to_a_named_leaf(tree, capsys):
    assert run(capsys, "-W", "kern.ostype", "kern.maxfiles") == (0, ["kern.maxfiles: 1000"], "")


def test_json_listing_parses_back(tree, capsys):
    status, out, _ = run(capsys, "--json", "-d", "kern.maxfiles", "kern.pid_max", "kern.clockrate", "kern.blob",
                         "hw.pair")
    assert status == 0
    records = {r["name"]: r for r in json.loads("\n".join(out))}
    leaf = kelvo.filter("kern.maxfiles")[0]
    assert records["kern.maxfiles"] == {
        "name": "kern.maxfiles", "oid": list(leaf.oid), "type": 2, "writable": True,
        "tuneable": False, "description": "Open files limit", "value": 1000,
    }
    assert records["kern.pid_max"]["description"] is None
    assert records["kern.clockrate"]["value"] == {"hz": 1000, "tick": 1000, "profhz": 8128, "stathz": 127}
    assert records["kern.blob"]["value"] == BLOB.hex()
    assert records["hw.pair"]["value"] == [1, 4000000000]


def test_json_names_only_has_no_values(tree, capsys):
    _, out, _ = run(capsys, "--json", "-N", "net.inet.ip")
    records = json.loads("\n".join(out))
    assert {r["name"] for r in records} == {"net.inet.ip.forwarding", "net.inet.ip.ttl"}
    assert all("value" not in r and "description" not in r for r in records)


@pytest.mark.parametrize(
    "name, kind, value, fmt, line",
    [
        # Records are recognised by their format text, whatever their name.
        ("kern.averages", "OPAQUE", LOADAVG, "S,loadavg", "kern.averages: { 0.14 0.22 0.25 }"),
        ("vm.loadavg2", "OPAQUE", LOADAVG, "S", "vm.loadavg2: Length:24 Dump:0x" + LOADAVG[:16].hex() + "..."),
        ("kern.started", "OPAQUE", struct.pack("=qq", 0, 5), "S,timeval", None),
        ("hw.sizes", "OPAQUE", struct.pack("=3Q", 4096, 2097152, 0), "S,pagesizes",
         "hw.sizes: { 4096, 2097152 }"),
        ("dev.cpu.0.temperature", "INT", 3231, "IK", "dev.cpu.0.temperature: 50.0C"),
        ("dev.cpu.0.coretemp.tjmax", "INT", [3731, -1], "IK", "dev.cpu.0.coretemp.tjmax: 100.0C -1"),
        ("hw.fan", "S16", 3000, "IK", "hw.fan: 26.9C"),
    ],
)
def test_values_shown_by_format_text(tree, capsys, name, kind, value, fmt, line):
    tree.add(name, getattr(tree, kind), value, fmt=fmt)
    status, out, err = run(capsys, name)
    assert (status, err) == (0, "")
    if line is None:  # a time: its fields, then the local time
        assert out[0].startswith(f"{name}: {{ sec = 0, usec = 5 }} ")
    else:
        assert out == [line]


# ---------------------------------------------------------------------------
# Errors


def test_unknown_oid(tree, capsys):
    status, out, err = run(capsys, "foo.bar", "kern.ostype", "kern.nope")
    assert status == 1
    assert out == ["kern.ostype: FreeBSD"]
    assert err.splitlines() == ["kelvo: unknown oid 'foo.bar'", "kelvo: unknown oid 'kern.nope'"]


@pytest.mark.parametrize("argument", ["no.such", "kern.nope", "no.such=1", "kern.nope.deeper"])
def test_unknown_name_costs_one_kernel_call(tree, capsys, argument):
    (status, out, err), delta = call_delta(tree, lambda: run(capsys, argument))
    assert (status, out) == (1, [])
    assert err == f"kelvo: unknown oid '{argument.partition('=')[0]}'\n"
    assert delta == {"name2oid": 1}


def test_empty_node_is_not_looked_for_among_its_siblings(tree, capsys):
    (status, out, err), delta = call_delta(tree, lambda: run(capsys, "kern.empty"))
    assert (status, out, err) == (0, [], "")
    # The node itself, then the walk beneath it: nothing walks its parent.
    assert delta.get("next", 0) == 0
    assert delta["nextnoskip"] == 1


def test_name_too_long_for_any_entry_is_unknown(tree, capsys):
    name = "kern." + "x" * 2000
    assert run(capsys, name) == (1, [], f"kelvo: unknown oid '{name}'\n")


def test_failed_lookup_reports_the_system_message(tree, capsys):
    tree.fail("name2oid", errno.EIO)
    assert run(capsys, "kern.ostype", "kern.maxfiles") == (
        1, ["kern.maxfiles: 1000"], "kelvo: kern.ostype: Input/output error\n")


@pytest.mark.parametrize(
    "name, shown", [("", ""), ("\nkern", "\nkern"), ("kern.\udcff", "kern.\\udcff")]
)
def test_names_that_cannot_name_anything(tree, capsys, name, shown):
    assert run(capsys, name) == (1, [], f"kelvo: unknown oid '{shown}'\n")
    assert run(capsys, name + "=1") == (1, [], f"kelvo: unknown oid '{shown}'\n")


def test_value_that_is_not_utf8(tree, capsys):
    tree.set_raw("kern.ostype", b"Free\xffBSD\0")
    status, out, err = run(capsys, "kern.ostype", "kern.maxfiles")
    assert (status, out) == (1, ["kern.maxfiles: 1000"])
    assert err.startswith("kelvo: kern.ostype: 'utf-8' codec can't decode byte 0xff")


def test_q_silences_errors_but_not_the_status(tree, capsys):
    assert run(capsys, "-q", "foo.bar", "kern.ostype") == (1, ["kern.ostype: FreeBSD"], "")


def test_failed_read_reports_and_listing_goes_on(tree, capsys):
    tree.fail("fetch", errno.EIO)
    status, out, err = run(capsys, "kern.maxfiles", "kern.ostype")
    assert status == 1
    assert out == ["kern.ostype: FreeBSD"]
    assert err == "kelvo: kern.maxfiles: Input/output error\n"


def test_failed_walk_reports_the_system_message(tree, capsys):
    tree.fail("next", errno.EIO, after=2)
    status, out, err = run(capsys, "-a")
    assert status == 1
    assert out == []
    assert err == "kelvo: Input/output error\n"
    assert "Traceback" not in err


def test_usage_error_exit_status(tree, capsys):
    status, _, err = run(capsys, "-Z")
    assert status == 2
    assert "usage: kelvo" in err


# ---------------------------------------------------------------------------
# Writes


@pytest.mark.parametrize(
    "argument, line, raw",
    [
        ("kern.maxfiles=2000", "kern.maxfiles: 1000 -> 2000", struct.pack("=i", 2000)),
        ("kern.maxfiles=-0x10", "kern.maxfiles: 1000 -> -16", struct.pack("=i", -16)),
        ("kern.maxfiles=2147483647", "kern.maxfiles: 1000 -> 2147483647", struct.pack("=i", 2**31 - 1)),
        ("kern.hostname=beta", "kern.hostname: alpha -> beta", b"beta\0"),
        ("kern.hostname=", "kern.hostname: alpha -> ", b"\0"),
        ("vm.pages=0", "vm.pages: 4294967295 -> 0", struct.pack("=I", 0)),
        ("vm.big=0xffffffffffffffff", f"vm.big: {2**64 - 1} -> {2**64 - 1}", b"\xff" * 8),
        ("hw.small=0x7f", "hw.small: 200 -> 127", bytes([127])),
        ("hw.neg=-32768", "hw.neg: -2 -> -32768", struct.pack("=h", -32768)),
    ],
)
def test_write(tree, capsys, argument, line, raw):
    status, out, err = run(capsys, argument)
    assert (status, out, err) == (0, [line], "")
    assert tree.raw(argument.partition("=")[0]) == raw


def test_write_then_read_in_one_run(tree, capsys):
    status, out, _ = run(capsys, "-n", "kern.maxfiles=3000", "kern.maxfiles")
    assert (status, out) == (0, ["1000 -> 3000", "3000"])


@pytest.mark.parametrize(
    "argument, message",
    [
        ("kern.maxfiles=abc", "kelvo: kern.maxfiles: invalid integer 'abc'"),
        ("kern.maxfiles=12x", "kelvo: kern.maxfiles: invalid integer '12x'"),
        ("kern.maxfiles=", "kelvo: kern.maxfiles: invalid integer ''"),
        ("kern.maxfiles=2147483648",
         "kelvo: kern.maxfiles: integer '2147483648' out of range (-2147483648 to 2147483647)"),
        ("vm.pages=-1", "kelvo: vm.pages: unsigned integer '-1' out of range (0 to 4294967295)"),
        ("vm.big=0x10000000000000000", "kelvo: vm.big: uint64_t '0x10000000000000000' out of range "
         f"(0 to {2**64 - 1})"),
        ("hw.small=256", "kelvo: hw.small: uint8_t '256' out of range (0 to 255)"),
        ("hw.neg=40000", "kelvo: hw.neg: int16_t '40000' out of range (-32768 to 32767)"),
        ("kern.blob=00", "kelvo: kern.blob: cannot set a value of type opaque"),
        ("kern.ostype=Linux", "kelvo: oid 'kern.ostype' is read only"),
        ("kern.maxproc=1",
         "kelvo: oid 'kern.maxproc' is a read only tunable; set it at boot in /boot/loader.conf"),
        ("kern=1", "kelvo: oid 'kern' isn't a leaf node"),
        ("kern.empty=1", "kelvo: oid 'kern.empty' isn't a leaf node"),
        ("kern.nope=1", "kelvo: unknown oid 'kern.nope'"),
        ("kern.hostname=" + "x" * 16, "kelvo: kern.hostname=" + "x" * 16 + ": Invalid argument"),
    ],
)
def test_refused_write_leaves_the_kernel_unchanged(tree, capsys, argument, message):
    before = {name: tree.raw(name) for name in ("kern.maxfiles", "kern.maxproc", "vm.pages", "vm.big",
                                                 "hw.small", "hw.neg", "kern.blob", "kern.ostype",
                                                 "kern.hostname")}
    status, out, err = run(capsys, argument)
    assert (status, out, err) == (1, [], message + "\n")
    assert {name: tree.raw(name) for name in before} == before


def test_refusals_send_nothing_to_the_kernel(tree, capsys):
    writes = tree.calls()["write"]
    run(capsys, "kern.maxfiles=abc", "hw.small=256", "kern.ostype=x", "kern.blob=1")
    assert tree.calls()["write"] == writes


def test_write_refused_by_the_kernel(tree, capsys):
    tree.set_uid(1001)
    status, out, err = run(capsys, "kern.maxfiles=5")
    assert (status, out) == (1, [])
    assert err == "kelvo: kern.maxfiles=5: Operation not permitted\n"
    assert tree.raw("kern.maxfiles") == struct.pack("=i", 1000)
    assert run(capsys, "-q", "kern.maxfiles=5") == (1, [], "")


# ---------------------------------------------------------------------------
# Text conversions, without a kernel


INTEGER_KINDS = [
    (cli.INT, -(2**31), 2**31 - 1),
    (cli.UINT, 0, 2**32 - 1),
    (cli.S64, -(2**63), 2**63 - 1),
    (cli.LONG, -(2**63), 2**63 - 1),
    (cli.ULONG, 0, 2**64 - 1),
    (cli.U64, 0, 2**64 - 1),
    (cli.U8, 0, 255),
    (cli.U16, 0, 65535),
    (cli.S8, -128, 127),
    (cli.S16, -32768, 32767),
    (cli.S32, -(2**31), 2**31 - 1),
    (cli.U32, 0, 2**32 - 1),
]


@given(st.data())
@pytest.mark.parametrize("kind, low, high", INTEGER_KINDS)
def test_integer_text_round_trips_within_the_kind(kind, low, high, data):
    number = data.draw(st.integers(low, high))
    spelling = data.draw(st.sampled_from([str(number), ("-" if number < 0 else "") + hex(abs(number))]))
    assert cli.format_value(kind, cli.parse_value(kind, spelling)) == str(number)


@given(st.data())
@pytest.mark.parametrize("kind, low, high", INTEGER_KINDS)
def test_integer_text_outside_the_kind_is_refused(kind, low, high, data):
    number = data.draw(st.integers(max_value=low - 1) | st.integers(min_value=high + 1))
    with pytest.raises(cli.UsageError, match="out of range"):
        cli.parse_value(kind, str(number))


@pytest.mark.parametrize(
    "kind, data, text",
    [
        (cli.U8, b"", ""),
        (cli.U16, b"\x01", ""),
        (cli.S8, b"\xff\x80", "-1 -128"),
        (cli.U32, b"\xff\xff\xff\xff\x00", "4294967295"),
        (cli.OPAQUE, b"", "Length:0 Dump:0x"),
        (0, b"\xab", "Length:1 Dump:0xab"),
    ],
)
def test_raw_bytes_of_any_length(kind, data, text):
    assert cli.format_value(kind, bytearray(data)) == text


# ---------------------------------------------------------------------------
# The real command on the default tree


def _module_run(*argv):
    return subprocess.run(
        [sys.executable, "-m", "kelvo", *argv],
        capture_output=True, text=True, timeout=60, env={**os.environ, "LC_ALL": "C"},
    )


def test_python_m_kelvo_on_the_default_tree():
    result = _module_run("kern.clockrate", "vm.loadavg", "hw.ncpu", "kern.cp_time", "kern.ostype")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == f"kern.clockrate: {CLOCK_TEXT}"
    assert lines[1].startswith("vm.loadavg: { ") and lines[1].endswith(" }")
    assert int(lines[2].removeprefix("hw.ncpu: ")) > 0
    assert len(lines[3].removeprefix("kern.cp_time: ").split()) == 5
    assert lines[4] == "kern.ostype: FreeBSD"


def test_python_m_kelvo_lists_the_whole_default_tree_without_errors():
    result = _module_run("-A")
    assert (result.returncode, result.stderr) == (0, "")
    assert "kern.ostype: FreeBSD" in result.stdout.splitlines()
    unknown = _module_run("no.such.name")
    assert (unknown.returncode, unknown.stdout, unknown.stderr) == (1, "", "kelvo: unknown oid 'no.such.name'\n")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_output_that_cannot_be_written_is_an_error_not_a_traceback():
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [sys.executable, "-m", "kelvo", "-a"], stdout=full, stderr=subprocess.PIPE,
            text=True, timeout=60,
        )
    assert result.returncode == 1
    assert result.stderr.startswith("kelvo: write error:")
    assert "Traceback" not in result.stderr


def test_closed_standard_output_is_an_error():
    result = subprocess.run(
        [sys.executable, "-m", "kelvo", "kern.ostype"], stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True, timeout=60,
        preexec_fn=lambda: os.close(1),
    )
    assert (result.returncode, result.stderr) == (1, "kelvo: standard output is closed\n")


def test_text_that_is_not_utf8_is_refused_before_the_kernel(tree, capsys):
    before = tree.calls()["write"]
    status, out, err = run(capsys, "kern.hostname=a\udcffb")
    assert (status, out) == (1, [])
    assert err == "kelvo: kern.hostname: 'a\\udcffb' is not valid UTF-8 text\n"
    assert tree.calls()["write"] == before
    assert tree.raw("kern.hostname") == b"alpha\0"
