"""korprn: drive Norvik dot-matrix printers from Python through the KorPrn component.

    import korprn
    p = korprn.PrnCtrl()          # KorPrn.PrnCtrl, created by its ProgID
    p.Timeout = 2000
    if p.Connect(0):              # 0: USB, then the parallel port
        print(p.getEDS(0, 1))     # the EDS settings block as hex pairs

The object's members are those of the component's dispatch interface, found by name
with their types (help(p), tab completion). Values convert as a late-bound call converts
them; arrays come back as lists. A failing call raises korprn.Error (with .hresult and
.member); wrong arguments raise korprn.ArgumentError, which is also a TypeError.

korprn.virtual_printer() switches this process to a simulated machine with a virtual
printer on USB, LPT1 and COM1, for trying things without hardware.

Calls let go of the interpreter lock while they run: other threads, and calls on other
objects, go on meanwhile (calls on one object are made one at a time). An object that
started a download (updateVersion, printData) and is let go of (its last reference
dropped, release(), the end of a with block) is kept alive by the module until the
download reaches its final state, so the download is never cut short; at the end of the
program the module waits for such downloads.

korprn.PrnCtrl is a class (isinstance, help(korprn.PrnCtrl)); its members, docstrings
and the type stubs (__init__.pyi) come from the component's dispatch table at build time.
"""

import atexit as _atexit
import inspect as _inspect
import sys as _sys
import typing as _typing


class Error(Exception):
    """A call into the component failed. .hresult is the result code (an unsigned
    number, e.g. 0x80004001), .hresult_name its symbolic name, .member the member."""

    hresult = None
    hresult_name = None
    member = None


class ArgumentError(Error, TypeError):
    """Arguments of the wrong type or number for a member."""


class ArgumentOverflowError(Error, OverflowError):
    """A number out of range for the member's parameter type."""


class ReleasedError(Error, ValueError):
    """A call on an object that was released."""


class LibraryError(Error, ImportError):
    """The component's library cannot be loaded."""


try:
    from . import _native
except ImportError as _e:  # pragma: no cover - depends on the interpreter
    raise ImportError(
        "korprn: its native part cannot be loaded into this Python %d.%d (%s). korprn is "
        "built for the system's python3 (/usr/bin/python3) by the norvik-printers package."
        % (_sys.version_info[0], _sys.version_info[1], _e),
        name=__name__) from _e

_native.set_exceptions(Error, ArgumentError, ArgumentOverflowError, ReleasedError, LibraryError)

__all__ = ["PrnCtrl", "Dispatch", "virtual_printer", "release", "Error", "ArgumentError",
           "ArgumentOverflowError", "ReleasedError", "LibraryError"]

_classes = {}


def _doc_of(member, signature=None):
    if member.get("doc"):
        return member["doc"]
    text = signature or member["name"]
    help_text = member.get("help") or ""
    return "%s\n\n%s  [dispid %d]" % (text, help_text, member["dispid"])


_PY_TYPES = {"i8": int, "i16": int, "i32": int, "i64": int, "u8": int, "u16": int, "u32": int,
             "u64": int, "error": int, "double": float, "string": str, "bool": bool,
             "variant array": list, "variant": _typing.Any}


