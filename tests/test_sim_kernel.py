"""The simulated kernel's answers to raw kelvo_sim_sysctl calls, on a small tree."""

from __future__ import annotations

import errno
import struct

import pytest

ENOENT, ENOMEM, ENOTDIR, EISDIR = errno.ENOENT, errno.ENOMEM, errno.ENOTDIR, errno.EISDIR
EINVAL, EPERM, ESRCH = errno.EINVAL, errno.EPERM, errno.ESRCH

TREE = r"""
a              1   node    RD              -            -              "top a"
a.leaf         1   int     RW              -            5              "a leaf"      label="lbl"
a.skipped      2   node    RD|SKIP         -            -              -
a.skipped.x    1   int     RD              -            1              -
a.dormant      3   int     RD|DORMANT      -            1              -
a.empty        4   node    RD              -            -              ""
a.h            5   node    RD              -            @proc_all      "all processes" label="tbl"
a.s            6   string  RW              -            "hi"           "s"          cap=8
a.args         8   node    RD              -            @proc_arg      "arguments"
b              2   node    RD              -            -              -
b.c            7   node    RD              -            -              -
b.c.d          1   opaque  RW              "S,timeval"  timeval(1,2)   "tv"
b.q            8   u64     RD              -            1,2            -
b.sec          9   int     RW|SECURE       -            0              -
b.any          10  int     RW|ANYBODY      -            0              -
b.ro           11  int     RD              -            3              -
b.u8           12  u8      RW              -            1              -
b.level        13  int     RW              -            @securelevel   -
b.hits         14  u64     RD              -            @counter       -
"""

SKIP_WALK = [
    [1, 1],
    [1, 5],
    [1, 6],
    [1, 8],
    [2, 7, 1],
    [2, 8],
    [2, 9],
    [2, 10],
    [2, 11],
    [2, 12],
    [2, 13],
    [2, 14],
]
NOSKIP_WALK = [
    [1],
    [1, 1],
    [1, 2],
    [1, 2, 1],
    [1, 4],
    [1, 5],
    [1, 6],
    [1, 8],
    [2],
    [2, 7],
    [2, 7, 1],
    [2, 8],
    [2, 9],
    [2, 10],
    [2, 11],
    [2, 12],
    [2, 13],
    [2, 14],
]

NEXT, NEXTNOSKIP, NAME, NAME2OID, FORMAT, DESCRIPTION, LABEL = 2, 7, 1, 3, 4, 5, 6
RD, WR = 0x80000000, 0x40000000


@pytest.fixture
def kernel(kelvo_sim, sim_kernel):
    kelvo_sim.load(TREE)
    return sim_kernel


def walk(kernel, query):
    found, current = [], []
    while (reply := kernel.call([0, query, *current], 100)).ok:
        current = reply.ints()
        found.append(current)
    assert reply.errno == ENOENT
    return found


@pytest.mark.parametrize(("query", "expected"), [(NEXT, SKIP_WALK), (NEXTNOSKIP, NOSKIP_WALK)])
def test_walk_is_preorder_and_hides_what_it_should(kernel, query, expected):
    assert walk(kernel, query) == expected


@pytest.mark.parametrize(
    ("query", "start", "expected"),
    [
        (NEXT, [], [1, 1]),
        (NEXT, [1], [1, 1]),  # a plain node: its first leaf
        (NEXT, [1, 0], [1, 1]),  # absent: continues where it would sort
        (NEXT, [1, 1], [1, 5]),  # skip subtree, dormant entry, empty node passed over
        (NEXT, [1, 2], [1, 5]),  # starting inside a skip subtree leaves it
        (NEXT, [1, 2, 1], [1, 5]),
        (NEXT, [1, 3], [1, 5]),  # a dormant name
        (NEXT, [1, 1, 9], [1, 5]),  # below a leaf
        (NEXT, [1, 5], [1, 6]),  # a handler node is returned like a leaf
        (NEXT, [1, 5, 3], [1, 6]),
        (NEXT, [1, 99], [2, 7, 1]),
        (NEXT, [2, 14], None),  # the end of the tree
        (NEXT, [3], None),
        (NEXTNOSKIP, [], [1]),
        (NEXTNOSKIP, [1, 1], [1, 2]),
        (NEXTNOSKIP, [1, 2], [1, 2, 1]),
        (NEXTNOSKIP, [1, 2, 1], [1, 4]),
        (NEXTNOSKIP, [1, 8], [2]),
        (NEXTNOSKIP, [2, 14], None),
    ],
)
def test_next_from(kernel, query, start, expected):
    reply = kernel.call([0, query, *start], 100)
    if expected is None:
        assert (reply.ok, reply.errno) == (False, ENOENT)
    else:
        assert reply.ok and reply.ints() == expected
        assert reply.length == 4 * len(expected)


