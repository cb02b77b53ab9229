"""What the kelvo distribution holds: its names, version, licence, documentation, stubs."""

from __future__ import annotations

import doctest
import importlib
import importlib.metadata
import inspect
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import _kelvo
import kelvo
import kelvo._native
from kelvo import fleet
from kelvo.cli import main

ROOT = Path(__file__).resolve().parent.parent
DISTRIBUTION = importlib.metadata.distribution("kelvo")


class TestNames:
    def test_every_name_in_all_resolves(self):
        for name in kelvo.__all__:
            assert hasattr(kelvo, name), name

    def test_every_public_name_is_in_all(self):
        public = {
            name
            for name in dir(kelvo)  # with the names kelvo loads on first use
            if not name.startswith("_") and not inspect.ismodule(getattr(kelvo, name))
        }
        public.discard("TYPE_CHECKING")  # the checkers' marker, false at run time
        assert public <= set(kelvo.__all__)

    @pytest.mark.parametrize("name", ["lookup", "format_of", "kind_word"])
    def test_native_functions_are_reexported(self, name):
        assert getattr(kelvo, name) is getattr(kelvo._native, name)


def documented_objects():
    """Every public function, class, method and property the package defines."""
    for module_name in (
        "kelvo",
        "kelvo._native",
        "kelvo.cli",
        "kelvo.fleet",
        "kelvo.sim",
        "kelvo.pytest_plugin",
    ):
        module = importlib.import_module(module_name)
        # dir() and getattr(), not vars(): kelvo loads its names on first use.
        for name in dir(module):
            value = getattr(module, name)
            if name.startswith("_") or getattr(_kelvo, name, None) is value:
                continue  # _kelvo's own docstrings are part of its fixed surface
            if not (inspect.isroutine(value) or inspect.isclass(value)):
                continue
            if not getattr(value, "__module__", "").startswith("kelvo"):
                continue  # imported from elsewhere
            yield f"{module_name}.{name}", value
            if inspect.isclass(value):
                for member_name, member in vars(value).items():
                    if not member_name.startswith("_") and (
                        inspect.isfunction(member) or isinstance(member, property)
                    ):
                        yield f"{module_name}.{name}.{member_name}", member


@pytest.mark.parametrize(
    ("name", "value"), list(documented_objects()), ids=[name for name, _ in documented_objects()]
)
def test_public_objects_have_docstrings(name, value):
    doc = inspect.getdoc(value) or ""
    # A dataclass without a docstring gets its signature as one.
    assert doc.strip() and not doc.startswith(f"{getattr(value, '__name__', '')}("), name


@pytest.mark.parametrize(
    ("name", "value"),
    [(name, value) for name, value in documented_objects() if inspect.isroutine(value)],
    ids=[name for name, value in documented_objects() if inspect.isroutine(value)],
)
def test_public_functions_show_their_signature(name, value):
    # help() prints the signature: a C function needs its "name(...)\n--\n\n" line.
    inspect.signature(value)


class TestHelp:
    """What ``help(kelvo)`` shows."""

    def test_names_every_public_name(self):
        doc = kelvo.__doc__ or ""
        assert [name for name in kelvo.__all__ if not re.search(rf"\b{name}\b", doc)] == []

    def test_says_what_the_fixed_names_of_the_extension_do(self):
        doc = kelvo.__doc__ or ""
        for signature in ("filter(mib=None, writable=None)", "error_out()", "Sysctl(name"):
            assert f"\n{signature}" in doc

    def test_its_examples_hold(self, kelvo_sim):
        parser = doctest.DocTestParser()
        examples = parser.get_doctest(kelvo.__doc__ or "", {}, "kelvo", None, 0)
        assert examples.examples
        report: list[str] = []
        result = doctest.DocTestRunner().run(examples, out=report.append)
        assert result.failed == 0, "".join(report)


class TestVersion:
    def test_package_version_is_the_distributions(self):
        assert kelvo.__version__ == DISTRIBUTION.version
        assert kelvo.__version__.count(".") == 2

    def test_written_once(self):
        project = tomllib.loads((ROOT / "pyproject.toml").read_text())
        assert "version" not in project["project"]
        assert project["project"]["dynamic"] == ["version"]
        source = project["tool"]["scikit-build"]["metadata"]["version"]["input"]
        assert source == "python/kelvo/_version.py"

    def test_command_line(self, capsys):
        assert main(["--version"]) == 0
        assert capsys.readouterr().out == f"kelvo {kelvo.__version__}\n"

    def test_python_m_kelvo(self):
        result = subprocess.run(
            [sys.executable, "-m", "kelvo", "--version"], capture_output=True, text=True, timeout=60
        )
        assert (result.returncode, result.stdout, result.stderr) == (
            0,
            f"kelvo {kelvo.__version__}\n",
            "",
        )


