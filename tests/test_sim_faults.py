"""Injected behaviour of the simulated kernel: failures, over-reporting, growth,
delays, call counts, and many threads at once."""

from __future__ import annotations

import errno
import struct
import threading
import time

import pytest

import kelvo
from simtools import call_delta

TREE = r"""
t          1  node    RD   -   -        "test"
t.n        1  int     RW   -   5        "number"    label="tag"
t.s        2  string  RW   -   "abc"    "text"
t.o        3  opaque  RW   -   hex:0102 "blob"
t.level    4  int     RW   -   @securelevel -
"""

NAME2OID_T_N = ([0, 3], 100, b"t.n")

# One call of each operation: (op, name, old buffer size, new value).
CALLS = {
    "name": ([0, 1, 1, 1], 100, None),
    "next": ([0, 2, 1], 100, None),
    "nextnoskip": ([0, 7, 1], 100, None),
    "name2oid": NAME2OID_T_N,
    "format": ([0, 4, 1, 1], 100, None),
    "description": ([0, 5, 1, 1], 100, None),
    "size": ([1, 1], None, None),
    "fetch": ([1, 1], 100, None),
    "write": ([1, 1], None, struct.pack("=i", 9)),
    "label": ([0, 6, 1, 1], 100, None),
}


@pytest.fixture
def kernel(kelvo_sim, sim_kernel):
    kelvo_sim.load(TREE)
    return sim_kernel


def run(kernel, op, oldlen=None):
    name, size, new = CALLS[op]
    return kernel.call(name, size, new, oldlen=oldlen)


@pytest.mark.parametrize("op", list(CALLS))
def test_fail_hits_calls_after_plus_one_to_after_plus_times(kelvo_sim, kernel, op):
    run(kernel, op)  # calls before the rule do not count towards it
    kelvo_sim.fail(op, errno.EIO, after=1, times=2)
    replies = [run(kernel, op, oldlen=77) for _ in range(4)]
    assert [(r.ok, r.errno) for r in replies] == [
        (True, 0),
        (False, errno.EIO),
        (False, errno.EIO),
        (True, 0),
    ]
    assert replies[1].length == 77  # an injected failure leaves *oldlenp alone


def test_injected_write_failure_changes_nothing(kelvo_sim, kernel):
    kelvo_sim.fail("write", errno.EBUSY)
    assert run(kernel, "write").errno == errno.EBUSY
    assert kelvo_sim.raw("t.n") == struct.pack("=i", 5)
    assert run(kernel, "write").ok
    assert kelvo_sim.raw("t.n") == struct.pack("=i", 9)


def test_fail_with_errno_zero_returns_minus_one(kelvo_sim, kernel):
    kelvo_sim.fail("fetch", 0)
    reply = run(kernel, "fetch", oldlen=100)
    assert (reply.ok, reply.errno, reply.length) == (False, 0, 100)


def test_a_new_rule_replaces_the_old_one(kelvo_sim, kernel):
    kelvo_sim.fail("fetch", errno.EIO, after=0, times=5)
    kelvo_sim.fail("fetch", errno.EAGAIN, after=1)
    assert [run(kernel, "fetch").errno for _ in range(3)] == [0, errno.EAGAIN, 0]
    kelvo_sim.fail("fetch", errno.EIO, times=0)  # removes the rule
    assert run(kernel, "fetch").ok


def test_a_write_with_an_old_buffer_also_counts_and_fails_as_fetch(kelvo_sim, kernel):
    kelvo_sim.fail("fetch", errno.EIO)
    reply = kernel.call([1, 1], 4, struct.pack("=i", 3))
    assert reply.errno == errno.EIO
    assert kelvo_sim.raw("t.n") == struct.pack("=i", 5)
    assert (kelvo_sim.calls()["write"], kelvo_sim.calls()["fetch"]) == (1, 1)


@pytest.mark.parametrize("op", list(CALLS))
def test_calls_counts_each_operation_under_its_name(kelvo_sim, kernel, op):
    kelvo_sim.fail(op, errno.EIO)  # failed calls count too
    run(kernel, op)
    run(kernel, op)
    assert kelvo_sim.calls() == {name: (2 if name == op else 0) for name in kelvo_sim.OPS}


def test_meta_queries_count_by_name_whatever_the_buffers(kelvo_sim, kernel):
    kernel.call([0, 4, 1, 1])  # format, size only
    kernel.call([0, 3], None, b"t.s")  # name2oid, size only
    kernel.name2mib("t.o")
    kernel.call([0, 1, 1], 1)  # name query that fails with ENOMEM
    assert kelvo_sim.calls() == dict.fromkeys(kelvo_sim.OPS, 0) | {
        "format": 1,
        "name2oid": 2,
        "name": 1,
    }


