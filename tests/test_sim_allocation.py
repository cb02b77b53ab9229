"""The simulator never lets a C++ exception out: an allocation that fails in any entry
point makes that call fail with ENOMEM and change nothing."""

from __future__ import annotations

import errno
import subprocess
import sys
import textwrap

import pytest

TREE = r"""
t          1  node    RD   -   -             "test"
t.n        1  int     RW   -   5             "number"   label="tag"
t.s        2  string  RW   -   "abc"         "text"
t.h        3  node    RD   -   @proc_all     -
t.c        4  u64     RD   -   @counter      -
t.g        5  opaque  RD   -   hex:0102      -
"""


@pytest.fixture
def sim(kelvo_sim):
    kelvo_sim.load(TREE)
    yield kelvo_sim
    kelvo_sim.fail_allocation(0)


def state(sim):
    """Everything a failed call must leave alone."""
    return sim.save(), sim.raw("t.c"), sim.calls()


def checkpoints():
    """1, 2, ... 16, then ever larger steps: a reset passes thousands of checkpoints."""
    yield from range(1, 17)
    nth = 16
    while True:
        nth += nth // 4
        yield nth


def drive(sim, call, failed, counted=None):
    """Runs call with the 1st, 2nd, ... allocation of the simulator failing, until it
    runs without one. Each failure must be reported as failed(result) says and change
    nothing but the call counters (counted: the operations a kernel call counts as).
    Returns how many failures were driven."""
    for driven, nth in enumerate(checkpoints()):
        before = state(sim)
        sim.fail_allocation(nth)
        try:
            result = call()
        except MemoryError as error:
            result = error
        happened = sim.allocation_failed()
        sim.fail_allocation(0)
        if not happened:
            assert not isinstance(result, MemoryError)
            return driven
        assert failed(result), result
        after = state(sim)
        assert after[:2] == before[:2]
        changed = {op: n - before[2][op] for op, n in after[2].items() if n != before[2][op]}
        assert changed == (counted or {})


def raw_call(kernel, name, size=None, new=None):
    return lambda: kernel.call(name, size, new, oldlen=77)


def enomem_untouched(reply):
    return not reply.ok and reply.errno == errno.ENOMEM and reply.length == 77


KERNEL_CALLS = [
    ("name", [0, 1, 1, 1], 100, None, {"name": 1}),
    ("name2oid", [0, 3], 100, b"t.s", {"name2oid": 1}),
    ("format", [0, 4, 1, 2], 100, None, {"format": 1}),
    ("handler read", [1, 3], 1 << 16, None, {"fetch": 1}),
    ("counter read", [1, 4], 8, None, {"fetch": 1}),
    ("string write", [1, 2], None, b"longer text", {"write": 1}),
]


@pytest.mark.parametrize(
    ("what", "name", "size", "new", "counted"), KERNEL_CALLS, ids=[c[0] for c in KERNEL_CALLS]
)
def test_kernel_calls(sim, sim_kernel, what, name, size, new, counted):
    call = raw_call(sim_kernel, name, size, new)
    assert drive(sim, call, enomem_untouched, counted) >= 1


def test_size_query_that_grows_the_value(sim, sim_kernel):
    sim.grow("t.g", 5)
    call = raw_call(sim_kernel, [1, 5])
    assert drive(sim, call, enomem_untouched, {"size": 1}) >= 1
    assert sim.raw("t.g") == b"\1\2" + bytes(5)  # grown once, by the call that succeeded


def test_nametomib(sim, sim_kernel):
    def failed(reply):
        return reply == (False, errno.ENOMEM, [])

    assert drive(sim, lambda: sim_kernel.name2mib("t.s"), failed, {"name2oid": 1}) >= 1


def is_memory_error(result):
    return isinstance(result, MemoryError)


CONTROL_CALLS = [
    ("reset", lambda sim: sim.reset()),
    ("clear", lambda sim: sim.clear()),
    ("load", lambda sim: sim.load(TREE + "t.x 9 int RD - 1 -\n")),
    ("save", lambda sim: sim.save()),
    ("add", lambda sim: sim.add("t.new.deeper.leaf", sim.STRING, "v", description="d", label="l")),
    ("remove", lambda sim: sim.remove("t.s")),
    ("raw", lambda sim: sim.raw("t.n")),
    ("set_raw", lambda sim: sim.set_raw("t.s", b"other\0")),
    ("overreport", lambda sim: sim.overreport("t.n", 3)),
    ("grow", lambda sim: sim.grow("t.g", 3)),
]


@pytest.mark.parametrize(("what", "call"), CONTROL_CALLS, ids=[c[0] for c in CONTROL_CALLS])
def test_control_calls(sim, what, call):
    assert drive(sim, lambda: call(sim), is_memory_error) >= 1


@pytest.mark.simulator
def test_an_allocation_too_large_for_the_machine_is_an_error_not_an_abort():
    # An entry of 256 TiB: the allocator refuses, and the call reports ENOMEM.
    with open("/proc/self/maps") as maps:
        if "asan" in maps.read():
            pytest.skip("the sanitizer's allocator aborts on an impossible request")
    code = textwrap.dedent(f"""
        import ctypes
        from kelvo import sim
        data = ctypes.create_string_buffer(16)
        result = sim._lib.kelvo_sim_add(b"kern.huge", sim.OPAQUE, sim.RD, None, None, data,
                                        2**48, None, 0, None, None)
        print(result, ctypes.get_errno() == {errno.ENOMEM}, sim.raw("kern.ostype"))
    """)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["-1", "True", r"b'FreeBSD\x00'"]