# Where a walk continues from a name that does not exist. The kernel applies the
# components left over after the missing one to the next plain node it enters, and
# once nothing there comes after them, to nothing at all.
LEFTOVER_TREE = r"""
n             1  node  RD       -  -  -
n.a           2  node  RD       -  -  -
n.a.x         1  int   RD       -  1  -
n.a.y         5  int   RD       -  1  -
n.a.deep      7  node  RD       -  -  -
n.a.deep.z    2  int   RD       -  1  -
n.b           4  node  RD       -  -  -
n.b.x         3  int   RD       -  1  -
n.b.d         5  int   RD|DORMANT -  1  -
n.b.y         9  int   RD       -  1  -
n.c           6  int   RD       -  1  -
n.s           8  node  RD|SKIP  -  -  -
n.s.x         1  int   RD       -  1  -
m             3  node  RD       -  -  -
m.x           1  int   RD       -  1  -
"""


@pytest.mark.parametrize(
    ("query", "start", "expected"),
    [
        (NEXT, [0], [1, 2, 1]),
        (NEXT, [1, 3], [1, 4, 3]),  # n.3 is missing: the first leaf of n.b
        (NEXT, [1, 3, 5], [1, 4, 9]),  # ... past 5 inside n.b: n.b.x is passed over
        (NEXT, [1, 3, 4], [1, 4, 9]),  # ... and the dormant n.b.d too
        (NEXT, [1, 3, 9], [1, 6]),  # nothing in n.b after 9: on to n.c
        (NEXT, [1, 3, 2, 7], [1, 4, 3]),
        (NEXT, [1, 1, 3], [1, 2, 5]),  # n.1 is missing: past 3 inside n.a
        (NEXT, [1, 1, 9], [1, 4, 3]),  # nothing in n.a after 9: all of n.a passed over
        (NEXT, [1, 1, 6], [1, 2, 7, 2]),  # past 6 in n.a is a node: its first leaf
        (NEXT, [1, 1, 6, 3], [1, 4, 3]),  # nothing in n.a.deep after 3
        (NEXT, [1, 7], [3, 1]),  # n.s is skipped
        (NEXT, [1, 8, 0], [3, 1]),  # starting inside a skipped node leaves it
        (NEXT, [2, 5], None),  # nothing in m after 5, and nothing after m
        (NEXT, [3, 1], None),
        (NEXTNOSKIP, [1, 3, 5], [1, 4]),  # without skipping, nodes are answers
        (NEXTNOSKIP, [1, 2, 3], [1, 2, 5]),
        (NEXTNOSKIP, [1, 7, 1], [1, 8]),
        (NEXTNOSKIP, [1, 8, 0], [1, 8, 1]),
        (NEXTNOSKIP, [2, 5], [3]),
    ],
)
def test_next_from_a_name_that_does_not_exist(kelvo_sim, sim_kernel, query, start, expected):
    kelvo_sim.load(LEFTOVER_TREE)
    reply = sim_kernel.call([0, query, *start], 100)
    if expected is None:
        assert (reply.ok, reply.errno) == (False, ENOENT)
    else:
        assert reply.ok and reply.ints() == expected


@pytest.mark.parametrize(
    ("name", "text"),
    [
        ([1, 1], b"a.leaf"),
        ([1, 99999], b"a.99999"),  # unknown components come back as numbers
        ([1, 1, 3], b"a.leaf.3"),
        ([5, 6], b"5.6"),
        ([1, 3], b"a.dormant"),
        ([2, 7, 1], b"b.c.d"),
        ([], b""),
    ],
)
def test_name_query(kernel, name, text):
    reply = kernel.call([0, NAME, *name], 100)
    assert reply.ok and reply.data == text + b"\0"


