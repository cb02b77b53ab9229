"""The ``kelvo`` command: show and set kernel state variables as sysctl(8) does.

``kelvo [options] name[=value] ...`` shows each variable or subtree named and
sets those given a value; ``kelvo -a`` lists them all.  The exit status is the
number of arguments that failed (at most 255), or 1 for a usage error.

The command takes its name from how it was called: a link named ``sysctl``
says ``sysctl:`` in its messages and usage.
"""

from __future__ import annotations

import os
import sys

from kelvo.cli.failures import EXIT_INTERRUPTED
from kelvo.cli.output import PROG

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import IO

__all__ = ["main", "run"]


def program_name(path: str) -> str:
    """The name the command was called by: the last part of argv[0], except for
    ``python -m kelvo``, which is kelvo too."""
    name = os.path.basename(path)
    return PROG if name in ("", "-c", "__main__.py") else name


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Without argv, the process's own arguments, and the name it was called by.
    """
    # Everything but the smallest modules is loaded inside the try, so that Ctrl-C while the
    # command starts is the quiet exit it is afterwards.
    try:
        from kelvo.cli import app

        if argv is None:
            return app.main(sys.argv[1:], program_name(sys.argv[0]))
        return app.main(list(argv), PROG)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def run(argv: Sequence[str], out: IO[str], err: IO[str], *, prog: str = PROG) -> int:
    """Runs the command with these arguments and streams; returns the exit status.

    Raises OSError when `out` cannot be written whole.
    """
    from kelvo.cli import app

    return app.run(argv, out, err, prog=prog)
