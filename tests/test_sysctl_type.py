"""The Sysctl type: construction, re-initialisation, members, text form, identity and
release of what a node holds."""

from __future__ import annotations

import ctypes
import gc
import subprocess
import sys
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

from _kelvo import Sysctl
from _kelvo import filter as sysctl_filter
from leakcheck import assert_no_leak

OBJECT_FIELDS = ("name", "value", "description", "writable", "tuneable", "oid")
MEMBERS = ("name", "writable", "tuneable", "oid", "type")


class Payload:
    """A weak-referenceable stand-in for whatever a script stores in a node."""

    def __init__(self, label: str = "payload") -> None:
        self.label = label

    def __repr__(self) -> str:
        return self.label


def fields(node: Sysctl) -> dict[str, object]:
    """Every readable field; an absent member reads as the AttributeError class."""
    result = {}
    for name in OBJECT_FIELDS + ("type",):
        try:
            result[name] = getattr(node, name)
        except AttributeError:
            result[name] = AttributeError
    return result


def full_node() -> tuple[Sysctl, dict[str, Payload]]:
    payloads = {name: Payload(name) for name in OBJECT_FIELDS}
    return Sysctl(**payloads, type=7), payloads


class TestConstruction:
    def test_name_alone(self):
        node = Sysctl("alpha.beta")
        assert node.name == "alpha.beta"
        assert node.type == 0
        for member in ("writable", "tuneable", "oid"):
            with pytest.raises(AttributeError):
                getattr(node, member)
        assert repr(node) == "<Sysctl: alpha.beta>"

    def test_positional_order(self):
        args = [Payload(name) for name in OBJECT_FIELDS]
        node = Sysctl(*args, 3)
        for name, arg in zip(OBJECT_FIELDS, args, strict=False):
            assert getattr(node, name) is arg
        assert node.type == 3

    def test_keywords_store_the_very_objects(self):
        node, payloads = full_node()
        for name, payload in payloads.items():
            assert getattr(node, name) is payload
        assert node.type == 7

    def test_any_object_is_accepted_without_a_type_test(self):
        node = Sysctl(name=5, writable="yes", tuneable=None, oid=(1, 2))
        assert (node.name, node.writable, node.tuneable, node.oid) == (5, "yes", None, (1, 2))

    @pytest.mark.parametrize(
        ("given_type", "stored"),
        [
            (-1, 4294967295),
            (2**32 + 3, 3),
            (0, 0),
            (15, 15),
            (2**32 - 1, 2**32 - 1),
            (True, 1),
        ],
    )
    def test_type_is_reduced_modulo_2_32(self, given_type, stored):
        assert Sysctl("x", type=given_type).type == stored

    @given(st.integers())
    def test_any_integer_type_reads_back_modulo_2_32(self, value):
        assert Sysctl("x", type=value).type == value % 2**32

    @pytest.mark.parametrize(
        ("args", "kwargs"),
        [
            pytest.param((), {}, id="no arguments"),
            pytest.param(("n", 1, 2, 3, 4, 5, 6, 7), {}, id="eight positional"),
            pytest.param(("n",), {"colour": 1}, id="unknown keyword"),
            pytest.param(("n", "v"), {"value": 1}, id="value twice"),
            pytest.param(("n",), {"name": "m"}, id="name twice"),
            pytest.param(("n",), {"type": 1.5}, id="float type"),
            pytest.param(("n",), {"type": "3"}, id="text type"),
            pytest.param(("n",), {"type": None}, id="None type"),
            pytest.param((), {"value": 1}, id="value without name"),
        ],
    )
    def test_refused_forms_raise_type_error(self, args, kwargs):
        with pytest.raises(TypeError) as caught:
            Sysctl(*args, **kwargs)
        assert type(caught.value) is TypeError

    def test_value_and_description_from_constructor_come_back_without_kernel_calls(self, kelvo_sim):
        value, description = Payload("v"), Payload("d")
        node = Sysctl("kern.ostype", value=value, description=description)
        before = kelvo_sim.calls()
        assert node.value is value
        assert node.description is description
        assert node.value is value
        assert kelvo_sim.calls() == before


