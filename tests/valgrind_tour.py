"""A short tour of every path of the _kelvo extension, run under valgrind.

    python tests/valgrind_tour.py            # runs the tour under valgrind, checks it
    python tests/valgrind_tour.py --tour     # the tour alone, without valgrind

Under valgrind the interpreter uses the system allocator (PYTHONMALLOC=malloc), so
that every Python object is watched too. The run fails on any error (invalid read
or write, use of an uninitialised value, invalid free, definite leak) with a frame
in the extension or in the simulated kernel; errors entirely inside the interpreter
or the C library are listed but do not fail it. The tour is kept short: valgrind
runs it some fifty times slower than usual. It runs with a state file
(KELVO_SIM_STATE), so that the reads and saves of the shared state are watched as
well; the calls themselves run as they do without one.
"""

from __future__ import annotations

import ctypes
import errno
import gc
import os
import struct
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ElementTree

# Shared objects whose frames count as the project's own code.
PROJECT_OBJECTS = ("_kelvo.", "libkelvo_sim.so")

CLOCKINFO = struct.pack("=5i", 1000, 1000, 0, 127, 8128)


def expect(exceptions, action) -> None:
    """Runs action, which must raise one of exceptions."""
    try:
        action()
    except exceptions:
        return
    raise AssertionError(f"{action} did not raise {exceptions}")


def assign(obj, value) -> None:
    obj.value = value


def build_tree(sim) -> None:
    sim.clear()
    sim.add("tour.int", sim.INT, [1, -2, 3], flags=sim.RW, description="ints")
    sim.add("tour.one", sim.INT, 7, flags=sim.RW | sim.TUN, description="")
    sim.add("tour.uint", sim.UINT, 2**32 - 1, flags=sim.RW)
    sim.add("tour.s64", sim.S64, -1, flags=sim.RW)
    sim.add("tour.long", sim.LONG, [1, 2], flags=sim.RW)
    sim.add("tour.ulong", sim.ULONG, 2**64 - 1, flags=sim.RW)
    sim.add("tour.u64", sim.U64, 5, flags=sim.RW)
    sim.add("tour.text", sim.STRING, "some text", flags=sim.RW, description="text")
    sim.add("tour.clock", sim.OPAQUE, CLOCKINFO, fmt="S,clockinfo", flags=sim.RW)
    sim.add("tour.blob", sim.OPAQUE, bytes(12), flags=sim.RW)
    sim.add("tour.short", sim.INT, b"\1\2")
    for kind in range(sim.U8, sim.U32 + 1):
        width = {sim.U8: 1, sim.S8: 1, sim.U16: 2, sim.S16: 2}.get(kind, 4)
        sim.add(f"tour.small{kind}", kind, b"\0" * width, flags=sim.RW)
    sim.add("tour.hidden", sim.INT, 1, flags=sim.RD | sim.SKIP)
    sim.add("tour.node.leaf", sim.INT, 1, description="in a node")
    sim.add("tour.deep." + ".".join(f"n{i}" for i in range(19)), sim.INT, 3)
    raw_name = (ctypes.c_int * 24)()
    count = ctypes.c_size_t(0)
    data = (1).to_bytes(4, sys.byteorder)
    # Names and descriptions that are not UTF-8; the first is removed after its walk.
    for name, description in ((b"odd.bad\xff", None), (b"tour.baddesc", b"caf\xe9")):
        sim._lib.kelvo_sim_add(
            name,
            sim.INT,
            sim.RD,
            None,
            description,
            data,
            len(data),
            None,
            0,
            raw_name,
            ctypes.byref(count),
        )


def tour_construction(kelvo) -> None:
    Sysctl = kelvo.Sysctl
    node = Sysctl("a.b", 1, "d", True, False, [1, 2], 3)
    node.__init__("c.d", value=[node], type=-1)
    repr(node), str(node)
    repr(Sysctl(("x",))), repr(Sysctl(5)), repr(Sysctl.__new__(Sysctl))
    expect(TypeError, lambda: repr(Sysctl(("a", "b"))))
    for args, kwargs in (
        ((), {}),
        (("n",), {"colour": 1}),
        (("n", 1), {"value": 2}),
        (("n",), {"type": 1.5}),
        (tuple(range(8)), {}),
    ):
        expect(TypeError, lambda: Sysctl(*args, **kwargs))
        expect(TypeError, lambda: node.__init__(*args, **kwargs))

    class Index:
        def __index__(self):
            return 4

    Sysctl("n", type=Index())
    Sysctl(**{"name": "n", "oid": [1], "writable": None, "tuneable": None})
    # Cycles through every field, and a chain long enough for the trashcan.
    for field in ("name", "value", "description", "writable", "tuneable", "oid"):
        cyclic = Sysctl("x")
        cyclic.__init__(**{"name": "x"} | {field: [cyclic]})
    del cyclic
    gc.collect()
    head = None
    for _ in range(300):
        head = Sysctl("link", value=head)
    del head


