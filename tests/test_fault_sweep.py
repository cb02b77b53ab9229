"""Every kernel operation failing with each error code at each of its calls, for every
entry point: the outcome is the documented one, a failure changes neither the
object's cache nor the kernel's bytes, and repeating a failing call does not grow
memory.

The operations come from kelvo.sim.OPS, and which calls an entry point makes of
each from kelvo.sim.calls() on a fault-free run, so the sweep follows whatever the
simulator counts under each operation.
"""

from __future__ import annotations

import errno
from collections.abc import Callable
from dataclasses import dataclass

import pytest

import kelvo
import kelvo.sim
from leakcheck import assert_no_leak
from simtools import call_delta

CODES = [
    0,
    errno.ENOENT,
    errno.ENOMEM,
    errno.ENOTDIR,
    errno.EISDIR,
    errno.EINVAL,
    errno.EIO,
    errno.EPERM,
    errno.EOPNOTSUPP,
]

# The texts of write refusals that are not OSError.
WRITE_REFUSALS = {
    errno.ENOMEM: "Type is unknown to this program",
    errno.ENOTDIR: "Specification is incomplete",
    errno.EOPNOTSUPP: "Value is not available",
}

# Codes after which a fetch asks again: the value grew since it was sized.
RETRIED = (0, errno.ENOMEM)

NEXT_OPS = ("next", "nextnoskip")

NEW_NUMBER = 123_456_789  # not a cached small int: identity in the cache means something
NEW_TEXT = "new text"


def build_tree(sim) -> None:
    sim.clear()
    sim.add("sweep.int", sim.INT, 5, flags=sim.RW, description="an int")
    sim.add("sweep.text", sim.STRING, "old text", flags=sim.RW, description="some text")
    sim.add("sweep.node.leaf", sim.U64, 7, description="in a node")


def kernel_bytes(sim) -> dict[str, bytes]:
    return {name: sim.raw(name) for name in ("sweep.int", "sweep.text", "sweep.node.leaf")}


def discovered(name: str) -> kelvo.Sysctl:
    (obj,) = kelvo.filter(name)
    return obj


def primed(name: str) -> kelvo.Sysctl:
    obj = discovered(name)
    obj.value
    return obj


def listing(result) -> list[tuple[str, list[int]]]:
    return [(obj.name, obj.oid) for obj in result]


@dataclass(frozen=True)
class EntryPoint:
    name: str
    prepare: Callable[[], object]  # what the call works on; its kernel calls come first
    call: Callable[[object], object]  # the entry point itself
    kind: str  # "walk", "read", "describe" or "write"
    new: object = None  # what a write assigns


ENTRY_POINTS = [
    EntryPoint("filter-root", lambda: None, lambda _: listing(kelvo.filter()), "walk"),
    EntryPoint("filter-subtree", lambda: None, lambda _: listing(kelvo.filter("sweep")), "walk"),
    EntryPoint("filter-leaf", lambda: None, lambda _: listing(kelvo.filter("sweep.int")), "walk"),
    EntryPoint("value-read", lambda: discovered("sweep.int"), lambda obj: obj.value, "read"),
    EntryPoint(
        "description-read",
        lambda: discovered("sweep.text"),
        lambda obj: obj.description,
        "describe",
    ),
    EntryPoint(
        "int-write",
        lambda: primed("sweep.int"),
        lambda obj: setattr(obj, "value", NEW_NUMBER),
        "write",
        NEW_NUMBER,
    ),
    EntryPoint(
        "text-write",
        lambda: primed("sweep.text"),
        lambda obj: setattr(obj, "value", NEW_TEXT),
        "write",
        NEW_TEXT,
    ),
]


def calls_made(sim, entry: EntryPoint) -> tuple[object, dict[str, int]]:
    """The fault-free result of the entry point and the calls it makes per operation."""
    build_tree(sim)
    target = entry.prepare()
    return call_delta(sim, lambda: entry.call(target))


def is_size_query(op: str, position: int, used: dict[str, int]) -> bool:
    """Whether the call is a size query: counted as such, or, where the simulator
    counts a meta answer's size query with its fetches, the first of them."""
    return op == "size" or (op == "description" and "size" not in used and position == 0)


