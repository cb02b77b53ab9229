"""Replay: a saved tree loaded into the simulated kernel."""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["replay"]


def replay(path: str | os.PathLike[str]) -> None:
    """Load the saved tree at ``path`` into the simulated kernel, in place of the tree
    it holds, so that everything in this process (``kelvo.filter``, ``lookup``, the
    ``Sysctl`` objects, ``capture()``) runs against it.

    The same as ``kelvo.sim.load(Path(path))``; ``KELVO_SIM_TREE=FILE`` does it for a
    whole program. Raises ``RuntimeError`` where kelvo talks to the real kernel (there
    is no simulated kernel to load), ``OSError`` when the file cannot be read and
    ``ValueError`` naming the file and the line when it is not a tree file.
    """
    try:
        from kelvo import sim
    except ImportError as error:
        raise RuntimeError(f"cannot replay a saved tree: {error}") from error
    sim.load(Path(os.fspath(path)))
