"""pytest plugin: the ``kelvo_sim`` fixture, a fresh simulated kernel for each test.

Registered through the ``pytest11`` entry point, so any project that installs kelvo
can use it::

    import kelvo.sim

    def test_reads_hostname(kelvo_sim: kelvo.sim.Simulator) -> None:
        kelvo_sim.set_raw("kern.hostname", b"build-01\\0")
        ...

The fixture resets the simulator before and after the test (to the embedded default
tree, or to the tree file KELVO_SIM_TREE named when the process started; with
KELVO_SIM_STATE, the state every process sharing it sees) and yields a
``kelvo.sim.Simulator``, a typed handle with every function and constant of
``kelvo.sim``; it is ``kelvo.sim.session()`` around the test. It imports ``kelvo.sim``
only when used, so the plugin also loads where kelvo talks to the real kernel (there
the fixture raises ImportError).
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from kelvo.sim import Simulator


@pytest.fixture
def kelvo_sim() -> Iterator[Simulator]:
    """A ``kelvo.sim.Simulator``, the simulated kernel reset to its start tree around
    the test."""
    from kelvo import sim

    with sim.session() as handle:
        yield handle
