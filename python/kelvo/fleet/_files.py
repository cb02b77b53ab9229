"""Files written whole or not at all."""

from __future__ import annotations

import os
import stat

__all__ = ["write_atomically"]

_ATTEMPTS = 100


def _temporary_beside(path: str) -> tuple[int, str]:
    """A new, empty file in the directory of ``path``, open for writing.

    Its name starts with a dot and ends with ``.tmp``, so that collectors that read
    ``*.prom`` files never pick it up half-written. It is created with mode 0666 less
    the umask, as the shell creates a file.
    """
    directory, name = os.path.split(path)
    for _ in range(_ATTEMPTS):
        candidate = os.path.join(directory, f".{name}.{os.urandom(6).hex()}.tmp")
        try:
            return os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), candidate
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path}")


def write_atomically(path: str | os.PathLike[str], text: str, *, durable: bool = True) -> None:
    """Write ``text`` (UTF-8) to ``path`` so that a reader sees the old file or the
    whole new one, never a part.

    The text goes to a temporary file in the same directory, which is then renamed
    over ``path``. With ``durable`` (the default) the file is flushed to the disk
    before the rename, so that it also survives a power failure whole; a file that is
    written again every few seconds anyway (metrics) can skip that. An existing
    file's permission bits are kept. On any failure the temporary file is removed,
    ``path`` is left as it was, and the error (``OSError``) is raised.
    """
    target = os.fspath(path)
    descriptor, temporary = _temporary_beside(target)
    try:
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except FileNotFoundError:
            pass
        else:
            os.fchmod(descriptor, mode)
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as file:
            descriptor = -1  # the file object owns it now
            file.write(text)
            if durable:
                file.flush()
                os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        if descriptor >= 0:
            os.close(descriptor)
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