@pytest.mark.parametrize(
    ("dotted", "expected"),
    [
        ("a", [1]),
        ("a.", [1]),  # a trailing dot is accepted
        ("b.c.d", [2, 7, 1]),
        ("a.empty", [1, 4]),
        ("", ENOENT),
        (".", ENOENT),
        ("a..leaf", ENOENT),
        (".a", ENOENT),
        ("a.le", ENOENT),  # partial component
        ("a.leaf.x", ENOENT),  # through a leaf
        ("a.dormant", [1, 3]),  # dormant leaves resolve by name
        ("a.args.1", ENOENT),  # handler arguments are not names
        ("a." + "x" * 1022, errno.ENAMETOOLONG),
        ("a." + "x" * 1021, ENOENT),  # 1023 bytes is still a name
    ],
)
def test_name_to_number(kernel, dotted, expected):
    reply = kernel.call([0, NAME2OID], 100, dotted.encode())
    if isinstance(expected, list):
        assert reply.ok and reply.ints() == expected
    else:
        assert (reply.ok, reply.errno) == (False, expected)


def test_name_to_number_stops_at_a_nul(kernel):
    assert kernel.call([0, NAME2OID], 100, b"b.c\0junk").ints() == [2, 7]


def test_nametomib(kernel):
    assert kernel.name2mib("b.c.d") == (True, 0, [2, 7, 1])
    assert kernel.name2mib("b.c.d", capacity=2) == (False, ENOMEM, [])
    assert kernel.name2mib("b.nope") == (False, ENOENT, [])


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ([1, 1], (2 | RD | WR, b"I")),
        ([1], (1 | RD, b"N")),
        ([1, 5], (1 | RD, b"N")),
        ([2, 7, 1], (5 | RD | WR, b"S,timeval")),
        ([2, 8], (9 | RD, b"QU")),
        ([1, 2], (1 | RD | 0x01000000, b"N")),
        ([1, 3], ENOENT),
        ([9], ENOENT),
        ([], ENOENT),
        ([1, 1, 2], ENOTDIR),
        ([1, 3, 1], ENOTDIR),  # below a leaf, dormant or not
        ([1, 5, 1], (1 | RD, b"N")),  # a handler node answers whatever follows it
    ],
)
def test_format_query(kernel, name, expected):
    reply = kernel.call([0, FORMAT, *name], 100)
    if isinstance(expected, tuple):
        assert reply.ok
        assert (struct.unpack("=I", reply.data[:4])[0], reply.data[4:]) == (
            expected[0],
            expected[1] + b"\0",
        )
    else:
        assert (reply.ok, reply.errno) == (False, expected)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ([1], b"top a\0"),
        ([1, 4], b"\0"),  # empty description
        ([2], ENOENT),  # none
        ([1, 3], ENOENT),
        ([7], ENOENT),
        ([1, 1, 1], ENOTDIR),
        ([1, 5, 1, 2], b"all processes\0"),
    ],
)
def test_description_query(kernel, name, expected):
    reply = kernel.call([0, DESCRIPTION, *name], 100)
    if isinstance(expected, bytes):
        assert reply.ok and reply.data == expected
    else:
        assert (reply.ok, reply.errno) == (False, expected)


def test_meta_queries_copy_partially_like_reads(kernel):
    reply = kernel.call([0, NAME, 2, 7, 1], 3)
    assert (reply.ok, reply.errno, reply.length, reply.data) == (False, ENOMEM, 3, b"b.c")


@pytest.mark.parametrize(
    ("size", "expected"),
    [
        (None, (True, 0, 16, None)),  # size query
        (16, (True, 0, 16, struct.pack("=qq", 1, 2))),  # exact
        (64, (True, 0, 16, struct.pack("=qq", 1, 2))),  # larger
        (10, (False, ENOMEM, 10, struct.pack("=qq", 1, 2)[:10])),  # partial copy
        (0, (False, ENOMEM, 0, b"")),
    ],
)
def test_read_buffers(kernel, size, expected):
    reply = kernel.call([2, 7, 1], size)
    assert (reply.ok, reply.errno, reply.length, reply.data) == expected


def test_string_reads_carry_their_nul(kernel):
    assert kernel.call([1, 6], 100).data == b"hi\0"


