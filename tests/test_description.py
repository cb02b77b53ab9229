"""Reading `description`: the cache, the kernel's description query, growth, failures."""

from __future__ import annotations

import ctypes
import errno
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvo.sim
from _kelvo import Sysctl
from _kelvo import filter as sysctl_filter
from leakcheck import assert_no_leak
from simtools import call_delta


def discover(sim, name: str, description, kind=None, value=1) -> Sysctl:
    sim.clear()
    sim.add(name, kind if kind is not None else sim.INT, value, description=description)
    (node,) = sysctl_filter(name)
    return node


class TestCache:
    def test_second_read_returns_the_same_object_without_a_kernel_call(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.ostype", "Operating system type")
        first, delta = call_delta(kelvo_sim, lambda: node.description)
        assert first == "Operating system type"
        assert delta == {"size": 1, "description": 1}  # the size query and one fetch
        second, delta = call_delta(kelvo_sim, lambda: node.description)
        assert second is first
        assert delta == {}

    def test_cache_outlives_a_change_in_the_kernel(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.ostype", "old text")
        assert node.description == "old text"
        kelvo_sim.remove("kern.ostype")
        assert node.description == "old text"

    @pytest.mark.parametrize("description", ["text", "", None, 42, b"raw", ["a list"]])
    def test_constructor_description_is_returned_whatever_its_type(self, kelvo_sim, description):
        node = Sysctl("kern.ostype", description=description)
        result, delta = call_delta(kelvo_sim, lambda: (node.description, node.description))
        assert result[0] is description and result[1] is description
        assert delta == {}

    def test_empty_description_is_cached_like_any_other(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.quiet", "")
        first = node.description
        assert first == ""
        second, delta = call_delta(kelvo_sim, lambda: node.description)
        assert second is first
        assert delta == {}

    def test_nodes_have_descriptions_too(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ipc", kelvo_sim.NODE, description="Interprocess communication")
        kelvo_sim.add("kern.ipc.maxsockbuf", kelvo_sim.ULONG, 2097152)
        ipc = next(node for node in sysctl_filter("kern") if node.name == "kern.ipc")
        assert ipc.type == 1
        assert ipc.description == "Interprocess communication"


class TestMissing:
    def test_raised_every_time_and_never_cached(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.silent", None)
        for _ in range(3):
            asked = kelvo_sim.calls()["size"]  # the size query already answers ENOENT
            with pytest.raises(FileNotFoundError) as caught:
                node.description
            assert caught.value.errno == errno.ENOENT
            assert kelvo_sim.calls()["size"] > asked

    def test_vanished_entry(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.gone", "was here")
        kelvo_sim.remove("kern.gone")
        with pytest.raises(FileNotFoundError):
            node.description

    def test_failure_then_success_caches_only_the_success(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.flaky", "steady text")
        kelvo_sim.fail("description", errno.EIO)  # the fetch
        with pytest.raises(OSError) as caught:
            node.description
        assert caught.value.errno == errno.EIO
        text = node.description
        assert text == "steady text"
        assert node.description is text


class TestLength:
    @pytest.mark.parametrize("length", [1, 15, 16, 17, 255, 1023, 1024, 1025, 4096, 100_000])
    def test_read_whole(self, kelvo_sim, length):
        text = "".join(chr(ord("a") + i % 26) for i in range(length))
        node = discover(kelvo_sim, "kern.long", text)
        assert node.description == text

    @settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=60)
    @given(st.text(st.characters(blacklist_characters="\0", blacklist_categories=("Cs",))))
    def test_any_text_round_trips(self, kelvo_sim, text):
        node = discover(kelvo_sim, "kern.any", text)
        assert node.description == text


class TestGrowth:
    def test_growth_between_size_query_and_fetch(self, kelvo_sim):
        # The fetch reports ENOMEM as when the text grew after the size query; the
        # read asks the size again and fetches into a larger buffer.
        node = discover(kelvo_sim, "kern.growing", "x" * 300)
        kelvo_sim.fail("description", errno.ENOMEM)
        text, delta = call_delta(kelvo_sim, lambda: node.description)
        assert text == "x" * 300
        assert delta == {"size": 2, "description": 2}

    def test_fetch_failing_with_errno_zero_is_retried(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.zero", "text")
        kelvo_sim.fail("description", 0)
        assert node.description == "text"

    def test_endless_growth_gives_up_with_enomem(self, kelvo_sim):
        node = discover(kelvo_sim, "kern.endless", "text")
        kelvo_sim.fail("description", errno.ENOMEM, after=0, times=10_000)
        with pytest.raises(OSError) as caught:
            node.description
        assert caught.value.errno == errno.ENOMEM
        assert kelvo_sim.calls()["description"] < 100
        kelvo_sim.fail("description", errno.ENOMEM, times=0)
        assert node.description == "text"

    # Whatever the size query answers, the fetch reports the outcome: EISDIR, which a
    # value read takes to mean "a node", means nothing to a description read.
    @pytest.mark.parametrize("code", [errno.EISDIR, errno.EIO, errno.ENOENT, errno.ENOMEM, 0])
    def test_failed_size_query_is_not_fatal(self, kelvo_sim, code):
        node = discover(kelvo_sim, "kern.sized", "some text")
        kelvo_sim.fail("size", code)
        assert node.description == "some text"
        assert kelvo_sim.calls()["size"] >= 1


class TestScriptBuiltNode:
    def test_without_numeric_name_asks_about_the_bare_key(self, kelvo_sim):
        # No private numeric name: the key is {0, 5} alone; whatever the kernel
        # answers goes through the same steps, and a failure is not cached.
        node = Sysctl("kern.ostype")
        for _ in range(2):
            asked = kelvo_sim.calls()["description"]
            with pytest.raises(OSError):
                node.description
            assert kelvo_sim.calls()["description"] > asked


def discover_raw_description(sim, description: bytes) -> Sysctl:
    """A discovered node whose description is arbitrary bytes.

    kelvo.sim.add() takes text; the library underneath takes bytes as they come.
    """
    sim.clear()
    mib = (ctypes.c_int * 24)()
    count = ctypes.c_size_t(0)
    data = (1).to_bytes(4, sys.byteorder)
    result = kelvo.sim._lib.kelvo_sim_add(
        b"kern.raw",
        sim.INT,
        sim.RD,
        None,
        description,
        data,
        len(data),
        None,
        0,
        mib,
        ctypes.byref(count),
    )
    assert result == 0, kelvo.sim._lib.kelvo_sim_last_error()
    (node,) = sysctl_filter("kern.raw")
    return node


class TestNotUtf8:
    def test_raises_the_decoding_error_every_time_and_caches_nothing(self, kelvo_sim):
        node = discover_raw_description(kelvo_sim, b"caf\xe9")
        for _ in range(2):
            asked = kelvo_sim.calls()["description"]
            with pytest.raises(UnicodeDecodeError) as caught:
                node.description
            assert caught.value.object == b"caf\xe9"
            assert kelvo_sim.calls()["description"] > asked

    def test_valid_utf8_is_decoded(self, kelvo_sim):
        node = discover_raw_description(kelvo_sim, "café ✓".encode())
        assert node.description == "café ✓"


class TestLeaks:
    def test_reads(self, kelvo_sim):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD", description="d" * 500)

        def action():
            (node,) = sysctl_filter("kern.ostype")
            node.description
            node.description

        assert_no_leak(action, repeats=500)

    def test_description_not_utf8(self, kelvo_sim):
        node = discover_raw_description(kelvo_sim, b"\xff" * 100)

        def action():
            try:
                node.description
            except UnicodeDecodeError:
                pass
            else:
                raise AssertionError("a description that is not UTF-8 was decoded")

        assert_no_leak(action, repeats=500)

    @pytest.mark.parametrize(
        ("code", "after", "times"),
        [
            (errno.EIO, 0, 1),  # the fetch fails
            (errno.ENOMEM, 0, 100),  # growth never settles
            (errno.ENOENT, 0, 1),  # the description vanished before the fetch
        ],
    )
    def test_failing_reads(self, kelvo_sim, code, after, times):
        kelvo_sim.clear()
        kelvo_sim.add("kern.ostype", kelvo_sim.STRING, "FreeBSD", description="d" * 500)
        (node,) = sysctl_filter("kern.ostype")

        def action():
            kelvo_sim.fail("description", code, after=after, times=times)
            try:
                node.description
            except OSError as error:
                assert error.errno == code
            else:
                raise AssertionError("the injected failure did not surface")

        assert_no_leak(action, repeats=500)
