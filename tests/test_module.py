"""The _kelvo module: its attributes, kind constants, error_out and start-up."""

from __future__ import annotations

import gc
import shutil
import subprocess
import sys
import textwrap

import pytest

import _kelvo

KIND_CONSTANTS = [
    ("CTLTYPE", 15),
    ("CTLTYPE_NODE", 1),
    ("CTLTYPE_INT", 2),
    ("CTLTYPE_STRING", 3),
    ("CTLTYPE_OPAQUE", 5),
    ("CTLTYPE_STRUCT", 5),
    ("CTLTYPE_UINT", 6),
    ("CTLTYPE_LONG", 7),
    ("CTLTYPE_ULONG", 8),
    ("CTLTYPE_S64", 4),
    ("CTLTYPE_U64", 9),
]


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so start-up and teardown are its own."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )


class TestAttributes:
    def test_public_attributes_come_into_being_in_order(self):
        public = [name for name in vars(_kelvo) if not name.startswith("__")]
        assert public == ["filter", "error_out", "Sysctl"] + [n for n, _ in KIND_CONSTANTS]

    @pytest.mark.parametrize(("name", "value"), KIND_CONSTANTS)
    def test_kind_constant(self, name, value):
        constant = getattr(_kelvo, name)
        assert type(constant) is int
        assert constant == value

    def test_error_class_is_not_an_attribute(self):
        assert not hasattr(_kelvo, "Error")

    def test_doc_strings(self):
        assert _kelvo.__doc__ is None
        assert _kelvo.filter.__doc__ == "Sysctl all"
        assert _kelvo.error_out.__doc__ is None

    def test_sysctl_attribute_is_the_node_type(self):
        assert isinstance(_kelvo.Sysctl, type)
        assert _kelvo.Sysctl.__name__ == "Sysctl"
        assert isinstance(_kelvo.Sysctl("a.b"), _kelvo.Sysctl)

    def test_functions_are_bound_to_the_module(self):
        assert _kelvo.filter.__self__ is _kelvo
        assert _kelvo.error_out.__self__ is _kelvo

    def test_package_reexports_every_public_name_as_the_same_object(self):
        import kelvo

        public = [name for name in vars(_kelvo) if not name.startswith("_")]
        assert set(public) <= set(kelvo.__all__)
        for name in public:
            assert getattr(kelvo, name) is getattr(_kelvo, name)


class TestErrorOut:
    def test_raises_the_module_error(self):
        with pytest.raises(Exception) as caught:
            _kelvo.error_out()
        error_class = type(caught.value)
        assert error_class.__name__ == "Error"
        assert error_class.__module__ == "_kelvo"
        assert error_class.__qualname__ == "Error"
        assert error_class.__bases__ == (Exception,)
        assert str(caught.value) == "something bad happened"
        assert caught.value.args == ("something bad happened",)

    def test_same_class_every_time_and_catchable_through_it(self):
        with pytest.raises(Exception) as first:
            _kelvo.error_out()
        error_class = type(first.value)
        with pytest.raises(error_class):
            _kelvo.error_out()

    @pytest.mark.parametrize("args", [(1,), (None,), ("x", "y")])
    def test_arguments_are_refused_before_it_runs(self, args):
        with pytest.raises(TypeError) as caught:
            _kelvo.error_out(*args)
        assert type(caught.value) is TypeError

    def test_keyword_is_refused(self):
        with pytest.raises(TypeError):
            _kelvo.error_out(x=1)


class TestStartUp:
    def test_module_state_holds_the_error_class_for_the_collector(self):
        # The traverse hook reports the class, so the collector sees it among the
        # module's referents although no attribute names it.
        with pytest.raises(Exception) as caught:
            _kelvo.error_out()
        assert type(caught.value) in gc.get_referents(_kelvo)

    def test_node_type_can_be_created_without_its_initialiser(self):
        node = _kelvo.Sysctl.__new__(_kelvo.Sysctl)
        assert type(node) is _kelvo.Sysctl
        assert node.type == 0
        with pytest.raises(AttributeError):
            node.name

    def test_fresh_interpreter_imports_and_exits_cleanly(self):
        result = run_python("""
            import _kelvo
            print(_kelvo.Sysctl("x.y"), _kelvo.CTLTYPE_U64)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "<Sysctl: x.y> 9"

    def test_reimport_makes_a_new_module_with_its_own_error_and_clear_releases_it(self):
        # A second start-up in the same process must work (the type is already
        # ready), and each module instance owns its Error class. Once a module
        # instance is unreachable, its clear hook releases the class.
        result = run_python("""
            import gc, sys, weakref

            def error_class(module):
                try:
                    module.error_out()
                except Exception as error:
                    return type(error)

            import _kelvo as first
            first_error = weakref.ref(error_class(first))
            del sys.modules["_kelvo"]
            import _kelvo as second
            assert second is not first
            assert second.Sysctl is first.Sysctl
            second_error = error_class(second)
            assert second_error is not first_error()
            assert second_error.__name__ == "Error"
            del first
            gc.collect()
            assert first_error() is None, "Error class of a dropped module survived"
            print("ok")
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"

    @pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
    def test_extension_exports_only_its_entry_point(self):
        result = subprocess.run(
            ["nm", "-D", "--defined-only", _kelvo.__file__],
            capture_output=True,
            text=True,
            check=True,
        )
        symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
        assert symbols == ["PyInit__kelvo"]
