"""Replay: a captured tree loaded into the simulated kernel answers as the original did."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo
from kelvo import fleet
from kelvo.cli import main
from test_sim_save import RICH_TREE, add_entries, entry, kelvo_snapshot, kernel_snapshot

DORMANT = 0x20000000


def listing(capsys, *options: str) -> tuple[int, str, str]:
    status = main(list(options))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize(
    "options",
    [
        ["-a"],
        ["-A"],
        ["-aN"],
        ["-AN"],
        ["-ad"],
        ["-Ad"],
        ["-at"],
        ["-At"],
        ["-aF"],
        ["-Al"],
        ["-ax"],
        ["-X"],
        ["-Ae"],
        ["-An"],
        ["--json", "-A"],
        ["-aW"],
        ["-aT"],
        ["-Ao"],
        ["kern.ipc"],
        ["-d", "dev.cpu.0"],
        ["-o", "kern.proc", "kern"],
    ],
)
def test_every_listing_of_the_replayed_default_tree_is_the_originals(kelvo_sim, capsys, options):
    captured = fleet.capture().text
    kelvo_sim.reset()  # the simulator's counters count reads: start both from the top
    original = listing(capsys, *options)
    kelvo_sim.load(captured)
    assert listing(capsys, *options) == original
    assert (original[1] + original[2]).count("\n") > 5


def test_the_kernel_answers_every_query_as_the_original(kelvo_sim, sim_kernel):
    kelvo_sim.load(RICH_TREE)
    volatile = frozenset({"r.tick", "r.cnt"})  # their handlers move between reads
    captured = fleet.capture().text
    before = kernel_snapshot(sim_kernel, volatile), kelvo_snapshot(volatile)
    kelvo_sim.load(captured)
    after = kernel_snapshot(sim_kernel, volatile), kelvo_snapshot(volatile)
    # The handlers' own oddities are not copied: the size the text handler over-
    # reports, and what reading the process table node alone gives.
    odd = {("r", "over"), ("r", "h")}
    for snapshot in (before, after):
        for mib, (name, _meta, _size, _value) in list(snapshot[0]["entries"].items()):
            if tuple(name.rstrip(b"\0").decode().split(".")) in odd:
                del snapshot[0]["entries"][mib]
    assert after[0] == before[0]
    assert [item for item in after[1] if item[0] not in ("r.over", "r.h")] == [
        item for item in before[1] if item[0] not in ("r.over", "r.h")
    ]


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(entries=st.lists(entry, max_size=8))
def test_any_tree_is_captured_as_saved_and_replays_exactly(kelvo_sim, sim_kernel, entries):
    add_entries(kelvo_sim, entries)
    saved = kelvo_sim.save()
    lines = [line + "\n" for line in saved.split("\n")[:-1]]  # names may hold U+0085
    shown = [
        line
        for line, saved_entry in zip(lines, fleet.parse_tree(saved).values(), strict=True)
        if not saved_entry.kind_word & DORMANT
    ]
    before = kernel_snapshot(sim_kernel), kelvo_snapshot()
    captured = fleet.capture()
    assert captured.problems == ()
    assert captured.text == "".join(shown)
    kelvo_sim.load(captured.text)
    assert (kernel_snapshot(sim_kernel), kelvo_snapshot()) == before


def test_replay_loads_a_saved_tree(kelvo_sim, tmp_path):
    kelvo_sim.set_raw("kern.hostname", b"build-07\0")
    path = tmp_path / "host.tree"
    fleet.save_tree(path)
    kelvo_sim.reset()
    fleet.replay(path)
    assert kelvo.lookup("kern.hostname").value == "build-07"
    assert fleet.capture().text == path.read_text()


def test_replay_of_a_bad_file_changes_nothing(kelvo_sim, tmp_path):
    path = tmp_path / "host.tree"
    path.write_text("kern 1 node RD - - -\nkern.x 1 int RD - 1 - extra\n")
    with pytest.raises(ValueError, match=f"^{path}: line 2: unknown option 'extra'$"):
        fleet.replay(path)
    with pytest.raises(FileNotFoundError):
        fleet.replay(tmp_path / "missing.tree")
    assert kelvo.lookup("kern.ostype").value == "FreeBSD"


def test_replay_needs_the_simulated_kernel(kelvo_sim, monkeypatch, tmp_path):
    # As where kelvo talks to the real kernel: kelvo.sim does not import.
    monkeypatch.setitem(sys.modules, "kelvo.sim", None)
    monkeypatch.delattr(kelvo, "sim")
    with pytest.raises(RuntimeError, match=r"^cannot replay a saved tree: "):
        fleet.replay(tmp_path / "host.tree")


def test_any_program_replays_with_kelvo_sim_tree(kelvo_sim, tmp_path):
    kelvo_sim.set_raw("kern.hostname", b"build-07\0")
    path = tmp_path / "host.tree"
    fleet.save_tree(path)
    env = dict(os.environ, KELVO_SIM_TREE=str(path))
    result = subprocess.run(
        [sys.executable, "-m", "kelvo", "kern.hostname"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "kern.hostname: build-07\n", "")