class TestReinitialisation:
    def test_replaces_only_the_given_fields(self):
        node, payloads = full_node()
        new_name, new_value = Payload("new name"), Payload("new value")
        node.__init__(new_name, value=new_value)
        assert node.name is new_name
        assert node.value is new_value
        for name in ("description", "writable", "tuneable", "oid"):
            assert getattr(node, name) is payloads[name]
        assert node.type == 7

    def test_type_changes_only_when_given(self):
        node = Sysctl("x", type=9)
        node.__init__("y")
        assert node.type == 9
        node.__init__("y", type=-2)
        assert node.type == 2**32 - 2

    @pytest.mark.parametrize(
        ("args", "kwargs"),
        [
            pytest.param((), {}, id="no arguments"),
            pytest.param((), {"value": Payload()}, id="no name"),
            pytest.param(("n", 1, 2, 3, 4, 5, 6, 7), {}, id="eight positional"),
            pytest.param(("n",), {"type": 5, "colour": 1}, id="good type then unknown keyword"),
            pytest.param(
                ("n", Payload(), Payload(), Payload(), Payload(), Payload(), 4),
                {"type": 3},
                id="type twice",
            ),
            pytest.param(("n",), {"value": Payload(), "type": 1.5}, id="bad type after fields"),
            pytest.param(("n", "v"), {"value": 1}, id="value twice"),
        ],
    )
    def test_failing_reinitialisation_changes_no_field(self, args, kwargs):
        node, payloads = full_node()
        counts = {name: sys.getrefcount(p) for name, p in payloads.items()}
        before = fields(node)
        with pytest.raises(TypeError):
            node.__init__(*args, **kwargs)
        after = fields(node)
        assert after.keys() == before.keys()
        for name in before:
            assert after[name] is before[name] or after[name] == before[name], name
        assert node.type == 7
        del before, after
        # No reference was taken or dropped on the way out.
        assert {name: sys.getrefcount(p) for name, p in payloads.items()} == counts

    def test_failing_reinitialisation_of_a_bare_node_leaves_it_bare(self):
        node = Sysctl.__new__(Sysctl)
        with pytest.raises(TypeError):
            node.__init__("n", type=1.5)
        for member in ("name", "writable", "tuneable", "oid"):
            with pytest.raises(AttributeError):
                getattr(node, member)
        assert node.type == 0
        assert repr(node) == "<Sysctl: (no name)>"

    def test_bare_node_attributes_raise_instead_of_crashing(self, fresh_kernel):
        # Made by the creation slot alone: no name, no numeric name. The kernel
        # attributes report the kernel's refusal like any failed read.
        node = Sysctl.__new__(Sysctl)
        with pytest.raises(OSError):
            node.value
        with pytest.raises(OSError):
            node.description
        assert repr(node) == "<Sysctl: (no name)>"
        node.__init__("now named")
        assert repr(node) == "<Sysctl: now named>"

    def test_reinitialising_a_discovered_node_keeps_its_private_fields(self, kelvo_sim):
        # The value is a clock record: decoding it needs the private format text,
        # and fetching it needs the private numeric name, neither of which the
        # initialiser may touch.
        import struct

        kelvo_sim.clear()
        record = struct.pack("=5i", 1000, 1000, 0, 127, 8128)
        kelvo_sim.add(
            "kern.clockrate", kelvo_sim.OPAQUE, record, fmt="S,clockinfo", description="Rates"
        )
        (node,) = sysctl_filter("kern.clockrate")
        oid, writable = node.oid, node.writable
        node.__init__("renamed", value=Payload("cached"))
        assert node.name == "renamed"
        assert repr(node.value) == "cached"
        assert (node.oid, node.writable, node.type) == (oid, writable, kelvo_sim.OPAQUE)
        node.__init__("renamed again", description=None)
        assert node.description is None
        fresh = sysctl_filter("kern.clockrate")[0]
        assert fresh.description == "Rates"
        # A new node without a value cache reads through the private name and format.
        assert fresh.value == {"hz": 1000, "tick": 1000, "profhz": 8128, "stathz": 127}


