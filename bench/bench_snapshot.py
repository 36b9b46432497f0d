"""Materializing a 5,000-file code snapshot against `cp -r` of the same tree and a pathlib write loop: into a
new folder (the files written at their places), over a copy of itself (each file already holds its content and
is left untouched, where pathlib truncates and rewrites it), and over a copy of another version (each file staged
beside its place, given the old file's attributes, its data on the disk, and swapped in; pathlib truncates and
rewrites in place, syncing nothing).

Run: .venv/bin/python bench/bench_snapshot.py
"""

import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import schemas, utils  # noqa: E402


def make_snapshot(n=5000, version=0):
    files = []
    for i in range(n):
        path = f"pkg{i % 20}/sub{i % 7}/module_{i}.py"
        content = "".join(f"def f{j}():\n    return {i * j + version}  # é\n" for j in range(40))
        files.append(schemas.CodeFileEntry(path=path, content=content, size_bytes=len(content.encode()),
                                           content_hash=hashlib.sha256(content.encode()).hexdigest()))
    return schemas.CodeSnapshot(root_path="/src", files=files)


def main():
    snap = make_snapshot()
    versions = [make_snapshot(version=1), make_snapshot(version=2)]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        source = tmp / "source"
        utils.materialize_code_snapshot(snap, source)
        counter = iter(range(10**6))

        def ours():
            utils.materialize_code_snapshot(snap, tmp / f"ours{next(counter)}")

        def cp():
            subprocess.run(["cp", "-r", str(source), str(tmp / f"cp{next(counter)}")], check=True)

        def pathlib_loop(root=None, of=snap):
            root = root or tmp / f"py{next(counter)}"
            for f in of.files:
                target = root / f.path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(f.content, encoding="utf-8")

        t_ours, t_cp, t_py = (best_of(f)[0] for f in (ours, cp, pathlib_loop))
        t_ours_same = best_of(lambda: utils.materialize_code_snapshot(snap, source))[0]
        t_py_same = best_of(lambda: pathlib_loop(source))[0]
        # Each round writes the other version, so that every file changes.
        turn = iter(range(10**6))
        t_ours_changed = best_of(lambda: utils.materialize_code_snapshot(versions[next(turn) % 2], source))[0]
        t_py_changed = best_of(lambda: pathlib_loop(source, versions[next(turn) % 2]))[0]
        for d in tmp.iterdir():
            if d.name != "source":
                shutil.rmtree(d)
    print(f"snapshot: {len(snap.files)} files")
    print(f"  materialize_code_snapshot: {t_ours * 1000:8.1f} ms")
    print(f"  cp -r:                     {t_cp * 1000:8.1f} ms   ratio cp/ours {t_cp / t_ours:.2f}x")
    print(f"  pathlib write loop:        {t_py * 1000:8.1f} ms   ratio pathlib/ours {t_py / t_ours:.2f}x")
    print("over an existing copy (every file already holds its content)")
    print(f"  materialize_code_snapshot: {t_ours_same * 1000:8.1f} ms")
    print(f"  pathlib write loop:        {t_py_same * 1000:8.1f} ms   "
          f"ratio pathlib/ours {t_py_same / t_ours_same:.2f}x")
    print("over a copy of another version (every file replaced; ours waits for each one's data on the disk)")
    print(f"  materialize_code_snapshot: {t_ours_changed * 1000:8.1f} ms")
    print(f"  pathlib write loop:        {t_py_changed * 1000:8.1f} ms   "
          f"ratio pathlib/ours {t_py_changed / t_ours_changed:.2f}x")


if __name__ == "__main__":
    main()
