"""Capture: the running (simulated) kernel's tree written as a saved tree."""

from __future__ import annotations

import errno
import os
import re
import stat

import pytest

import kelvo
import kelvo._native as native
from kelvo import fleet
from leakcheck import assert_no_leak
from simtools import call_delta
from test_sim_save import RICH_TREE

# The entries of RICH_TREE whose capture differs from what save() writes: the value a
# handler makes is read once (None: whatever it gave), and a handler node records the
# error its read gave.
RICH_HANDLERS: dict[str, str | None] = {
    "r.h": "@fails(EOPNOTSUPP)",  # reading a node with a handler alone succeeds
    "r.args": "@fails(EINVAL)",  # this one needs an argument
    "r.cnt": "0",
    "r.lvl": "-1",
    "r.tick": None,  # milliseconds since the simulator started
    "r.over": None,  # the text it delivers, not the size it reports
}


def names_of(text: str) -> list[str]:
    return list(fleet.parse_tree(text))


def lines_by_name(text: str) -> dict[str, str]:
    return dict(zip(names_of(text), text.split("\n")[:-1], strict=True))


class TestAgainstTheSimulatorsOwnSave:
    """A capture reads through sysctl(3) what save() writes from the inside: the two
    agree line for line except where the kernel cannot tell (string capacities,
    dormant entries) and where a handler makes the value."""

    def check(self, sim, handlers: dict[str, str | None]):
        saved_text = sim.save()
        saved, saved_lines = fleet.parse_tree(saved_text), lines_by_name(saved_text)
        captured = fleet.capture()
        assert captured.problems == ()
        got, got_lines = fleet.parse_tree(captured.text), lines_by_name(captured.text)
        assert list(got) == [
            name for name, entry in saved.items() if not entry.kind_word & kelvo.sim.DORMANT
        ]
        for name, entry in got.items():
            if name not in handlers:
                assert got_lines[name] == re.sub(r" cap=\d+", "", saved_lines[name])
                continue
            assert saved[name].handler is not None, name
            same = ("kind_word", "format", "description", "label")
            assert [getattr(entry, field) for field in same] == [
                getattr(saved[name], field) for field in same
            ]
            if handlers[name] is not None:
                assert got_lines[name].split(" ")[5] == handlers[name]

    def test_rich_tree(self, sim):
        sim.load(RICH_TREE)
        self.check(sim, RICH_HANDLERS)

    def test_default_tree(self, kelvo_sim):
        handlers: dict[str, str | None] = {}
        for name, entry in fleet.parse_tree(kelvo_sim.save()).items():
            if entry.handler == "@proc_arg":
                handlers[name] = "@fails(EINVAL)"
            elif entry.handler is not None:
                handlers[name] = None
        assert len(handlers) > 30
        self.check(kelvo_sim, handlers)


def test_a_capture_of_the_default_tree_is_loaded_and_captured_again_unchanged(kelvo_sim):
    first = fleet.capture().text
    kelvo_sim.load(first)
    assert fleet.capture().text == first


def test_the_rich_tree_round_trips(sim):
    sim.load(RICH_TREE)
    first = fleet.capture().text
    sim.load(first)
    assert fleet.capture().text == first


def test_long_values_descriptions_and_labels_are_read_whole(sim):
    sim.add(
        "kern.blob", sim.OPAQUE, bytes(range(256)) * 40, description="d" * 5000, label="l" * 3000
    )
    sim.add("kern.text", sim.STRING, "x" * 9000)
    captured = fleet.capture().text
    tree = fleet.parse_tree(captured)
    assert tree["kern.blob"].raw == bytes(range(256)) * 40
    assert tree["kern.blob"].description == "d" * 5000
    assert tree["kern.blob"].label == "l" * 3000
    assert tree["kern.text"].raw == b"x" * 9000 + b"\0"


def test_a_value_that_grows_while_it_is_read(sim):
    sim.add("kern.blob", sim.OPAQUE, b"\1" * 3000)
    sim.grow("kern.blob", 5000)
    assert fleet.parse_tree(fleet.capture().text)["kern.blob"].raw == b"\1" * 3000 + b"\0" * 5000


