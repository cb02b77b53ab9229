"""kelvo._native: lookup(), format_of(), kind_word(), raw_value() and the module's start-up."""

from __future__ import annotations

import ctypes
import errno
import shutil
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo
import kelvo._native as native
from _kelvo import Sysctl
from leakcheck import assert_no_leak
from simtools import call_delta


@pytest.fixture
def tree(sim):
    """A few entries of every sort lookup() meets: leaves, a node, a skip entry."""
    sim.add("kern.ostype", sim.STRING, "FreeBSD", number=1, description="System name")
    sim.add("kern.maxfiles", sim.INT, 1000, flags=sim.RW, number=7)
    sim.add("kern.sub.tunable", sim.UINT, 5, flags=sim.RW | sim.TUN)
    sim.add("kern.hidden", sim.INT, 7, flags=sim.RD | sim.SKIP)
    sim.add("dev.cpu.0.temperature", sim.INT, 3231, flags=sim.RD | sim.DYN, fmt="IK")
    sim.add("vm.negative", sim.INT, 1, number=-5)
    return sim


LEAVES = [
    "kern.ostype",
    "kern.maxfiles",
    "kern.sub.tunable",
    "kern.hidden",
    "dev.cpu.0.temperature",
    "vm.negative",
]


def outcome(obj, attribute: str):
    """The attribute's value, or the type of the exception reading it raises."""
    try:
        return getattr(obj, attribute)
    except Exception as error:
        return type(error)


def expect_os_error(code: int, call) -> OSError:
    with pytest.raises(OSError) as caught:
        call()
    assert caught.value.errno == code
    return caught.value


class TestLookup:
    @pytest.mark.parametrize("name", LEAVES)
    def test_leaf_is_the_object_filter_makes(self, tree, name):
        found = native.lookup(name)
        (listed,) = kelvo.filter(name)
        assert type(found) is Sysctl
        for attribute in ("name", "oid", "type", "writable", "tuneable", "value", "description"):
            assert outcome(found, attribute) == outcome(listed, attribute), attribute
        assert native.format_of(found) == native.format_of(listed)
        assert native.kind_word(found) == native.kind_word(listed)

    def test_node(self, tree):
        node = native.lookup("kern.sub")
        assert (node.name, node.type, node.writable) == ("kern.sub", kelvo.CTLTYPE_NODE, False)
        assert node.oid == kelvo.filter("kern.sub.tunable")[0].oid[:2]
        assert node.value is None

    def test_name_comes_from_the_kernel(self, tree):
        assert native.lookup("kern.maxfiles.").name == "kern.maxfiles"

    def test_object_writes_the_kernel(self, tree):
        native.lookup("kern.maxfiles").value = 2000
        assert native.lookup("kern.maxfiles").value == 2000

    @pytest.mark.parametrize(
        "name",
        [
            "no.such",
            "kern.nothing",
            "kern.ostype.deeper",
            "",
            "kern..ostype",
            ".kern",
        ],
    )
    def test_unknown_name_is_none_after_one_kernel_call(self, tree, name):
        found, delta = call_delta(tree, lambda: native.lookup(name))
        assert found is None
        assert delta == {"name2oid": 1}

    def test_default_tree_costs(self, kelvo_sim):
        found, delta = call_delta(kelvo_sim, lambda: native.lookup("kern.maxfiles"))
        assert found.name == "kern.maxfiles"
        assert delta == {"name2oid": 1, "format": 1, "name": 1}
        missing, delta = call_delta(kelvo_sim, lambda: native.lookup("no.such"))
        assert missing is None
        assert delta == {"name2oid": 1}

    def test_name_too_long_for_the_kernel(self, tree):
        expect_os_error(errno.ENAMETOOLONG, lambda: native.lookup("kern." + "x" * 1024))

    @pytest.mark.parametrize(
        ("args", "kwargs", "error"),
        [
            ((5,), {}, TypeError),
            ((b"kern.ostype",), {}, TypeError),
            ((None,), {}, TypeError),
            (("kern\0.ostype",), {}, ValueError),
            (("kern.\ud800",), {}, UnicodeEncodeError),
            ((), {}, TypeError),
            (("kern.ostype", "x"), {}, TypeError),
            ((), {"name": "kern.ostype"}, TypeError),
        ],
    )
    def test_refused_arguments_reach_no_kernel(self, tree, args, kwargs, error):
        before = tree.calls()
        with pytest.raises(error):
            native.lookup(*args, **kwargs)
        assert tree.calls() == before


