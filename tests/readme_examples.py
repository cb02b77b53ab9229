"""The README's console examples, run as a user runs them: each `$ command` by the
shell in a process of its own, one after the other in one directory, against the
default tree, so that what one command leaves for the next is what a shell session
would leave (files), nothing more."""

from __future__ import annotations

import itertools
import os
import subprocess
import sys
from pathlib import Path

from bounded import environment

README = Path(__file__).resolve().parent.parent / "README.md"

# The sections whose console blocks a test runs: (start marker, end marker). The first
# screen is what comes before the first section, all a package index shows at first.
SECTIONS = {
    "first screen": ("# kelvo\n", "\n## Quick start\n"),
    "cli": ("<!-- cli:start -->", "<!-- cli:end -->"),
    "fleet": ("<!-- fleet:start -->", "<!-- fleet:end -->"),
    "shared": ("<!-- shared:start -->", "<!-- shared:end -->"),
}


def section(name: str) -> str:
    text = README.read_text(encoding="utf-8")
    start, end = SECTIONS[name]
    return text[text.index(start) : text.index(end)]


def fenced_blocks(text: str, kind: str) -> list[str]:
    """The fenced blocks of text whose info string is kind, in order."""
    blocks: list[str] = []
    current: list[str] | None = None
    current_kind = ""
    for line in text.splitlines(keepends=True):
        if not line.startswith("```"):
            if current is not None:
                current.append(line)
        elif current is None:
            current, current_kind = [], line[3:].strip()
        else:
            if current_kind == kind:
                blocks.append("".join(current))
            current = None
    return blocks


def examples(block: str) -> list[tuple[str, str]]:
    """(command, what it prints) for each `$ command` line of a console block."""
    found: list[tuple[str, str]] = []
    for line in block.splitlines(keepends=True):
        if line.startswith("$ "):
            found.append((line[2:].strip(), ""))
        else:
            command, printed = found[-1]
            found[-1] = (command, printed + line)
    return found


def shell_environment() -> dict[str, str]:
    """The default tree and no shared state, UTC, the C locale, and the kelvo command
    on PATH."""
    bin_directory = os.path.dirname(sys.executable)  # where the kelvo command is installed
    return environment(PATH=bin_directory + os.pathsep + os.environ.get("PATH", ""))


# What a kelvo without the simulated kernel answers a command that replays a tree.
REPLAY_REFUSALS = {
    "--tree ": "kelvo: --tree needs the simulated kernel; this kelvo talks to the real kernel",
    "KELVO_SIM_TREE=": "KELVO_SIM_TREE is set, but this kelvo is built for FreeBSD's sysctl(3)",
}


def run_examples(blocks: list[str], directory: Path, *, simulated: bool = True) -> None:
    """Runs every command of the blocks in order; each must print (on standard output
    and standard error together) what the README shows.

    Where kelvo has no simulated kernel (simulated False), a command that replays a
    tree must be refused instead, and a command that names a file such a command would
    have saved is not run."""
    env = shell_environment()
    never_saved: set[str] = set()
    for block in blocks:
        for command, printed in examples(block):
            words = command.split()
            if never_saved.intersection(words):
                continue
            refusal = None if simulated else replay_refusal(command)
            result = subprocess.run(
                ["bash", "-c", command],
                cwd=directory,
                env=env,
                text=True,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=120,
            )
            if refusal is not None:
                assert result.returncode != 0 and refusal in result.stdout, command
                never_saved.update(
                    saved for option, saved in itertools.pairwise(words) if option == "--save-tree"
                )
                continue
            assert result.stdout == printed, command


def replay_refusal(command: str) -> str | None:
    """What kelvo without the simulated kernel says to this command, None if it does
    not replay a tree."""
    for replay, refusal in REPLAY_REFUSALS.items():
        if replay in command:
            return refusal
    return None