class TestUnreadableEntries:
    def test_reads_that_fail_are_recorded_with_their_error(self, sim):
        sim.add("kern.a", sim.INT, 1, number=1)
        sim.add("kern.b", sim.INT, 2, number=2)
        sim.add("kern.c", sim.STRING, "three", number=3)
        # The capture reads each value once, in order: the second read is kern.b's.
        sim.fail("fetch", errno.EACCES, after=1)
        captured = fleet.capture()
        assert lines_by_name(captured.text)["kern.b"] == "kern.b 2 int RD - @fails(EACCES) -"
        assert fleet.parse_tree(captured.text)["kern.c"].value() == "three"
        assert captured.problems == ()

    def test_a_replayed_unreadable_entry_fails_as_the_original_did(self, sim):
        sim.add("kern.secret", sim.INT, 1)
        sim.fail("fetch", errno.EPERM)
        text = fleet.capture().text
        sim.load(text)
        with pytest.raises(PermissionError):
            kelvo.lookup("kern.secret").value

    def test_an_entry_that_vanishes_is_left_out_and_reported(self, sim):
        sim.add("kern.a", sim.INT, 1, number=1)
        sim.add("kern.b", sim.INT, 2, number=2)
        sim.fail("format", errno.ENOENT, after=2)  # kern, kern.a, then kern.b's
        captured = fleet.capture()
        assert list(lines_by_name(captured.text)) == ["kern", "kern.a"]
        assert captured.problems == (fleet.Problem("kern.b", "it vanished during the capture"),)

    def test_a_value_that_vanishes_is_recorded_as_such(self, sim):
        sim.add("kern.a", sim.INT, 1)
        sim.fail("fetch", errno.ENOENT)
        assert "kern.a 2147483647 int RD - @fails(ENOENT) -" in fleet.capture().text

    def test_a_read_that_never_fits_is_recorded_as_enomem(self, sim):
        sim.add("kern.a", sim.INT, 1)
        sim.fail("fetch", 0, times=100)  # a failure without an error code means "grow"
        assert "kern.a 2147483647 int RD - @fails(ENOMEM) -" in fleet.capture().text


def test_names_capture_their_subtrees_and_the_nodes_above(kelvo_sim):
    captured = fleet.capture(["net.inet.ip.portrange", "kern.ostype", "net.inet.ip.ttl"])
    names = list(lines_by_name(captured.text))
    assert names[:4] == ["kern", "kern.ostype", "net", "net.inet"]
    assert "net.inet.ip" in names and "net.inet.ip.ttl" in names
    assert all(
        name.startswith(("kern", "net.inet.ip.portrange", "net.inet.ip.ttl"))
        or name in ("net", "net.inet", "net.inet.ip")
        for name in names
    )
    assert len([name for name in names if name.startswith("net.inet.ip.portrange.")]) == len(
        [
            obj
            for obj in kelvo.filter("net.inet.ip.portrange")
            if obj.name != "net.inet.ip.portrange"
        ]
    )
    kelvo_sim.load(captured.text)  # the parents come first: it loads
    assert kelvo.lookup("net.inet.ip.ttl").value == 64


def test_names_that_overlap_are_captured_once(fresh_kernel):
    once = fleet.capture(["kern.ipc"]).text
    assert fleet.capture(["kern.ipc", "kern.ipc.maxsockbuf", "kern.ipc"]).text == once


@pytest.mark.parametrize("name", ["no.such.entry", "kern.ostype.below_a_leaf", "x" * 2000])
def test_unknown_names_are_reported_not_fatal(fresh_kernel, name):
    captured = fleet.capture([name, "kern.ostype"])
    assert captured.problems == (fleet.Problem(name, "unknown oid"),)
    assert list(lines_by_name(captured.text)) == ["kern", "kern.ostype"]


