"""A snapshot write that fails only part-way, in a process of its own: `refused_write.py CASE TARGET`.

TARGET holds `a.py` ("OLD"), `z/z.py` (40,000 bytes) and `keep/k.py`; the snapshot replaces `a.py`, adds `b.py`
and `new/n.py` and replaces `z/z.py`, which CASE makes fail (each write of the others may already be done):

  full-bytes       TARGET is a 256 KiB tmpfs and the new `z/z.py` has 400,000 bytes (ENOSPC)
  full-inodes      TARGET is a tmpfs with five inodes left (ENOSPC)
  file-size-limit  RLIMIT_FSIZE of 1,000 bytes, SIGXFSZ ignored, a new `z/z.py` of 4,000 bytes (EFBIG)
  append-only      `z/z.py` is append-only (EPERM)
  append-only-folder  `z/` is: it takes new names but lets none go (EPERM)
  running-program  `z/z.py` is a copy of sleep, running (ETXTBSY)
  mount-point      a file is bind-mounted on `z/z.py`: the last rename fails (EBUSY)

The tmpfs and mount cases need a mount namespace of their own (run under `unshare -m`). Prints one JSON line:
the error's errno and filename, and whether TARGET is as it was (every name and content); exits 77 with the
reason when this machine cannot set the case up.
"""

import errno
import hashlib
import json
import os
import resource
import signal
import subprocess
import sys

from kesmo_agent_backend.optimizer import schemas, utils


def entry(path, content):
    data = content.encode()
    return schemas.CodeFileEntry(path=path, content=content, size_bytes=len(data),
                                 content_hash=hashlib.sha256(data).hexdigest())


def state(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            found[os.path.relpath(os.path.join(dirpath, name), root)] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as fh:
                found[os.path.relpath(os.path.join(dirpath, name), root)] = fh.read()
    return found


def cannot(why):
    print(why)
    sys.exit(77)


def run(*cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode:
        cannot(f"{' '.join(cmd)}: {done.stderr.strip()}")


def main(case, target):
    os.makedirs(target, exist_ok=True)
    if case in ("full-bytes", "full-inodes"):
        run("mount", "-t", "tmpfs", "-o", "size=256k" if case == "full-bytes" else "nr_inodes=64", "tmpfs", target)
    for rel, data in [("a.py", b"OLD"), ("z/z.py", b"z" * 40_000), ("keep/k.py", b"k")]:
        os.makedirs(os.path.dirname(os.path.join(target, rel)), exist_ok=True)
        with open(os.path.join(target, rel), "wb") as fh:
            fh.write(data)
    z = os.path.join(target, "z", "z.py")
    new_z, undo = "Z" * 400_000 if case == "full-bytes" else "Z" * 4_000, []
    if case == "full-inodes":
        # Filled up, then five inodes freed (the staged files' lock takes one): the write runs out part-way, at
        # `z/z.py`.
        fillers = []
        try:
            while True:
                fillers.append(os.path.join(target, "keep", f"fill{len(fillers)}"))
                os.close(os.open(fillers[-1], os.O_CREAT | os.O_WRONLY))
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        for name in fillers[-6:]:
            if os.path.exists(name):
                os.unlink(name)
    elif case == "file-size-limit":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    elif case in ("append-only", "append-only-folder"):
        flagged = z if case == "append-only" else os.path.dirname(z)
        run("chattr", "+a", flagged)
        undo.append(lambda: run("chattr", "-a", flagged))
    elif case == "running-program":
        os.unlink(z)
        with open("/bin/sleep", "rb") as src, open(z, "wb") as dst:
            dst.write(src.read())
        os.chmod(z, 0o755)
        program = subprocess.Popen([z, "60"])
        undo.append(program.kill)
    elif case == "mount-point":
        with open(os.path.join(target, "..", "other"), "w") as fh:
            fh.write("other")
        run("mount", "--bind", os.path.join(target, "..", "other"), z)
    before = state(target)
    snap = schemas.CodeSnapshot(root_path="/src", files=[
        entry("a.py", "NEW"), entry("b.py", "b"), entry("new/n.py", "n"), entry("z/z.py", new_z)])
    try:
        utils.materialize_code_snapshot(snap, target)
        result = {"errno": None}
    except OSError as e:
        result = {"errno": e.errno, "filename": e.filename}
    finally:
        for step in undo:
            step()
    result["unchanged"] = state(target) == before
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
