"""Input files read whole, but never more than their kind can sensibly hold.

A path may name ``/dev/zero``, ``/dev/urandom`` or a FIFO fed without end; reading it
"to the end" would take all memory. Each kind of input file has a bound instead.
"""

from __future__ import annotations

import errno
import os
from typing import Final

MIB: Final = 1024 * 1024

# A whole FreeBSD tree of 100,000 entries takes about 9 MiB as a tree file.
TREE_FILE_LIMIT: Final = 64 * MIB


def read_bounded(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes], limit: int, what: str
) -> bytes:
    """The bytes of the file at ``path``, at most ``limit`` of them.

    Raises ``OSError`` (EFBIG) naming the file when it holds more, as for ``what``
    ("a tree file"), and ``OSError`` when it cannot be read.
    """
    with open(path, "rb") as file:
        data = file.read(limit + 1)
    if len(data) > limit:
        raise OSError(
            errno.EFBIG,
            f"more than {limit // MIB} MiB, the most kelvo reads as {what}",
            os.fsdecode(path),
        )
    return data