def test_names_must_be_strings(fresh_kernel):
    with pytest.raises(TypeError):
        fleet.capture("kern")
    with pytest.raises(TypeError):
        fleet.capture([b"kern"])  # type: ignore[list-item]
    with pytest.raises(ValueError):
        fleet.capture(["kern\0ostype"])


def test_a_name_that_is_not_text_is_unknown(fresh_kernel):
    # Undecodable bytes of a command line arrive as lone surrogates.
    captured = fleet.capture(["kern.ostype", "kern.\udcff"])
    assert captured.text == fleet.capture(["kern.ostype"]).text
    assert captured.problems == (fleet.Problem("kern.\udcff", "unknown oid"),)
    assert captured.problems[0].unknown_name
    assert fleet.prometheus(["kern.\udcff", "kern.maxfiles"]) == fleet.prometheus(["kern.maxfiles"])


@pytest.mark.parametrize("op", ["nextnoskip", "name", "format", "description", "label"])
def test_a_failing_kernel_stops_the_capture(sim, op):
    sim.add("kern.a", sim.INT, 1, description="A", label="l")
    sim.fail(op, errno.EIO, after=1)
    with pytest.raises(OSError) as raised:
        fleet.capture()
    assert raised.value.errno == errno.EIO


def test_a_name_to_number_failure_stops_a_named_capture(kelvo_sim):
    kelvo_sim.fail("name2oid", errno.EIO)
    with pytest.raises(OSError) as raised:
        fleet.capture(["kern.ostype"])
    assert raised.value.errno == errno.EIO


def test_a_capture_never_writes(kelvo_sim):
    _, calls = call_delta(kelvo_sim, fleet.capture)
    assert "write" not in calls
    # One step of the walk per entry, and the last one that finds no more.
    assert calls["nextnoskip"] - 1 == calls["name"] == calls["format"] > 4000


class TestProgress:
    def test_told_every_1024_entries(self, fresh_kernel):
        seen: list[int] = []
        captured = fleet.capture(progress=seen.append)
        assert seen == list(range(1024, len(captured.text.splitlines()) + 1, 1024))

    def test_what_it_raises_stops_the_capture(self, fresh_kernel):
        def stop(count: int) -> None:
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            fleet.capture(progress=stop)

    def test_must_be_callable(self, fresh_kernel):
        with pytest.raises(TypeError):
            native.capture(None, 5)


class TestSaveTree:
    def test_writes_the_capture(self, fresh_kernel, tmp_path):
        path = tmp_path / "host.tree"
        captured = fleet.save_tree(path, ["kern.ipc"])
        assert path.read_text() == captured.text
        assert os.listdir(tmp_path) == ["host.tree"]

    def test_a_failed_capture_leaves_the_old_file(self, kelvo_sim, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text("old\n")
        kelvo_sim.fail("nextnoskip", errno.EIO, after=10)
        with pytest.raises(OSError):
            fleet.save_tree(path)
        assert path.read_text() == "old\n"
        assert os.listdir(tmp_path) == ["host.tree"]

    def test_an_unknown_name_leaves_the_old_file(self, fresh_kernel, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text("old\n")
        with pytest.raises(LookupError, match=r"^unknown oid: kern\.maxfile, no\.such$"):
            fleet.save_tree(path, ["kern.ostype", "kern.maxfile", "no.such"])
        assert path.read_text() == "old\n"
        assert os.listdir(tmp_path) == ["host.tree"]

    def test_keeps_the_files_permissions(self, fresh_kernel, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text("old\n")
        path.chmod(0o640)
        fleet.save_tree(path, ["kern.ostype"])
        assert stat.S_IMODE(path.stat().st_mode) == 0o640


def test_no_leaks(kelvo_sim):
    assert_no_leak(lambda: native.capture(["kern.ipc"]), repeats=200)
    kelvo_sim.fail("format", errno.EIO, after=3, times=10**9)
    assert_no_leak(lambda: pytest.raises(OSError, native.capture, ["kern.ipc"]), repeats=200)