class IntChild(int):
    pass


class StrChild(str):
    pass


class Index:
    """Not an int, but convertible to one."""

    def __index__(self) -> int:
        return 9


EMPTY_CACHE = "empty cache"


def state(node: Sysctl) -> dict[str, object]:
    """Every field; an absent member reads as AttributeError, an empty cache (whose
    read asks the kernel, which refuses a node without a numeric name) as EMPTY_CACHE."""
    result = {}
    for name in OBJECT_FIELDS + ("type",):
        try:
            result[name] = getattr(node, name)
        except AttributeError:
            result[name] = AttributeError
        except OSError:
            result[name] = EMPTY_CACHE
    return result


def outcome(call) -> tuple:
    """What a construction or initialisation gives: the fields, or the error."""
    try:
        node = call()
    except Exception as error:
        return ("refused", type(error), str(error))
    return ("accepted", state(node))


def initialised(args, kwargs) -> Sysctl:
    node = Sysctl.__new__(Sysctl)
    node.__init__(*args, **kwargs)
    return node


V, D, W, T, Oid = (Payload(name) for name in ("v", "d", "w", "t", "o"))

# Every form a script may use to call the type, accepted or refused.
CALL_FORMS = [
    pytest.param(("n",), {}, id="name only"),
    pytest.param(("n", V, D, W, T, Oid, 3), {}, id="seven positional"),
    pytest.param(
        (),
        {"name": "n", "writable": True, "tuneable": False, "oid": [1, 2]},
        id="the factory's four keywords",
    ),
    pytest.param(
        (),
        {
            "oid": Oid,
            "type": 5,
            "name": "n",
            "value": V,
            "description": D,
            "tuneable": T,
            "writable": W,
        },
        id="all keywords in another order",
    ),
    pytest.param(("n", V), {"description": D, "type": 5}, id="positional and keywords"),
    pytest.param(("n",), {"type": True}, id="bool type"),
    pytest.param(("n",), {"type": -1}, id="negative type"),
    pytest.param(("n",), {"type": 2**70 + 3}, id="huge type"),
    pytest.param(("n",), {"type": IntChild(4)}, id="int subclass type"),
    pytest.param(("n",), {"type": Index()}, id="index type"),
    pytest.param(("n",), {"type": 1.5}, id="float type"),
    pytest.param(("n",), {"type": "3"}, id="text type"),
    pytest.param(("n",), {"type": None}, id="None type"),
    pytest.param(("n", None, None, None, None, None, 1.5), {}, id="positional float type"),
    pytest.param(("n", V), {"value": V}, id="value twice"),
    pytest.param(("n",), {"name": "m"}, id="name twice"),
    pytest.param(("n", V, D, W, T, Oid, 3), {"type": 4}, id="type twice"),
    pytest.param(("n",), {"colour": 1}, id="unknown keyword"),
    pytest.param(("n",), {"Name": 1}, id="keyword in another case"),
    pytest.param(("n",), {"n\u00e4me": 1}, id="non-ASCII keyword"),
    pytest.param(("n",), {"type": 3, "colour": 1}, id="good type then unknown keyword"),
    pytest.param((), {StrChild("name"): "n", StrChild("type"): 7}, id="str subclass keywords"),
    pytest.param(("n", 1, 2, 3, 4, 5, 6, 7), {}, id="eight positional"),
    pytest.param((), {}, id="no arguments"),
    pytest.param((), {"value": V}, id="no name"),
]


