"""The suite where kelvo is built for FreeBSD's sysctl(3): on FreeBSD, or on Linux
against the libc stand-in of tests/libc_standin (scripts/test-freebsd-build).

Such a build has no simulated kernel to control, so what needs one is skipped, saying
so: tests that ask for the ``kelvo_sim`` fixture (also through ``sim`` and
``sim_kernel``), test modules that import ``kelvo.sim``, and tests marked
``simulator`` (a ``KELVO_SIM_TREE`` or ``--tree`` replay, a ``KELVO_SIM_STATE``
host, a script that imports ``kelvo.sim``). Whether kelvo has the simulated kernel is what the build says
(``kelvo._native.SIMULATED``), never whether ``kelvo.sim`` happens to import: in a
simulator build, a ``kelvo.sim`` that fails to import fails the tests.

``fresh_kernel`` is for tests that need the kernel's start tree, nothing more: reset
before and after the test through ``kelvo.sim`` in a simulator build, and through the
stand-in's own simulated kernel, as a test machine is restored, in the FreeBSD build.
"""

from __future__ import annotations

import ctypes
from collections.abc import Callable, Iterator

import pytest

from kelvo._native import SIMULATED

NEEDS_SIMULATOR = (
    "needs the simulated kernel's control (kelvo.sim, KELVO_SIM_TREE, KELVO_SIM_STATE, "
    "--tree), which this build for FreeBSD's sysctl(3) does not have"
)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "simulator: needs the simulated kernel other than through the kelvo_sim fixture "
        "(a KELVO_SIM_TREE or --tree replay, a KELVO_SIM_STATE host, kelvo.sim in a child "
        "process); skipped where "
        "kelvo is built without it",
    )


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    if SIMULATED:
        return
    for item in items:
        fixtures = getattr(item, "fixturenames", ())
        if "kelvo_sim" in fixtures or item.get_closest_marker("simulator") is not None:
            item.add_marker(pytest.mark.skip(reason=NEEDS_SIMULATOR))


class _ModuleWithoutSimulator(pytest.Module):
    """A test module in a build without the simulated kernel: skipped when importing it
    stops on kelvo.sim, which such a build refuses to import; any other failure to
    import it stays an error."""

    def collect(self):
        try:
            self.obj  # imports the module
        except self.CollectError as error:
            cause = error.__cause__
            if isinstance(cause, ImportError) and cause.name == "kelvo.sim":
                pytest.skip(f"{self.path.name} imports kelvo.sim: {NEEDS_SIMULATOR}")
            raise
        return super().collect()


def pytest_pycollect_makemodule(module_path, parent):
    if SIMULATED:
        return None
    return _ModuleWithoutSimulator.from_parent(parent, path=module_path)


def _standin_reset() -> Callable[[], int] | None:
    """The reset of the simulated kernel inside the preloaded libc stand-in, or None
    where the process has none (a real FreeBSD host)."""
    try:
        reset = ctypes.CDLL(None).kelvo_sim_reset
    except AttributeError:
        return None
    reset.argtypes = []
    reset.restype = ctypes.c_int
    return reset


@pytest.fixture
def fresh_kernel(request: pytest.FixtureRequest) -> Iterator[None]:
    """The kernel holds its start tree (the embedded default tree) for the test, and
    again after it."""
    if SIMULATED:
        request.getfixturevalue("kelvo_sim")
        yield
        return
    reset = _standin_reset()
    if reset is None:
        pytest.skip("needs a kernel that starts with the default tree, which a real host lacks")
    assert reset() == 0
    yield
    assert reset() == 0
