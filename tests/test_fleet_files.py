"""Files replaced whole or not at all."""

from __future__ import annotations

import os
import stat

import pytest

from kelvo.fleet import write_atomically


def test_a_new_file_gets_the_text_and_the_umasks_mode(tmp_path):
    path = tmp_path / "metrics.prom"
    old_umask = os.umask(0o027)
    try:
        write_atomically(path, "café\n")
    finally:
        os.umask(old_umask)
    assert path.read_bytes() == "café\n".encode()
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["metrics.prom"]


def test_an_existing_file_is_replaced_keeping_its_mode(tmp_path):
    path = tmp_path / "metrics.prom"
    path.write_text("old\n")
    path.chmod(0o604)
    inode = path.stat().st_ino
    write_atomically(str(path), "new\n")
    assert path.read_text() == "new\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o604
    assert path.stat().st_ino != inode  # a new file renamed over the old one


def test_a_failure_leaves_the_old_file_and_no_temporary_one(tmp_path, monkeypatch):
    path = tmp_path / "metrics.prom"
    path.write_text("old\n")

    def full_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full_disk)
    with pytest.raises(OSError, match="No space left"):
        write_atomically(path, "new\n")
    assert path.read_text() == "old\n"
    assert os.listdir(tmp_path) == ["metrics.prom"]


@pytest.mark.parametrize("where", ["missing/metrics.prom", "."])
def test_a_path_that_cannot_be_written(tmp_path, where):
    with pytest.raises(OSError):
        write_atomically(tmp_path / where, "text\n")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("durable, syncs", [(True, 1), (False, 0)])
def test_durable_waits_for_the_disk_before_the_rename(tmp_path, monkeypatch, durable, syncs):
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real_fsync(fd)))
    write_atomically(tmp_path / "metrics.prom", "text\n", durable=durable)
    assert len(synced) == syncs
    assert (tmp_path / "metrics.prom").read_text() == "text\n"
