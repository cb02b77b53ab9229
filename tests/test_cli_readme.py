"""The README's command-line examples, run as a user runs them: one process per
command, in order, in one directory holding the README's sysctl.conf."""

from __future__ import annotations

from readme_examples import examples, fenced_blocks, run_examples, section

CONSOLE_BLOCKS = fenced_blocks(section("cli"), "console")


def test_the_readme_has_examples():
    assert len(CONSOLE_BLOCKS) >= 5
    assert all(
        command.startswith("kelvo ") for block in CONSOLE_BLOCKS for command, _ in examples(block)
    )


def test_the_examples_print_what_they_show(tmp_path):
    (conf,) = [
        block for block in fenced_blocks(section("cli"), "") if block.startswith("# sysctl.conf\n")
    ]
    (tmp_path / "sysctl.conf").write_text(conf)
    run_examples(CONSOLE_BLOCKS, tmp_path)
