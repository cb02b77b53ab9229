"""kelvo.sim, the Python handle on the simulated kernel: tree edits, values, errors."""

from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kelvo import sim

AUTO = 0x7FFFFFFF


def test_add_numbers_entries_counting_down_and_creates_parents(kelvo_sim):
    kelvo_sim.clear()
    assert kelvo_sim.add("x.y.z", kelvo_sim.INT, 1) == [AUTO, AUTO - 1, AUTO - 2]
    assert kelvo_sim.add("x.y.w", kelvo_sim.INT, 2, number=5) == [AUTO, AUTO - 1, 5]
    assert kelvo_sim.add("x.v", kelvo_sim.INT, 3) == [AUTO, AUTO - 3]
    with pytest.raises(ValueError, match="node"):
        kelvo_sim.raw("x.y")  # parents are plain nodes
    kelvo_sim.clear()
    assert kelvo_sim.add("q", kelvo_sim.NODE) == [AUTO]  # numbering restarts


def test_created_parents_are_plain_read_only_nodes(kelvo_sim, sim_kernel):
    kelvo_sim.clear()
    mib = kelvo_sim.add("p.leaf", kelvo_sim.STRING, "v", description="d")
    reply = sim_kernel.call([0, 4, mib[0]], 100)
    assert reply.data == (kelvo_sim.NODE | kelvo_sim.RD).to_bytes(4, sys.byteorder) + b"N\0"
    assert sim_kernel.call([0, 5, mib[0]], 100).errno == 2  # no description


@pytest.mark.parametrize(
    ("kind", "value", "stored"),
    [
        (sim.INT, -1, b"\xff\xff\xff\xff"),
        (sim.INT, 2**32 - 1, b"\xff\xff\xff\xff"),
        (sim.UINT, [1, 2], (1).to_bytes(4, sys.byteorder) + (2).to_bytes(4, sys.byteorder)),
        (sim.LONG, 2**63 - 1, (2**63 - 1).to_bytes(8, sys.byteorder)),
        (sim.U64, 2**64 - 1, b"\xff" * 8),
        (sim.S64, -(2**63), (2**63).to_bytes(8, sys.byteorder)),
        (sim.U8, 255, b"\xff"),
        (sim.S8, (-128, 127), b"\x80\x7f"),
        (sim.U16, 513, (513).to_bytes(2, sys.byteorder)),
        (sim.S16, -2, b"\xfe\xff" if sys.byteorder == "little" else b"\xff\xfe"),
        (sim.S32, 7, (7).to_bytes(4, sys.byteorder)),
        (sim.U32, [], b""),
        (sim.STRING, "héllo", "héllo".encode() + b"\0"),
        (sim.STRING, b"raw", b"raw"),
        (sim.OPAQUE, bytearray(b"\1\2"), b"\1\2"),
        (sim.INT, b"\1\2", b"\1\2"),  # raw bytes are stored as given
        (sim.NODE, b"", b""),
    ],
)
def test_add_packs_values_by_kind(kelvo_sim, kind, value, stored):
    kelvo_sim.add("k.v", kind, value)
    if kind == sim.NODE:
        with pytest.raises(ValueError):
            kelvo_sim.raw("k.v")
    else:
        assert kelvo_sim.raw("k.v") == stored


@given(kind=st.sampled_from([sim.INT, sim.UINT, sim.S64, sim.U64, sim.U8, sim.S16]), data=st.data())
def test_packed_integers_read_back_through_the_kernel(kind, data):
    width = {sim.INT: 4, sim.UINT: 4, sim.S64: 8, sim.U64: 8, sim.U8: 1, sim.S16: 2}[kind]
    values = data.draw(
        st.lists(st.integers(-(2 ** (8 * width - 1)), 2 ** (8 * width) - 1), max_size=4)
    )
    sim.clear()
    sim.add("h.v", kind, values)
    stored = sim.raw("h.v")
    assert [
        int.from_bytes(stored[i : i + width], sys.byteorder) for i in range(0, len(stored), width)
    ] == [v % 2 ** (8 * width) for v in values]


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        (("", sim.INT), {}, ValueError),
        (("a..b", sim.INT), {}, ValueError),
        (("a.", sim.INT), {}, ValueError),
        ((".".join(["c"] * 25), sim.INT), {}, ValueError),
        (("a.b", 0), {}, ValueError),
        (("a.b", 16), {}, ValueError),
        (("a.b", sim.U8, 256), {}, ValueError),
        (("a.b", sim.INT, -(2**31) - 1), {}, ValueError),
        (("a.b", sim.INT, "text"), {}, ValueError),
        (("a.b", sim.STRING, 5), {}, ValueError),
        (("a.b", sim.OPAQUE, [1]), {}, ValueError),
        (("a.b", sim.NODE, 1), {}, ValueError),
        (("a.b", sim.NODE, b"x"), {}, ValueError),
        (("a.b", sim.STRING, "a\0b"), {}, ValueError),
        (("a.b", sim.INT), {"flags": 0x4}, ValueError),
        (("a.b", sim.INT), {"number": 2**31}, ValueError),
        (("a.b", sim.INT), {"capacity": 10}, ValueError),
        (("a.b", sim.STRING, "long text"), {"capacity": 3}, ValueError),
        (("top", sim.NODE), {"number": 0}, ValueError),
        ((5, sim.INT), {}, TypeError),
        (("a.b", "int"), {}, TypeError),
        (("a.b", sim.INT, 1.5), {}, TypeError),
        (("a.b", sim.INT, [1, "2"]), {}, TypeError),
        (("a.b", sim.INT), {"fmt": 3}, TypeError),
        (("a.b", sim.INT), {"description": b"d"}, TypeError),
        (("a.b", sim.INT), {"number": "1"}, TypeError),
    ],
)
def test_add_rejects_bad_arguments_and_changes_nothing(kelvo_sim, sim_kernel, args, kwargs, error):
    kelvo_sim.clear()
    with pytest.raises(error):
        kelvo_sim.add(*args, **kwargs)
    assert sim_kernel.call([0, 7], 100).errno == 2  # the tree is still empty


