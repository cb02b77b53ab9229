"""The set-up scripts: scripts/run-kelvo builds again when the sources changed since the
last build into its virtual environment, and only then.

The functions of scripts/env.sh run on a copy of it in a small project of their own,
whose virtual environment has a stand-in python that stands for pip's build.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ENV_SH = Path(__file__).resolve().parent.parent / "scripts" / "env.sh"
INPUTS = ("src/module.cpp", "python/kelvo/cli/app.py", "man/kelvo.1", "CMakeLists.txt")


@pytest.fixture
def project(tmp_path: Path) -> Path:
    (tmp_path / "scripts").mkdir()
    shutil.copy(ENV_SH, tmp_path / "scripts" / "env.sh")
    for name in (*INPUTS, "pyproject.toml", "README.md"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
    bin_directory = tmp_path / ".venv" / "py3.12" / "bin"
    bin_directory.mkdir(parents=True)
    (bin_directory / "kelvo").touch(mode=0o755)
    # pip install, which fails while the project holds a file named "broken".
    python = bin_directory / "python"
    python.write_text(f'#!/bin/sh\n[ ! -e "{tmp_path}/broken" ]\n')
    python.chmod(0o755)
    return tmp_path


def shell(project: Path, command: str) -> int:
    script = f'source "{project}/scripts/env.sh"; venv="{project}/.venv/py3.12"; {command}'
    return subprocess.run(["bash", "-c", script], capture_output=True, timeout=60).returncode


def needs_build(project: Path) -> bool:
    return shell(project, 'needs_build "$venv"') == 0


def build(project: Path) -> int:
    return shell(project, 'install_kelvo "$venv"')


def age_everything(project: Path, seconds: int) -> None:
    """Moves every file's time back, as if it had been written that long ago."""
    for path in project.rglob("*"):
        stat = path.stat()
        os.utime(path, (stat.st_atime - seconds, stat.st_mtime - seconds))


def test_the_first_run_builds(project):
    assert needs_build(project)


def test_nothing_changed_since_the_build(project):
    age_everything(project, 60)
    assert build(project) == 0
    assert not needs_build(project)


@pytest.mark.parametrize("changed", [*INPUTS, "pyproject.toml", "src/new_file.cpp"])
def test_a_changed_source_asks_for_a_build(project, changed):
    age_everything(project, 60)
    assert build(project) == 0
    (project / changed).write_text("changed\n")
    assert needs_build(project)
    assert build(project) == 0
    assert not needs_build(project)


@pytest.mark.parametrize(
    "changed", ["README.md", "python/kelvo/__pycache__/app.cpython-312.pyc", "notes/todo"]
)
def test_other_files_do_not(project, changed):
    age_everything(project, 60)
    assert build(project) == 0
    (project / changed).parent.mkdir(parents=True, exist_ok=True)
    (project / changed).write_text("changed\n")
    assert not needs_build(project)


@pytest.mark.parametrize("how", ["removed", "renamed"])
def test_a_removed_or_renamed_source_asks_for_a_build(project, how):
    age_everything(project, 60)
    assert build(project) == 0
    source = project / "python" / "kelvo" / "cli" / "app.py"
    if how == "removed":
        source.unlink()
    else:
        source.rename(source.with_name("application.py"))  # keeps its time
    assert needs_build(project)


def test_a_failed_build_is_not_taken_for_a_build(project):
    age_everything(project, 60)
    assert build(project) == 0
    (project / "src" / "module.cpp").write_text("changed\n")
    (project / "broken").touch()
    assert build(project) != 0
    assert needs_build(project)


def test_no_kelvo_command_asks_for_a_build(project):
    age_everything(project, 60)
    assert build(project) == 0
    (project / ".venv" / "py3.12" / "bin" / "kelvo").unlink()
    assert needs_build(project)
