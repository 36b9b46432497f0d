"""A snapshot write in a process of its own: `snapshot_writer.py TARGET SPEC`, SPEC being JSON with

  files     {path: content} to write, or
  generate  [count, tag]: `count` files "d<i % 40>/m<i>.py" holding "<tag> <i>" lines (see `generated`)
  daemon    true: the write runs on a daemon thread, and the main thread returns (ending the interpreter) as
            soon as the write has begun to stage files in TARGET, or once the file `exit_when` names exists
  gate      a path: prints {"ready": true}, then writes once that path exists (so that writers start at once)
  fsize     a file size limit (RLIMIT_FSIZE) in bytes for the write

Prints one JSON line: {"error": null} or the error's type, errno, filename and text.
"""

import hashlib
import json
import os
import resource
import sys
import threading
import time

from kesmo_agent_backend.optimizer import schemas, utils


def generated(count, tag):
    return {f"d{i % 40}/m{i}.py": f"{tag} {i}\n" * (1 + i % 50) for i in range(count)}


def snapshot(files):
    entries = []
    for path, content in files.items():
        data = content.encode()
        entries.append(schemas.CodeFileEntry(path=path, content=content, size_bytes=len(data),
                                             content_hash=hashlib.sha256(data).hexdigest()))
    return schemas.CodeSnapshot(root_path="/src", files=entries)


def write(snap, target):
    try:
        utils.materialize_code_snapshot(snap, target)
        return {"error": None}
    except Exception as e:  # noqa: BLE001 (reported to the test)
        return {"error": type(e).__name__, "errno": getattr(e, "errno", None),
                "filename": getattr(e, "filename", None), "text": str(e)}


def staging(target):
    """Whether one of the write's own names (a temporary file) stands in a folder of TARGET."""
    for folder in [target] + [os.path.join(target, f"d{i}") for i in range(40)]:
        try:
            if any(name.startswith(".kesmo-new-") for name in os.listdir(folder)):
                return True
        except FileNotFoundError:
            pass
    return False


def main(target, spec):
    spec = json.loads(spec)
    files = spec.get("files") or generated(*spec["generate"])
    snap = snapshot(files)
    if "fsize" in spec:
        resource.setrlimit(resource.RLIMIT_FSIZE, (spec["fsize"], resource.RLIM_INFINITY))
    if "gate" in spec:
        print(json.dumps({"ready": True}), flush=True)
        while not os.path.exists(spec["gate"]):
            time.sleep(0.0005)
    if not spec.get("daemon"):
        print(json.dumps(write(snap, target)), flush=True)
        return
    writer = threading.Thread(target=write, args=(snap, target), daemon=True)
    writer.start()
    begun = (lambda: os.path.exists(spec["exit_when"])) if "exit_when" in spec else (lambda: staging(target))
    deadline = time.monotonic() + 60
    while not begun() and writer.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)
    print(json.dumps({"staging": writer.is_alive()}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