def tour_discovery(kelvo, sim) -> list:
    expect(UnicodeDecodeError, lambda: kelvo.filter("odd"))
    sim.remove("odd")
    listed = kelvo.filter("tour")
    kelvo.filter(), kelvo.filter(""), kelvo.filter("\n")
    kelvo.filter("tour", True), kelvo.filter("tour", False)
    kelvo.filter("tour.int"), kelvo.filter("tour.node")
    kelvo.filter("no.such"), kelvo.filter("x" * 2000)
    expect((TypeError, ValueError, UnicodeEncodeError), lambda: kelvo.filter(b"tour"))
    expect(ValueError, lambda: kelvo.filter("a\0b"))
    for op in ("name2oid", "format", "nextnoskip", "name"):
        sim.fail(op, errno.EIO)
        expect(OSError, lambda: kelvo.filter("tour"))
    sim.fail("next", 0, after=2)
    expect(OSError, kelvo.filter)
    return listed


def tour_values(kelvo, sim, listed) -> None:
    for obj in listed:
        try:
            obj.value, obj.value
        except (OSError, UnicodeDecodeError):
            pass
    found = {obj.name: obj for obj in kelvo.filter("tour")}
    fresh = lambda name: kelvo.filter(name)[0]  # noqa: E731
    sim.grow("tour.int", 40)
    fresh("tour.int").value
    sim.overreport("tour.text", 100)
    fresh("tour.text").value
    sim.fail("fetch", errno.ENOMEM, times=3)
    fresh("tour.int").value
    sim.fail("fetch", errno.ENOMEM, times=100)
    expect(OSError, lambda: fresh("tour.int").value)
    sim.fail("fetch", errno.EIO, times=0)
    sim.fail("fetch", errno.EIO)
    expect(OSError, lambda: fresh("tour.int").value)
    for name, value in (
        ("tour.one", -(2**31)),
        ("tour.uint", -1),
        ("tour.s64", 2**63 - 1),
        ("tour.long", -5),
        ("tour.ulong", 2**64 - 1),
        ("tour.u64", -(2**63)),
        ("tour.text", "new \u20ac"),
        ("tour.clock", bytearray(20)),
        ("tour.blob", bytearray(b"x" * 12)),
        ("tour.small10", bytearray(1)),
        ("tour.small11", bytearray(2)),
        ("tour.small15", bytearray(4)),
    ):
        found[name].value = value
    for name, value, error in (
        ("tour.one", 2**31, OverflowError),
        ("tour.uint", -(2**31) - 1, OverflowError),
        ("tour.u64", 2**64, OverflowError),
        ("tour.one", "x", TypeError),
        ("tour.text", "\ud800", TypeError),
        ("tour.blob", b"x", TypeError),
        ("tour.small11", bytearray(3), TypeError),
    ):
        expect(error, lambda: assign(found[name], value))
    for code in (errno.ENOMEM, errno.ENOTDIR, errno.EOPNOTSUPP, errno.EPERM, 0):
        sim.fail("write", code)
        expect((TypeError, OSError), lambda: assign(found["tour.one"], 1))
    expect(TypeError, lambda: delattr(found["tour.one"], "value"))
    script = kelvo.Sysctl("made.up", type=2, writable=True, oid=[1] * 30)
    expect(OSError, lambda: assign(script, 1))
    script.__init__("made.up", oid=[1, "x"])
    expect(TypeError, lambda: assign(script, 1))
    kelvo.Sysctl("cache.only", type=12).value = [1]
    expect(OSError, lambda: kelvo.Sysctl("no.mib").value)
    # The interpreter lock is released around reads and writes.
    sim.delay("write", 0.01)
    worker = threading.Thread(target=assign, args=(found["tour.u64"], 9))
    worker.start()
    found["tour.s64"].value = 3
    worker.join()
    sim.delay("write", 0)


