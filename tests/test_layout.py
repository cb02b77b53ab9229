"""The README's Layout section matches the repository: every path it lists exists, and
every directory of sources under src/ is listed."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def layout_paths() -> list[str]:
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"^#+ Layout\n\n```\n(.*?)^```", readme, re.M | re.S)
    assert block is not None
    return [line.split()[0] for line in block[1].splitlines() if line and not line[0].isspace()]


def test_every_listed_path_exists():
    missing = [path for path in layout_paths() if not (ROOT / path).exists()]
    assert missing == []


def test_every_source_directory_is_listed():
    listed = {path.rstrip("/") for path in layout_paths()}
    source_dirs = {
        str(path.parent.relative_to(ROOT))
        for path in (ROOT / "src").rglob("*")
        if path.suffix in {".c", ".h", ".cpp", ".hpp"}
    }
    assert source_dirs - listed == set()
