"""What the fleet commands cost, relative to listing the same tree with filter().

For the default tree and for a generated tree of about 100,000 entries, prints the
best time of:

- kelvo.filter(), the whole tree as Sysctl objects (the yardstick);
- kelvo.fleet.save_tree(), what ``kelvo --save-tree FILE`` does: the capture (the
  next-no-skip walk and every entry's name, format, description, label and value)
  and the atomic write of the file; target: at most 3 times filter();
- kelvo.fleet.prometheus(), what ``kelvo --prometheus`` prints; target: at most 2
  times filter();
- the same two through the command line in this process (``kelvo.cli.main``), to
  show what parsing the options and writing the output add on top; and, once, what
  starting the command as a new process costs before it reads anything.

Run: python benchmarks/fleet.py
"""

from __future__ import annotations

import contextlib
import io
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import kelvo
import kelvo.sim as sim
from kelvo import fleet
from kelvo.cli import main

GENERATED_TREE = """
bench                                  1     node    RD        -     -      "generated for the benchmark"
bench.unit                             1     node    RD        -     -      "units"
@for A in 0..99
bench.unit.{A}                         {A}   node    RD        -     -      ""  label="device_index"
@for B in 0..199
bench.unit.{A}.group{B}                auto  node    RD        -     -      -
bench.unit.{A}.group{B}.events         auto  u64     RD|STATS  -     12345  "Events counted"
bench.unit.{A}.group{B}.limit          auto  int     RW        -     {B}    "A limit to tune"
bench.unit.{A}.group{B}.temperature    auto  int     RD        "IK"  3231   "A sensor"
bench.unit.{A}.group{B}.name           auto  string  RD        -     "unit {A} group {B}"  "A name"
@end
@end
"""


def best(action: Callable[[], object], repeats: int) -> float:
    """The best wall-clock seconds of `repeats` runs of `action`."""
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
    return min(times)


def command_line(*arguments: str) -> Callable[[], object]:
    def run() -> None:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            status = main(list(arguments))
        assert status == 0, arguments

    return run


def measure(label: str, repeats: int, directory: Path) -> None:
    path = directory / "host.tree"
    entries = len(fleet.capture().text.splitlines())
    listed = best(lambda: kelvo.filter(), repeats)
    saved = best(lambda: fleet.save_tree(path), repeats)
    metrics = best(lambda: fleet.prometheus(), repeats)
    saved_cli = best(command_line("--save-tree", str(path)), repeats)
    metrics_cli = best(command_line("--prometheus", "--output", str(directory / "m.prom")), repeats)
    print(f"{label}: {entries} entries, filter() {listed * 1e3:.1f} ms")
    for name, seconds, target in (
        ("save_tree()", saved, 3),
        ("prometheus()", metrics, 2),
        ("kelvo --save-tree", saved_cli, 3),
        ("kelvo --prometheus --output", metrics_cli, 2),
    ):
        ratio = seconds / listed
        verdict = "ok" if ratio <= target else "OVER TARGET"
        print(
            f"  {name:<28} {seconds * 1e3:8.1f} ms  {ratio:5.2f} x filter()"
            f"  (target {target}, {verdict})"
        )


def process_start() -> None:
    started = best(
        lambda: subprocess.run(
            [sys.executable, "-m", "kelvo", "--version"], check=True, capture_output=True
        ),
        5,
    )
    print(f"starting the command (python -m kelvo --version): {started * 1e3:.1f} ms")


def main_benchmark() -> None:
    process_start()
    with tempfile.TemporaryDirectory() as directory:
        sim.reset()
        measure("default tree", 20, Path(directory))
        sim.load(GENERATED_TREE)
        measure("generated tree", 3, Path(directory))
        sim.reset()


if __name__ == "__main__":
    main_benchmark()
