# Fixtures of the korprn module tests: every test runs on a fresh virtual printer, and
# child Pythons get the build's module and component with a private user and system
# registry, so nothing of this machine's own registrations is seen or changed.
import os
import subprocess
import sys

import pytest

import korprn


@pytest.fixture
def printer():
    """A fresh virtual printer; the process's objects are released afterwards."""
    korprn.virtual_printer()
    yield
    korprn._native.shutdown()


@pytest.fixture
def p(printer):
    obj = korprn.PrnCtrl()
    yield obj
    korprn.release(obj)


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a child Python on the real machine's world, with its own registries."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env["NORVIK_SYSTEM_REGISTRY"] = str(tmp_path / "system" / "registry.txt")

    def run(code=None, args=(), extra_env=None):
        cmd = [sys.executable] + (["-c", code] if code is not None else []) + list(args)
        e = dict(env, **(extra_env or {}))
        return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=120)

    run.env = env
    return run
