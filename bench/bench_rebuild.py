"""Reading a 5,000-file workspace back into a snapshot against a plain Python loop doing the same work, and
the removal of such a workspace through descriptors, as the operations remove their workspaces and private
folders, against `shutil.rmtree` of the same tree. Then the peak memory that reading back
one file 4,000 and 16,000 folders deep adds: each further level should cost the same few hundred bytes (one
folder open at a time, its name kept), not an amount that grows with the depth (a folder stream per level).

The Python loop resolves and confines each snapshot path with `os.path.realpath`, reads and compares each
file, walks the tree with `os.walk` for files that appeared, and makes the same records (hashes included).

Run: .venv/bin/python bench/bench_rebuild.py
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from _common import best_of  # noqa: E402  (puts the package on the path)

from bench_snapshot import make_snapshot  # noqa: E402
from kesmo_agent_backend.optimizer import _test_core as tc, schemas, utils  # noqa: E402

S = schemas.CodeFileStatus


def edit(root, snap):
    """What an editing agent leaves behind: a few files changed, one removed, a few new ones."""
    for f in snap.files[:20]:
        (root / f.path).write_text(f.content + "# edited\n")
    (root / snap.files[20].path).unlink()
    for i in range(10):
        (root / "pkg0" / f"new_{i}.py").write_text(f"n = {i}\n")
    (root / ".kesmo_optimizer").mkdir()
    (root / ".kesmo_optimizer" / "runs.md").write_text("# Runs\n")


def entry(path, content, data, status):
    return schemas.CodeFileEntry(path=path, content=content, size_bytes=len(data),
                                 content_hash=hashlib.sha256(data).hexdigest(), status=status)


def python_rebuild(snap, workspace):
    root = os.path.realpath(workspace)
    files, known = [], set()
    for f in snap.files:
        target = os.path.realpath(os.path.join(root, f.path))
        if not target.startswith(root + os.sep):
            raise ValueError(f.path)
        known.add(target[len(root) + 1:])
        try:
            fd = os.open(target, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except (FileNotFoundError, NotADirectoryError):
            files.append(entry(f.path, "", b"", S.DELETED))
            continue
        with open(fd, "rb") as file:
            data = file.read()
        original = f.content.encode()
        if data == original:
            files.append(entry(f.path, f.content, data, S.UNCHANGED))
        else:
            text = data.decode(errors="replace")
            files.append(entry(f.path, text, text.encode(), S.UPDATED))
    fresh = []
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath == root:
            dirnames[:] = [d for d in dirnames if d != ".kesmo_optimizer"]
        prefix = dirpath[len(root) + 1:] + "/" if dirpath != root else ""
        for name in filenames:
            rel = prefix + name
            if rel not in known and not os.path.islink(os.path.join(root, rel)):
                fresh.append(rel)
    for rel in sorted(fresh):
        data = Path(root, rel).read_bytes()
        files.append(entry(rel, data.decode(), data, S.CREATED))
    present = [f for f in files if f.status is not S.DELETED]
    summary = schemas.CodeSnapshotSummary(captured_file_count=len(present), skipped_file_count=0,
                                          captured_total_bytes=sum(f.size_bytes for f in present))
    return schemas.CodeSnapshot(root_path=snap.root_path, files=files, capture_config=snap.capture_config.model_copy(),
                                summary=summary)


def main():
    snap = make_snapshot()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "ws"
        utils.materialize_code_snapshot(snap, root)
        edit(root, snap)
        ours = utils.rebuild_code_snapshot_from_workspace(snap, root)
        theirs = python_rebuild(snap, root)
        assert ours.model_dump() == theirs.model_dump()
        # Rounds alternate between the two, so that both see the same load of a shared machine.
        t_ours, t_py = float("inf"), float("inf")
        for _ in range(7):
            t_ours = min(t_ours, best_of(lambda: utils.rebuild_code_snapshot_from_workspace(snap, root), repeat=1)[0])
            t_py = min(t_py, best_of(lambda: python_rebuild(snap, root), repeat=1)[0])

        # The workspace removal at the end of an operation: the descriptor walk the operations run (their
        # TemporaryDirectory then finds its folder empty) against the interpreter's own tree removal.
        t_walk, t_rmtree = float("inf"), float("inf")
        for _ in range(3):
            t_walk = min(t_walk, removal(snap, tmp, tc.remove_tree))
            t_rmtree = min(t_rmtree, removal(snap, tmp, shutil.rmtree))
    print(f"rebuild: {len(snap.files)} files, {sum(f.status is not S.UNCHANGED for f in ours.files)} changed")
    print(f"  rebuild_code_snapshot_from_workspace: {t_ours * 1000:8.1f} ms")
    print(f"  Python loop (realpath, read, walk):   {t_py * 1000:8.1f} ms   ratio python/ours {t_py / t_ours:.2f}x")
    print(f"workspace removal: {len(snap.files)} files")
    print(f"  descriptor walk (the operations'):    {t_walk * 1000:8.1f} ms")
    print(f"  shutil.rmtree:                        {t_rmtree * 1000:8.1f} ms   ratio rmtree/ours {t_rmtree / t_walk:.2f}x")
    shallow, deep = deep_read_back_kib(4000), deep_read_back_kib(16000)
    print("reading back one file deep down: peak memory added")
    print(f"  4,000 levels:                         {shallow / 1024:8.1f} MiB")
    print(f"  16,000 levels:                        {deep / 1024:8.1f} MiB   per further level "
          f"{(deep - shallow) * 1024 / 12000:.0f} bytes")


DEEP_READ_BACK = """
import os, sys
from kesmo_agent_backend.optimizer import schemas, utils
snap = schemas.CodeSnapshot(root_path="/src")
root = sys.argv[2]
if True:
    fd = os.open(root, os.O_RDONLY)
    for _ in range(int(sys.argv[1])):
        os.mkdir("d", dir_fd=fd)
        deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    os.close(os.open("x.py", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    os.close(fd)
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is in use now
    before = status("VmRSS")
    assert [f.status.value for f in utils.rebuild_code_snapshot_from_workspace(snap, root).files] == ["created"]
    print(status("VmHWM") - before)
"""


def deep_read_back_kib(levels):
    """Peak memory (KiB) that reading back a file `levels` folders deep adds, in a fresh interpreter."""
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    root = tempfile.mkdtemp()
    try:
        out = subprocess.run([sys.executable, "-c", DEEP_READ_BACK, str(levels), root], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    finally:
        tc.remove_tree(root)  # deeper than the interpreter's own removal recurses
    return int(out)


def removal(snap, parent, remove):
    """Seconds that `remove(folder)` takes on a fresh folder holding the snapshot's files."""
    import time

    folder = tempfile.mkdtemp(dir=parent)
    utils.materialize_code_snapshot(snap, folder)
    t = time.perf_counter()
    remove(folder)
    took = time.perf_counter() - t
    assert not os.path.lexists(folder)
    return took


if __name__ == "__main__":
    main()
