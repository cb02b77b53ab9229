"""TEMPORARY stand-in for kelvo.lookup/format_of/kind_word/decode until the package lands."""
# ruff: noqa
from __future__ import annotations

import ctypes
import errno as _errno
import struct

import kelvo
from kelvo import sim


def _call(name):
    lib = sim._lib
    f = lib.kelvo_sim_sysctl
    f.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.c_uint, ctypes.c_void_p,
                  ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p, ctypes.c_size_t]
    mib = (ctypes.c_int * len(name))(*name)
    buf = ctypes.create_string_buffer(4096)
    size = ctypes.c_size_t(4096)
    ctypes.set_errno(0)
    if f(mib, len(name), buf, ctypes.byref(size), None, 0) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "x")
    return buf.raw[: size.value]


def kind_word(obj):
    data = _call([0, 4, *obj.oid])
    return struct.unpack("=I", data[:4])[0]


def format_of(obj):
    return _call([0, 4, *obj.oid])[4:].split(b"\0")[0].decode()


def lookup(name):
    lib = sim._lib
    f = lib.kelvo_sim_nametomib
    f.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_size_t)]
    mib = (ctypes.c_int * 24)()
    size = ctypes.c_size_t(24)
    ctypes.set_errno(0)
    if f(name.encode(), mib, ctypes.byref(size)) != 0:
        e = ctypes.get_errno()
        if e == _errno.ENOENT:
            return None
        raise OSError(e, "x")
    oid = list(mib[: size.value])
    word = struct.unpack("=I", _call([0, 4, *oid])[:4])[0]
    kname = _call([0, 1, *oid]).split(b"\0")[0].decode()
    if word & 15 != 1:
        for obj in kelvo.filter(kname):
            if list(obj.oid) == oid:
                return obj
        return None
    try:
        desc = _call([0, 5, *oid]).split(b"\0")[0].decode()
    except OSError:
        desc = None
    return kelvo.Sysctl(name=kname, oid=oid, type=1, writable=bool(word & 0x40000000),
                        tuneable=bool(word & 0x80000), description=desc)


def decode(obj):
    return obj.value


class Temperature:  # never instantiated by the stand-in
    pass


for _name in ("lookup", "format_of", "kind_word", "decode", "Temperature"):
    if not hasattr(kelvo, _name):
        setattr(kelvo, _name, globals()[_name])
if not hasattr(kelvo, "__version__"):
    kelvo.__version__ = "0.1.0"
