"""Cost of tree discovery per listed entry, on a small and on a large tree.

Prints, for the embedded default tree and for a generated tree of 100,000
entries: the time per listed entry of a whole-tree filter() and of a walk over
a 10-entry subtree, the ratio of the per-entry cost between the two trees
(expected at most 1.3: the cost of an entry does not grow with the tree), and
how many kernel calls one listed entry costs (expected 3: next, format, name).

    python benchmarks/walk.py [--entries N] [--repeat R]
"""

from __future__ import annotations

import argparse
import time

import _kelvo
import kelvo.sim as sim

SUBTREE = "kern.bench_ten"
SUBTREE_SIZE = 10


def generated_tree(entries: int) -> str:
    """A tree file with `entries` int leaves under a few hundred nodes."""
    lines = ["kern 1 node RD - - -", "bench 100 node RD - - -"]
    per_node = 250
    for group in range((entries + per_node - 1) // per_node):
        lines.append(f"bench.g{group} auto node RD - - -")
        for leaf in range(min(per_node, entries - group * per_node)):
            lines.append(f'bench.g{group}.v{leaf} auto int RW - {leaf} "leaf {leaf}"')
    return "\n".join(lines) + "\n"


def add_subtree() -> None:
    for index in range(SUBTREE_SIZE):
        sim.add(f"{SUBTREE}.v{index}", sim.INT, index)


def best_time(action, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def measure(label: str, repeat: int) -> dict[str, float]:
    add_subtree()
    before = sim.calls()
    listed = _kelvo.filter()
    after = sim.calls()
    calls = sum(after[op] - before[op] for op in after)
    count = len(listed)
    del listed
    whole = best_time(_kelvo.filter, repeat) / count
    assert len(_kelvo.filter(SUBTREE)) == SUBTREE_SIZE
    subtree = best_time(lambda: _kelvo.filter(SUBTREE), repeat * 200) / SUBTREE_SIZE
    print(f"{label:>22}: {count:7d} entries  filter() {whole * 1e6:7.3f} us/entry  "
          f"10-entry subtree {subtree * 1e6:7.3f} us/entry  "
          f"kernel calls/entry {calls / count:5.3f}")
    return {"whole": whole, "subtree": subtree, "calls": calls / count}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    sim.reset()
    small = measure("default tree", options.repeat)
    sim.load(generated_tree(options.entries))
    large = measure("generated tree", max(2, options.repeat // 2))
    sim.reset()

    print(f"per-entry cost, large/small tree: filter() {large['whole'] / small['whole']:.2f}, "
          f"subtree walk {large['subtree'] / small['subtree']:.2f}  (expected <= 1.3)")
    print(f"kernel calls per listed entry: {small['calls']:.3f} and {large['calls']:.3f}  "
          "(expected 3, plus the walk's final query)")


if __name__ == "__main__":
    main()
