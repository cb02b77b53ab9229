"""pytest plugin: the ``kelvo_sim`` fixture, a fresh simulated kernel for each test.

Registered through the ``pytest11`` entry point, so any project that installs kelvo
can use it::

    def test_reads_hostname(kelvo_sim):
        kelvo_sim.set_raw("kern.hostname", b"build-01\\0")
        ...

The fixture resets the simulator before and after the test (to the embedded default
tree, or to the tree file KELVO_SIM_TREE named when the process started) and yields
the ``kelvo.sim`` module. It imports ``kelvo.sim`` only when used, so the plugin also
loads where kelvo talks to the real kernel (there the fixture raises ImportError).
"""

from __future__ import annotations

from collections.abc import Iterator
from types import ModuleType

import pytest


@pytest.fixture
def kelvo_sim() -> Iterator[ModuleType]:
    """The ``kelvo.sim`` module, reset to its start tree around the test."""
    from kelvo import sim

    sim.reset()
    try:
        yield sim
    finally:
        sim.reset()
