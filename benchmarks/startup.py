"""What starting the command costs, as separate processes, against a bare interpreter.

Runs, interleaved and many times each, new processes of:

- ``python -c pass``, the floor: the interpreter's own start-up;
- ``kelvo kern.ostype``, one plain read (the simulated kernel's start, which loads
  its default tree, counts too); target: at most 1.8 times the floor;
- ``kelvo --version``, which needs no kernel at all; target: at most 1.3 times the
  floor;

and prints the median wall-clock time of each and the two ratios, then the modules
``kelvo kern.ostype`` imports beyond what the bare interpreter imports, largest first
(``python -X importtime``).

The machine should be otherwise idle: the ratios compare medians, so a few slow runs
do not move them, but a busy machine slows the longer runs more.

Run: python benchmarks/startup.py [--runs N] [--top N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

TARGETS = {"kern.ostype": 1.8, "--version": 1.3}


def kelvo_script() -> str:
    """The installed ``kelvo`` script of this interpreter's environment."""
    beside = Path(sys.executable).with_name("kelvo")
    if beside.exists():
        return str(beside)
    found = shutil.which("kelvo")
    if found is None:
        raise SystemExit("no kelvo script beside this interpreter nor on PATH")
    return found


def seconds(command: list[str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def medians(commands: dict[str, list[str]], runs: int) -> dict[str, float]:
    """The median seconds of each command, run in turn so that a change in the
    machine's load touches them all alike."""
    times: dict[str, list[float]] = {label: [] for label in commands}
    for command in commands.values():  # a first run of each fills the caches
        seconds(command)
    for _ in range(runs):
        for label, command in commands.items():
            times[label].append(seconds(command))
    return {label: statistics.median(values) for label, values in times.items()}


def imported(command: list[str]) -> dict[str, tuple[int, int]]:
    """Module -> (own, cumulative) microseconds, as ``-X importtime`` reports them."""
    environment = dict(os.environ, PYTHONPROFILEIMPORTTIME="1")
    result = subprocess.run(command, env=environment, capture_output=True, text=True, check=True)
    modules = {}
    for line in result.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        own, cumulative, name = line.removeprefix("import time:").split("|")
        modules[name.strip()] = (int(own), int(cumulative))
    return modules


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=60, help="runs of each command")
    parser.add_argument("--top", type=int, default=12, help="imports to list")
    arguments = parser.parse_args()

    python = [sys.executable, "-c", "pass"]
    kelvo = [sys.executable, kelvo_script()]
    commands = {
        "python -c pass": python,
        "kelvo kern.ostype": [*kelvo, "kern.ostype"],
        "kelvo --version": [*kelvo, "--version"],
    }
    times = medians(commands, arguments.runs)
    floor = times["python -c pass"]
    print(f"medians of {arguments.runs} runs each:")
    for label, median in times.items():
        print(f"  {label:<20} {median * 1e3:7.1f} ms")
    for argument, target in TARGETS.items():
        label = f"kelvo {argument}"
        ratio = times[label] / floor
        print(f"{label} / python -c pass: {ratio:.2f} (target <= {target})")

    bare = imported(python)
    command = imported(commands["kelvo kern.ostype"])
    added = {name: spent for name, spent in command.items() if name not in bare}
    total = sum(own for own, _ in added.values())
    print(
        f"\nkelvo kern.ostype imports {len(added)} modules beyond python -c pass, {total / 1e3:.1f} ms:"
    )
    largest = sorted(added.items(), key=lambda item: item[1][0], reverse=True)
    for name, (own, cumulative) in largest[: arguments.top]:
        print(f"  {own / 1e3:6.1f} ms own {cumulative / 1e3:6.1f} ms with its imports  {name}")


if __name__ == "__main__":
    main()
