"""Compare: two saved trees, or a saved tree and the running kernel."""

from __future__ import annotations

import json
import struct

import pytest

from kelvo import fleet
from kelvo.fleet import Difference

BASE = """\
kern 1 node RW - - "Kernel"
kern.maxfiles 7 int RW - 1000 "Open files"
kern.hostname 10 string RW - "alpha" -
kern.boottime 21 opaque RD "S,timeval" hex:{boottime} -
kern.temp 30 int RD "IK" 3231 -
kern.blob 31 opaque RD - hex:000102 -
kern.cp_time 32 long RD "LU" 1,2,3,4,5 -
kern.calls 33 u64 RD|STATS - 10 -
kern.gone 34 int RD - @fails(EPERM) -
kern.node 35 node RD - - -
kern.node.leaf 1 int RD - 1 -
""".replace("{boottime}", struct.pack("=qq", 1735689600, 482113).hex())


def tree(text: str = BASE, **replace: str) -> fleet.SavedTree:
    """BASE with whole lines replaced (name: new line, or "" to drop it)."""
    lines = []
    for line in text.splitlines():
        name = line.split(" ", 1)[0]
        new = replace.pop(name, line)
        if new:
            lines.append(new)
    lines.extend(value for value in replace.values() if value)
    return fleet.parse_tree("\n".join(lines) + "\n")


CASES = [
    # (what changes in B, the lines diff() gives)
    ({}, []),
    (
        {"kern.maxfiles": 'kern.maxfiles 7 int RW - 2000 "Open files"'},
        ["kern.maxfiles: 1000 -> 2000"],
    ),
    ({"kern.hostname": 'kern.hostname 10 string RW - "beta" -'}, ["kern.hostname: alpha -> beta"]),
    (
        {"kern.maxfiles": 'kern.maxfiles 7 int RD - 1000 "Open files"'},
        ["kern.maxfiles: flags RW -> RD"],
    ),
    (
        {"kern.maxfiles": 'kern.maxfiles 7 uint RW - 2000 "Open files"'},
        ['kern.maxfiles: 1000 -> 2000, kind int -> uint, format "I" -> "IU"'],
    ),
    (
        {"kern.maxfiles": 'kern.maxfiles 7 int RW "IK" 1000 "Open files"'},
        ['kern.maxfiles: 1000 -> -173.1C, format "I" -> "IK"'],
    ),
    ({"kern.temp": 'kern.temp 30 int RD "IK" 3241 -'}, ["kern.temp: 50.0C -> 51.0C"]),
    ({"kern.blob": "kern.blob 31 opaque RD - hex:000103 -"}, ["kern.blob: 0x000102 -> 0x000103"]),
    (
        {"kern.cp_time": 'kern.cp_time 32 long RD "LU" 1,2,3,4,6 -'},
        ["kern.cp_time: 1 2 3 4 5 -> 1 2 3 4 6"],
    ),
    ({"kern.gone": "kern.gone 34 int RD - 5 -"}, ["kern.gone: @fails(EPERM) -> 5"]),
    (
        {"kern.gone": "kern.gone 34 int RD - @fails(EACCES) -"},
        ["kern.gone: @fails(EPERM) -> @fails(EACCES)"],
    ),
    ({"kern.maxfiles": ""}, ["< kern.maxfiles: 1000"]),
    ({"kern.new": "kern.new 40 int RD - 5 -"}, ["> kern.new: 5"]),
    ({"kern.node": "", "kern.node.leaf": ""}, ["< kern.node", "< kern.node.leaf: 1"]),
    (
        {"kern.node": "kern.node 35 int RD - 1 -", "kern.node.leaf": ""},
        ['kern.node: kind node -> int, format "N" -> "I"', "< kern.node.leaf: 1"],
    ),
    # Descriptions, labels and numbers do not count; the bytes after a string's NUL
    # are not part of its value.
    ({"kern.maxfiles": 'kern.maxfiles 99 int RW - 1000 "Most open files" label="x"'}, []),
    ({"kern.hostname": "kern.hostname 10 string RW - hex:616c70686100ff -"}, []),
]