@pytest.mark.parametrize(
    ("existing", "name", "kwargs"),
    [
        ("e.a", "e.a", {}),  # the name exists
        ("e.a", "e.b", {"number": None}),  # number taken (filled in below)
        ("e.a", "e.a.b", {}),  # the parent is a leaf
    ],
)
def test_add_conflicts(kelvo_sim, existing, name, kwargs):
    kelvo_sim.clear()
    mib = kelvo_sim.add(existing, kelvo_sim.INT, 1)
    if "number" in kwargs:
        kwargs = {"number": mib[-1]}
    with pytest.raises(ValueError):
        kelvo_sim.add(name, kelvo_sim.INT, 2, **kwargs)
    assert kelvo_sim.raw(existing) == (1).to_bytes(4, sys.byteorder)


def test_remove_takes_the_subtree(kelvo_sim):
    kelvo_sim.add("r.a.b", kelvo_sim.INT, 1)
    kelvo_sim.add("r.c", kelvo_sim.INT, 1)
    kelvo_sim.remove("r.a")
    with pytest.raises(KeyError):
        kelvo_sim.raw("r.a.b")
    assert kelvo_sim.raw("r.c") == (1).to_bytes(4, sys.byteorder)
    with pytest.raises(KeyError):
        kelvo_sim.remove("r.a")


