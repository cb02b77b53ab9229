"""Small helpers for tests that watch the simulated kernel."""

from __future__ import annotations


def call_delta(sim, action):
    """Runs action; returns its result and the kernel calls it made, per operation."""
    before = sim.calls()
    result = action()
    after = sim.calls()
    return result, {op: after[op] - before[op] for op in after if after[op] != before[op]}
