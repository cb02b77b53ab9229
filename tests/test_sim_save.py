"""Saving whole trees: the canonical form, round trips, loading from files and the
KELVO_SIM_TREE start tree."""

from __future__ import annotations

import ctypes
import errno
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo
import kelvo.sim
from conftest import SimKernel

# Every kind, named and unnamed flag bits, labels, odd values, handlers, descriptions
# none, empty and not UTF-8, formats default, custom and empty, capacities, odd names.
RICH_TREE = r"""
r                1    node    RW|MPSAFE             -      -                     "root of the rich tree"  label="top"
r.neg            -5   int     RD                    -      1                     -
r.i              1    int     RD|0x00000100|STATS   -      -5,0,2147483647       "ints"
r.s64            2    s64     RW                    "Q"    -9223372036854775808  ""
r.str            3    string  PRISON|RW             -      "tab\there \"q\" \\ caf\xc3\xa9"  -  cap=4096
r.rawstr         4    string  RD                    -      hex:616200626300      "two NULs"
r.nonul          5    string  RD                    -      hex:6869              -
r.badutf         6    string  RD                    -      hex:ff00              -
r.emptystr       7    string  RD                    -      -                     -
r.nobytes        8    string  RD                    -      hex:                  -
r.opq            9    opaque  RD                    ""     hex:00FF              "\x01\xe9"
r.ulong          10   ulong   RD|TUN|NOFETCH        LU     0xffffffffffffffff    -
r.u64            11   u64     RD|CAPRW              -      hex:0102030405        -
r.u8             12   u8      RW|ANYBODY            -      0,255                 -
r.u16            13   u16     RD|SECURE|0x00100000  -      65535                 -
r.s8             14   s8      RD|DYN|SKIP           -      -128                  -
r.s16            15   s16     RD|VNET|DYING         -      -32768                -
r.s32            16   s32     RD|NEEDGIANT          -      -1                    -
r.u32            17   u32     RD|DORMANT            -      4294967295            -
r.uint           18   uint    RD                    IK     3231                  -
r.long           19   long    RD                    -      -                     -
"r.odd name#1"   20   int     RD                    -      1                     -
r.empty          21   node    RD                    -      -                     ""
r.h              22   node    RD|MPSAFE             -      @proc_all             "processes"
r.args           23   node    RD                    -      @proc_arg             -
r.cnt            24   u64     RD|STATS              -      @counter              -
r.lvl            25   int     RW                    -      @securelevel          -
r.over           26   string  RD|SKIP               -      @overreport           -
r.tick           27   long    RD                    -      @ticks                -
r.gone           28   int     RD                    -      @fails(EPERM)         -
r.gonenode       29   node    RD                    -      @fails(ENOENT)        -
r.sub            30   node    RD|SKIP               -      -                     -
r.sub.deep       1    node    RD                    -      -                     -
r.sub.deep.x     7    int     RD                    -      1                     -  label="x\ty"
"r.q\"uote"      31   int     RD                    -      1                     -
r.café           32   int     RD                    -      1                     -
r.wo             33   int     WR                    -      0                     -
"""

RICH_CANONICAL = r"""r 1 node RW|MPSAFE - - "root of the rich tree" label="top"
r.neg -5 int RD - 1 -
r.i 1 int RD|STATS|0x00000100 - -5,0,2147483647 "ints"
r.s64 2 s64 RW - -9223372036854775808 ""
r.str 3 string RW|PRISON - "tab\there \"q\" \\ café" - cap=4096
r.rawstr 4 string RD - hex:616200626300 "two NULs"
r.nonul 5 string RD - hex:6869 -
r.badutf 6 string RD - hex:ff00 -
r.emptystr 7 string RD - "" -
r.nobytes 8 string RD - hex: -
r.opq 9 opaque RD "" hex:00ff "\x01\xe9"
r.ulong 10 ulong RD|TUN|NOFETCH - 18446744073709551615 -
r.u64 11 u64 RD|CAPRD|CAPWR - hex:0102030405 -
r.u8 12 u8 RW|ANYBODY - 0,255 -
r.u16 13 u16 RD|SECURE|0x00100000 - 65535 -
r.s8 14 s8 RD|DYN|SKIP - -128 -
r.s16 15 s16 RD|VNET|DYING - -32768 -
r.s32 16 s32 RD|NEEDGIANT - -1 -
r.u32 17 u32 RD|DORMANT - 4294967295 -
r.uint 18 uint RD "IK" 3231 -
r.long 19 long RD - - -
"r.odd name#1" 20 int RD - 1 -
r.empty 21 node RD - - ""
r.h 22 node RD|MPSAFE - @proc_all "processes"
r.args 23 node RD - @proc_arg -
r.cnt 24 u64 RD|STATS - @counter -
r.lvl 25 int RW - @securelevel -
r.over 26 string RD|SKIP - @overreport -
r.tick 27 long RD - @ticks -
r.gone 28 int RD - @fails(EPERM) -
r.gonenode 29 node RD - @fails(ENOENT) -
r.sub 30 node RD|SKIP - - -
r.sub.deep 1 node RD - - -
r.sub.deep.x 7 int RD - 1 - label="x\ty"
"r.q\"uote" 31 int RD - 1 -
r.café 32 int RD - 1 -
r.wo 33 int WR - 0 -
"""

