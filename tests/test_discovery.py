"""Tree discovery: filter() over small simulated trees, and the objects it makes."""

from __future__ import annotations

import ctypes
import errno
import sys

import pytest

import _kelvo
import kelvo
import kelvo.sim
from _kelvo import Sysctl
from _kelvo import filter as sysctl_filter
from leakcheck import assert_no_leak
from simtools import call_delta

# name, number, kind, flags
SMALL_TREE = [
    ("kern", 1, "NODE", "RD"),
    ("kern.ostype", 1, "STRING", "RD"),
    ("kern.maxfiles", 7, "INT", "RW"),
    ("kern.hidden", 20, "INT", "RD|SKIP"),
    ("kern.sub", 30, "NODE", "RD"),
    ("kern.sub.tunable", 1, "INT", "RW|TUN"),
    ("kern.sub.readonly", 2, "UINT", "RD|TUN"),
    ("kern.after", 31, "LONG", "RD"),
    ("kern.empty", 40, "NODE", "RD"),
    ("vm", 2, "NODE", "RD"),
    ("vm.below", -5, "INT", "RW"),
    ("vm.loadavg", 2, "OPAQUE", "RD"),
]
# What the next query reports: leaves, in pre-order, without skipped entries.
LEAVES = [
    "kern.ostype",
    "kern.maxfiles",
    "kern.sub.tunable",
    "kern.sub.readonly",
    "kern.after",
    "vm.below",
    "vm.loadavg",
]
# What the next-no-skip query reports from {1}: everything after kern.
EVERYTHING = [
    "kern.ostype",
    "kern.maxfiles",
    "kern.hidden",
    "kern.sub",
    "kern.sub.tunable",
    "kern.sub.readonly",
    "kern.after",
    "kern.empty",
    "vm",
    "vm.below",
    "vm.loadavg",
]
WRITABLE = {"kern.maxfiles", "kern.sub.tunable", "vm.below"}


def flags_of(sim, text: str) -> int:
    value = 0
    for flag in text.split("|"):
        value |= getattr(sim, flag)
    return value


def default_value(sim, kind: str):
    return {"NODE": b"", "STRING": "text", "OPAQUE": b"\x01\x02\x03"}.get(kind, 1)


@pytest.fixture
def tree(kelvo_sim):
    """SMALL_TREE in the simulated kernel; maps each name to its numeric name."""
    sim = kelvo_sim
    sim.clear()
    oids = {}
    for name, number, kind, flags in SMALL_TREE:
        oids[name] = sim.add(
            name,
            getattr(sim, kind),
            default_value(sim, kind),
            flags=flags_of(sim, flags),
            number=number,
            description=f"about {name}",
        )
    return oids


def names(nodes) -> list[str]:
    return [node.name for node in nodes]


class TestRootWalk:
    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: sysctl_filter(), id="no arguments"),
            pytest.param(lambda: sysctl_filter(None), id="None"),
            pytest.param(lambda: sysctl_filter(mib=None), id="keyword None"),
        ],
    )
    def test_next_query_lists_leaves_without_skipped_entries(self, tree, kelvo_sim, call):
        nodes, delta = call_delta(kelvo_sim, call)
        assert names(nodes) == LEAVES
        assert all(type(node) is Sysctl for node in nodes)
        assert delta.get("nextnoskip", 0) == 0
        # One next query per listed entry, plus the one that reports the end.
        assert delta["next"] == len(LEAVES) + 1

    @pytest.mark.parametrize("mib", ["", "\n", "\nkern.ostype"])
    def test_any_text_that_names_no_start_walks_everything(self, tree, kelvo_sim, mib):
        nodes, delta = call_delta(kelvo_sim, lambda: sysctl_filter(mib))
        assert names(nodes) == EVERYTHING
        assert delta.get("next", 0) == 0
        assert delta["nextnoskip"] == len(EVERYTHING) + 1
        assert delta.get("name2oid", 0) == 0

    def test_listed_nodes_have_type_1(self, tree):
        nodes = {node.name: node for node in sysctl_filter("")}
        for name in ("kern.sub", "kern.empty", "vm"):
            assert nodes[name].type == _kelvo.CTLTYPE_NODE
            assert nodes[name].oid == tree[name]

    def test_empty_tree_lists_nothing(self, kelvo_sim):
        kelvo_sim.clear()
        assert sysctl_filter() == []
        assert sysctl_filter("") == []

    def test_result_is_a_new_list_each_time(self, tree):
        first, second = sysctl_filter(), sysctl_filter()
        assert first is not second
        assert names(first) == names(second)
        assert all(a is not b for a, b in zip(first, second, strict=True))


