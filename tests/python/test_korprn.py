# The korprn module on the virtual printer: creation by ProgID, members from the type
# information, dispatch-style conversion, arrays as lists, failures as exceptions.
import inspect
import os
import pathlib
import subprocess

import pytest

import korprn

KORPRN_EXE = os.environ.get("KORPRN_EXE", "korprn")
EXAMPLES = pathlib.Path(os.environ.get("KP_SOURCE_DIR", ".")) / "examples" / "python"


def test_created_by_progid_with_the_component_defaults(p):
    assert korprn.world() == "sim"
    assert (p.Timeout, p.baud, p.LPTMode, p.LPTPortIdx, p.ioMode) == (60000, 9600, 0, 1, 1)
    p.Timeout = 2000
    assert p.Timeout == 2000
    # Names in any letter case, as scripts write them.
    p.timeout = 1500
    assert p.TIMEOUT == 1500
    # Module-wide state: a second object sees the first one's settings.
    assert korprn.PrnCtrl().Timeout == 1500


def test_connect_and_read_the_eds_block(p):
    p.Timeout = 2000
    assert p.Connect(3) == 1 and p.isConnected == 1
    assert p.getEDS(2, 2) == "LM-7614"
    hex_block = p.getEDS(0, 1)
    values = p.getEDSVal(0)
    # The safe array arrives as a list, the same bytes as the hex text.
    assert isinstance(values, list) and bytes(values).hex().upper() == hex_block
    # Keyword arguments by the parameter names.
    assert p.getEDS(modidx=2, retLen=2) == "LM-7614"


def test_members_carry_their_type_information(p):
    cls = type(p)
    for name in ("Connect", "getEDS", "Timeout", "isConnected", "setExchgTblInfo", "GetdevTestExResult"):
        assert name in dir(p)
    sig = inspect.signature(p.getEDS)
    assert [(n, q.annotation) for n, q in sig.parameters.items()] == [("retLen", int), ("modidx", int)]
    assert sig.return_annotation is str
    assert "[dispid 12]" in cls.getEDS.__doc__
    assert cls.Timeout.__doc__.startswith("Timeout: u32 (read/write)")
    assert "read-only" in cls.isConnected.__doc__
    assert "KorPrn.PrnCtrl" in cls.__doc__


def test_prnctrl_is_a_class_with_english_docs_and_stubs_from_the_dispatch_table(p):
    assert isinstance(korprn.PrnCtrl, type) and isinstance(p, korprn.PrnCtrl)
    assert type(korprn.Dispatch("KorPrn.PrnCtrl")) is korprn.PrnCtrl
    import pydoc
    text = pydoc.render_doc(korprn.PrnCtrl, renderer=pydoc.plaintext)
    # The same words as `korprn help`, for every member of the type information.
    assert "0 USB, then parallel; 1 serial; 2 parallel; 3 USB" in text
    members = {m["name"] for m in p._type_info()["members"]}
    stub = (pathlib.Path(korprn.__file__).parent / "__init__.pyi").read_text()
    assert (pathlib.Path(korprn.__file__).parent / "py.typed").exists()
    for name in members:
        assert ("def %s(" % name) in stub, name
        doc = getattr(korprn.PrnCtrl, name).__doc__
        assert doc and "[dispid" in doc and not any("\u4e00" <= ch <= "\u9fff" for ch in doc), (name, doc)
    assert "def getEDS(self, retLen: int, modidx: int) -> str:" in stub
    assert "def getEDSVal(self, cmdIdx: int) -> Any:" in stub
    assert "@Timeout.setter" in stub and "@isConnected.setter" not in stub
    # The stubs are valid Python.
    compile(stub, "__init__.pyi", "exec")


@pytest.mark.parametrize("call, error, hresult, text", [
    (lambda p: p.getEDS("x", 1), korprn.ArgumentError, 0x80020005, "argument 1 (retLen) of getEDS"),
    (lambda p: p.getEDS(1), korprn.ArgumentError, 0x8002000E, "takes 2 arguments (retLen, modidx), 1 given"),
    (lambda p: p.Connect(0, 1), korprn.ArgumentError, 0x8002000E, "2 given"),
    (lambda p: p.getEDS({}, 1), korprn.ArgumentError, 0x80020005, "dict cannot be passed"),
    (lambda p: p.getEDS(0, bogus=1), korprn.ArgumentError, 0x80020004, "unexpected keyword argument 'bogus'"),
    (lambda p: setattr(p, "Timeout", "soon"), korprn.ArgumentError, 0x80020005, "the value of Timeout must be u32"),
    (lambda p: p.getEDS(70000, 1), korprn.ArgumentOverflowError, 0x8002000A, "70000 is out of range for u16"),
    (lambda p: setattr(p, "Timeout", -1), korprn.ArgumentOverflowError, 0x8002000A, "out of range for u32"),
])
def test_bad_calls_raise_with_the_member_and_the_hresult(p, call, error, hresult, text):
    with pytest.raises(error) as e:
        call(p)
    assert text in str(e.value)
    assert e.value.hresult == hresult
    assert e.value.member in str(e.value)
    if error is korprn.ArgumentError:
        assert isinstance(e.value, TypeError)


def test_unknown_members_are_attribute_errors(p):
    with pytest.raises(AttributeError, match="has no member 'Conect'"):
        p.Conect(0)
    with pytest.raises(AttributeError):
        p.NoSuchProperty = 1
    with pytest.raises(AttributeError, match="no setter"):
        p.isConnected = 1