@pytest.mark.parametrize(("changes", "lines"), CASES)
def test_cases(changes, lines):
    assert [str(difference) for difference in fleet.diff(tree(), tree(**changes))] == lines


def test_the_other_way_round():
    b = tree(**{"kern.maxfiles": "", "kern.new": "kern.new 40 int RD - 5 -"})
    assert [str(d) for d in fleet.diff(b, tree())] == ["> kern.maxfiles: 1000", "< kern.new: 5"]


def test_entries_only_in_b_come_where_b_has_them():
    a = fleet.parse_tree("x 1 node RD - - -\nx.a 2 int RD - 1 -\nx.c 4 int RD - 1 -\n")
    b = fleet.parse_tree(
        "x 1 node RD - - -\nx.first 1 int RD - 1 -\nx.a 2 int RD - 1 -\n"
        "x.b 3 int RD - 1 -\nx.c 4 int RD - 1 -\nx.d 5 int RD - 1 -\n"
    )
    assert [str(d) for d in fleet.diff(a, b)] == ["> x.first: 1", "> x.b: 1", "> x.d: 1"]
    # Another host may number the same entries otherwise: A's order leads.
    b = fleet.parse_tree(
        "x 1 node RD - - -\nx.c 1 int RD - 1 -\nx.a 2 int RD - 1 -\nx.b 3 int RD - 1 -\n"
    )
    assert [str(d) for d in fleet.diff(a, b)] == ["> x.b: 1"]
    assert [d.name for d in fleet.diff(a, fleet.parse_tree("y 1 node RD - - -\n"))] == [
        "y",
        "x",
        "x.a",
        "x.c",
    ]


class TestVolatile:
    def test_statistics_temperatures_and_listed_entries(self):
        b = tree(
            **{
                "kern.calls": "kern.calls 33 u64 RD|STATS - 11 -",
                "kern.temp": 'kern.temp 30 int RD "IK" 3300 -',
                "kern.cp_time": 'kern.cp_time 32 long RD "LU" 9,9,9,9,9 -',
                "kern.maxfiles": 'kern.maxfiles 7 int RW - 2000 "Open files"',
            }
        )
        assert {d.name for d in fleet.diff(tree(), b)} == {
            "kern.calls",
            "kern.temp",
            "kern.cp_time",
            "kern.maxfiles",
        }
        assert [str(d) for d in fleet.diff(tree(), b, ignore_volatile=True)] == [
            "kern.maxfiles: 1000 -> 2000"
        ]

    def test_their_kinds_and_flags_still_count(self):
        b = tree(**{"kern.calls": "kern.calls 33 u64 RD - 11 -"})  # no longer statistics
        assert [str(d) for d in fleet.diff(tree(), b, ignore_volatile=True)] == [
            "kern.calls: flags RD|STATS -> RD"
        ]

    @pytest.mark.parametrize(
        ("name", "volatile"),
        [
            ("kern.cp_times", True),
            ("kern.timecounter.tc.HPET.counter", True),
            ("kern.timecounter.tc.HPET.frequency", False),
            ("vm.stats.vm.v_free_count", True),
            ("vm.stats.vm.v_page_size", False),
            ("vm.domain.0.stats.free_count", True),
            ("vm.uma.mbuf.stats.current", True),
            ("kern.cp_time.x", False),
            ("kern.maxfiles", False),
        ],
    )
    def test_the_list_of_names(self, name, volatile):
        entry = fleet.parse_tree("x 1 node RD - - -\nx.y 1 int RD - 1 -\n")["x.y"]
        named = fleet.SavedEntry(name, entry.kind_word, entry.format, entry.raw, None, None, None)
        assert fleet.is_volatile(named) is volatile


