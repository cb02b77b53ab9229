"""The source distribution holds the files git tracks, and nothing lying beside them.

Each test builds one the way a build frontend does: the backend's hook called in the
project directory, with the backend's directory first on the path.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STRAYS = ("notes.txt", "src/scratch.cpp", "python/kelvo/untracked.py", "new-directory/file")

pytestmark = pytest.mark.skipif(
    shutil.which("git") is None or not (ROOT / ".git").exists(),
    reason="needs git and a git checkout of the project",
)


def git(*arguments: str, cwd: Path) -> bytes:
    return subprocess.run(
        ["git", *arguments], cwd=cwd, capture_output=True, check=True, timeout=60
    ).stdout


def tracked(project: Path) -> list[str]:
    return [os.fsdecode(name) for name in git("ls-files", "-z", cwd=project).split(b"\0") if name]


def build_sdist(project: Path, into: Path) -> tarfile.TarFile:
    code = (
        "import sys; sys.path.insert(0, 'tools'); import kelvo_build; "
        "print(kelvo_build.build_sdist(sys.argv[1]))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code, str(into)],
        cwd=project,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return tarfile.open(into / result.stdout.splitlines()[-1])


def members(archive: tarfile.TarFile) -> dict[str, bytes]:
    """Each file's path below the top directory, and its bytes."""
    files: dict[str, bytes] = {}
    for member in archive.getmembers():
        if member.isfile():
            data = archive.extractfile(member)
            assert data is not None
            files[member.name.split("/", 1)[1]] = data.read()
    return files


@pytest.fixture(scope="module")
def checkout(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A git checkout of the project as it is now (uncommitted edits included), with
    stray files lying in it that git does not track."""
    project = tmp_path_factory.mktemp("checkout")
    for name in tracked(ROOT):
        source = ROOT / name
        if source.is_file():
            (project / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, project / name)
    git("init", "--quiet", cwd=project)
    git("add", "--all", cwd=project)
    for name in STRAYS:
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text("not part of the project\n")
    return project


@pytest.fixture(scope="module")
def sdist(checkout: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    with build_sdist(checkout, tmp_path_factory.mktemp("sdist")) as archive:
        path = Path(str(archive.name))
    return path


def test_holds_exactly_the_tracked_files_as_they_are(checkout, sdist):
    with tarfile.open(sdist) as archive:
        files = members(archive)
    assert not set(STRAYS) & set(files)
    assert set(files) == set(tracked(checkout)) | {"PKG-INFO"}
    for name, data in files.items():
        if name != "PKG-INFO":
            assert data == (checkout / name).read_bytes(), name


@pytest.mark.parametrize("inside_a_repository", [False, True])
def test_an_unpacked_sdist_builds_the_same_sdist(sdist, tmp_path, inside_a_repository):
    # No checkout of the project: everything present belongs to it, even when the
    # directory lies inside another repository that tracks none of it.
    if inside_a_repository:
        git("init", "--quiet", cwd=tmp_path)
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path, filter="data")
        expected = members(archive)
    (unpacked,) = [path for path in tmp_path.iterdir() if path.name != ".git"]
    with build_sdist(unpacked, tmp_path / "out") as again:
        assert members(again) == expected