class TestCallingTheType:
    """Calling the type takes a shortcut for plain forms; whatever the form, a call
    accepts and refuses exactly what the initialiser does, with the same error."""

    @pytest.mark.parametrize(("args", "kwargs"), CALL_FORMS)
    def test_call_agrees_with_creation_then_initialiser(self, args, kwargs):
        direct = outcome(lambda: Sysctl(*args, **kwargs))
        # type.__call__ makes the object with the creation slot, then runs Sysctl_init.
        generic = outcome(lambda: type.__call__(Sysctl, *args, **kwargs))
        assert direct == generic
        assert outcome(lambda: initialised(args, kwargs)) == direct

    @pytest.mark.parametrize(("args", "kwargs"), CALL_FORMS)
    def test_reinitialising_a_live_node_agrees(self, args, kwargs):
        node, _ = full_node()
        before = state(node)
        direct = outcome(lambda: Sysctl(*args, **kwargs))
        result = outcome(lambda: node.__init__(*args, **kwargs) or node)
        if direct[0] == "refused":
            assert result == direct
            assert state(node) == before
            return
        # Fields the call gave are as the call made them; the others are kept.
        bare = state(Sysctl.__new__(Sysctl))
        expected = {
            name: before[name] if value == bare[name] else value
            for name, value in direct[1].items()
        }
        assert result == ("accepted", expected)

    def test_duplicate_keywords_from_c_are_taken_as_the_generic_call_takes_them(self):
        # Python code cannot pass a keyword twice; C code can. The generic call
        # builds a dictionary, in which the later value wins.
        node = vectorcall(Sysctl, ["first", "second", 5], ("name", "name", "type"))
        assert (node.name, node.type) == ("second", 5)
        with pytest.raises(TypeError):
            vectorcall(Sysctl, ["n", "v1", "v2"], ("name", "colour", "colour"))

    def test_a_failed_call_releases_its_arguments(self):
        value = Payload("held by the call only")
        watcher = weakref.ref(value)
        with pytest.raises(TypeError):
            Sysctl("n", value, colour=1)
        del value
        assert watcher() is None


def vectorcall(callable_, args: list, kwnames: tuple):
    """PyObject_Vectorcall as C code calls it, keyword names as given."""
    function = ctypes.pythonapi.PyObject_Vectorcall
    function.restype = ctypes.py_object
    function.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    array = (ctypes.py_object * len(args))(*args)
    return function(callable_, array, len(args) - len(kwnames), kwnames)


class TestMembers:
    @pytest.mark.parametrize("member", MEMBERS + ("description", "value"))
    def test_members_appear_in_dir_of_the_type(self, member):
        assert member in dir(Sysctl)

    @pytest.mark.parametrize(
        ("member", "doc"),
        [
            ("name", "name"),
            ("writable", "Can be written"),
            ("tuneable", "Tuneable"),
            ("oid", "OID MIB"),
            ("type", "Data type of sysctl"),
            ("value", "sysctl value"),
            ("description", "sysctl description"),
        ],
    )
    def test_doc_strings(self, member, doc):
        assert getattr(Sysctl, member).__doc__ == doc

    def test_type_doc_and_module(self):
        assert Sysctl.__doc__ == "Sysctl objects"
        assert Sysctl.__module__ == "builtins"
        assert Sysctl.__qualname__ == "Sysctl"

    @pytest.mark.parametrize("member", MEMBERS + ("description",))
    def test_members_are_read_only(self, member):
        node, _ = full_node()
        before = fields(node)
        with pytest.raises(AttributeError):
            setattr(node, member, 1)
        with pytest.raises(AttributeError):
            delattr(node, member)
        assert fields(node) == before

    @pytest.mark.parametrize("attribute", ["colour", "__dict__", "mib", "fmt", "miblen"])
    def test_no_other_attributes(self, attribute):
        node = Sysctl("x")
        with pytest.raises(AttributeError):
            setattr(node, attribute, 1)
        with pytest.raises(AttributeError):
            getattr(node, attribute)

    def test_not_weak_referenceable(self):
        with pytest.raises(TypeError):
            weakref.ref(Sysctl("x"))

    def test_not_subclassable(self):
        with pytest.raises(TypeError):

            class Derived(Sysctl):
                pass