class TestLicence:
    def test_text_matches_the_declared_licence(self):
        text = (ROOT / "LICENSE").read_text()
        project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
        assert (project["license"], project["license-files"]) == ("BSD-2-Clause", ["LICENSE"])
        assert text.startswith("BSD 2-Clause License\n")
        assert "Copyright (c) 2026, The kelvo developers\n" in text
        assert "1. Redistributions of source code must retain" in text
        assert "2. Redistributions in binary form must reproduce" in text
        assert "3." not in text  # no third (endorsement) clause

    def test_installed_with_the_distribution(self):
        licences = [path for path in DISTRIBUTION.files or () if path.name == "LICENSE"]
        assert len(licences) == 1
        assert licences[0].read_text() == (ROOT / "LICENSE").read_text()


class TestMetadata:
    """What ``pip show -v kelvo`` and a package index show, and that it is true."""

    metadata = DISTRIBUTION.metadata

    def test_licence_is_an_spdx_expression_with_its_file(self):
        assert self.metadata["License-Expression"] == "BSD-2-Clause"
        assert self.metadata.get_all("License-File") == ["LICENSE"]
        assert "License" not in self.metadata  # the legacy free-text field
        assert not [c for c in self.classifiers() if c.startswith("License ::")]

    def classifiers(self) -> list[str]:
        return self.metadata.get_all("Classifier") or []

    def test_classifiers_are_current_ones(self):
        from trove_classifiers import classifiers, deprecated_classifiers

        declared = self.classifiers()
        assert len(declared) == len(set(declared))
        assert set(declared) <= classifiers - set(deprecated_classifiers)
        assert [c for c in declared if c.startswith("Development Status ::")]

    def test_python_versions_are_those_the_tests_run_on(self):
        test_all = (ROOT / "scripts" / "test-all").read_text()
        (loop,) = re.findall(r"^for version in ([\d. ]+); do$", test_all, re.MULTILINE)
        tested = loop.split()
        declared = [
            c.rsplit(" :: ", 1)[1]
            for c in self.classifiers()
            if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
        ]
        assert declared == tested
        assert self.metadata["Requires-Python"] == f">={tested[0]}"

    @pytest.mark.parametrize(
        ("classifier", "holds"),
        [
            ("Framework :: Pytest", lambda d: "pytest11" in {e.group for e in d.entry_points}),
            ("Typing :: Typed", lambda d: any(p.name == "py.typed" for p in d.files or ())),
            ("Environment :: Console", lambda d: "kelvo" in d.entry_points.names),
        ],
    )
    def test_classifiers_that_say_what_is_installed(self, classifier, holds):
        assert classifier in self.classifiers()
        assert holds(DISTRIBUTION)

    def test_keywords(self):
        keywords = (self.metadata["Keywords"] or "").split(",")
        assert {"freebsd", "sysctl", "prometheus"} <= set(keywords)


class TestInstalledFiles:
    def installed(self) -> set[str]:
        return {str(path) for path in DISTRIBUTION.files or ()}

    def test_type_information(self):
        files = self.installed()
        assert {"_kelvo-stubs/__init__.pyi", "kelvo/py.typed", "kelvo/_native.pyi"} <= files
        # No lone stub at the top (checkers ignore it) and none for a kelvo._kelvo.
        assert not {"_kelvo.pyi", "kelvo/_kelvo.pyi"} & files

    def test_stub_package_beside_the_module(self):
        site = Path(_kelvo.__file__).parent
        assert (site / "_kelvo-stubs" / "__init__.pyi").is_file()
        assert os.path.dirname(kelvo._native.__file__) == os.path.dirname(kelvo.__file__)

    def test_tree_format_description(self):
        # A pip user has no clone: the description ships inside the package, and
        # kelvo.fleet.TREE_FORMAT says where.
        installed = Path(kelvo.__file__).parent / "TREE_FORMAT.md"
        assert "kelvo/TREE_FORMAT.md" in self.installed()
        assert installed == fleet.TREE_FORMAT
        assert installed.read_bytes() == (ROOT / "python" / "kelvo" / "TREE_FORMAT.md").read_bytes()