def tour_descriptions(kelvo, sim) -> None:
    for obj in kelvo.filter("tour"):
        try:
            obj.description, obj.description
        except (OSError, UnicodeDecodeError):
            pass
    obj = kelvo.filter("tour.int")[0]
    sim.fail("description", errno.ENOMEM, after=1, times=2)
    obj.description
    obj = kelvo.filter("tour.int")[0]
    sim.fail("description", errno.ENOMEM, times=100)
    expect(OSError, lambda: obj.description)
    sim.fail("description", errno.ENOMEM, times=0)
    expect(OSError, lambda: kelvo.Sysctl("no.mib").description)
    expect(Exception, kelvo.error_out)


def tour() -> None:
    import kelvo
    import kelvo.sim as sim

    build_tree(sim)
    tour_construction(kelvo)
    listed = tour_discovery(kelvo, sim)
    tour_values(kelvo, sim, listed)
    tour_descriptions(kelvo, sim)
    sim.reset()
    kelvo.filter()
    print("tour complete")


# Interpreter functions that intern the text they are given: what they allocate is
# kept for the life of the process and never freed, whoever called them.
INTERNING = (
    "PyDict_SetItemString",
    "PyUnicode_InternFromString",
    "PyUnicode_InternInPlace",
    "PyObject_SetAttrString",
    "PyObject_GetAttrString",
)


def is_ours(frame: ElementTree.Element) -> bool:
    obj = os.path.basename(frame.findtext("obj") or "")
    return any(marker in obj for marker in PROJECT_OBJECTS)


def project_frames(error: ElementTree.Element) -> list[str]:
    """The error's frames in the project's code; none for a block the interpreter
    interned on the project's behalf."""
    stack = list(error.iter("frame"))
    frames = [
        f"{frame.findtext('fn') or '???'} ({os.path.basename(frame.findtext('obj'))})"
        for frame in stack
        if is_ours(frame)
    ]
    if frames and (error.findtext("kind") or "").startswith("Leak_"):
        before_ours = []
        for frame in stack:
            if is_ours(frame):
                break
            before_ours.append(frame.findtext("fn") or "")
        if any(name in INTERNING for name in before_ours):
            return []
    return frames


def check(xml_path: str) -> int:
    """Prints the errors; returns how many have a frame in the project's code."""
    root = ElementTree.parse(xml_path).getroot()
    ours = 0
    elsewhere: dict[str, int] = {}
    for error in root.iter("error"):
        kind = error.findtext("kind") or "?"
        if kind.startswith("Leak_") and kind != "Leak_DefinitelyLost":
            continue  # memory the interpreter still holds at exit
        frames = project_frames(error)
        if not frames:
            elsewhere[kind] = elsewhere.get(kind, 0) + 1
            continue
        what = error.findtext("what") or error.findtext("xwhat/text") or ""
        print(f"valgrind: {kind}: {what}")
        for frame in frames:
            print(f"    in {frame}")
        ours += 1
    if elsewhere:
        counts = ", ".join(f"{count} {kind}" for kind, count in sorted(elsewhere.items()))
        print(f"valgrind: outside the project's code (interpreter, loader): {counts}")
    return ours


def main() -> int:
    if sys.argv[1:] == ["--tour"]:
        tour()
        return 0
    with tempfile.TemporaryDirectory() as workdir:
        xml_path = os.path.join(workdir, "valgrind.xml")
        state = os.path.join(workdir, "host.state")
        env = dict(os.environ, PYTHONMALLOC="malloc", KELVO_SIM_STATE=state)
        command = [
            "valgrind",
            "--quiet",
            "--xml=yes",
            f"--xml-file={xml_path}",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite",
            "--track-origins=yes",
            sys.executable,
            __file__,
            "--tour",
        ]
        result = subprocess.run(command, env=env, check=False)
        if result.returncode != 0:
            print(f"the tour failed under valgrind (exit status {result.returncode})")
            return 1
        ours = check(xml_path)
    if ours:
        print(f"{ours} valgrind error(s) in the project's code")
        return 1
    print("valgrind: no error in the project's code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
