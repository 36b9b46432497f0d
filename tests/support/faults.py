"""Chosen calls of a child process made to fail or to wait for the test: the `faults` fixture.

    def test_something(faults):
        done = faults.run([sys.executable, "-c", "..."], "renameat2:4,6-7:EIO")  # those renames fail
        child = faults.popen([...], "write:2:pause")  # the child waits at its second write to a file
        assert faults.wait_paused(child)
        ...                                            # look at the disk while it waits
        faults.go()

The rules are those of tests/support/faults.c, compiled once per session (the tests that use it are skipped
where gcc is missing). The library is preloaded after whatever the environment already preloads (the
sanitizer build's runtimes come first).
"""

import contextlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).with_name("faults.c")


class Faults:
    def __init__(self, library, folder):
        self.library = library
        self.folder = folder

    def env(self, rules, base=None):
        env = dict(os.environ if base is None else base)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(self.library)]))
        env["KESMO_FAULTS"] = rules
        env["KESMO_FAULTS_DIR"] = str(self.folder)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        for name in ("paused", "go"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.folder / name)
        return env

    def run(self, command, rules, **kw):
        return subprocess.run(command, env=self.env(rules, kw.pop("env", None)), capture_output=True, text=True,
                              timeout=kw.pop("timeout", 120), **kw)

    def popen(self, command, rules, **kw):
        return subprocess.Popen(command, env=self.env(rules, kw.pop("env", None)), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kw)

    def wait_paused(self, child, timeout=60):
        """Waits until the child waits at a "pause" rule; False when it ended first."""
        deadline = time.monotonic() + timeout
        while not (self.folder / "paused").exists():
            if child.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        return True

    def go(self):
        (self.folder / "go").touch()


@pytest.fixture(scope="session")
def faults_library(tmp_path_factory):
    if shutil.which("gcc") is None:
        pytest.skip("gcc is missing")
    folder = tmp_path_factory.mktemp("faults")
    library = folder / "faults.so"
    built = subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", str(library), str(SOURCE),
                            "-ldl"], capture_output=True, text=True)
    if built.returncode != 0:
        raise RuntimeError(f"faults.c does not build:\n{built.stderr}")
    os.chmod(folder, 0o755)
    return library


@pytest.fixture
def faults(faults_library, tmp_path_factory):
    return Faults(faults_library, tmp_path_factory.mktemp("fault-signals"))