class TestLookupFailures:
    @pytest.mark.parametrize("op", ["name2oid", "format", "name"])
    @pytest.mark.parametrize("code", [errno.EIO, errno.EPERM, 0])
    def test_any_failure_but_enoent_is_oserror(self, tree, op, code):
        tree.fail(op, code)
        expect_os_error(code, lambda: native.lookup("kern.maxfiles"))
        assert native.lookup("kern.maxfiles").value == 1000  # the failure was one-off

    @pytest.mark.parametrize("op", ["name2oid", "format", "name"])
    def test_enoent_from_any_call_means_no_such_entry(self, tree, op):
        tree.fail(op, errno.ENOENT)
        assert native.lookup("kern.maxfiles") is None

    @pytest.mark.parametrize(("op", "filename"), [("name2oid", None), ("format", "kern.maxfiles")])
    def test_a_format_that_cannot_be_read_names_the_entry(self, tree, op, filename):
        # The name resolved, the format did not: the error says of which entry.
        tree.fail(op, errno.ENOMEM)
        error = expect_os_error(errno.ENOMEM, lambda: native.lookup("kern.maxfiles"))
        assert error.filename == filename


class TestWalkNext:
    def walk(self, after, include_skipped):
        names = []
        while (obj := native.walk_next(after, include_skipped)) is not None:
            names.append(obj.name)
            after = obj.oid
        return names

    @pytest.mark.parametrize("include_skipped", [False, True])
    def test_steps_as_filter_walks(self, kelvo_sim, include_skipped):
        walked = self.walk([1], include_skipped)
        listed = kelvo.filter("" if include_skipped else None)
        assert walked == [obj.name for obj in listed]
        assert len(walked) > 1000

    def test_objects_are_made_as_filter_makes_them(self, tree):
        obj = native.walk_next(native.lookup("kern.ostype").oid, False)
        (same,) = kelvo.filter(obj.name)
        assert (obj.oid, obj.type, native.kind_word(obj), native.format_of(obj), obj.value) == (
            same.oid,
            same.type,
            native.kind_word(same),
            native.format_of(same),
            same.value,
        )

    def test_past_the_last_entry(self, tree):
        assert native.walk_next([0x7FFFFFFF], True) is None

    def test_an_entry_deeper_than_22_components(self, sim):
        sim.add("a." + ".".join(["b"] * 22), sim.INT, 1)  # 23 components
        after = []
        for depth in range(1, 23):  # the nodes down to it
            after = native.walk_next(after, True).oid
            assert len(after) == depth
        expect_os_error(errno.ENOMEM, lambda: native.walk_next(after, True))

    @pytest.mark.parametrize("op", ["next", "format", "name"])
    def test_kernel_failures(self, tree, op):
        tree.fail(op, errno.EIO)
        expect_os_error(errno.EIO, lambda: native.walk_next([1], False))
        assert native.walk_next([1], False).name == "kern.ostype"  # the failure was one-off

    @pytest.mark.parametrize(
        ("after", "error"),
        [
            (None, TypeError),
            ("1.2", TypeError),
            ([1, "2"], TypeError),
            ([2**31], OverflowError),
            ([-(2**31) - 1], OverflowError),
            ([1] * 25, ValueError),
        ],
    )
    def test_refused_arguments_reach_no_kernel(self, tree, after, error):
        before = tree.calls()
        with pytest.raises(error):
            native.walk_next(after, False)
        assert tree.calls() == before

    def test_no_leaks(self, tree):
        def action():
            native.walk_next([1], False)
            native.walk_next([0x7FFFFFFF], True)
            tree.fail("format", errno.EIO)
            with pytest.raises(OSError):
                native.walk_next([1], True)
            with pytest.raises(TypeError):
                native.walk_next([1, "x"], True)

        assert_no_leak(action, repeats=500)