# Values that change between two reads of the same tree: only their size is compared.
VOLATILE = {"r.tick"}


def test_the_canonical_form(kelvo_sim):
    kelvo_sim.load(RICH_TREE)
    assert kelvo_sim.save() == RICH_CANONICAL


def reply_of(reply):
    return (reply.ok, reply.errno, reply.length, reply.data)


def kernel_snapshot(kernel: SimKernel, volatile=frozenset()) -> dict:
    """Everything the kernel calls tell about the tree: both walks, and for every entry
    its name, kind word and format, description, label and value."""
    walks = {}
    for query in (2, 7):
        found, current = [], []
        while (reply := kernel.call([0, query, *current], 24 * 4)).ok:
            current = reply.ints()
            found.append(current)
        assert reply.errno == errno.ENOENT
        walks[query] = found
    entries = {}
    for mib in walks[7]:
        name = kernel.call([0, 1, *mib], 4096).data
        meta = [reply_of(kernel.call([0, query, *mib], 4096)) for query in (4, 5, 6)]
        size = kernel.call(mib)
        value = kernel.call(mib, 1 << 16)
        if name.rstrip(b"\0").decode() in volatile:
            value = (value.ok, value.errno, len(value.data or b""))
        else:
            value = reply_of(value)
        entries[tuple(mib)] = (name, meta, reply_of(size), value)
    return {"walks": walks, "entries": entries}


def kelvo_snapshot(volatile=frozenset()) -> list:
    """What kelvo's own objects show of the tree."""

    def attempt(read):
        try:
            return read()
        except Exception as error:  # an entry that refuses is part of the picture
            return type(error).__name__, getattr(error, "errno", None)

    shown = []
    for obj in kelvo.filter():
        value = None if obj.name in volatile else attempt(lambda: obj.value)
        shown.append(
            (
                obj.name,
                list(obj.oid),
                obj.type,
                obj.writable,
                obj.tuneable,
                value,
                attempt(lambda: obj.description),
            )
        )
    return shown


def assert_round_trip(sim, kernel, volatile=frozenset()):
    before = kernel_snapshot(kernel, volatile), kelvo_snapshot(volatile)
    saved = sim.save()
    sim.clear()
    sim.load(saved)
    assert sim.save() == saved
    assert (kernel_snapshot(kernel, volatile), kelvo_snapshot(volatile)) == before
    return saved


def test_rich_tree_round_trips(kelvo_sim, sim_kernel):
    kelvo_sim.load(RICH_TREE)
    assert assert_round_trip(kelvo_sim, sim_kernel, VOLATILE) == RICH_CANONICAL


def test_default_tree_round_trips(kelvo_sim, sim_kernel):
    saved = assert_round_trip(kelvo_sim, sim_kernel)
    assert len(saved.splitlines()) > 3000
    assert "@for" not in saved


# Random trees built through the C API, with bytes as they come.
component = st.text(
    st.characters(blacklist_characters=".\0", blacklist_categories=("Cs",)), min_size=1, max_size=8
)
c_text = st.binary(max_size=12).map(lambda data: data.replace(b"\0", b"")) | st.none()
entry = st.fixed_dictionaries(
    {
        "path": st.lists(component, min_size=1, max_size=3),
        "kind": st.integers(2, 15),
        "flags": st.integers(0, 2**32 - 1).map(lambda flags: flags & ~0xF),
        "format": c_text,
        "description": c_text,
        "label": c_text,
        "value": st.binary(max_size=20),
        "number": st.integers(-(2**31), 2**31 - 1) | st.none(),
    }
)