def test_released_object_refuses_every_call(printer):
    with korprn.PrnCtrl() as p:
        assert p.Timeout == 60000
    for call in (lambda: p.Timeout, lambda: p.Connect(0), lambda: setattr(p, "baud", 1)):
        with pytest.raises(korprn.ReleasedError) as e:
            call()
        assert isinstance(e.value, ValueError) and e.value.hresult == 0x80010108
    assert "released" in repr(p)
    korprn.release(p)  # twice is harmless


def test_virtual_printer_waits_for_objects_to_go(p):
    with pytest.raises(ValueError, match="before the first object"):
        korprn.virtual_printer()


def test_a_component_that_cannot_be_loaded_is_an_import_error(monkeypatch):
    monkeypatch.setenv("KORPRN_LIBRARY", "/nonexistent/libkorprn.so")
    with pytest.raises(korprn.LibraryError) as e:
        korprn.virtual_printer()
    assert isinstance(e.value, ImportError) and "/nonexistent/libkorprn.so" in str(e.value)
    korprn._native.shutdown()


def test_misbehaving_printer_gives_no_connection(printer):
    korprn.virtual_printer(fault="silent", time_scale=50)
    p = korprn.PrnCtrl()
    p.Timeout = 500
    assert p.Connect(3) == 0 and p.isConnected == 0


def test_real_machine_needs_the_registration(run_python):
    code = "import korprn; p = korprn.PrnCtrl(); print(p.Timeout)"
    r = run_python(code)
    assert r.returncode != 0 and "KorPrn.PrnCtrl is not registered" in r.stderr
    # The package's registration for every user serves the one-liner.
    reg = subprocess.run([KORPRN_EXE, "--register", "--system"], env=run_python.env, capture_output=True, text=True)
    assert reg.returncode == 0, reg.stdout + reg.stderr
    r = run_python(code)
    assert (r.returncode, r.stdout) == (0, "60000\n"), r.stderr
    subprocess.run([KORPRN_EXE, "--unregister", "--system"], env=run_python.env, check=True, capture_output=True)
    assert run_python(code).returncode != 0


@pytest.mark.parametrize("example, args, expect", [
    ("read_eds.py", [], "model:    LM-7614"),
    ("print_file.py", ["{file}"], "sent 100.0 %"),
    ("exchange_table.py", [], "items on the printer"),
])
def test_examples_run_on_the_virtual_printer(run_python, tmp_path, example, args, expect):
    job = tmp_path / "job.prn"
    job.write_bytes(b"\x1b@INVOICE 0001\r\n\x0c" * 100)
    r = run_python(args=[str(EXAMPLES / example), "--virtual-printer"] + [a.format(file=job) for a in args])
    if "E_NOTIMPL" in r.stderr:
        pytest.skip("the component does not have this member yet: " + r.stderr.strip())
    assert r.returncode == 0, r.stderr
    assert expect in r.stdout


SAMPLE_FIRMWARE = pathlib.Path(os.environ.get("KP_SOURCE_DIR", ".")) / "data" / "korprn" / "sample-firmware.mot"


def test_a_download_runs_on_when_its_object_is_let_go(printer):
    import gc
    import time
    korprn.virtual_printer(time_scale=10)
    p = korprn.PrnCtrl()
    p.Timeout = 3000
    assert p.Connect(3) == 1
    assert p.updateVersion(str(SAMPLE_FIRMWARE)) == 1
    del p
    gc.collect()
    watcher = korprn.PrnCtrl()
    deadline = time.monotonic() + 120
    states = set()
    while time.monotonic() < deadline:
        state = watcher.updateState
        states.add(state)
        if state < 0:
            break
        time.sleep(0.05)
    # The firmware went out whole and the printer accepted it; it did not stop at once.
    assert state == -2, sorted(states)
    assert any(0 < s < 1000 for s in states) or 1000 in states


def test_calls_on_other_objects_and_threads_go_on_during_a_long_call(printer):
    import threading
    import time
    korprn.virtual_printer(fault="silent")
    slow, quick = korprn.PrnCtrl(), korprn.PrnCtrl()
    slow.Timeout = 3000
    started = threading.Event()

    def connect():
        started.set()
        slow.Connect(3)

    t = threading.Thread(target=connect)
    t.start()
    started.wait()
    time.sleep(0.2)
    # Neither this thread nor another object waits for the silent printer: the read is
    # answered while the other call still runs (3 s per answer, twice).
    assert quick.Timeout == 3000
    still_running = t.is_alive()
    t.join()
    assert still_running


@pytest.mark.parametrize("io_mode", [1, 0])
def test_ctrl_c_ends_a_long_call_and_leaves_the_object_usable(printer, io_mode):
    import signal
    import threading
    import time
    korprn.virtual_printer(fault="silent")
    p = korprn.PrnCtrl()
    p.ioMode = io_mode  # the default Timeout: 60 s for each answer
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    begin = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        p.Connect(1)
    took = time.monotonic() - begin
    timer.join()
    # Without the cancel the call would wait 60 s for each of its two answers; a second is
    # what it takes on an idle machine, the bound leaves room for a loaded one.
    assert took < 10, took
    # The object answers at once afterwards, and the next call is not cut short.
    assert p.isConnected == 0 and p.Timeout == 60000
    p.Timeout = 300
    begin = time.monotonic()
    assert p.Connect(1) == 0
    assert time.monotonic() - begin >= 0.25
    # Python's own handler is back.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