class TestFormatOf:
    @pytest.mark.parametrize(
        ("name", "fmt"),
        [
            ("kern.ostype", "A"),
            ("kern.maxfiles", "I"),
            ("kern.clockrate", "S,clockinfo"),
            ("kern.boottime", "S,timeval"),
            ("vm.loadavg", "S,loadavg"),
            ("vm.vmtotal", "S,vmtotal"),
            ("hw.pagesizes", "S,pagesizes"),
            ("hw.physmem", "LU"),
            ("dev.cpu.0.temperature", "IK"),
            ("machdep.tsc_shift", "C"),
            ("kern.ipc", "N"),
        ],
    )
    def test_default_tree(self, kelvo_sim, name, fmt):
        assert native.format_of(native.lookup(name)) == fmt
        (listed,) = kelvo.filter(name) if fmt != "N" else [native.lookup(name)]
        assert native.format_of(listed) == fmt

    def test_objects_from_a_walk(self, tree):
        formats = {obj.name: native.format_of(obj) for obj in kelvo.filter("")}
        assert formats["kern.sub"] == "N"
        assert formats["dev.cpu.0.temperature"] == "IK"
        assert formats["kern.ostype"] == "A"

    @pytest.mark.parametrize("function", [native.format_of, native.kind_word])
    def test_objects_built_by_a_script_have_none(self, function):
        assert function(Sysctl("kern.ostype", value="FreeBSD", type=3)) is None
        assert function(Sysctl.__new__(Sysctl)) is None

    @pytest.mark.parametrize("function", [native.format_of, native.kind_word])
    @pytest.mark.parametrize("args", [(), (5,), (None,), ("kern.ostype",), (Sysctl,)])
    def test_anything_but_one_sysctl_is_refused(self, function, args):
        with pytest.raises(TypeError):
            function(*args)

    @pytest.mark.parametrize("function", [native.format_of, native.kind_word])
    def test_two_arguments_are_refused(self, function):
        obj = Sysctl("x")
        with pytest.raises(TypeError):
            function(obj, obj)

    def test_format_text_that_is_not_utf8_raises_the_decoding_error(self, sim):
        # kelvo.sim.add() takes text; the library beneath takes the format's bytes.
        mib = (ctypes.c_int * 24)()
        count = ctypes.c_size_t(0)
        value = (1).to_bytes(4, sys.byteorder)
        assert (
            sim._lib.kelvo_sim_add(
                b"kern.x",
                sim.INT,
                sim.RD,
                b"I\xff",
                None,
                value,
                len(value),
                None,
                0,
                mib,
                ctypes.byref(count),
            )
            == 0
        )
        obj = native.lookup("kern.x")
        with pytest.raises(UnicodeDecodeError):
            native.format_of(obj)
        assert native.kind_word(obj) == sim.INT | sim.RD


ALL_FLAGS = [
    "RD",
    "WR",
    "ANYBODY",
    "SECURE",
    "PRISON",
    "DYN",
    "SKIP",
    "TUN",
    "MPSAFE",
    "VNET",
    "NOFETCH",
]


class TestKindWord:
    @pytest.mark.parametrize(
        ("name", "flags"),
        [
            ("kern.ostype", ["RD"]),
            ("kern.maxfiles", ["RD", "WR"]),
            ("kern.sub.tunable", ["RD", "WR", "TUN"]),
            ("kern.hidden", ["RD", "SKIP"]),
            ("dev.cpu.0.temperature", ["RD", "DYN"]),
        ],
    )
    def test_keeps_every_flag(self, tree, name, flags):
        obj = native.lookup(name)
        expected = obj.type
        for flag in flags:
            expected |= getattr(tree, flag)
        assert native.kind_word(obj) == expected
        assert native.kind_word(obj) & kelvo.CTLTYPE == obj.type

    def test_default_tree_flags(self, kelvo_sim):
        sim = kelvo_sim
        assert native.kind_word(native.lookup("net.inet.tcp.hostcache.list")) & sim.SKIP
        assert native.kind_word(native.lookup("dev.cpu.0.temperature")) & sim.DYN
        assert native.kind_word(native.lookup("kern.maxproc")) & sim.TUN

    @settings(
        suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=60, deadline=None
    )
    @given(
        kind=st.sampled_from([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]),
        flags=st.sets(st.sampled_from(ALL_FLAGS)),
        fmt=st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=1019),
    )
    def test_word_and_text_survive_side_by_side(self, sim, kind, flags, fmt):
        # The word sits right after the text's NUL in the same block, whatever the
        # text's length.
        sim.clear()
        word = kind
        for flag in flags:
            word |= getattr(sim, flag)
        sim.add("kern.x", kind, flags=word & ~0xF, fmt=fmt)
        obj = native.lookup("kern.x")
        assert (native.kind_word(obj), native.format_of(obj)) == (word, fmt)

    def test_format_text_longer_than_the_answer_buffer(self, sim):
        sim.add("kern.x", sim.INT, 1, fmt="I" * 1020)
        expect_os_error(errno.ENOMEM, lambda: native.lookup("kern.x"))