@pytest.mark.parametrize(
    ("name", "size", "new", "counted"),
    [
        ([1, 1], None, None, "size"),  # the size of a value
        ([0, 5, 1, 1], None, None, "size"),  # ... of a description
        ([0, 6, 1, 1], None, None, "size"),  # ... of a label
        ([1, 1], 100, None, "fetch"),
        ([0, 5, 1, 1], 100, None, "description"),
        ([0, 6, 1, 1], 100, None, "label"),
        ([0, 5, 1, 1], None, b"x", "description"),  # refused, but no size query
        ([0, 4, 1, 1], None, None, "format"),  # the other meta queries whatever the buffers
        ([0, 1, 1, 1], None, None, "name"),
    ],
)
def test_each_call_counts_as_the_operation_that_describes_it(
    kelvo_sim, kernel, name, size, new, counted
):
    kernel.call(name, size, new)
    assert kelvo_sim.calls() == dict.fromkeys(kelvo_sim.OPS, 0) | {counted: 1}
    kelvo_sim.fail(counted, errno.EIO)  # and a fault aimed at that operation hits it
    assert kernel.call(name, size, new).errno == errno.EIO


def test_reset_clears_counters_rules_and_injected_behaviour(kelvo_sim, kernel):
    kelvo_sim.fail("format", errno.EIO)
    kelvo_sim.overreport("t.n", 10)
    kelvo_sim.grow("t.s", 3)
    kelvo_sim.delay("name", 0.5)
    kelvo_sim.set_uid(3)
    kelvo_sim.set_securelevel(2)
    run(kernel, "fetch")
    kelvo_sim.reset()
    assert set(kelvo_sim.calls().values()) == {0}
    kelvo_sim.load(TREE)  # load() changes the tree only
    assert run(kernel, "format").ok
    assert kernel.call([1, 1]).length == 4
    kernel.call([1, 2])
    assert kelvo_sim.raw("t.s") == b"abc\0"
    assert run(kernel, "write").ok  # root again, and securelevel -1
    assert struct.unpack("=i", kernel.call([1, 4], 4).data)[0] == -1
    started = time.monotonic()
    run(kernel, "name")
    assert time.monotonic() - started < 0.4


@pytest.mark.parametrize(("name", "mib", "size"), [("t.n", [1, 1], 4), ("t.s", [1, 2], 4)])
def test_overreport_inflates_size_queries_only(kelvo_sim, kernel, name, mib, size):
    kelvo_sim.overreport(name, 100)
    assert kernel.call(mib).length == size + 100
    assert kernel.call(mib).length == size + 100  # persistent
    fetched = kernel.call(mib, size + 100)
    assert (fetched.ok, fetched.length) == (True, size)
    kelvo_sim.overreport(name, 0)
    assert kernel.call(mib).length == size


@pytest.mark.parametrize(
    ("name", "mib", "grown"),
    [
        ("t.n", [1, 1], struct.pack("=i", 5) + b"\0\0\0\0"),
        ("t.s", [1, 2], b"abcxxx\0"),
        ("t.o", [1, 3], b"\1\2\0"),
    ],
)
def test_grow_happens_right_after_the_next_size_query(kelvo_sim, kernel, name, mib, grown):
    extra = len(grown) - len(kelvo_sim.raw(name))
    kelvo_sim.grow(name, extra)
    before = kelvo_sim.raw(name)
    assert kernel.call(mib, 100).data == before  # a fetch does not trigger it
    size = kernel.call(mib).length
    assert size == len(before)
    short = kernel.call(mib, size)
    assert (short.ok, short.errno, short.length) == (False, errno.ENOMEM, size)
    assert kelvo_sim.raw(name) == grown
    assert kernel.call(mib).length == len(grown)  # once only
    assert kelvo_sim.raw(name) == grown


# Ways an entry goes away and a new one takes its name: each returns the new one's
# numeric name.
REPLACEMENTS = {
    "removed": lambda sim: (sim.remove("t.n"), sim.add("t.n", sim.INT, 5, number=1))[1],
    "parent removed": lambda sim: (sim.remove("t"), sim.add("t.n", sim.INT, 5, number=1))[1],
    "cleared": lambda sim: (sim.clear(), sim.add("t.n", sim.INT, 5, number=1))[1],
    "loaded": lambda sim: (sim.load(TREE), [1, 1])[1],
}


