"""The stub check: stubtest over the given modules, once type checkers are known to
find a stub (or typed source) for every one of them.

stubtest says nothing when it cannot find the stubs of a module whose name starts with
an underscore, such as _kelvo or kelvo._native: a stub that stopped being installed
where checkers look would pass unnoticed. So each module, and each submodule of a
package, is first looked up the way stubtest and mypy look it up; one they cannot
find fails the check. Modules the allowlist names whole are left out of both.

    python tests/typing/check_stubs.py [--mypy-config-file FILE] [--allowlist FILE] MODULE...

Each --allowlist adds the entries of a build that lacks what the stubs describe (a
build for FreeBSD's sysctl(3) has no kelvo.sim); with one, the entries a build leaves
unused are not reported.

Exits 0 when everything matches, 1 otherwise.
"""

from __future__ import annotations

import argparse
import importlib
import pkgutil
import subprocess
import sys
from pathlib import Path

from mypy import build, modulefinder
from mypy.config_parser import parse_config_file
from mypy.options import Options

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def allowlisted(*allowlists: Path) -> set[str]:
    lines = [line for path in allowlists for line in path.read_text().splitlines()]
    return {line.split("#", 1)[0].strip() for line in lines} - {""}


def runtime_modules(roots: list[str]) -> list[str]:
    """The modules stubtest compares: the roots and every submodule of a package."""
    names = []
    for root in roots:
        names.append(root)
        module = importlib.import_module(root)
        if hasattr(module, "__path__"):
            names += [info.name for info in pkgutil.walk_packages(module.__path__, f"{root}.")]
    return names


def unfindable(names: list[str], config_file: str | None) -> list[str]:
    """The modules for which type checkers find neither a stub nor typed source."""
    options = Options()
    if config_file is not None:
        parse_config_file(options, lambda: None, config_file, sys.stdout, sys.stderr)
    if options.no_site_packages:  # as the mypy command applies it
        options.python_executable = None
    search_paths = modulefinder.compute_search_paths([], options, build.default_data_dir())
    finder = modulefinder.FindModuleCache(search_paths, fscache=None, options=options)
    return [name for name in names if not isinstance(finder.find_module(name), str)]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mypy-config-file")
    parser.add_argument("--allowlist", action="append", default=[], type=Path)
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args(argv)

    allowlists = [ALLOWLIST, *args.allowlist]
    skipped = allowlisted(*allowlists)
    names = [name for name in runtime_modules(args.modules) if name not in skipped]
    missing = unfindable(names, args.mypy_config_file)
    for name in missing:
        print(f"error: {name}: type checkers find no stub for it")
    if missing:
        return 1
    command = [sys.executable, "-m", "mypy.stubtest"]
    for allowlist in allowlists:
        command += ["--allowlist", str(allowlist)]
    if args.allowlist:
        command.append("--ignore-unused-allowlist")
    if args.mypy_config_file is not None:
        command += ["--mypy-config-file", args.mypy_config_file]
    return subprocess.run(command + args.modules, check=False).returncode


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
