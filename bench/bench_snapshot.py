"""Materializing a 5,000-file code snapshot against `cp -r` of the same tree and a pathlib write loop: into a
new folder (the files written at their places), and over a copy of itself (each file written beside its place
and renamed over it, the old one removed, where pathlib truncates and rewrites it).

Run: .venv/bin/python bench/bench_snapshot.py
"""

import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import schemas, utils  # noqa: E402


def make_snapshot(n=5000):
    files = []
    for i in range(n):
        path = f"pkg{i % 20}/sub{i % 7}/module_{i}.py"
        content = "".join(f"def f{j}():\n    return {i * j}  # é\n" for j in range(40))
        files.append(schemas.CodeFileEntry(path=path, content=content, size_bytes=len(content.encode()),
                                           content_hash=hashlib.sha256(content.encode()).hexdigest()))
    return schemas.CodeSnapshot(root_path="/src", files=files)


def main():
    snap = make_snapshot()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        source = tmp / "source"
        utils.materialize_code_snapshot(snap, source)
        counter = iter(range(10**6))

        def ours():
            utils.materialize_code_snapshot(snap, tmp / f"ours{next(counter)}")

        def cp():
            subprocess.run(["cp", "-r", str(source), str(tmp / f"cp{next(counter)}")], check=True)

        def pathlib_loop(root=None):
            root = root or tmp / f"py{next(counter)}"
            for f in snap.files:
                target = root / f.path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(f.content, encoding="utf-8")

        t_ours, t_cp, t_py = (best_of(f)[0] for f in (ours, cp, pathlib_loop))
        t_ours_over = best_of(lambda: utils.materialize_code_snapshot(snap, source))[0]
        t_py_over = best_of(lambda: pathlib_loop(source))[0]
        for d in tmp.iterdir():
            if d.name != "source":
                shutil.rmtree(d)
    print(f"snapshot: {len(snap.files)} files")
    print(f"  materialize_code_snapshot: {t_ours * 1000:8.1f} ms")
    print(f"  cp -r:                     {t_cp * 1000:8.1f} ms   ratio cp/ours {t_cp / t_ours:.2f}x")
    print(f"  pathlib write loop:        {t_py * 1000:8.1f} ms   ratio pathlib/ours {t_py / t_ours:.2f}x")
    print("over an existing copy")
    print(f"  materialize_code_snapshot: {t_ours_over * 1000:8.1f} ms")
    print(f"  pathlib write loop:        {t_py_over * 1000:8.1f} ms   "
          f"ratio pathlib/ours {t_py_over / t_ours_over:.2f}x")


if __name__ == "__main__":
    main()