def test_set_raw_replaces_bytes_and_widens_a_string(kelvo_sim, sim_kernel):
    mib = kelvo_sim.add("s.t", kelvo_sim.STRING, "ab", flags=kelvo_sim.RW, capacity=4)
    kelvo_sim.set_raw("s.t", b"longer text\0")
    assert sim_kernel.call(mib, 100).data == b"longer text\0"
    assert sim_kernel.call(mib, None, b"0123456789a").ok  # capacity grew to 12
    with pytest.raises(KeyError):
        kelvo_sim.set_raw("s.none", b"")
    with pytest.raises(TypeError):
        kelvo_sim.set_raw("s.t", "text")


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: sim.set_uid(-1), ValueError),
        (lambda: sim.set_uid("0"), TypeError),
        (lambda: sim.set_securelevel(2**31), ValueError),
        (lambda: sim.raw(None), TypeError),
        (lambda: sim.raw("kern..ostype"), ValueError),
        (lambda: sim.raw("kern.no_such_entry"), KeyError),
        (lambda: sim.remove(""), ValueError),
        (lambda: sim.load(b"text"), TypeError),
    ],
)
def test_argument_errors(kelvo_sim, call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("name", ["kern.securelevel", "kern.proc.all"])
def test_values_made_by_a_handler_have_no_raw_bytes(kelvo_sim, name):
    # Their value is computed at read time: stored bytes would be neither what the
    # kernel answers nor a way to change it.
    with pytest.raises(ValueError, match="handler"):
        kelvo_sim.raw(name)
    with pytest.raises(ValueError, match="handler"):
        kelvo_sim.set_raw(name, (5).to_bytes(4, sys.byteorder))


def test_a_counter_keeps_its_count_in_raw_bytes(kelvo_sim, sim_kernel):
    kelvo_sim.load("c 1 node RD - - -\nc.n 1 u64 RD - @counter -")
    kelvo_sim.set_raw("c.n", (41).to_bytes(8, sys.byteorder))
    assert sim_kernel.call([1, 1], 8).data == (41).to_bytes(8, sys.byteorder)
    assert kelvo_sim.raw("c.n") == (42).to_bytes(8, sys.byteorder)


@pytest.mark.parametrize(
    "text",
    [
        "a 1 node RD - - -\na 2 node RD - - -",
        "a.b 1 int RD - 1 -",
    ],
)
def test_load_error_names_the_line_and_keeps_the_tree(kelvo_sim, text):
    with pytest.raises(ValueError, match=r"line [12]"):
        kelvo_sim.load(text)
    assert kelvo_sim.raw("kern.ostype") == b"FreeBSD\0"


def test_clear_empties_the_tree(kelvo_sim, sim_kernel):
    kelvo_sim.clear()
    for query in (2, 7):
        assert sim_kernel.call([0, query], 100).errno == 2
    assert sim_kernel.name2mib("kern.ostype")[1] == 2


def test_reset_brings_back_the_default_tree(kelvo_sim):
    kelvo_sim.remove("kern")
    kelvo_sim.reset()
    assert kelvo_sim.raw("kern.ostype") == b"FreeBSD\0"


def test_the_extension_sees_the_same_kernel(kelvo_sim):
    kelvo = pytest.importorskip("kelvo")
    kelvo_sim.add("kern.kelvo_probe", kelvo_sim.INT, 41, flags=kelvo_sim.RW)
    [probe] = kelvo.filter("kern.kelvo_probe")
    assert probe.value == 41
    probe.value = 42
    assert kelvo_sim.raw("kern.kelvo_probe") == (42).to_bytes(4, sys.byteorder)


def test_import_in_a_build_without_the_simulator_explains_itself(tmp_path):
    # The package as a build for FreeBSD's sysctl(3) has it, down to what kelvo.sim reads.
    package = tmp_path / "kelvo"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "_native.py").write_text("SIMULATED = False\n")
    shutil.copy(Path(sim.__file__), package / "sim.py")
    shutil.copy(Path(sim.__file__).with_name("_kinds.py"), package / "_kinds.py")
    code = textwrap.dedent("""
        try:
            import kelvo.sim
        except ImportError as error:
            print(error)
    """)
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, check=True
    )
    assert result.stdout.startswith("kelvo.sim exists only where kelvo is built with its ")
    assert "talks to the real kernel" in result.stdout


def test_the_fixture_yields_a_reset_simulator(kelvo_sim):
    assert isinstance(kelvo_sim, sim.Simulator)
    assert set(kelvo_sim.calls().values()) == {0}


@pytest.mark.parametrize(
    ("added", "expected"),
    [
        (["kern.x"], [1, AUTO]),
        (["p1003_1b"], [9]),
        (["net.inet.y"], [4, AUTO, AUTO - 1]),
        (["zz", "vm.a"], [2, AUTO - 1]),  # the counter goes on for the others
        (["kern2.a"], [AUTO, AUTO - 1]),  # only the exact names
    ],
)
def test_add_gives_top_level_names_their_fixed_numbers(kelvo_sim, added, expected):
    kelvo_sim.clear()
    for name in added:
        mib = kelvo_sim.add(name, kelvo_sim.NODE if "." not in name else kelvo_sim.INT)
    assert mib == expected


def test_a_fixed_number_already_taken_falls_back_to_counting(kelvo_sim):
    kelvo_sim.clear()
    kelvo_sim.add("other", kelvo_sim.NODE, number=1)
    assert kelvo_sim.add("kern", kelvo_sim.NODE) == [AUTO]


def test_add_takes_a_label_and_any_flag_bits(kelvo_sim, sim_kernel):
    kelvo_sim.clear()
    flags = kelvo_sim.RD | kelvo_sim.STATS | kelvo_sim.CAPRD | 0x100
    mib = kelvo_sim.add("l.x", kelvo_sim.U64, 1, flags=flags, label="counter of x")
    assert sim_kernel.call([0, 6, *mib], 100).data == b"counter of x\0"
    assert sim_kernel.call([0, 6, mib[0]], 100).errno == 2  # the created parent has none
    assert sim_kernel.call([0, 4, *mib], 100).data[:4] == (flags | 9).to_bytes(4, sys.byteorder)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"flags": 2**32}, ValueError),
        ({"flags": -1}, ValueError),
        ({"label": "a\0b"}, ValueError),
        ({"label": b"x"}, TypeError),
    ],
)
def test_add_refuses_bad_flags_and_labels(kelvo_sim, kwargs, error):
    with pytest.raises(error):
        kelvo_sim.add("l.y", kelvo_sim.INT, 1, **kwargs)


def test_fail_allocation_arguments(kelvo_sim):
    with pytest.raises(ValueError):
        kelvo_sim.fail_allocation(-1)
    kelvo_sim.fail_allocation(0)
    assert kelvo_sim.allocation_failed() is False
