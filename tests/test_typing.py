"""Types that checkers see: the stubs match the runtime, and a typed script checks clean.

The stub check is tests/typing/check_stubs.py (stubtest, guarded against stubs it
cannot find); tests/typing/example.py uses every public name and pins the types with
assert_type, and tests/typing/test_typed_fixture.py is a user's typed tests with the
kelvo_sim fixture and kelvo.sim.session(): both for mypy --strict and for pyright in
strict mode (basedpyright, which needs no npm).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _kelvo
import kelvo
from kelvo._native import SIMULATED

TYPING = Path(__file__).resolve().parent / "typing"
EXAMPLE = TYPING / "example.py"
TYPED_TESTS = TYPING / "test_typed_fixture.py"  # a user's tests with kelvo_sim and session()
FREEBSD_ALLOWLIST = TYPING / "stubtest_allowlist_freebsd.txt"
SITE_STUBS = Path(_kelvo.__file__).parent / "_kelvo-stubs" / "__init__.pyi"
PACKAGE = Path(kelvo.__file__).parent


def run(
    *command: str | os.PathLike[str], cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(part) for part in command], capture_output=True, text=True, timeout=600, cwd=cwd
    )


def check_stubs(*arguments: str | os.PathLike[str]) -> subprocess.CompletedProcess[str]:
    return run(sys.executable, TYPING / "check_stubs.py", *arguments)


def test_stubs_match_the_runtime():
    # A build without the simulated kernel checks every stub but kelvo.sim's.
    without_simulator = [] if SIMULATED else ["--allowlist", FREEBSD_ALLOWLIST]
    result = check_stubs(*without_simulator, "_kelvo", "kelvo")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


@pytest.mark.parametrize("missing", ["_kelvo", "kelvo._native"])
def test_a_stub_checkers_cannot_find_fails_the_check(tmp_path, missing):
    # Checkers look only where the config says: a copy of the package, and the _kelvo
    # stub as a plain module file, one of the two stubs left out.
    shutil.copytree(PACKAGE, tmp_path / "kelvo", ignore=shutil.ignore_patterns("__pycache__"))
    if missing == "_kelvo":
        pass  # no _kelvo.pyi beside the copy
    else:
        shutil.copy(SITE_STUBS, tmp_path / "_kelvo.pyi")
        (tmp_path / "kelvo" / "_native.pyi").unlink()
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\nno_site_packages = True\nmypy_path = {tmp_path}\n")
    result = check_stubs("--mypy-config-file", config, "_kelvo", "kelvo")
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f"error: {missing}: type checkers find no stub for it"]


def test_stubtest_reports_a_stub_that_differs(tmp_path):
    # The other half of the check: with every stub found, a wrong one fails.
    shutil.copytree(PACKAGE, tmp_path / "kelvo", ignore=shutil.ignore_patterns("__pycache__"))
    stub = SITE_STUBS.read_text().replace(
        "def error_out() -> NoReturn: ...",
        "def error_out() -> NoReturn: ...\ndef extra() -> None: ...",
    )
    (tmp_path / "_kelvo.pyi").write_text(stub)
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\nmypy_path = {tmp_path}\n")
    result = check_stubs("--mypy-config-file", config, "_kelvo")
    assert result.returncode == 1
    assert "_kelvo.extra is not present at runtime" in result.stdout


def test_examples_pass_mypy_strict(tmp_path):
    result = run(
        sys.executable, "-m", "mypy", "--strict", "--cache-dir", tmp_path, EXAMPLE, TYPED_TESTS
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 source files" in result.stdout


def test_examples_pass_pyright_strict():
    basedpyright = Path(sys.executable).with_name("basedpyright")
    result = run(
        basedpyright,
        "--pythonpath",
        sys.executable,
        "--project",
        TYPING / "pyrightconfig.json",
        cwd=TYPING,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors" in result.stdout


def test_example_runs(fresh_kernel):
    result = run(sys.executable, EXAMPLE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"kelvo {kelvo.__version__}\n")
    assert "dev.cpu.0.temperature (int, IK, 0x82000002): 50.0C" in result.stdout