@pytest.mark.parametrize(
    ("name", "error"),
    [
        ([2, 7], EISDIR),
        ([1, 4], EISDIR),
        ([1, 3], ENOENT),
        ([1, 77], ENOENT),
        ([77, 1], ENOENT),
        ([1, 1, 0], ENOTDIR),
    ],
)
def test_read_refusals(kernel, name, error):
    reply = kernel.call(name, 100, oldlen=100)
    assert (reply.ok, reply.errno, reply.length) == (False, error, 100)  # length untouched


@pytest.mark.parametrize("name", [[1], list(range(1, 26)), []])
def test_name_length_out_of_range(kernel, name):
    for query in (name, [0, NAME, *name][: len(name)]):
        reply = kernel.call(query, 100)
        assert (reply.ok, reply.errno) == (False, EINVAL)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ([1, 1], b"lbl\0"),
        ([1, 5, 3], b"tbl\0"),  # a handler node answers whatever follows it
        ([1], ENOENT),  # no label
        ([1, 3], ENOENT),  # dormant
        ([1, 77], ENOENT),
        ([1, 1, 1], ENOTDIR),
    ],
)
def test_label_query(kernel, name, expected):
    reply = kernel.call([0, LABEL, *name], 100)
    if isinstance(expected, bytes):
        assert reply.ok and reply.data == expected
        assert kernel.call([0, LABEL, *name]).length == len(expected)  # size query
    else:
        assert (reply.ok, reply.errno) == (False, expected)


def test_label_query_copies_partially_and_refuses_writes(kernel):
    reply = kernel.call([0, LABEL, 1, 1], 2)
    assert (reply.ok, reply.errno, reply.length, reply.data) == (False, ENOMEM, 2, b"lb")
    assert kernel.call([0, LABEL, 1, 1], 100, b"x").errno == EPERM


@pytest.mark.parametrize("name", [[0, 8, 1], [0, 0], [0, 99]])
def test_unknown_meta_query(kernel, name):
    assert kernel.call(name, 100).errno == ENOENT


def test_meta_queries_other_than_name_to_number_refuse_writes(kernel):
    assert kernel.call([0, NAME, 1], 100, b"x").errno == EPERM


def set_machine(kelvo_sim, uid=0, level=-1):
    kelvo_sim.set_uid(uid)
    kelvo_sim.set_securelevel(level)


@pytest.mark.parametrize(
    ("name", "new", "uid", "level", "error"),
    [
        # lookup errors come first, then the node, then the flags, then the caller, then the value
        ("a.nope", b"\1\0\0\0", 0, -1, ENOENT),
        ("b.c", b"\1\0\0\0", 7, 3, EISDIR),
        ("b.ro", b"\1", 7, 3, EPERM),  # not writable, before the short value
        ("b.sec", b"\1\0\0\0", 0, 1, EPERM),  # securelevel above 0
        ("b.sec", b"\1", 7, 1, EPERM),
        ("b.level", b"\1\0\0\0", 7, -1, EPERM),  # not root
        ("b.any", b"\1", 7, -1, EINVAL),  # anybody may write, but the value is short
        ("a.leaf", b"\1\0\0", 0, -1, EINVAL),
        ("b.u8", b"", 0, -1, EINVAL),
        ("a.s", b"1234567\0", 0, -1, EINVAL),  # needs fewer bytes than the capacity of 8
        ("b.c.d", b"\0" * 15, 0, -1, EINVAL),  # opaque below its size
    ],
)
def test_write_refusals_in_order(kelvo_sim, kernel, name, new, uid, level, error):
    mib = kernel.name2mib(name)[2] or [1, 1234]
    readable = error not in (ENOENT, EISDIR)
    # Read through the kernel: b.level's value is made by a handler, it has no raw bytes.
    before = kernel.call(mib, 64).data if readable else None
    set_machine(kelvo_sim, uid, level)
    reply = kernel.call(mib, None, new, oldlen=55)
    assert (reply.ok, reply.errno, reply.length) == (False, error, 55)
    if readable:
        assert kernel.call(mib, 64).data == before


@pytest.mark.parametrize(
    ("flags", "highest_level"),
    [
        ("SECURE", 0),
        ("SECURE|0x00100000", 1),
        ("SECURE|0x00200000", 2),
    ],
)
def test_secure_entries_refuse_writes_above_their_level(
    kelvo_sim, sim_kernel, flags, highest_level
):
    kelvo_sim.load(f"a 1 node RD - - -\na.x 1 int RW|{flags} - 0 -")
    for level in range(-1, 4):
        kelvo_sim.set_securelevel(level)
        reply = sim_kernel.call([1, 1], None, struct.pack("=i", level))
        assert (reply.ok, reply.errno) == ((True, 0) if level <= highest_level else (False, EPERM))