@pytest.mark.parametrize("replace", list(REPLACEMENTS))
@pytest.mark.parametrize("fault", ["overreport", "grow"])
def test_injected_sizes_go_with_their_entry(kelvo_sim, kernel, fault, replace):
    # A few rounds: the memory of a removed entry soon holds a new one.
    for _ in range(5):
        getattr(kelvo_sim, fault)("t.n", 100)
        mib = REPLACEMENTS[replace](kelvo_sim)
        assert [kernel.call(mib).length for _ in range(2)] == [4, 4]
        assert kelvo_sim.raw("t.n") == struct.pack("=i", 5)


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda sim: sim.grow("t", 4), ValueError),  # a node holds no value
        (lambda sim: sim.overreport("t", 4), ValueError),
        (lambda sim: sim.grow("t.missing", 4), KeyError),
        (lambda sim: sim.grow("t.level", 4), ValueError),  # handler values do not grow
        (lambda sim: sim.grow("t.n", -1), ValueError),
        (lambda sim: sim.fail("read", 5), ValueError),
        (lambda sim: sim.fail("fetch", -5), ValueError),
        (lambda sim: sim.fail("fetch", 5, after=-1), ValueError),
        (lambda sim: sim.fail(b"fetch", 5), TypeError),
        (lambda sim: sim.fail("fetch", "EIO"), TypeError),
        (lambda sim: sim.delay("fetch", -1), ValueError),
        (lambda sim: sim.delay("fetch", float("nan")), ValueError),
        (lambda sim: sim.delay("fetch", "1"), TypeError),
        (lambda sim: sim.delay("nope", 1), ValueError),
    ],
)
def test_injection_argument_errors(kelvo_sim, kernel, call, error):
    with pytest.raises(error):
        call(kelvo_sim)


def test_delay_sleeps_outside_the_lock(kelvo_sim, kernel):
    kelvo_sim.delay("fetch", 1.0)
    slow_done = threading.Event()

    def slow_fetch():
        run(kernel, "fetch")
        slow_done.set()

    slow = threading.Thread(target=slow_fetch)
    started = time.monotonic()
    slow.start()
    time.sleep(0.1)
    assert run(kernel, "format").ok  # another thread's call completes meanwhile
    assert not slow_done.is_set()
    slow.join()
    assert time.monotonic() - started >= 1.0
    kelvo_sim.delay("fetch", 0)
    started = time.monotonic()
    run(kernel, "fetch")
    assert time.monotonic() - started < 0.5


def test_many_threads_at_once(kelvo_sim, kernel):
    threads, rounds = 8, 300
    errors: list[BaseException] = []

    def worker(index: int) -> None:
        try:
            name = f"t.w{index}"
            mib = kelvo_sim.add(name, kelvo_sim.INT, 0, flags=kelvo_sim.RW)
            for value in range(rounds):
                assert kernel.call(mib, None, struct.pack("=i", value)).ok
                assert kernel.call(mib, 4).data == struct.pack("=i", value)
                kernel.call([0, 2, *mib], 100)  # a walk step; the result depends on others
                assert kernel.call([0, 1, *mib], 100).data == name.encode() + b"\0"
                child = kelvo_sim.add(f"t.c{index}.x", kelvo_sim.U8, value % 256)
                assert kernel.call(child, 1).data == bytes([value % 256])
                kelvo_sim.remove(f"t.c{index}")
        except BaseException as failure:  # reported in the main thread
            errors.append(failure)

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert errors == []
    counts = kelvo_sim.calls()
    assert counts["write"] == threads * rounds
    assert counts["fetch"] == 2 * threads * rounds
    assert counts["name"] == threads * rounds
    assert [kelvo_sim.raw(f"t.w{i}") for i in range(threads)] == [
        struct.pack("=i", rounds - 1)
    ] * threads


# What a fault aimed at each operation does to kelvo's own calls: the README's examples.
def found(name):
    (obj,) = kelvo.filter(name)
    return obj


def assign(obj, value):
    obj.value = value


KELVO_FAULTS = [
    ("name", lambda: None, lambda _: kelvo.filter("kern.ostype")),
    ("next", lambda: None, lambda _: kelvo.filter()),
    ("nextnoskip", lambda: None, lambda _: kelvo.filter("kern.ipc")),
    ("name2oid", lambda: None, lambda _: kelvo.filter("kern.ostype")),
    ("format", lambda: None, lambda _: kelvo.filter("kern.ostype")),
    ("description", lambda: found("kern.ostype"), lambda obj: obj.description),
    ("fetch", lambda: found("kern.ostype"), lambda obj: obj.value),
    ("write", lambda: found("kern.maxfiles"), lambda obj: assign(obj, 5)),
]


@pytest.mark.parametrize(("op", "prepare", "act"), KELVO_FAULTS, ids=[c[0] for c in KELVO_FAULTS])
def test_a_fault_makes_the_next_kelvo_call_of_that_kind_fail(kelvo_sim, op, prepare, act):
    target = prepare()
    kelvo_sim.fail(op, errno.EIO)
    with pytest.raises(OSError) as caught:
        act(target)
    assert caught.value.errno == errno.EIO
    act(target)  # once only


def test_kelvo_reads_go_on_without_a_size(kelvo_sim):
    # A failed size query leaves kelvo without a size, as it may on FreeBSD; it fetches
    # into a buffer of its own choosing instead.
    obj = found("kern.ostype")
    kelvo_sim.fail("size", errno.EIO, times=2)
    (value, description), delta = call_delta(kelvo_sim, lambda: (obj.value, obj.description))
    assert (value, description) == ("FreeBSD", "Name of the operating system")
    assert delta["size"] > 2  # both failed size queries were made, and more
