"""The README's Python examples, run against the simulated kernel's default tree, and
its first screen, which is for someone who installed kelvo with pip.

``python`` blocks must run; the ``test_*`` functions such a block defines (the
examples of the pytest fixture) are called as pytest would, and its unittest test
cases are run. ``pycon`` blocks are sessions whose output must be what they show.
"""

from __future__ import annotations

import contextlib
import doctest
import io
import re
import unittest
from dataclasses import dataclass
from pathlib import Path

import pytest

from readme_examples import SECTIONS, fenced_blocks, run_examples, section

README = Path(__file__).resolve().parent.parent / "README.md"
FENCED_BLOCK = re.compile(r"^```(python|pycon)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


@dataclass(frozen=True)
class Block:
    language: str
    line: int  # of the opening fence
    text: str

    def __str__(self) -> str:
        return f"README.md:{self.line}"


def readme_blocks(language: str) -> list[Block]:
    text = README.read_text(encoding="utf-8")
    return [
        Block(match.group(1), text.count("\n", 0, match.start()) + 1, match.group(2))
        for match in FENCED_BLOCK.finditer(text)
        if match.group(1) == language
    ]


PYTHON_BLOCKS = readme_blocks("python")
CONSOLE_BLOCKS = readme_blocks("pycon")


def test_the_readme_has_both_kinds_of_example():
    assert PYTHON_BLOCKS and CONSOLE_BLOCKS


def test_every_shell_session_is_run_as_a_user_runs_it():
    # Console blocks are run command by command, each in a process of its own, by
    # the tests of the sections that hold them (readme_examples.SECTIONS): a block
    # outside those sections would never run.
    text = README.read_text(encoding="utf-8")
    for name in SECTIONS:
        text = text.replace(section(name), "")
    assert fenced_blocks(text, "console") == []


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=str)
def test_python_example_runs(kelvo_sim, block):
    namespace: dict[str, object] = {"__name__": "readme_example"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block.text, str(block), "exec"), namespace)
    for name, value in namespace.items():
        if name.startswith("test_") and callable(value):
            kelvo_sim.reset()
            value(kelvo_sim)
        elif isinstance(value, type) and issubclass(value, unittest.TestCase):
            result = unittest.TestResult()
            unittest.defaultTestLoader.loadTestsFromTestCase(value).run(result)
            assert result.testsRun and result.wasSuccessful(), result.failures + result.errors


@pytest.mark.parametrize("block", CONSOLE_BLOCKS, ids=str)
def test_console_example_shows_what_it_says(fresh_kernel, block):
    example = doctest.DocTestParser().get_doctest(
        block.text, {}, str(block), str(README), block.line
    )
    assert example.examples
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(example, out=report.append)
    assert result.failed == 0, "".join(report)


def test_the_first_screen_is_for_someone_who_used_pip():
    text = section("first screen")
    (install, *_) = fenced_blocks(text, "sh")
    assert any(line.startswith("pip install kelvo ") for line in install.splitlines())
    assert fenced_blocks(text, "console") and fenced_blocks(text, "pycon")
    for clone_only in (".venv/", "scripts/", "src/", "python/kelvo", "TREE_FORMAT"):
        assert clone_only not in text, clone_only


def test_the_quick_start_comes_right_after_with_its_two_commands():
    text = README.read_text(encoding="utf-8")
    first_section = text.split("\n## ")[1]
    assert first_section.startswith("Quick start\n")
    (block,) = fenced_blocks(first_section, "sh")
    commands = [line.split("#")[0].strip() for line in block.splitlines()]
    assert commands == ["bash scripts/run-kelvo -a", "bash scripts/test-all"]


def test_the_first_screen_commands_print_what_they_show(tmp_path):
    run_examples(fenced_blocks(section("first screen"), "console"), tmp_path)