class TestNamedStart:
    def test_subtree_stops_at_its_boundary(self, tree, kelvo_sim):
        nodes, delta = call_delta(kelvo_sim, lambda: sysctl_filter("kern.sub"))
        assert names(nodes) == ["kern.sub.tunable", "kern.sub.readonly"]
        # Two entries, then kern.after ends the walk: nothing beyond it is visited.
        assert delta["nextnoskip"] == 3
        assert delta["format"] == 1 + 2
        assert delta["name"] == 2

    def test_subtree_with_skipped_entry_and_nodes(self, tree):
        assert names(sysctl_filter("kern")) == EVERYTHING[: EVERYTHING.index("vm")]

    def test_last_subtree_ends_at_the_end_of_the_tree(self, tree):
        assert names(sysctl_filter("vm")) == ["vm.below", "vm.loadavg"]

    def test_node_with_nothing_beneath(self, tree):
        assert sysctl_filter("kern.empty") == []

    @pytest.mark.parametrize("writable", [None, True, False])
    def test_leaf_start_ignores_writable(self, tree, writable):
        for name in ("kern.ostype", "kern.maxfiles", "kern.hidden"):
            (node,) = sysctl_filter(name, writable)
            assert node.name == name

    def test_leaf_start_makes_three_kernel_calls(self, tree, kelvo_sim):
        _, delta = call_delta(kelvo_sim, lambda: sysctl_filter("kern.ostype"))
        assert delta == {"name2oid": 1, "format": 1, "name": 1}

    @pytest.mark.parametrize(
        "mib",
        [
            "kern.nothing",
            "nothing",
            "kern.ostype.deeper",
            "kern..ostype",
            ".kern",
            "kern.sub.1x",
        ],
    )
    def test_name_that_does_not_resolve_lists_nothing(self, tree, mib):
        assert sysctl_filter(mib) == []

    def test_name_too_long_for_any_entry_lists_nothing(self, tree, kelvo_sim):
        _, delta = call_delta(kelvo_sim, lambda: sysctl_filter("k" * 2000))
        assert delta == {"name2oid": 1}
        assert sysctl_filter("k" * 2000) == []

    def test_dormant_entry_resolves_but_has_no_format(self, tree, kelvo_sim):
        # FreeBSD resolves the name of a dormant entry, then refuses its format.
        kelvo_sim.add("kern.asleep", kelvo_sim.INT, 1, flags=kelvo_sim.RD | kelvo_sim.DORMANT)
        with pytest.raises(FileNotFoundError):
            sysctl_filter("kern.asleep")
        assert kelvo.lookup("kern.asleep") is None

    @pytest.mark.parametrize(
        ("mib", "kernel_name"),
        [
            ("kern.ostype.", "kern.ostype"),
            ("vm.below", "vm.below"),
        ],
    )
    def test_names_come_from_the_kernel(self, tree, mib, kernel_name):
        (node,) = sysctl_filter(mib)
        assert node.name == kernel_name
        assert type(node.name) is str


