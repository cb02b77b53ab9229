"""A user's typed tests of a tuning script, against the simulated kernel: with pytest's
``kelvo_sim`` fixture, and with unittest and ``kelvo.sim.session()``.

pytest runs them; tests/test_typing.py checks this file with mypy --strict and with
pyright in strict mode, so the fixture's handle is checked as a user's tests see it.
"""

from __future__ import annotations

import errno
import sys
import unittest
from typing import assert_type

import pytest

import kelvo
import kelvo.sim
from kelvo.sim import Simulator


def raise_maxfiles(limit: int) -> int:
    """The script under test: raises kern.maxfiles to at least limit, returns the value."""
    maxfiles = kelvo.lookup("kern.maxfiles")
    assert maxfiles is not None
    current = maxfiles.value
    assert isinstance(current, int)
    if current < limit:
        maxfiles.value = limit
    return max(current, limit)


def test_raises_a_low_limit(kelvo_sim: Simulator) -> None:
    kelvo_sim.clear()
    number = kelvo_sim.add("kern.maxfiles", kelvo_sim.INT, 1000, flags=kelvo_sim.RW)
    assert_type(number, list[int])
    assert raise_maxfiles(2000) == 2000
    assert kelvo_sim.raw("kern.maxfiles") == (2000).to_bytes(4, sys.byteorder)
    assert_type(kelvo_sim.calls(), dict[str, int])


def test_reports_a_refused_write(kelvo_sim: Simulator) -> None:
    kelvo_sim.fail("write", errno.EPERM)
    with pytest.raises(PermissionError):
        raise_maxfiles(2**31 - 1)
    assert kelvo_sim.calls()["write"] == 1


class RaiseMaxfilesTest(unittest.TestCase):
    def setUp(self) -> None:
        self.sim = self.enterContext(kelvo.sim.session())

    def test_keeps_a_higher_limit(self) -> None:
        assert_type(self.sim, Simulator)
        self.sim.set_raw("kern.maxfiles", (5000).to_bytes(4, sys.byteorder))
        self.assertEqual(raise_maxfiles(2000), 5000)
