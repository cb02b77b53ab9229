"""kelvo.sim for users' tests: the typed handle, session() for unittest and scripts, and
load()'s word about file names given as text."""

from __future__ import annotations

import errno
import unittest
from pathlib import Path

import pytest

import kelvo
from kelvo import sim


def dirty() -> None:
    """Leaves the simulator changed in every way reset() undoes."""
    sim.clear()
    sim.add("kern.ostype", sim.STRING, "Linux")
    sim.set_uid(1000)
    sim.set_securelevel(2)
    sim.fail("fetch", errno.EIO, times=100)


def test_the_handle_has_every_function_and_constant_of_the_module():
    handle = sim.Simulator()
    public = {name for name in dir(handle) if not name.startswith("_")}
    assert public == set(sim.__all__) - {"Simulator", "session"}
    for name in public:
        assert getattr(handle, name) is getattr(sim, name), name


def test_a_session_resets_before_and_after(kelvo_sim):
    dirty()
    with sim.session() as handle:
        assert isinstance(handle, sim.Simulator)
        assert set(handle.calls().values()) == {0}
        assert kelvo.lookup("kern.ostype").value == "FreeBSD"
        dirty()
    assert set(sim.calls().values()) == {0}
    assert kelvo.lookup("kern.ostype").value == "FreeBSD"
    assert kelvo.lookup("kern.securelevel").value == -1


def test_a_session_resets_after_a_failure(kelvo_sim):
    with pytest.raises(PermissionError), sim.session() as handle:
        handle.fail("write", errno.EPERM, times=100)
        handle.clear()
        assert kelvo.lookup("kern.maxfiles") is None
        raise PermissionError
    maxfiles = kelvo.lookup("kern.maxfiles")
    assert maxfiles.value == 1032124
    maxfiles.value = 5  # no fault left behind


def test_unittest_cases_get_the_guarantee(kelvo_sim):
    seen: list[tuple[str | None, str | None]] = []

    class TuningTest(unittest.TestCase):
        def setUp(self) -> None:
            self.sim = self.enterContext(sim.session())

        def test_changes_the_tree(self) -> None:
            ostype = kelvo.lookup("kern.ostype")
            seen.append(("start", ostype.value if ostype else None))
            self.sim.set_raw("kern.ostype", b"Linux\0")
            self.assertEqual(kelvo.lookup("kern.ostype").value, "Linux")

        def test_fails(self) -> None:
            self.sim.clear()
            self.fail("a failing test still ends its session")

    dirty()
    result = unittest.TestResult()
    unittest.defaultTestLoader.loadTestsFromTestCase(TuningTest).run(result)
    assert (result.testsRun, len(result.failures), result.errors) == (2, 1, [])
    assert seen == [("start", "FreeBSD")]
    assert kelvo.lookup("kern.ostype").value == "FreeBSD"  # no fault left, either


TREE = 'kern 1 node RD - - ""\nkern.ostype 1 string RD - "Replayed" ""\n'


@pytest.fixture
def host_tree(tmp_path, monkeypatch, kelvo_sim):
    (tmp_path / "host.tree").write_text(TREE)
    monkeypatch.chdir(tmp_path)
    return kelvo_sim


def test_a_file_name_given_as_text_is_refused_with_the_way_to_load_it(host_tree):
    with pytest.raises(ValueError) as caught:
        host_tree.load("host.tree")
    message = str(caught.value)
    assert message.startswith("line 1: ")
    assert "pass pathlib.Path('host.tree')" in message
    assert kelvo.lookup("kern.ostype").value == "FreeBSD"  # unchanged
    host_tree.load(Path("host.tree"))
    assert kelvo.lookup("kern.ostype").value == "Replayed"


@pytest.mark.parametrize(
    "text",
    [
        "no-such.tree",  # not a file
        "host.tree\nkern 1 node RD - - x",  # more than one line
        ".",  # a directory
    ],
)
def test_other_bad_text_gets_the_parser_message_alone(host_tree, text):
    with pytest.raises(ValueError) as caught:
        host_tree.load(text)
    assert "pathlib" not in str(caught.value)