class TestWritableFilter:
    @pytest.mark.parametrize(
        ("writable", "expected"),
        [
            (True, [n for n in LEAVES if n in WRITABLE]),
            (False, [n for n in LEAVES if n not in WRITABLE]),
            (None, LEAVES),
            (1, LEAVES),
            (0, LEAVES),
            ("yes", LEAVES),
            ([], LEAVES),
        ],
    )
    def test_only_identity_with_true_or_false_filters(self, tree, writable, expected):
        assert names(sysctl_filter(None, writable)) == expected
        assert names(sysctl_filter(writable=writable)) == expected

    def test_skipped_entries_still_advance_the_walk(self, tree, kelvo_sim):
        nodes, delta = call_delta(kelvo_sim, lambda: sysctl_filter("kern.sub", True))
        assert names(nodes) == ["kern.sub.tunable"]
        # A skipped entry costs its next and format queries, but no name query.
        assert delta["name"] == 1
        assert delta["format"] == 1 + 2


class TestObjects:
    def test_oid_agrees_with_the_kernel(self, tree):
        for node in sysctl_filter(""):
            assert node.oid == tree[node.name]
            assert type(node.oid) is list
            assert all(type(component) is int for component in node.oid)

    def test_negative_component(self, tree):
        (node,) = sysctl_filter("vm.below")
        assert node.oid == [2, -5]
        # The private numeric name carries the same 32 bits: the kernel finds it.
        assert node.description == "about vm.below"
        assert node.value == 1

    def test_private_numeric_name_is_a_separate_copy(self, tree):
        (node,) = sysctl_filter("kern.ostype")
        node.oid[:] = [9, 9, 9]
        assert node.description == "about kern.ostype"
        assert node.value == "text"

    def test_caches_start_empty(self, tree, kelvo_sim):
        (node,) = sysctl_filter("kern.maxfiles")
        _, delta = call_delta(kelvo_sim, lambda: (node.value, node.description))
        assert delta == {"size": 2, "fetch": 1, "description": 1}

    @pytest.mark.parametrize(
        ("flags", "writable", "tuneable"),
        [
            ("RD", False, False),
            ("RW", True, False),
            ("RD|TUN", False, True),
            ("RW|TUN", True, True),
            ("WR", True, False),
            ("RD|ANYBODY|SECURE|PRISON|DYN|MPSAFE|VNET|NOFETCH", False, False),
            ("RW|TUN|ANYBODY|SECURE|PRISON|DYN|MPSAFE|VNET|NOFETCH", True, True),
        ],
    )
    def test_flags(self, kelvo_sim, flags, writable, tuneable):
        kelvo_sim.clear()
        kelvo_sim.add("kern.x", kelvo_sim.INT, 1, flags=flags_of(kelvo_sim, flags))
        (node,) = sysctl_filter("kern.x")
        assert node.writable is writable
        assert node.tuneable is tuneable

    @pytest.mark.parametrize(
        "kind",
        [
            "INT",
            "STRING",
            "S64",
            "OPAQUE",
            "UINT",
            "LONG",
            "ULONG",
            "U64",
            "U8",
            "U16",
            "S8",
            "S16",
            "S32",
            "U32",
        ],
    )
    def test_type_is_the_kind_without_flags(self, kelvo_sim, kind):
        kelvo_sim.clear()
        number = getattr(kelvo_sim, kind)
        value = {"STRING": "s", "OPAQUE": b"\0"}.get(kind, 1)
        kelvo_sim.add("kern.x", number, value, flags=kelvo_sim.RW | kelvo_sim.TUN)
        (node,) = sysctl_filter("kern.x")
        assert node.type == number

    def test_deep_entry(self, kelvo_sim):
        kelvo_sim.clear()
        name = ".".join(f"n{i}" for i in range(22))
        oid = kelvo_sim.add(name, kelvo_sim.INT, 5)
        for start in (None, name):
            (node,) = sysctl_filter(start)
            assert node.name == name
            assert node.oid == oid
            assert node.value == 5
        # The walk without skipping lists every node on the way down as well.
        nodes = sysctl_filter("n0")
        assert names(nodes) == [".".join(f"n{i}" for i in range(depth)) for depth in range(2, 23)]
        assert nodes[-1].oid == oid

    def test_longest_name_the_name_buffer_holds(self, kelvo_sim):
        kelvo_sim.clear()
        name = "kern." + "n" * (1023 - len("kern."))
        kelvo_sim.add(name, kelvo_sim.INT, 1)
        (node,) = sysctl_filter()
        assert node.name == name

    def test_name_longer_than_the_name_buffer_fails_the_walk(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD", number=1)
        kelvo_sim.add("kern." + "n" * 1024, kelvo_sim.INT, 1, number=2)
        expect_os_error(errno.ENOMEM, sysctl_filter)

    @pytest.mark.parametrize("depth", [23, 24])
    def test_entry_deeper_than_the_entry_buffer_fails_the_walk(self, kelvo_sim, depth):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD", number=1)
        kelvo_sim.add(".".join(["kern"] + [f"n{i}" for i in range(depth - 1)]), kelvo_sim.INT, 5)
        expect_os_error(errno.ENOMEM, sysctl_filter)


class TestBadArguments:
    @pytest.mark.parametrize(
        ("args", "kwargs", "error"),
        [
            ((5,), {}, TypeError),
            ((b"kern",), {}, TypeError),
            ((["kern"],), {}, TypeError),
            (("ke\0rn",), {}, ValueError),
            (("kern", None, 3), {}, TypeError),
            ((), {"name": "kern"}, TypeError),
            (("kern",), {"mib": "kern"}, TypeError),
            (("\ud800",), {}, UnicodeEncodeError),
        ],
    )
    def test_refused_by_argument_parsing(self, tree, kelvo_sim, args, kwargs, error):
        before = kelvo_sim.calls()
        with pytest.raises(error):
            sysctl_filter(*args, **kwargs)
        assert kelvo_sim.calls() == before


def expect_os_error(code: int, call):
    with pytest.raises(OSError) as caught:
        call()
    assert caught.value.errno == code
    return caught.value


class TestKernelFailures:
    # (op, how many calls of it succeed first) for every kernel call a walk makes.
    ROOT_WALK_FAULTS = (
        [("next", k) for k in (0, 1, 3, len(LEAVES))]
        + [("format", k) for k in (0, 1, len(LEAVES) - 1)]
        + [("name", k) for k in (0, 1, len(LEAVES) - 1)]
    )

    @pytest.mark.parametrize(("op", "after"), ROOT_WALK_FAULTS)
    # errno 0 too: a failed call is a failure whatever code it leaves.
    @pytest.mark.parametrize("code", [errno.EIO, errno.EPERM, 0])
    def test_root_walk(self, tree, kelvo_sim, op, after, code):
        kelvo_sim.fail(op, code, after=after)
        expect_os_error(code, sysctl_filter)
        # The failure was one-off: the next walk is whole again.
        assert names(sysctl_filter()) == LEAVES

    @pytest.mark.parametrize(
        ("op", "after"),
        [
            ("name2oid", 0),
            ("format", 0),
            ("nextnoskip", 0),
            ("nextnoskip", 2),
            ("format", 2),
            ("name", 0),
            ("name", 1),
        ],
    )
    @pytest.mark.parametrize("code", [errno.EIO, 0])
    def test_subtree_walk(self, tree, kelvo_sim, op, after, code):
        kelvo_sim.fail(op, code, after=after)
        expect_os_error(code, lambda: sysctl_filter("kern.sub"))

    @pytest.mark.parametrize("op", ["name2oid", "format", "name"])
    def test_leaf_start(self, tree, kelvo_sim, op):
        kelvo_sim.fail(op, errno.EACCES)
        expect_os_error(errno.EACCES, lambda: sysctl_filter("kern.ostype"))

    def test_unknown_name_is_not_a_failure_but_other_resolution_errors_are(self, tree, kelvo_sim):
        kelvo_sim.fail("name2oid", errno.ENOENT)
        assert sysctl_filter("kern.ostype") == []
        kelvo_sim.fail("name2oid", errno.ENOMEM)
        expect_os_error(errno.ENOMEM, lambda: sysctl_filter("kern.ostype"))

    @pytest.mark.parametrize("after", [0, 2, len(LEAVES)])
    def test_enoent_from_the_next_query_ends_the_walk_normally(self, tree, kelvo_sim, after):
        kelvo_sim.fail("next", errno.ENOENT, after=after)
        assert names(sysctl_filter()) == LEAVES[:after]

    def test_entry_that_vanishes_before_its_format_query(self, tree, kelvo_sim):
        kelvo_sim.fail("format", errno.ENOENT, after=1)
        expect_os_error(errno.ENOENT, sysctl_filter)

    def test_vanished_entry_reports_enoent_from_the_name_query(self, tree, kelvo_sim):
        kelvo_sim.fail("name", errno.ENOENT, after=2)
        error = expect_os_error(errno.ENOENT, sysctl_filter)
        assert isinstance(error, FileNotFoundError)


def add_raw_name(sim, name: bytes, value: int) -> None:
    """Adds an int entry whose dotted name is arbitrary bytes.

    kelvo.sim.add() takes text; the library underneath takes bytes as they come.
    """
    mib = (ctypes.c_int * 24)()
    count = ctypes.c_size_t(0)
    data = value.to_bytes(4, sys.byteorder, signed=True)
    result = kelvo.sim._lib.kelvo_sim_add(
        name, sim.INT, sim.RD, None, None, data, len(data), None, 0, mib, ctypes.byref(count)
    )
    assert result == 0, kelvo.sim._lib.kelvo_sim_last_error()


class TestNameNotUtf8:
    @pytest.mark.parametrize("mib", [None, "", "kern"])
    def test_ends_the_walk_with_the_decoding_error(self, kelvo_sim, mib):
        kelvo_sim.clear()
        kelvo_sim.add("kern.good", kelvo_sim.INT, 1, number=1)
        add_raw_name(kelvo_sim, b"kern.bad\xff", 2)
        kelvo_sim.add("kern.later", kelvo_sim.INT, 3, number=2)
        with pytest.raises(UnicodeDecodeError) as caught:
            sysctl_filter(mib)
        assert caught.value.object == b"kern.bad\xff"
        # The rest of the tree is still reachable by name.
        assert names(sysctl_filter("kern.later")) == ["kern.later"]


class TestLeaks:
    def test_successful_walks(self, tree):
        assert_no_leak(
            lambda: (
                sysctl_filter(),
                sysctl_filter("kern.sub", True),
                sysctl_filter("kern.ostype"),
                sysctl_filter("kern.nothing"),
            ),
            repeats=500,
        )

    @pytest.mark.parametrize(
        ("op", "after", "mib"),
        [
            ("next", 3, None),
            ("format", 3, None),
            ("name", 3, None),
            ("name2oid", 0, "kern.sub"),
            ("format", 0, "kern.sub"),
            ("name", 1, "kern.sub"),
            ("name", 0, "kern.ostype"),
        ],
    )
    def test_failing_walks(self, tree, kelvo_sim, op, after, mib):
        def action():
            kelvo_sim.fail(op, errno.EIO, after=after)
            try:
                sysctl_filter(mib)
            except OSError as error:
                assert error.errno == errno.EIO
            else:
                raise AssertionError("the injected failure did not surface")

        assert_no_leak(action, repeats=500)

    def test_name_not_utf8(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.good", kelvo_sim.INT, 1, number=1)
        add_raw_name(kelvo_sim, b"kern.bad\xff", 2)

        def action():
            try:
                sysctl_filter()
            except UnicodeDecodeError:
                pass
            else:
                raise AssertionError("a name that is not UTF-8 was listed")

        assert_no_leak(action, repeats=500)

    def test_refused_arguments(self, tree):
        def action():
            for args in ((5,), ("a\0b",), ("a", None, 1)):
                try:
                    sysctl_filter(*args)
                except (TypeError, ValueError):
                    pass
                else:
                    raise AssertionError(f"filter{args} was accepted")

        assert_no_leak(action, repeats=500)