class TestRawValue:
    def test_every_byte_the_kernel_delivers(self, tree):
        tree.set_raw("kern.maxfiles", b"\x01\x02\x03\x04\x05")  # one int and a stray byte
        obj = native.lookup("kern.maxfiles")
        assert native.raw_value(obj) == b"\x01\x02\x03\x04\x05"
        assert native.raw_value(native.lookup("kern.ostype")) == b"FreeBSD\0"

    def test_reads_afresh_and_leaves_the_cache_alone(self, tree):
        obj = native.lookup("kern.maxfiles")
        assert obj.value == 1000
        tree.set_raw("kern.maxfiles", (5).to_bytes(4, sys.byteorder))
        _, delta = call_delta(tree, lambda: native.raw_value(obj))
        assert delta == {"size": 1, "fetch": 1}
        assert native.raw_value(obj) == (5).to_bytes(4, sys.byteorder)
        assert obj.value == 1000

    @pytest.mark.parametrize(
        "bufsize, outcome", [(4, b"\xe8\x03\x00\x00"), (64, b"\xe8\x03\x00\x00"), (3, errno.ENOMEM)]
    )
    def test_a_fixed_buffer_is_one_fetch_of_that_size(self, tree, bufsize, outcome):
        obj = native.lookup("kern.maxfiles")
        if isinstance(outcome, bytes):
            result, delta = call_delta(tree, lambda: native.raw_value(obj, bufsize))
            assert (result, delta) == (outcome, {"fetch": 1})
        else:
            expect_os_error(outcome, lambda: native.raw_value(obj, bufsize))

    def test_kernel_refusals(self, tree):
        expect_os_error(errno.EISDIR, lambda: native.raw_value(native.lookup("kern.sub")))
        obj = native.lookup("kern.maxfiles")
        tree.fail("fetch", errno.EIO)
        expect_os_error(errno.EIO, lambda: native.raw_value(obj))

    @pytest.mark.parametrize(
        "args, error",
        [
            ((Sysctl("kern.maxfiles"),), ValueError),  # no numeric name of its own
            (("kern.maxfiles",), TypeError),
            ((), TypeError),
        ],
    )
    def test_refused_arguments_reach_no_kernel(self, tree, args, error):
        _, delta = call_delta(tree, lambda: pytest.raises(error, native.raw_value, *args))
        assert delta == {}

    def test_negative_bufsize_is_refused(self, tree):
        with pytest.raises(ValueError):
            native.raw_value(native.lookup("kern.maxfiles"), -1)


class TestLeaks:
    def test_lookups(self, tree):
        def action():
            native.lookup("kern.maxfiles")
            native.lookup("kern.sub")
            native.lookup("no.such")
            obj = native.lookup("dev.cpu.0.temperature")
            native.format_of(obj)
            native.kind_word(obj)
            native.raw_value(obj)
            with pytest.raises(OSError):
                native.raw_value(obj, 2)  # too small for the value: ENOMEM

        assert_no_leak(action, repeats=500)

    @pytest.mark.parametrize(
        ("op", "code"),
        [
            ("name2oid", errno.EIO),
            ("format", errno.EIO),
            ("name", errno.EIO),
            ("format", errno.ENOENT),
            ("name", errno.ENOENT),
        ],
    )
    def test_failing_lookups(self, tree, op, code):
        def action():
            tree.fail(op, code)
            try:
                native.lookup("kern.maxfiles")
            except OSError as error:
                assert error.errno == code
            else:
                assert code == errno.ENOENT

        assert_no_leak(action, repeats=500)

    def test_refused_arguments(self, tree):
        def action():
            for call in (
                lambda: native.lookup(5),
                lambda: native.lookup("a\0b"),
                lambda: native.format_of(5),
                lambda: native.kind_word("x"),
            ):
                try:
                    call()
                except (TypeError, ValueError):
                    pass

        assert_no_leak(action, repeats=500)


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


class TestModule:
    @pytest.mark.parametrize(
        "sysctl",
        [
            "fake.Sysctl = int",
            "fake.Sysctl = type('Sysctl', (), {'__slots__': ('a', 'b')})",
            "fake.Sysctl = None",
            "pass",
        ],
    )
    def test_refuses_a_sysctl_type_it_was_not_built_for(self, sysctl):
        # Loads the extension itself under a stand-in _kelvo (importing it through the
        # package would import the real _kelvo first).
        result = run_python(f"""
            import importlib.util, sys, types
            fake = types.ModuleType("_kelvo")
            {sysctl}
            sys.modules["_kelvo"] = fake
            spec = importlib.util.spec_from_file_location("kelvo._native", {native.__file__!r})
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
            except ImportError as error:
                print("ImportError:", error)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("ImportError: kelvo._native: _kelvo.Sysctl is not")

    def test_objects_are_kelvo_objects(self):
        import _kelvo

        assert type(native.lookup("kern.ostype")) is _kelvo.Sysctl

    def test_fresh_interpreter_imports_and_exits_cleanly(self):
        result = run_python("""
            import kelvo._native as native
            print(native.lookup("kern.ostype").value)
        """)
        assert (result.returncode, result.stdout.strip()) == (0, "FreeBSD"), result.stderr

    def test_signatures(self):
        import inspect

        assert str(inspect.signature(native.lookup)) == "(name, /)"
        assert str(inspect.signature(native.format_of)) == "(obj, /)"
        assert str(inspect.signature(native.kind_word)) == "(obj, /)"

    @pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
    def test_exports_only_its_entry_point(self):
        result = subprocess.run(
            ["nm", "-D", "--defined-only", native.__file__],
            capture_output=True,
            text=True,
            check=True,
        )
        symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
        assert symbols == ["PyInit__native"]
