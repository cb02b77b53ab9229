"""kelvo in a child process that cannot take the machine down: a cap on its memory
and its stack, and a timeout. A regression then fails the test (a MemoryError, a
crash, a timeout) instead of exhausting the machine."""

from __future__ import annotations

import os
import resource
import subprocess
import sys
from collections.abc import Mapping, Sequence

MEMORY_CAP = 1 << 30  # bytes of address space
STACK_CAP = 8 << 20
TIMEOUT = 60.0


def _sanitized() -> bool:
    # AddressSanitizer reserves terabytes of address space for its shadow memory: an
    # address-space cap would stop it from starting, so it gets its own RSS cap.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def limits() -> None:
    """The caps, set in the child before it runs (a preexec_fn)."""
    if not _sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))
    resource.setrlimit(resource.RLIMIT_STACK, (STACK_CAP, STACK_CAP))


def environment(**variables: str) -> dict[str, str]:
    """This process's environment with the default tree and no shared state, UTC and
    the C locale, then `variables`; AddressSanitizer's memory cap when it runs."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("KELVO_SIM_TREE", "KELVO_SIM_STATE")
    }
    env.update(TZ="UTC", LC_ALL="C")
    if _sanitized():
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{options}:hard_rss_limit_mb={MEMORY_CAP >> 20}".lstrip(":")
    env.update(variables)
    return env


def start_python(
    arguments: Sequence[str],
    *,
    cwd: str | os.PathLike[str],
    env: Mapping[str, str] | None = None,
) -> subprocess.Popen[str]:
    """`python ARGUMENTS` started in cwd, bounded but for the timeout, which is the
    caller's; the environment as environment() makes it, then `env`; its standard
    output and error are pipes."""
    return subprocess.Popen(
        [sys.executable, *arguments],
        cwd=cwd,
        env=environment(**(env or {})),
        preexec_fn=limits,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def run_python(
    arguments: Sequence[str],
    *,
    cwd: str | os.PathLike[str],
    env: Mapping[str, str] | None = None,
    timeout: float = TIMEOUT,
) -> subprocess.CompletedProcess[str]:
    """`python ARGUMENTS` in cwd, bounded; the environment as environment() makes it,
    then `env`."""
    return subprocess.run(
        [sys.executable, *arguments],
        cwd=cwd,
        env=environment(**(env or {})),
        preexec_fn=limits,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def run_kelvo(
    arguments: Sequence[str],
    *,
    cwd: str | os.PathLike[str],
    env: Mapping[str, str] | None = None,
    timeout: float = TIMEOUT,
) -> subprocess.CompletedProcess[str]:
    """`python -m kelvo ARGUMENTS` in cwd, bounded; the default tree, UTC, C locale."""
    return run_python(["-m", "kelvo", *arguments], cwd=cwd, env=env, timeout=timeout)
