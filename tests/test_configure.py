"""Configuring the build: the FreeBSD backend is refused, with a reason, where FreeBSD's
sysctl(3) does not exist, and accepted where a build brings its own."""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
COMPILER = shutil.which("g++") or shutil.which("c++")

pytestmark = [
    pytest.mark.skipif(CMAKE is None or COMPILER is None, reason="needs cmake and a compiler"),
    pytest.mark.skipif(sys.platform.startswith("freebsd"), reason="FreeBSD has sysctl(3)"),
]


def configure(build: Path, *definitions: str) -> subprocess.CompletedProcess[str]:
    assert CMAKE is not None
    return subprocess.run(
        [
            CMAKE,
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-DKELVO_KERNEL=freebsd",
            f"-DPython_EXECUTABLE={sys.executable}",
            *definitions,
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_the_freebsd_backend_without_sysctl_stops_at_configure_time(tmp_path):
    result = configure(tmp_path)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "KELVO_KERNEL=freebsd needs FreeBSD's sysctl(3)" in message
    assert "KELVO_KERNEL=auto (the default) or sim" in message


STAND_IN_HEADER = """\
#include <stddef.h>
extern "C" int sysctl(const int *, unsigned int, void *, size_t *, const void *, size_t);
extern "C" int sysctlnametomib(const char *, int *, size_t *);
"""

STAND_IN_SOURCE = """\
#include <sys/sysctl.h>
int sysctl(const int *, unsigned int, void *, size_t *, const void *, size_t) { return -1; }
int sysctlnametomib(const char *, int *, size_t *) { return -1; }
"""


@pytest.mark.skipif(
    not Path(sysconfig.get_paths()["include"], "Python.h").is_file(),
    reason="needs Python's headers",
)
def test_a_build_that_brings_its_own_sysctl_passes_the_check(tmp_path):
    include = tmp_path / "include"
    (include / "sys").mkdir(parents=True)
    (include / "sys" / "sysctl.h").write_text(STAND_IN_HEADER)
    (tmp_path / "stand_in.cpp").write_text(STAND_IN_SOURCE)
    library = tmp_path / "libstand_in.a"
    assert COMPILER is not None
    subprocess.run(
        [COMPILER, "-c", "-fPIC", f"-I{include}", "stand_in.cpp", "-o", "stand_in.o"],
        cwd=tmp_path,
        check=True,
        timeout=120,
    )
    subprocess.run(["ar", "rcs", str(library), "stand_in.o"], cwd=tmp_path, check=True)
    result = configure(
        tmp_path / "build",
        f"-DCMAKE_REQUIRED_INCLUDES={include}",
        f"-DCMAKE_REQUIRED_LIBRARIES={library}",
    )
    assert result.returncode == 0, textwrap.shorten(result.stderr, 2000)
    assert "kelvo kernel backend: freebsd" in result.stdout


@pytest.mark.parametrize(
    ("definitions", "message"),
    [
        (
            ["-DKELVO_KERNEL=sim", "-DKELVO_TEST_LIBC_STANDIN=/nowhere"],
            "KELVO_TEST_LIBC_STANDIN goes with KELVO_KERNEL=freebsd",
        ),
        (
            ["-DKELVO_TEST_LIBC_STANDIN=/nowhere"],
            "KELVO_TEST_LIBC_STANDIN: no libc stand-in in '/nowhere'; build it there first: "
            "cmake -S tests/libc_standin -B <dir> && cmake --build <dir>",
        ),
    ],
)
def test_the_test_build_against_the_libc_stand_in_needs_it(tmp_path, definitions, message):
    result = configure(tmp_path, *definitions)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split())