def _make_method(cls_name, m):
    dispid, name = m["dispid"], m["name"]
    inputs = [p for p in m["params"] if not p[2]]
    retval = [p for p in m["params"] if p[2]]
    call = _native.Object._call

    def method(self, *args, **kwargs):
        return call(self, dispid, name, args, kwargs or None)

    params = [_inspect.Parameter("self", _inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for pname, ptype, _ in inputs:
        params.append(_inspect.Parameter(pname, _inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                         annotation=_PY_TYPES.get(ptype, _typing.Any)))
    ret = retval[0][1] if retval else None
    sig = _inspect.Signature(params, return_annotation=_PY_TYPES.get(ret, _typing.Any) if ret else None)
    method.__name__ = name
    method.__qualname__ = "%s.%s" % (cls_name, name)
    method.__signature__ = sig
    shown = "%s(%s)%s" % (name, ", ".join("%s: %s" % (p[0], p[1]) for p in inputs), " -> " + ret if ret else "")
    method.__doc__ = _doc_of(m, shown)
    method.__module__ = __name__
    return method


def _build_class(cls_name, progid, info, class_doc=None):
    ns = {"__slots__": (), "__module__": __name__}
    props = {}
    for m in info["members"]:
        if m["kind"] == "method":
            ns[m["name"]] = _make_method(cls_name, m)
        else:
            props.setdefault(m["name"], {})[m["kind"]] = m
    for name, acc in props.items():
        get, put = acc.get("get"), acc.get("put")
        any_acc = get or put
        if get:
            ptype = [p[1] for p in get["params"] if p[2]]
        else:
            ptype = [p[1] for p in put["params"]][-1:]
        mode = "read/write" if get and put else ("read-only" if get else "write-only")
        doc = _doc_of(any_acc, "%s: %s (%s)" % (name, ptype[0] if ptype else "?", mode))
        ns[name] = _native.make_property(any_acc["dispid"], name, bool(get), bool(put), doc)
    members = frozenset(ns) - {"__slots__", "__module__"}
    lower = {n.lower(): n for n in members}

    def __getattr__(self, name):
        # Names as scripts write them, in any letter case; and members the type
        # information does not list, found through the dispatch interface.
        if not name.startswith("_"):
            real = lower.get(name.lower())
            if real is not None and real != name:
                return getattr(self, real)
            dispid = self._dispid(name)
            if dispid is not None:
                return self._get(dispid, name)
        raise AttributeError("%s has no member %r" % (progid, name))

    def __setattr__(self, name, value):
        if name in members:
            object.__setattr__(self, name, value)
            return
        real = lower.get(name.lower())
        if real is not None:
            setattr(self, real, value)
            return
        dispid = None if name.startswith("_") else self._dispid(name)
        if dispid is None:
            raise AttributeError("%s has no member %r" % (progid, name))
        self._put(dispid, name, value)

    def __repr__(self):
        state = "released" if self._released else "at 0x%x" % id(self)
        return "<%s object %s>" % (self._progid, state)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()
        return False

    ns.update(__getattr__=__getattr__, __setattr__=__setattr__, __repr__=__repr__,
              __enter__=__enter__, __exit__=__exit__)
    lib = info.get("library")
    ns["__doc__"] = class_doc or "%s: %s (interface %s, %s)\n\n%s %s, %s\n\nUse it as a context manager, or call " \
                    "korprn.release(obj), to let it go at a known time." % (
                        progid, info.get("help", ""), info.get("name", ""), info.get("guid", ""),
                        lib or "", info.get("library_version", ""), info.get("library_help", ""))
    return type(cls_name, (_native.Object,), ns)


from . import _members  # noqa: E402  (generated at build time)


def _new_prnctrl(self):
    _native.Object.__init__(self, _members.PROGID)


PrnCtrl = _build_class("PrnCtrl", _members.PROGID, _members.INFO, class_doc=(
    "KorPrn.PrnCtrl: the printer control component, created by its ProgID.\n\n"
    "    p = korprn.PrnCtrl()\n\n"
    "The settings and the connection are shared by every object of the process. Use it as a\n"
    "context manager, or call korprn.release(obj), to let it go at a known time; a download\n"
    "it started runs on to its final state all the same."))
PrnCtrl.__init__ = _new_prnctrl
PrnCtrl.__init__.__doc__ = "Creates KorPrn.PrnCtrl through its registration (or the virtual printer's)."


def Dispatch(progid):
    """Creates the registered object `progid` and returns it with its members."""
    if progid.lower() == _members.PROGID.lower():
        return PrnCtrl()
    raw = _native.create(progid)
    key = (progid.lower(), raw._type_guid())
    cls = _classes.get(key)
    if cls is None:
        cls = _build_class(progid.split(".")[1] if progid.count(".") >= 1 else progid, progid, raw._type_info())
        _classes[key] = cls
    return cls(raw)


def release(obj):
    """Lets go of the object now (later calls raise ReleasedError)."""
    obj._release()


def virtual_printer(time_scale=1.0, baud=None, fault=None, real_rate=False):
    """Runs this process on a simulated machine with one virtual printer on USB, LPT1
    and COM1 (no real device is touched). Call it before creating objects; calling it
    again gives a fresh printer. time_scale: clock speed-up; baud: the printer's serial
    speed; fault: a misbehaviour ("silent", "garbage", "stall", ...); real_rate: links run
    at the printer's line rates instead of at once."""
    _native.virtual_printer(float(time_scale), int(baud or 0), fault or "", bool(real_rate))


def world():
    """"linux" (the real machine) or "sim" (after virtual_printer())."""
    return _native.world()


_atexit.register(_native.shutdown)