@pytest.mark.parametrize(
    ("name", "new", "uid", "level", "stored"),
    [
        ("a.leaf", struct.pack("=ii", 9, 10), 0, -1, struct.pack("=i", 9)),  # extra ignored
        ("b.sec", struct.pack("=i", 4), 0, 0, struct.pack("=i", 4)),
        ("b.any", struct.pack("=i", 4), 7, 2, struct.pack("=i", 4)),
        ("b.u8", b"\x07\x08", 0, -1, b"\x07"),
        ("a.s", b"abc", 0, -1, b"abc\0"),
        ("a.s", b"ab\0cd", 0, -1, b"ab\0"),
        ("a.s", b"", 0, -1, b"\0"),
        ("b.c.d", bytes(range(20)), 0, -1, bytes(range(16))),
    ],
)
def test_writes_store(kelvo_sim, kernel, name, new, uid, level, stored):
    set_machine(kelvo_sim, uid, level)
    reply = kernel.call(kernel.name2mib(name)[2], None, new)
    assert reply.ok
    assert kelvo_sim.raw(name) == stored


def test_write_returns_the_old_value(kelvo_sim, kernel):
    reply = kernel.call([1, 1], 4, struct.pack("=i", 8))
    assert (reply.ok, reply.data) == (True, struct.pack("=i", 5))
    assert kelvo_sim.raw("a.leaf") == struct.pack("=i", 8)


def test_write_with_short_old_buffer_writes_nothing(kelvo_sim, kernel):
    reply = kernel.call([1, 1], 2, struct.pack("=i", 8))
    assert (reply.ok, reply.errno, reply.length) == (False, ENOMEM, 2)
    assert kelvo_sim.raw("a.leaf") == struct.pack("=i", 5)


def test_integer_write_changes_only_the_first_element(kelvo_sim, kernel):
    kelvo_sim.add("b.arr", kelvo_sim.INT, [1, 2, 3], flags=kelvo_sim.RW)
    assert kernel.call(kernel.name2mib("b.arr")[2], None, struct.pack("=i", 7)).ok
    assert kelvo_sim.raw("b.arr") == struct.pack("=3i", 7, 2, 3)


class TestHandlers:
    def test_process_table_reports_more_than_it_delivers(self, kernel):
        size = kernel.call([1, 5]).length
        reply = kernel.call([1, 5], size)
        assert reply.ok and 0 < reply.length < size
        assert reply.length % 1088 == 0
        assert struct.unpack_from("=i", reply.data)[0] == 1088

    @pytest.mark.parametrize(
        ("name", "expected"),
        [
            ([1, 8, 1], b"/sbin/init\0"),
            ([1, 8], EINVAL),  # needs a pid
            ([1, 8, 1, 2], EINVAL),
            ([1, 8, 4242], ESRCH),
            ([1, 5, 1], EINVAL),
        ],
    )
    def test_handler_arguments(self, kernel, name, expected):
        reply = kernel.call(name, 4096)
        if isinstance(expected, bytes):
            assert reply.ok and reply.data == expected
        else:
            assert (reply.ok, reply.errno) == (False, expected)

    def test_securelevel_only_rises(self, kelvo_sim, kernel):
        def level():
            return struct.unpack("=i", kernel.call([2, 13], 4).data)[0]

        assert level() == -1
        assert kernel.call([2, 13], None, struct.pack("=i", 2)).ok
        assert level() == 2
        assert kernel.call([2, 13], None, struct.pack("=i", 1)).errno == EPERM
        assert kernel.call([2, 9], None, struct.pack("=i", 1)).errno == EPERM  # SECURE now
        kelvo_sim.set_securelevel(0)
        assert level() == 0

    def test_counter_goes_up_on_every_fetch(self, kernel):
        values = [struct.unpack("=Q", kernel.call([2, 14], 8).data)[0] for _ in range(3)]
        assert values[1] == values[0] + 1 and values[2] == values[0] + 2
        assert kernel.call([2, 14]).length == 8