class TestTextsThatAreNotUtf8:
    # The byte 0xff, and the same spelled with a backslash and "xff": two names.
    A = 'x 1 node RD - - -\n"x.\\xff" 1 int RD - 1 -\n"x.\\\\xff" 2 int RD - 2 -\n'

    def test_two_names_are_two_entries(self):
        assert list(fleet.parse_tree(self.A)) == ["x", "x.\udcff", "x.\\xff"]

    def test_a_change_of_either_is_seen(self):
        a, b = fleet.parse_tree(self.A), fleet.parse_tree(self.A.replace("- 1 -", "- 2 -"))
        assert [str(d) for d in fleet.diff(a, b)] == ["x.\udcff: 1 -> 2"]

    def test_a_format_of_either_spelling_is_seen(self):
        a = tree(**{"kern.maxfiles": 'kern.maxfiles 7 int RW "\\xff" 1000 "Open files"'})
        b = tree(**{"kern.maxfiles": 'kern.maxfiles 7 int RW "\\\\xff" 1000 "Open files"'})
        assert [d.changes for d in fleet.diff(a, b)] == [("format",)]

    def test_names_given_as_the_command_line_gives_them(self):
        a, b = fleet.parse_tree(self.A), fleet.parse_tree(self.A.replace("- 1 -", "- 3 -"))
        assert [d.name for d in fleet.diff(a, b, ["x.\udcff"])] == ["x.\udcff"]
        assert fleet.diff(a, b, ["x.\\xff"]) == []


def test_names_limit_the_comparison():
    b = tree(
        **{
            "kern.maxfiles": 'kern.maxfiles 7 int RW - 2000 "Open files"',
            "kern.node.leaf": "kern.node.leaf 1 int RD - 2 -",
        }
    )
    assert [d.name for d in fleet.diff(tree(), b, ["kern.node"])] == ["kern.node.leaf"]
    assert [d.name for d in fleet.diff(tree(), b, ["kern.max"])] == []
    assert [d.name for d in fleet.diff(tree(), b, ["kern"])] == ["kern.maxfiles", "kern.node.leaf"]


class TestJson:
    def test_a_changed_entry(self):
        b = tree(**{"kern.temp": 'kern.temp 30 uint RD "IK" 3241 -'})
        (difference,) = fleet.diff(tree(), b)
        data = json.loads(json.dumps(difference.as_json()))
        assert data == {
            "name": "kern.temp",
            "status": "changed",
            "changes": ["value", "kind"],
            "a": {
                "kind": "int",
                "flags": "RD",
                "format": "IK",
                "value": {"raw": 3231, "precision": 1, "kelvin": 323.1, "celsius": 49.95},
                "handler": None,
            },
            "b": {"kind": "uint", "flags": "RD", "format": "IK", "value": 3241, "handler": None},
        }

    def test_entries_in_one_tree(self):
        b = tree(**{"kern.blob": "", "kern.gone": ""})
        assert [json.loads(json.dumps(d.as_json())) for d in fleet.diff(tree(), b)] == [
            {
                "name": "kern.blob",
                "status": "only_a",
                "changes": [],
                "b": None,
                "a": {
                    "kind": "opaque",
                    "flags": "RD",
                    "format": "S",
                    "value": "000102",
                    "handler": None,
                },
            },
            {
                "name": "kern.gone",
                "status": "only_a",
                "changes": [],
                "b": None,
                "a": {
                    "kind": "int",
                    "flags": "RD",
                    "format": "I",
                    "value": None,
                    "handler": "@fails(EPERM)",
                },
            },
        ]

    def test_records(self):
        (difference,) = fleet.diff(tree(), tree(**{"kern.boottime": ""}))
        assert difference.as_json()["a"]["value"] == {"sec": 1735689600, "usec": 482113}


class TestTextOfValues:
    @pytest.mark.parametrize(
        ("line", "text"),
        [
            ('kern.v 1 string RD - "two\\nlines" -', "two\\x0alines"),
            (
                "kern.v 1 opaque RD - hex:" + "ab" * 40 + " -",
                "Length:40 Dump:0x" + "ab" * 32 + "...",
            ),
            (
                'kern.v 1 opaque RD "S,clockinfo" clockinfo(1000,1000,0,127,8128) -',
                "{ hz = 1000, tick = 1000, profhz = 8128, stathz = 127 }",
            ),
            ('kern.v 1 opaque RD "S,pagesizes" pagesizes(4096,2097152) -', "{ 4096, 2097152 }"),
            ('kern.v 1 opaque RD "S,loadavg" loadavg(0.5,0.25,0,2048) -', "{ 0.50 0.25 0.00 }"),
            ("kern.v 1 u8 RD - 7 -", "7"),
            ("kern.v 1 string RD - hex:ff00 -", "0xff00"),
        ],
    )
    def test_shown_on_one_line(self, line, text):
        a = fleet.parse_tree("kern 1 node RD - - -\n")
        b = fleet.parse_tree("kern 1 node RD - - -\n" + line + "\n")
        assert [str(d) for d in fleet.diff(a, b)] == [f"> kern.v: {text}"]


