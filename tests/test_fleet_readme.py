"""The README's Fleets section: its console examples, run as a user runs them, by the
shell, one after the other in one directory, against the default tree."""

from __future__ import annotations

from kelvo._native import SIMULATED
from readme_examples import examples, fenced_blocks, run_examples, section

CONSOLE_BLOCKS = fenced_blocks(section("fleet"), "console")


def test_the_section_shows_each_command():
    commands = [command for block in CONSOLE_BLOCKS for command, _ in examples(block)]
    for option in (
        "--save-tree",
        "--tree",
        "KELVO_SIM_TREE=",
        "--diff",
        "--json",
        "--prometheus",
        "--include",
        "--output",
        "-f tuning.conf",
    ):
        assert any(option in command for command in commands), option


def test_the_examples_print_what_they_show(tmp_path):
    # Without the simulated kernel, the replays are refused and the rest runs as shown.
    run_examples(CONSOLE_BLOCKS, tmp_path, simulated=SIMULATED)
