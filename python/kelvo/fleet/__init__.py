"""Fleets: capture a host's tree, replay it anywhere, compare trees, export metrics.

- ``capture()`` and ``save_tree()``: the running kernel's tree as a saved tree, the
  tree file format of the simulated kernel (``kelvo --save-tree FILE``);
- ``replay()``: a saved tree loaded into the simulated kernel (``kelvo --tree FILE``;
  ``KELVO_SIM_TREE=FILE`` for any program);
- ``read_tree()``, ``parse_tree()`` and ``running_tree()``: saved trees as
  ``SavedTree`` mappings of ``SavedEntry``; ``diff()``: what differs between two of
  them, as ``Difference`` objects (``kelvo --diff A B``);
- ``prometheus()``: the kernel's numbers in Prometheus' text exposition format,
  named as FreeBSD's prometheus_sysctl_exporter(8) names them
  (``kelvo --prometheus``);
- ``write_atomically()``: a file replaced whole or not at all.

``TREE_FORMAT`` is the path of the installed description of the tree file format
(``TREE_FORMAT.md`` inside the package)::

    python3 -c 'import kelvo.fleet as f; print(f.TREE_FORMAT.read_text())' | less
"""

from kelvo.fleet._capture import Capture, Problem, capture, running_tree, save_tree
from kelvo.fleet._diff import VOLATILE, Difference, diff, is_volatile
from kelvo.fleet._files import write_atomically
from kelvo.fleet._prometheus import prometheus
from kelvo.fleet._replay import replay
from kelvo.fleet._tree import TREE_FORMAT, SavedEntry, SavedTree, parse_tree, read_tree

__all__ = [
    "TREE_FORMAT",
    "VOLATILE",
    "Capture",
    "Difference",
    "Problem",
    "SavedEntry",
    "SavedTree",
    "capture",
    "diff",
    "is_volatile",
    "parse_tree",
    "prometheus",
    "read_tree",
    "replay",
    "running_tree",
    "save_tree",
    "write_atomically",
]