def add_entries(sim, entries) -> None:
    """An empty tree, then the entries `entry` draws, added through the C API (which
    takes raw bytes for every text); an entry that clashes with an earlier one is
    refused, and left out."""
    sim.clear()
    mib, count = (ctypes.c_int * 24)(), ctypes.c_size_t()
    for spec in entries:
        name = ".".join(["t", *spec["path"]]).encode()
        number = ctypes.c_int32(spec["number"]) if spec["number"] is not None else None
        kelvo.sim._lib.kelvo_sim_add_with_label(
            name,
            spec["kind"],
            spec["flags"],
            spec["format"],
            spec["description"],
            spec["label"],
            spec["value"],
            len(spec["value"]),
            ctypes.byref(number) if number is not None else None,
            0,
            mib,
            ctypes.byref(count),
        )


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(entries=st.lists(entry, max_size=8))
def test_any_tree_round_trips(kelvo_sim, sim_kernel, entries):
    add_entries(kelvo_sim, entries)
    assert_round_trip(kelvo_sim, sim_kernel, frozenset())


def test_load_accepts_a_path(kelvo_sim, tmp_path):
    path = tmp_path / "small.tree"
    path.write_text("a 1 node RD - - -\na.b 1 int RD - 7 -\n")
    kelvo_sim.load(path)
    assert kelvo_sim.raw("a.b") == (7).to_bytes(4, sys.byteorder)
    with pytest.raises(ValueError, match="line 1: expected 7 columns"):
        kelvo_sim.load(str(path))  # a str is the text itself, never a path


@pytest.mark.parametrize(
    ("content", "error", "match"),
    [
        (
            "a 1 node RD - - -\na.b 1 nope RD - 1 -\n",
            ValueError,
            r"small.tree: line 2: unknown kind",
        ),
        (None, FileNotFoundError, "small.tree"),
    ],
)
def test_load_from_a_path_names_the_file(kelvo_sim, tmp_path, content, error, match):
    path = tmp_path / "small.tree"
    if content is not None:
        path.write_text(content)
    with pytest.raises(error, match=match):
        kelvo_sim.load(path)
    assert kelvo_sim.raw("kern.ostype") == b"FreeBSD\0"  # the tree is unchanged


def run_with_tree(tree_path: str, code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, KELVO_SIM_TREE=tree_path)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_kelvo_sim_tree_is_the_start_tree(tmp_path):
    path = tmp_path / "start.tree"
    path.write_text('kern 1 node RD - - -\nkern.ostype 1 string RD - "Elsewhere" -\n')
    result = run_with_tree(
        str(path),
        f"""
        import kelvo
        from kelvo import sim
        print(kelvo.filter("kern.ostype")[0].value)
        sim.remove("kern")
        with open({str(path)!r}, "w") as changed:  # reset() returns to what was read
            changed.write("")
        sim.reset()
        print(kelvo.filter("kern.ostype")[0].value, len(kelvo.filter()))
        sim.remove("kern")
        sim.reset()
        print(kelvo.filter("kern.ostype")[0].value, len(kelvo.filter()))
    """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["Elsewhere", "Elsewhere", "1", "Elsewhere", "1"]


def test_empty_kelvo_sim_tree_means_the_default_tree():
    result = run_with_tree("", "import kelvo; print(kelvo.filter('kern.ostype')[0].value)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "FreeBSD"


@pytest.mark.parametrize(
    ("content", "reason"),
    [
        ("kern 1 node RD - - -\nkern.x 1 int RD - nope -\n", "line 2: not an integer"),
        (None, "cannot read"),
    ],
)
def test_a_start_tree_that_does_not_load_stops_everything(tmp_path, content, reason):
    path = tmp_path / "broken.tree"
    if content is not None:
        path.write_text(content)
    library = os.path.join(os.path.dirname(kelvo.__file__), "libkelvo_sim.so")
    result = run_with_tree(
        str(path),
        f"""
        import ctypes
        lib = ctypes.CDLL({library!r}, use_errno=True)
        lib.kelvo_sim_start_error.restype = ctypes.c_char_p
        print(lib.kelvo_sim_start_error().decode())
        name = (ctypes.c_int * 2)(1, 1)
        size = ctypes.c_size_t(0)
        print(lib.kelvo_sim_sysctl(name, 2, None, ctypes.byref(size), None, 0),
              ctypes.get_errno() == {errno.EIO}, lib.kelvo_sim_reset(),
              ctypes.get_errno() == {errno.EIO})
        try:
            import kelvo.sim
        except ImportError as error:
            print("ImportError:", error)
    """,
    )
    assert result.returncode == 0, result.stderr
    start_error, calls, imported = result.stdout.splitlines()
    assert start_error.startswith(f"KELVO_SIM_TREE: {path}: ") and reason in start_error
    assert calls.split() == ["-1", "True", "-1", "True"]
    assert imported.startswith("ImportError:") and start_error in imported