def test_a_difference_is_plain_data():
    (difference,) = fleet.diff(tree(), tree(**{"kern.maxfiles": ""}))
    assert difference == Difference("kern.maxfiles", tree()["kern.maxfiles"], None)
    assert difference.status == "only_a"


class TestAgainstTheRunningKernel:
    def test_a_capture_equals_the_kernel_it_came_from(self, kelvo_sim):
        # Only the simulator's counters, which count every read, have moved on.
        counters = {
            name
            for name, entry in fleet.parse_tree(kelvo_sim.save()).items()
            if entry.handler == "@counter"
        }
        differences = fleet.diff(fleet.capture().tree(), fleet.running_tree()[0])
        assert {d.name for d in differences} == counters
        assert all(d.changes == ("value",) for d in differences)

    def test_a_change_shows(self, kelvo_sim):
        before = fleet.capture(["kern"]).tree()
        kelvo_sim.set_raw("kern.maxfiles", (20000).to_bytes(4, "little"))
        after, problems = fleet.running_tree(["kern"])
        assert problems == ()
        assert [str(d) for d in fleet.diff(before, after)] == ["kern.maxfiles: 1032124 -> 20000"]

    def test_the_default_tree_against_itself_ignoring_what_moves(self, kelvo_sim):
        a = fleet.parse_tree(kelvo_sim.save())
        b = fleet.running_tree()[0]
        # The simulator's own save has handlers where the capture has their values,
        # and a dormant entry the kernel does not show.
        assert {d.name for d in fleet.diff(a, b)} == {
            name
            for name, entry in a.items()
            if entry.handler is not None or entry.kind_word & 0x20000000
        }


class TestReadTree:
    def test_from_a_file(self, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text(BASE)
        assert list(fleet.read_tree(path)) == list(tree())

    def test_a_bad_file_names_itself_and_the_line(self, tmp_path):
        path = tmp_path / "host.tree"
        path.write_text("kern 1 node RD - - -\nkern.x 1 int RD - nope -\n")
        with pytest.raises(ValueError, match=f"^{path}: line 2: not an integer: nope$"):
            fleet.read_tree(path)

    def test_a_missing_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            fleet.read_tree(tmp_path / "missing.tree")


class TestSavedEntry:
    def test_values_decoded_by_format(self):
        t = tree()
        assert str(t["kern.temp"].value()) == "50.0C"
        assert t["kern.boottime"].value().sec == 1735689600
        assert t["kern.node"].value() is None and t["kern.node"].is_plain_node
        assert t["kern.gone"].value() is None and t["kern.gone"].handler == "@fails(EPERM)"
        assert t["kern.maxfiles"].kind == 2 and t["kern.maxfiles"].flags == 0xC0000000
        assert (t["kern.maxfiles"].kind_text(), t["kern.maxfiles"].flags_text()) == ("int", "RW")

    def test_a_string_that_is_not_utf8_is_its_bytes(self):
        entry = fleet.parse_tree("x 1 node RD - - -\nx.s 1 string RD - hex:ff00 -\n")["x.s"]
        assert entry.value() == b"\xff\x00"

    def test_a_saved_tree_is_a_mapping_in_the_kernels_order(self):
        t = fleet.parse_tree("x 1 node RD - - -\nx.b 2 int RD - 1 -\nx.a 1 int RD - 1 -\n")
        assert list(t) == ["x", "x.a", "x.b"] and len(t) == 3 and "x.a" in t
        assert repr(t) == "<SavedTree: 3 entries>"