class TestTextForm:
    @pytest.mark.parametrize(
        ("name", "text"),
        [
            ("alpha.beta", "<Sysctl: alpha.beta>"),
            ("", "<Sysctl: >"),
            ("100%", "<Sysctl: 100%>"),
            ("%s", "<Sysctl: %s>"),
            (5, "<Sysctl: 5>"),
            (None, "<Sysctl: None>"),
            (("kern",), "<Sysctl: kern>"),
            ((7,), "<Sysctl: 7>"),
            ([1, 2], "<Sysctl: [1, 2]>"),
            (Payload("custom"), "<Sysctl: custom>"),
        ],
    )
    def test_name_is_formatted_as_by_the_percent_operator(self, name, text):
        node = Sysctl(name)
        assert repr(node) == text
        assert str(node) == text

    @pytest.mark.parametrize("name", [(), ("a", "b")])
    def test_tuple_of_wrong_length_raises_the_formatting_error(self, name):
        with pytest.raises(TypeError):
            repr(Sysctl(name))

    def test_error_of_the_name_str_propagates(self):
        class Unprintable:
            def __str__(self):
                raise LookupError("no text")

        with pytest.raises(LookupError, match="no text"):
            repr(Sysctl(Unprintable()))

    def test_node_without_name(self):
        node = Sysctl.__new__(Sysctl)
        assert repr(node) == str(node) == "<Sysctl: (no name)>"

    def test_text_form_follows_the_current_name(self):
        node = Sysctl("before")
        node.__init__("after")
        assert repr(node) == "<Sysctl: after>"


