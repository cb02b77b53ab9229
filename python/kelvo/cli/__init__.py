"""The ``kelvo`` command: show and set kernel state variables as sysctl(8) does.

``kelvo [options] name[=value] ...`` shows each variable or subtree named and
sets those given a value; ``kelvo -a`` lists them all.  The exit status is the
number of arguments that failed (at most 255), or 1 for a usage error.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from kelvo.cli.app import run

__all__ = ["main", "run"]

PROG = "kelvo"


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if sys.stdout is None:  # started with standard output closed
        if sys.stderr is not None:
            print(f"{PROG}: standard output is closed", file=sys.stderr)
        return 1
    try:
        status = run(arguments, sys.stdout, sys.stderr)
        sys.stdout.flush()  # report a failed write here, not at interpreter exit
        return status
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (kelvo -a | head): stop quietly, and keep the
        # interpreter from complaining again when it flushes stdout at exit.
        _silence_stdout()
        return 1
    except OSError as exc:
        # Output that cannot be written (a full disk, a closed descriptor).
        print(f"{PROG}: write error: {exc.strerror or exc}", file=sys.stderr)
        _silence_stdout()
        return 1


def _silence_stdout() -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