def expected_outcome(
    entry: EntryPoint, op: str, code: int, position: int, used: dict[str, int], baseline
):
    """("ok", result) or ("raises", exception type, errno or text)."""
    if entry.kind == "walk":
        if code == errno.ENOENT and op in NEXT_OPS:
            return ("ok", baseline[:position])  # the end of the tree, as the kernel says
        if code == errno.ENOENT and op == "name2oid":
            return ("ok", [])  # a name the kernel does not know lists nothing
        return ("raises", OSError, code)
    if entry.kind == "read":
        if code == errno.EISDIR:
            return ("ok", None)  # a node holds no value
        if is_size_query(op, position, used) or code in RETRIED:
            return ("ok", baseline)
        return ("raises", OSError, code)
    if entry.kind == "describe":
        if is_size_query(op, position, used) or code in RETRIED:
            return ("ok", baseline)
        return ("raises", OSError, code)
    if code in WRITE_REFUSALS:
        return ("raises", TypeError, WRITE_REFUSALS[code])
    return ("raises", OSError, code)


def run_with_fault(sim, entry: EntryPoint, op: str, code: int, position: int):
    """Prepares, makes call `position` of `op` fail with `code`, runs the entry point.
    Returns the target, ("ok", result) or ("raises", exception)."""
    target = entry.prepare()
    sim.fail(op, code, after=position)
    try:
        outcome = ("ok", entry.call(target))
    except Exception as error:
        outcome = ("raises", error)
    finally:
        sim.fail(op, code, times=0)
    return target, outcome


def check_outcome(outcome, expected, label: str) -> None:
    if expected[0] == "ok":
        assert outcome[0] == "ok", f"{label}: raised {outcome[1]!r}"
        assert outcome[1] == expected[1], label
        return
    assert outcome[0] == "raises", f"{label}: returned {outcome[1]!r}"
    error, (_, exc_type, detail) = outcome[1], expected
    assert type(error) is exc_type or (exc_type is OSError and isinstance(error, OSError)), (
        f"{label}: {error!r}"
    )
    if exc_type is OSError:
        assert error.errno == detail, f"{label}: {error!r}"
    else:
        assert str(error) == detail, f"{label}: {error!r}"


def check_state_after_failure(
    sim, entry: EntryPoint, target, before: dict[str, bytes], label: str
) -> None:
    assert kernel_bytes(sim) == before, label
    if entry.kind in ("read", "describe"):
        # Nothing was cached: the next read asks the kernel, and gets its answer.
        attribute = "value" if entry.kind == "read" else "description"
        fresh_answer = getattr(discovered(target.name), attribute)
        answer, asked = call_delta(sim, lambda: getattr(target, attribute))
        assert asked, f"{label}: the failure was cached"
        assert answer == fresh_answer, label
    elif entry.kind == "write":
        old = discovered(target.name).value
        assert target.value == old and target.value is not entry.new, label


def check_state_after_success(
    sim, entry: EntryPoint, target, result, before: dict[str, bytes], label: str
) -> None:
    if entry.kind == "write":
        assert target.value is entry.new, label
        assert discovered(target.name).value == entry.new, label
    elif entry.kind == "read":
        assert target.value is result, label
    else:
        assert kernel_bytes(sim) == before, label


@pytest.mark.parametrize("code", CODES, ids=lambda code: errno.errorcode.get(code, "0"))
@pytest.mark.parametrize("op", kelvo.sim.OPS)
@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda entry: entry.name)
def test_fault_sweep(kelvo_sim, entry, op, code):
    sim = kelvo_sim
    baseline, used = calls_made(sim, entry)
    positions = range(used.get(op, 0))
    if not positions:
        # The entry point never makes this call: a fault armed for it changes nothing.
        build_tree(sim)
        _, outcome = run_with_fault(sim, entry, op, code, 0)
        assert outcome[0] == "ok" and (entry.kind == "write" or outcome[1] == baseline)
        return

    for position in positions:
        label = f"{entry.name}: {op} call {position} fails with {code}"
        build_tree(sim)
        before = kernel_bytes(sim)
        target, outcome = run_with_fault(sim, entry, op, code, position)
        check_outcome(outcome, expected_outcome(entry, op, code, position, used, baseline), label)
        if outcome[0] == "raises":
            check_state_after_failure(sim, entry, target, before, label)
        else:
            check_state_after_success(sim, entry, target, outcome[1], before, label)

    def fail_at_every_position():
        for position in positions:
            build_tree(sim)
            run_with_fault(sim, entry, op, code, position)

    # A leak on a failing path loses at least one block per call; the interpreter's
    # free lists, which fill slowly over a short run, stay well below that.
    assert_no_leak(fail_at_every_position, repeats=25, rounds=4, max_blocks_per_call=0.25)