class TestIdentity:
    def test_equal_only_to_itself(self):
        first, second = Sysctl("kern.ostype", oid=[1, 1]), Sysctl("kern.ostype", oid=[1, 1])
        assert first == first
        assert first != second
        assert len({first, second, first}) == 2
        assert hash(first) != hash(second)

    def test_two_discoveries_of_one_variable_are_different_objects(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD")
        (first,), (second,) = sysctl_filter("kern.ostype"), sysctl_filter("kern.ostype")
        assert first.oid == second.oid and first.name == second.name
        assert first != second
        assert first.oid is not second.oid

    def test_ordering_is_not_defined(self):
        with pytest.raises(TypeError):
            Sysctl("a") < Sysctl("b")  # noqa: B015


class TestRelease:
    def test_release_drops_every_held_object(self):
        node, payloads = full_node()
        watchers = {name: weakref.ref(p) for name, p in payloads.items()}
        del payloads
        assert all(w() is not None for w in watchers.values())
        del node
        assert {name: w() for name, w in watchers.items()} == dict.fromkeys(OBJECT_FIELDS)

    def test_description_cache_goes_with_the_node(self):
        description = Payload("only the node holds this")
        watcher = weakref.ref(description)
        node = Sysctl("x", description=description)
        del description
        assert node.description is watcher()
        del node
        assert watcher() is None

    @pytest.mark.parametrize("field", OBJECT_FIELDS)
    def test_reinitialisation_releases_the_replaced_object(self, field):
        node, payloads = full_node()
        watcher = weakref.ref(payloads.pop(field))
        del payloads
        replacement = Payload("replacement")
        node.__init__(**({"name": "kept"} | {field: replacement}))
        assert watcher() is None
        assert getattr(node, field) is replacement

    def test_discovered_node_releases_its_name_and_oid(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD", description="OS")
        (node,) = sysctl_filter("kern.ostype")
        name, oid, description = node.name, node.oid, node.description
        counts = [sys.getrefcount(x) for x in (name, oid, description)]
        del node
        assert [sys.getrefcount(x) for x in (name, oid, description)] == [
            count - 1 for count in counts
        ]


class TestLeaks:
    def test_construction_reinitialisation_text_form_and_release(self):
        payload = Payload("value")

        def action():
            node = Sysctl("kern.ostype", payload, "description", True, False, [1, 1], 3)
            node.__init__("kern.osrelease", value=[1, 2, 3], oid=[1, 2], type=-1)
            repr(node)
            try:
                node.__init__("n", description="d", type=1.5)
            except TypeError:
                pass
            else:
                raise AssertionError("a float type was accepted")
            try:
                node.__init__("n", Payload(), colour=1)
            except TypeError:
                pass
            else:
                raise AssertionError("an unknown keyword was accepted")
            try:
                repr(Sysctl(("a", "b")))
            except TypeError:
                pass
            else:
                raise AssertionError("a two-item tuple name was formatted")
            repr(Sysctl.__new__(Sysctl))

        assert_no_leak(action)


# Builds a chain of nodes, each one held only by the next through one field, in a
# thread with a small stack, and releases it there. A crash fails the child process.
DEEP_CHAIN_SCRIPT = """
import sys, threading
from _kelvo import Sysctl

field, links = sys.argv[1], int(sys.argv[2])
failures = []

def build_and_release():
    try:
        head = Sysctl("end")
        for _ in range(links):
            head = Sysctl(head) if field == "name" else Sysctl("link", **{field: head})
        del head
    except BaseException as error:
        failures.append(error)

threading.stack_size(512 * 1024)
worker = threading.Thread(target=build_and_release)
worker.start()
worker.join()
print("released" if not failures else repr(failures))
"""


class TestCycleCollection:
    @pytest.mark.parametrize("field", ["name", "value", "description"])
    def test_releasing_a_long_chain_does_not_exhaust_the_stack(self, field):
        result = subprocess.run(
            [sys.executable, "-c", DEEP_CHAIN_SCRIPT, field, "200000"],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert (result.returncode, result.stdout) == (0, "released\n"), result.stderr[-2000:]

    @pytest.mark.parametrize("field", OBJECT_FIELDS)
    def test_cycle_through_each_field_is_collected(self, field):
        node = Sysctl("x")
        witness = Payload("reached from the cycle only")
        watcher = weakref.ref(witness)
        node.__init__(**{"name": "x"} | {field: [node, witness]})
        del node, witness
        gc.collect()
        assert watcher() is None

    def test_cycle_through_an_assigned_value_is_collected(self):
        node, other = Sysctl("x", writable=True), Payload("other")
        watcher = weakref.ref(other)
        node.value = [node, other]
        del node, other
        gc.collect()
        assert watcher() is None

    def test_cycle_between_two_nodes_is_collected(self):
        first, second = Sysctl("first"), Sysctl("second")
        witness = Payload("witness")
        watcher = weakref.ref(witness)
        first.__init__(first.name, value=second, description=witness)
        second.__init__(second.name, oid=[first])
        del first, second, witness
        gc.collect()
        assert watcher() is None

    def test_nodes_are_tracked_and_report_what_they_hold(self):
        node, payloads = full_node()
        assert gc.is_tracked(node)
        assert set(map(id, gc.get_referents(node))) == set(map(id, payloads.values()))

    def test_a_node_revived_by_a_finaliser_keeps_its_fields(self):
        # The collector runs finalisers first; what they make reachable again is
        # left whole, neither cleared nor released.
        survivors = []

        class Keeper:
            def __init__(self, node):
                self.node = node

            def __del__(self):
                survivors.append(self.node)

        node = Sysctl("x", oid=[1, 2])
        node.__init__("x", value=Keeper(node))
        del node
        gc.collect()
        (node,) = survivors
        assert (node.name, node.oid, type(node.value)) == ("x", [1, 2], Keeper)
        assert node.value.node is node
        assert repr(node) == "<Sysctl: x>"

    def test_collected_cycles_leak_nothing(self):
        def action():
            node = Sysctl("x", oid=[1, 2])
            node.__init__("x", value=[node, Payload()], description={"self": node})
            del node
            gc.collect(0)

        assert_no_leak(action, repeats=500)


def test_text_form_of_a_name_that_renames_the_node_while_formatted():
    # The name's str() drops the node's reference to the name: the text form must
    # hold its own while it formats.
    class Renaming:
        def __str__(self):
            node.__init__("renamed")
            return "first"

    node = Sysctl(Renaming())
    watcher = weakref.ref(node.name)
    assert repr(node) == "<Sysctl: first>"
    assert watcher() is None
    assert repr(node) == "<Sysctl: renamed>"
