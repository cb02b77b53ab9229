"""kelvo's build backend: scikit-build-core's, with source distributions of tracked files.

scikit-build-core puts into a source distribution every file of the tree that no
.gitignore excludes, so a stray file lying in a checkout (notes, a scratch script, a
core file) would ship with it. In a git checkout, ``build_sdist`` copies the files git
tracks, as they are in the working tree, into a temporary directory and builds the
source distribution there. Outside a checkout (an unpacked source distribution, say)
everything present belongs to the project, and the build is scikit-build-core's own.
Every other hook is scikit-build-core's, unchanged.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

# The hooks this backend does not change (scikit-build-core's __all__, which depends on
# its version).
from scikit_build_core.build import *  # noqa: F403
from scikit_build_core.build import build_sdist as _build_sdist_of_the_tree

# A file that every checkout of the project tracks: without it in git's list, the
# project is not what git tracks here (an unpacked source distribution lying inside
# some other repository, say).
_PROJECT_FILE = "pyproject.toml"


def tracked_files(root: Path) -> list[str] | None:
    """The files git tracks under root, relative to it; None outside a checkout of it."""
    try:
        listing = subprocess.run(
            ["git", "ls-files", "-z", "--cached"], cwd=root, capture_output=True, check=True
        )
    except (OSError, subprocess.CalledProcessError):
        return None
    names = [os.fsdecode(name) for name in listing.stdout.split(b"\0") if name]
    return names if _PROJECT_FILE in names else None


def copy_files(root: Path, names: list[str], destination: Path) -> None:
    """Copies each file, symbolic links as links; one deleted but not yet committed
    has nothing to copy."""
    for name in names:
        source = root / name
        if not source.is_symlink() and not source.is_file():
            continue
        target = destination / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def build_sdist(
    sdist_directory: str, config_settings: dict[str, list[str] | str] | None = None
) -> str:
    root = Path.cwd()
    tracked = tracked_files(root)
    if tracked is None:
        return _build_sdist_of_the_tree(sdist_directory, config_settings)
    destination = os.path.abspath(sdist_directory)
    with tempfile.TemporaryDirectory(prefix="kelvo-sdist-") as copy:
        copy_files(root, tracked, Path(copy))
        os.chdir(copy)  # scikit-build-core builds the project in the working directory
        try:
            return _build_sdist_of_the_tree(destination, config_settings)
        finally:
            os.chdir(root)
