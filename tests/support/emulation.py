"""Running a program as one of our users' older kernels would: the `emulated` fixture.

    def test_something(emulated):
        subprocess.run(emulated("5.15") + [sys.executable, "-c", "..."], ...)

`emulated(kernel, *, userns=True, uid=None, gid=None, landlock_abi=None, refuse=None)` returns the command prefix
that runs a program under tests/support/kernel_emulator.c: system calls newer than `kernel` answer ENOSYS, and
what that kernel refused of older calls is refused as it did (flags it did not know; an overlay mounted from a user
namespace before 5.11, or over an idmapped layer before 5.19; the SysV IPC sysctls written by anyone but the
machine's root before 6.9), the Landlock version query answers that kernel's ABI (or `landlock_abi`), uname reports
"X.Y.0-emulated"; `userns=False` refuses new user namespaces; `uid` (and `gid`, by default the same number) runs
the program as that user; `refuse` maps system call names to the errno name each call then fails with, whatever its
arguments (`{"setns": "EPERM"}`: a
policy that refuses that call), in place of anything else the emulator does with it; a name followed by "/MASK"
refuses only the calls whose first argument holds those bits (`{"clone/0x20000": "ENOSPC"}`: no new mount
namespace), an errno followed by "@COUNT" only the first COUNT calls (`"ENOSPC@1"`: a limit that passes).
The program keeps the launcher's process and exit status. The launcher is compiled once per test session;
tests that use it are skipped where gcc or libseccomp is missing or the suite does not run as root (the
supervisor must reach callers of every uid and namespace).
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).with_name("kernel_emulator.c")


@pytest.fixture(scope="session")
def emulated(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("the kernel emulator runs as root")
    if shutil.which("gcc") is None:
        pytest.skip("gcc is missing")
    binary = tmp_path_factory.mktemp("kernel_emulator") / "kernel_emulator"
    built = subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-o", str(binary), str(SOURCE), "-lseccomp"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        if "seccomp.h" in built.stderr or "-lseccomp" in built.stderr:
            pytest.skip("libseccomp (libseccomp-dev) is missing")
        raise RuntimeError(f"kernel_emulator.c does not build:\n{built.stderr}")

    def prefix(kernel: str = "5.15", *, userns: bool = True, uid: int | None = None, gid: int | None = None,
               landlock_abi: int | None = None, refuse: dict[str, str] | None = None) -> list[str]:
        cmd = [str(binary), "--kernel", kernel]
        for call, error in (refuse or {}).items():
            cmd += ["--refuse", f"{call}={error}"]
        if landlock_abi is not None:
            cmd += ["--landlock-abi", str(landlock_abi)]
        if not userns:
            cmd.append("--no-userns")
        if uid is not None:
            cmd += ["--uid", str(uid), "--gid", str(uid if gid is None else gid)]
        return cmd + ["--"]

    return prefix
