"""The snapshot module: writing a snapshot into a directory and reading a workspace back."""

import contextlib
import errno
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import schemas
from support.canaries import snapshot as disk_state
from support.special_files import KINDS, WaitingWriter, make_special

if not hasattr(schemas, "CodeSnapshot"):
    pytest.skip("the data model is not built yet", allow_module_level=True)

from kesmo_agent_backend.optimizer import utils  # noqa: E402

S = schemas.CodeFileStatus


def entry(path, content, status=S.UNCHANGED):
    data = content.encode()
    return schemas.CodeFileEntry(path=path, content=content, size_bytes=len(data),
                                 content_hash=hashlib.sha256(data).hexdigest(), status=status)


def snapshot(*files, **kw):
    return schemas.CodeSnapshot(root_path="/host/agent", files=list(files), **kw)


def write(root, rel, text):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)


def tree(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            full = os.path.join(dirpath, n)
            out[os.path.relpath(full, root)] = open(full, encoding="utf-8", newline="").read()
    return out


def by_path(snap):
    return {f.path: f for f in snap.files}


def test_round_trip_without_changes(tmp_path):
    snap = snapshot(entry("main.py", "print('hi')\n"), entry("pkg/deep/mod.py", "x = 'ü'\r\n"),
                    entry(".kesmo/simulator/check.sh", "exit 0\n"), entry("empty.txt", ""))
    before = snap.model_dump()
    utils.materialize_code_snapshot(snap, tmp_path / "ws")
    assert tree(tmp_path / "ws") == {f.path: f.content for f in snap.files}
    assert snap.model_dump() == before

    (tmp_path / "ws" / ".kesmo_optimizer" / "runs").mkdir(parents=True)
    write(tmp_path / "ws", ".kesmo_optimizer/runs/index.md", "# Runs\n")
    utils.materialize_code_snapshot(snap, str(tmp_path / "ws" / ".kesmo_optimizer" / "original_code"))

    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path / "ws")
    assert isinstance(rebuilt, schemas.CodeSnapshot)
    assert [f.path for f in rebuilt.files] == [f.path for f in snap.files]
    assert all(f.status is S.UNCHANGED for f in rebuilt.files)
    assert [(f.content, f.size_bytes, f.content_hash) for f in rebuilt.files] == \
        [(f.content, f.size_bytes, f.content_hash) for f in snap.files]
    assert rebuilt.summary.model_dump() == {"captured_file_count": 4, "skipped_file_count": 0,
                                            "captured_total_bytes": sum(f.size_bytes for f in snap.files)}
    assert rebuilt.root_path == snap.root_path and rebuilt.capture_config == snap.capture_config
    assert rebuilt.capture_config is not snap.capture_config


def test_rebuild_reports_each_kind_of_change(tmp_path):
    snap = snapshot(entry("keep.py", "k\n"), entry("edit.py", "old\n"), entry("gone.py", "bye\n"),
                    entry("was_deleted.py", "", S.DELETED), entry("back.py", "", S.DELETED))
    utils.materialize_code_snapshot(snap, tmp_path)
    assert not (tmp_path / "was_deleted.py").exists()  # a deleted entry is not part of the code
    write(tmp_path, "edit.py", "new\n")
    (tmp_path / "gone.py").unlink()
    write(tmp_path, "back.py", "returned\n")
    write(tmp_path, "src/new_mod.py", "n = 1\n")
    write(tmp_path, ".kesmo/simulator/src/sim.py", "s\n")
    write(tmp_path, ".kesmo_optimizer/structure_analysis.json", "{}")

    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, str(tmp_path))
    got = {f.path: (f.status.value, f.content) for f in rebuilt.files}
    assert got == {
        "keep.py": ("unchanged", "k\n"),
        "edit.py": ("updated", "new\n"),
        "gone.py": ("deleted", ""),
        "back.py": ("created", "returned\n"),
        "src/new_mod.py": ("created", "n = 1\n"),
        ".kesmo/simulator/src/sim.py": ("created", "s\n"),
    }
    assert rebuilt.skipped_files == []
    for f in rebuilt.files:
        data = f.content.encode()
        assert f.size_bytes == len(data) and f.content_hash == hashlib.sha256(data).hexdigest()
    assert rebuilt.summary.captured_file_count == 5
    assert rebuilt.summary.captured_total_bytes == sum(f.size_bytes for f in rebuilt.files)
    assert rebuilt.summary.skipped_file_count == 0
    assert all(isinstance(f.status, S) for f in rebuilt.files)


def test_every_created_file_comes_back_whatever_the_capture_configuration(tmp_path):
    # The input is at its capture budget; created files are the edit and are never left out by capture rules.
    config = schemas.CodeSnapshotCaptureConfig(max_file_bytes=10, max_total_bytes=11,
                                               excluded_path_prefixes=["generated/"])
    old_skips = [schemas.SkippedFileEntry(path="big.bin", reason="file_too_large", size_bytes=10 ** 6),
                 schemas.SkippedFileEntry(path="vendor/lib.py", reason="excluded_path")]
    snap = snapshot(entry("a.py", "0123456789"), entry(".kesmo/simulator/check.sh", "x"),
                    capture_config=config, skipped_files=old_skips)
    utils.materialize_code_snapshot(snap, tmp_path)
    created = {
        "agent/retry.py": "def retry(): ...\n",  # past the total budget
        "huge.py": "y" * 11,  # past the file limit
        "node_modules/lib/index.js": "x",
        "pkg/build/out.py": "x",
        "generated/g.py": "x",
        ".env.example": "KEY=",
        ".github/workflows/ci.yml": "on: push",
    }
    for rel, text in created.items():
        write(tmp_path, rel, text)
    (tmp_path / "blob.bin").write_bytes(b"\xff\xfe\x00ok")  # not UTF-8 text
    write(tmp_path, ".kesmo_optimizer/runs/index.md", "# Runs\n")

    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert {f.path: (f.status.value, f.content) for f in rebuilt.files} == {
        "a.py": ("unchanged", "0123456789"), ".kesmo/simulator/check.sh": ("unchanged", "x"),
        **{rel: ("created", text) for rel, text in created.items()}}
    assert [f.path for f in rebuilt.files][2:] == sorted(created)
    assert [(s.path, s.reason, s.size_bytes) for s in rebuilt.skipped_files] == [
        ("big.bin", schemas.SkippedFileReason.FILE_TOO_LARGE, 10 ** 6),
        ("vendor/lib.py", schemas.SkippedFileReason.EXCLUDED_PATH, None),
        ("blob.bin", schemas.SkippedFileReason.EXCLUDED_PATH, 5)]
    assert rebuilt.summary.model_dump() == {
        "captured_file_count": 9, "skipped_file_count": 3,
        "captured_total_bytes": 11 + sum(len(t.encode()) for t in created.values())}


def test_input_files_in_the_artifact_tree_are_carried_over(tmp_path):
    snap = snapshot(entry("a.py", "a"), entry(".kesmo_optimizer/notes.md", "the host's notes\n"),
                    entry("./.kesmo_optimizer//old.json", "{}"), entry(".kesmo_optimizer/gone.md", "", S.DELETED))
    utils.materialize_code_snapshot(snap, tmp_path)
    # the operation's artifact writers replace what the snapshot put there, and add their own files
    write(tmp_path, ".kesmo_optimizer/notes.md", "# Runs\n")
    (tmp_path / ".kesmo_optimizer" / "old.json").unlink()
    write(tmp_path, ".kesmo_optimizer/structure_analysis.json", "{}")
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert [(f.path, f.status.value, f.content) for f in rebuilt.files] == [
        ("a.py", "unchanged", "a"), (".kesmo_optimizer/notes.md", "unchanged", "the host's notes\n"),
        ("./.kesmo_optimizer//old.json", "unchanged", "{}")]
    assert rebuilt.skipped_files == [] and rebuilt.summary.captured_file_count == 3


@pytest.mark.parametrize("first, second, why", [
    ("a.py", "./a.py", "name the same file"),
    ("a//b.py", "a/b.py", "name the same file"),
    ("dir/", "dir", "name the same file"),
    ("a", "a/b", "is a folder of"),
    ("a/b/c.py", "a/b", "is a folder of"),
    ("inner/x.py", "sub/x.py", "name the same file"),  # through a link inside the directory
])
@pytest.mark.parametrize("statuses", [(S.UNCHANGED, S.UNCHANGED), (S.DELETED, S.UNCHANGED),
                                      (S.UNCHANGED, S.DELETED), (S.DELETED, S.DELETED)],
                         ids=lambda st: "-".join(s.value for s in st))
def test_materialize_refuses_clashing_paths_before_writing(tmp_path, first, second, why, statuses):
    # A deleted entry is not written but still names its file, so a second spelling of it clashes; a file
    # that is gone stands in no folder's way. It names its file by its spelling alone: a link in the folder
    # does not make it another entry's file (but a live entry written through a link onto it clashes).
    (tmp_path / "sub").mkdir()
    (tmp_path / "inner").symlink_to("sub")
    snap = snapshot(entry("first.py", "1"), entry(first, "x", statuses[0]), entry("between.py", "2"),
                    entry(second, "y", statuses[1]))
    if (why == "is a folder of" and S.DELETED in statuses) or (first == "inner/x.py" and statuses[0] is S.DELETED):
        utils.materialize_code_snapshot(snap, tmp_path)
        assert all((tmp_path / f.path).read_text() == f.content for f in snap.files if f.status is S.UNCHANGED)
        return
    with pytest.raises(ValueError, match=why) as info:
        utils.materialize_code_snapshot(snap, tmp_path)
    assert repr(first) in str(info.value) and repr(second) in str(info.value)
    assert sorted(os.listdir(tmp_path)) == ["inner", "sub"] and os.listdir(tmp_path / "sub") == []


@pytest.mark.parametrize("bad", ["/etc/passwd", "../outside.py", "a/../../outside.py", "a/..", "..",
                                 "ok/\x00.py", ".", "./"])
def test_materialize_refuses_escaping_paths_before_writing(tmp_path, bad):
    target = tmp_path / "ws"
    snap = snapshot(entry("first.py", "1"), entry(bad, "evil"))
    with pytest.raises(ValueError) as info:
        utils.materialize_code_snapshot(snap, target)
    assert repr(bad) in str(info.value)
    assert not target.exists() or tree(target) == {}
    assert sorted(os.listdir(tmp_path)) in ([], ["ws"])


def test_materialize_refuses_paths_through_a_link_out_of_the_directory(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "link").symlink_to(outside)
    (ws / "dangling").symlink_to(tmp_path / "nowhere" / "file.py")
    (ws / "inner").symlink_to("sub")
    for bad in ["link/x.py", "dangling"]:
        with pytest.raises(ValueError, match="escapes"):
            utils.materialize_code_snapshot(snapshot(entry("a.py", "a"), entry(bad, "x")), ws)
        assert os.listdir(outside) == [] and not (ws / "a.py").exists()
    assert not (tmp_path / "nowhere").exists()
    # A link that stays inside is followed like any folder.
    utils.materialize_code_snapshot(snapshot(entry("inner/x.py", "x")), ws)
    assert (ws / "sub" / "x.py").read_text() == "x"


def test_rebuild_confines_snapshot_paths_and_never_reads_through_a_link(tmp_path):
    (tmp_path / "secret").write_text("s")
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "out").symlink_to(tmp_path)
    for bad in ["../secret", "out/secret", "/etc/passwd"]:
        with pytest.raises(ValueError, match="escapes") as info:
            utils.rebuild_code_snapshot_from_workspace(snapshot(entry("a.py", "a"), entry(bad, "s")), ws)
        assert repr(bad) in str(info.value)
    # a link that stays inside names the file it leads to, which is then not reported a second time;
    # a FIFO where a file was is no file (and is not waited on)
    write(ws, "sub/x.py", "x")
    (ws / "inner").symlink_to("sub")
    os.mkfifo(ws / "pipe.py")
    rebuilt = utils.rebuild_code_snapshot_from_workspace(
        snapshot(entry("inner/x.py", "x"), entry("pipe.py", "p")), ws)
    assert [(f.path, f.status.value) for f in rebuilt.files] == [("inner/x.py", "unchanged"), ("pipe.py", "deleted")]


def test_rebuild_ignores_links_and_reads_nothing_outside(tmp_path):
    (tmp_path / "secret.txt").write_text("s")
    ws = tmp_path / "ws"
    snap = snapshot(entry("a.py", "a"))
    utils.materialize_code_snapshot(snap, ws)
    (ws / "leak.txt").symlink_to(tmp_path / "secret.txt")
    (ws / "dirlink").symlink_to(tmp_path)
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, ws)
    assert [f.path for f in rebuilt.files] == ["a.py"] and rebuilt.skipped_files == []


def test_materialize_errors_are_the_interpreters(tmp_path):
    (tmp_path / "a").write_text("file")
    with pytest.raises(NotADirectoryError):
        utils.materialize_code_snapshot(snapshot(entry("a/b.py", "x")), tmp_path)
    with pytest.raises(UnicodeEncodeError):
        utils.materialize_code_snapshot(snapshot(entry("s.py", "\ud800")), tmp_path / "new")
    assert not (tmp_path / "new" / "s.py").exists()


@pytest.mark.parametrize(
    "given,expected",
    [("a/b.py", "a/b.py"), ("./a//b/./c.py", "a/b/c.py"), ("a/../b", "a/../b"), ("/etc/passwd", "/etc/passwd"),
     ("", "."), (".", "."), ("dir/", "dir")],
)
def test_normalize_relative_path(tmp_path, given, expected):
    assert utils._normalize_relative_path(given) == expected
    assert utils._normalize_relative_path(tmp_path.__class__(given) if given else given) == expected


def test_empty_snapshot_round_trip(tmp_path):
    snap = schemas.CodeSnapshot(root_path="/host/agent")
    utils.materialize_code_snapshot(snap, tmp_path / "ws" / "deeper")
    assert os.listdir(tmp_path / "ws" / "deeper") == []
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path / "ws" / "deeper")
    assert rebuilt == snap and rebuilt.summary.model_dump() == dict.fromkeys(
        ["captured_file_count", "skipped_file_count", "captured_total_bytes"], 0)


def test_unicode_names_and_undecodable_workspace_files(tmp_path):
    snap = snapshot(entry("ünï/cødé ✓.py", "é = '✓'\n"), entry("日本/深い/ファイル.md", "# 見出し\n"),
                    entry("text.md", "plain\n"))
    utils.materialize_code_snapshot(snap, tmp_path)
    assert tree(tmp_path) == {f.path: f.content for f in snap.files}
    write(tmp_path, "text.md", "café\n")
    (tmp_path / "blob.bin").write_bytes(b"\xff\xfe\x00ok")

    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    got = {f.path: (f.status.value, f.content) for f in rebuilt.files}
    assert got == {
        "ünï/cødé ✓.py": ("unchanged", "é = '✓'\n"),
        "日本/深い/ファイル.md": ("unchanged", "# 見出し\n"),
        "text.md": ("updated", "café\n"),
    }
    assert [(s.path, s.reason.value, s.size_bytes) for s in rebuilt.skipped_files] == [
        ("blob.bin", "excluded_path", 5)]
    for f in rebuilt.files:
        data = f.content.encode()
        assert f.size_bytes == len(data) and f.content_hash == hashlib.sha256(data).hexdigest()
    assert rebuilt.summary.captured_total_bytes == sum(f.size_bytes for f in rebuilt.files)
    # The whole snapshot stays text: it dumps to JSON and validates back.
    assert schemas.CodeSnapshot.model_validate_json(rebuilt.model_dump_json()) == rebuilt


@contextlib.contextmanager
def open_files_left(count):
    """A soft limit on open files that leaves room for `count` more descriptors."""
    free = [os.open(os.devnull, os.O_RDONLY) for _ in range(count + 1)]
    for fd in free:
        os.close(fd)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(free), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_many_and_deep_folders_over_an_existing_tree_with_a_dozen_descriptors(tmp_path):
    # Thousands of folders, files interleaved, one chain 300 folders deep with a file at every level.
    deep = ["d"] * 300
    files = [entry(f"f{i % 300}/g{i % 7}/m{i}.py", f"m = {i}\n") for i in range(900)]
    files += [entry("/".join(deep[:i] + [f"leaf{i}.py"]), str(i)) for i in range(300, 0, -1)]
    files += [entry("f0/top.py", "t")]
    snap = snapshot(*files)
    write(tmp_path, "f1/g1/m1.py", "a much longer old content\n")  # replaced whole
    os.chmod(tmp_path / "f1" / "g1" / "m1.py", 0o640)  # and keeping its mode
    write(tmp_path, "f2/untouched.py", "u")
    with open_files_left(12):
        utils.materialize_code_snapshot(snap, tmp_path)
    assert tree(tmp_path) == {**{f.path: f.content for f in files}, "f2/untouched.py": "u"}
    assert os.stat(tmp_path / "f1" / "g1" / "m1.py").st_mode & 0o777 == 0o640
    write(tmp_path, "/".join(deep[:150] + ["leaf150.py"]), "changed")
    with open_files_left(12):
        rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    changed = {f.path: f.status.value for f in rebuilt.files if f.status is not S.UNCHANGED}
    assert changed == {"/".join(deep[:150] + ["leaf150.py"]): "updated", "f2/untouched.py": "created"}


def test_materialize_follows_links_inside_and_refuses_links_out(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "o.py").write_text("o")
    ws = tmp_path / "ws"
    write(ws, "a/b/real.py", "old")
    (ws / "a" / "b" / "alias.py").symlink_to("real.py")
    (ws / "a" / "b" / "out").symlink_to(outside)
    (ws / "a" / "b" / "out.py").symlink_to(outside / "o.py")
    (ws / "self").symlink_to(".")
    for bad, why in [("a/b/out/x.py", "escapes"), ("a/b/out.py", "escapes"), ("a//b/./out.py", "escapes"),
                     ("self", "itself"), ("self/./", "itself")]:
        with pytest.raises(ValueError, match=why) as info:
            utils.materialize_code_snapshot(snapshot(entry("new.py", "n"), entry(bad, "x")), ws)
        assert repr(bad) in str(info.value)
        assert not (ws / "new.py").exists() and sorted(os.listdir(outside)) == ["o.py"]
    utils.materialize_code_snapshot(snapshot(entry("a/b/alias.py", "via link"), entry("self/a/s.py", "s")), ws)
    assert (ws / "a" / "b" / "alias.py").is_symlink() and (ws / "a" / "b" / "real.py").read_text() == "via link"
    assert (ws / "a" / "s.py").read_text() == "s" and (outside / "o.py").read_text() == "o"


# ---- nothing written over a file the edit never saw, no phantom change, nothing lost or garbled ---------


def skipped(path, reason):
    return schemas.SkippedFileEntry(path=path, reason=reason)


def write_bytes(root, rel, data):
    p = os.path.join(os.fsencode(root), os.fsencode(rel))
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)


def linked_folder(ws):
    os.mkdir(ws / "real")
    os.symlink("real", ws / "conf")


ENV = [skipped(".env", "excluded_path")]
REBUILD_EDGES = [
    # A file written where capture left one out would replace the user's file blind.
    ("skipped-excluded", snapshot(entry("a.py", "a"), skipped_files=ENV),
     lambda ws: write(ws, ".env", "KEY=guess\n"), ["'.env'", "excluded_path"]),
    ("skipped-too-large", snapshot(entry("a.py", "a"),
                                   skipped_files=[skipped("./web/package-lock.json", "file_too_large")]),
     lambda ws: write(ws, "web/package-lock.json", "{}"), ["'./web/package-lock.json'", "file_too_large"]),
    ("skipped-no-text", snapshot(entry("a.py", "a"), skipped_files=ENV),
     lambda ws: write_bytes(ws, ".env", b"\xff"), ["'.env'", "excluded_path"]),
    ("skipped-and-deleted", snapshot(entry(".env", "", S.DELETED), skipped_files=ENV),
     lambda ws: write(ws, ".env", "KEY=guess\n"), ["'.env'", "excluded_path"]),
    ("skipped-through-a-link", snapshot(entry("a.py", "a"), skipped_files=[skipped("conf/.env", "excluded_path")]),
     lambda ws: (linked_folder(ws), write(ws, "real/.env", "K=1")), ["'conf/.env'", "excluded_path"]),
    # Two spellings of one file, one of them deleted: an untouched workspace is no change.
    ("deleted-alias", snapshot(entry("x.py", "", S.DELETED), entry("./x.py", "x")),
     lambda ws: None, ["'x.py'", "'./x.py'", "name the same file"]),
    # Bytes that are no longer text are not replaced by what decoding makes of them.
    ("updated-no-text", snapshot(entry("t.md", "hello world")),
     lambda ws: write_bytes(ws, "t.md", b"hello w\xf6rld"), ["'t.md'", "UTF-8"]),
    # A name without a text form is not left out unsaid.
    ("created-name-no-text", snapshot(entry("a.py", "a")),
     lambda ws: write_bytes(ws, "n\udcfe.py", b"y = 2\n"), [repr("n\udcfe.py"), "UTF-8"]),
    ("created-folder-no-text", snapshot(entry("a.py", "a")),
     lambda ws: write_bytes(ws, "d\udcff/inner.py", b"x = 1\n"), [repr("d\udcff/inner.py"), "UTF-8"]),
]


@pytest.mark.parametrize("snap, change, fragments", [c[1:] for c in REBUILD_EDGES],
                         ids=[c[0] for c in REBUILD_EDGES])
def test_rebuild_refuses_what_it_cannot_report_truly(tmp_path, snap, change, fragments):
    for f in snap.files:  # the workspace as the snapshot describes it, written by hand
        if f.status is not S.DELETED:
            write(tmp_path, f.path, f.content)
    change(tmp_path)
    with pytest.raises(ValueError) as info:
        utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert type(info.value) is ValueError
    assert all(fragment in str(info.value) for fragment in fragments), str(info.value)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("at", ["p.py", "alias.py"])  # the second through a link to the first
def test_materialize_refuses_special_files_without_waiting_or_writing(tmp_path, kind, at):
    make_special(tmp_path / "p.py", kind)
    os.symlink("p.py", tmp_path / "alias.py")
    write(tmp_path, "old.py", "old")
    before = disk_state(tmp_path)
    snap = snapshot(entry("old.py", "new"), entry("new/a.py", "a"), entry(at, "text"))
    waiting = WaitingWriter(tmp_path / "p.py") if kind == "fifo" else None
    # On a worker, so that a call that waits on the FIFO fails the test (and is then let go) instead of hanging.
    with ThreadPoolExecutor(1) as worker:
        try:
            with pytest.raises(shutil.SpecialFileError) as info:
                worker.submit(utils.materialize_code_snapshot, snap, tmp_path).result(timeout=30)
            assert waiting is None or not waiting.released()
        finally:
            if waiting:
                waiting.close()
    assert str(info.value) == f"Not a regular file: {str(tmp_path / 'p.py')!r}"
    assert disk_state(tmp_path) == before


def test_rebuild_keeps_created_files_that_are_no_text_skipped(tmp_path):
    # A file the snapshot listed as deleted that comes back as no text is created anew like any other.
    snap = snapshot(entry("a.py", "a"), entry("blob.bin", "", S.DELETED))
    write(tmp_path, "a.py", "a")
    write_bytes(tmp_path, "blob.bin", b"\xff\xfe")
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert [(f.path, f.status.value) for f in rebuilt.files] == [("a.py", "unchanged")]
    assert [(s.path, s.reason.value, s.size_bytes) for s in rebuilt.skipped_files] == [
        ("blob.bin", "excluded_path", 2)]


# ---- a refused write changes nothing; deleted entries judged alike; nothing around a skipped path ------------


def long_target(base, room):
    """A folder beneath `base` whose path leaves `room` bytes or fewer to PATH_MAX for what is joined to it."""
    target = str(base)
    while len(os.fsencode(target)) < os.pathconf(base, "PC_PATH_MAX") - room:
        target = os.path.join(target, "t" * min(200, os.pathconf(base, "PC_PATH_MAX") - room - len(target)))
    os.makedirs(target)
    return target


DEEP = "/".join(["d"] * 2100) + "/x.py"  # short names, longer than PATH_MAX in all
OBSTACLES = [
    # what stands in the target, the entry that cannot be written there, the error a write would raise
    ("fifo-as-folder", lambda t: os.mkfifo(t / "pkg"), "pkg/b.py", NotADirectoryError),
    ("file-as-folder", lambda t: write(t, "pkg", "p"), "pkg/sub/b.py", NotADirectoryError),
    ("folder-at-file", lambda t: write(t, "c.py/inner.py", "i"), "c.py", IsADirectoryError),
    ("long-name", None, "n" * 256, errno.ENAMETOOLONG),
    ("long-folder-name", None, "n" * 256 + "/b.py", errno.ENAMETOOLONG),
    ("symlink-loop-folder", lambda t: os.symlink("loop", t / "loop"), "loop/x.py", errno.ELOOP),
    ("symlink-loop-pair", lambda t: (os.symlink("b", t / "a"), os.symlink("a", t / "b")), "a/x.py", errno.ELOOP),
    ("symlink-loop-file", lambda t: os.symlink("self.py", t / "self.py"), "self.py", errno.ELOOP),
]


def raised_as(info, expected):
    if isinstance(expected, int):
        return info.value.errno == expected
    return type(info.value) is expected


@pytest.mark.parametrize("setup, bad, expected", [c[1:] for c in OBSTACLES], ids=[c[0] for c in OBSTACLES])
def test_materialize_finds_every_failure_before_writing(tmp_path, setup, bad, expected):
    target = tmp_path / "ws"
    write(target, "a.py", "OLD")
    if setup:
        setup(target)
    before = disk_state(tmp_path)
    snap = snapshot(entry("a.py", "NEW"), entry("new/n.py", "n"), entry(bad, "b"))
    with pytest.raises(OSError) as info:
        utils.materialize_code_snapshot(snap, target)
    assert raised_as(info, expected), repr(info.value)
    assert disk_state(tmp_path) == before


def test_materialize_into_a_new_folder_creates_nothing_when_refused(tmp_path):
    target = os.path.join(long_target(tmp_path, 200), "new", "ws")
    before = disk_state(tmp_path)
    with pytest.raises(OSError) as info:
        utils.materialize_code_snapshot(snapshot(entry("a.py", "a"), entry("n" * 256, "b")), target)
    assert info.value.errno == errno.ENAMETOOLONG
    assert disk_state(tmp_path) == before


def link_to_live(ws):
    os.symlink("y.py", ws / "x.py")


def link_out(ws):
    os.makedirs(ws.parent / "outside", exist_ok=True)
    (ws.parent / "outside" / "x.py").write_text("the host's")
    os.symlink(ws.parent / "outside", ws / "out")


@pytest.mark.parametrize("deleted, setup", [
    ("/x.py", None), ("p/../x.py", None), ("../x.py", None), ("y" * 256, None), (DEEP, None), (".", None),
    ("x.py", link_to_live),  # a deleted entry is never written, so the link it would follow is no alias
    ("out/x.py", link_out),  # nor does a link that leads out make it refused
], ids=["absolute", "parent-step", "outside", "long-name", "long-path", "root", "at-a-link", "through-a-link-out"])
def test_deleted_entries_are_judged_alike_when_written_and_read_back(tmp_path, deleted, setup):
    ws = tmp_path / "ws"
    ws.mkdir()
    if setup:
        setup(ws)
    snap = snapshot(entry("y.py", "y"), entry(deleted, "", S.DELETED))
    utils.materialize_code_snapshot(snap, ws)
    assert (ws / "y.py").read_text() == "y"
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, ws)
    assert [(f.path, f.status.value) for f in rebuilt.files] == [("y.py", "unchanged")]
    assert not setup or os.path.islink(ws / deleted.split("/")[0])
    assert not (tmp_path / "outside").exists() or os.listdir(tmp_path / "outside") == ["x.py"]


SKIPPED_EDGES = [
    # the skipped entry, what the edit wrote
    ("beneath-a-skipped-file", "data.bin", ["data.bin/x.py"]),
    ("spelled-with-a-parent-step", "sub/../.env", [".env"]),
    ("spelled-with-dots-and-slashes", ".//conf/./.env", ["conf/.env"]),
    ("in-a-skipped-folder", "node_modules/", ["node_modules/lib/index.js"]),
    ("above-a-skipped-file", "cfg/secret.json", ["cfg"]),
    ("through-a-link-with-a-parent-step", "conf/../.env", ["real/.env"]),  # conf -> real/deeper
]


@pytest.mark.parametrize("skipped_path, written", [c[1:] for c in SKIPPED_EDGES], ids=[c[0] for c in SKIPPED_EDGES])
def test_rebuild_refuses_files_written_at_beneath_or_above_a_skipped_path(tmp_path, skipped_path, written):
    snap = snapshot(entry("a.py", "a"), skipped_files=[skipped(skipped_path, "file_too_large")])
    utils.materialize_code_snapshot(snap, tmp_path)
    os.makedirs(tmp_path / "real" / "deeper")
    os.symlink("real/deeper", tmp_path / "conf")
    for rel in written:
        write(tmp_path, rel, "x")
    with pytest.raises(ValueError) as info:
        utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert repr(skipped_path) in str(info.value) and "file_too_large" in str(info.value)


def test_files_next_to_a_skipped_path_come_back(tmp_path):
    snap = snapshot(entry("a.py", "a"), skipped_files=[skipped("data.bin", "file_too_large"),
                                                       skipped("../elsewhere", "excluded_path")])
    utils.materialize_code_snapshot(snap, tmp_path)
    for rel in ["data.bin.py", "data.binx/y.py", "d/data.bin"]:
        write(tmp_path, rel, "x")
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, tmp_path)
    assert [(f.path, f.status.value) for f in rebuilt.files] == [
        ("a.py", "unchanged"), ("d/data.bin", "created"), ("data.bin.py", "created"), ("data.binx/y.py", "created")]


# ---- paths of any length; writers at once; failures found only while writing; errors that name their path ---


def read_beneath(root, rel):
    """The text of `rel` beneath `root`, reached one folder at a time (its full path may pass PATH_MAX)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        *folders, name = rel.split("/")
        for part in folders:
            deeper = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        with open(os.open(name, os.O_RDONLY, dir_fd=fd), encoding="utf-8") as fh:
            return fh.read()
    finally:
        os.close(fd)


LONG = "/".join(["e" * 199] * 22) + "/x.py"  # 4,404 bytes, such as the editor writes


def test_paths_longer_than_path_max_are_written_and_read_back(tmp_path, monkeypatch):
    # A working folder whose own path is longer than PATH_MAX, for a relative target (as pathlib writes it).
    monkeypatch.chdir(tmp_path)
    for part in ["w" * 199] * 22:
        os.mkdir(part)
        os.chdir(part)
    for target, rel in [(str(tmp_path / "ws"), LONG),
                        (os.path.join(long_target(tmp_path, 200), "ws"), "j" * 250),  # too long once joined
                        ("relative", "pkg/r.py"), ("also-relative", LONG)]:
        snap = snapshot(entry("top.py", "t"), entry(rel, "deep\n"))
        utils.materialize_code_snapshot(snap, target)
        assert read_beneath(target, rel) == "deep\n"
        rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, target)
        assert [(f.path, f.status.value) for f in rebuilt.files] == [("top.py", "unchanged"), (rel, "unchanged")]


def threads_at_once(snaps, target):
    start = threading.Barrier(len(snaps))

    def write(snap):
        start.wait()
        utils.materialize_code_snapshot(snap, target)

    with ThreadPoolExecutor(len(snaps)) as pool:
        for done in [pool.submit(write, snap) for snap in snaps]:
            done.result()


def processes_at_once(snaps, target):
    """Writers started apart, let go together through a gate file."""
    writer = Path(__file__).parent / "support" / "snapshot_writer.py"
    gate = target.with_name(target.name + ".go")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = [subprocess.Popen([sys.executable, str(writer), str(target),
                                  json.dumps({"files": {f.path: f.content for f in snap.files}, "gate": str(gate)})],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for snap in snaps]
    try:
        for child in children:
            assert json.loads(child.stdout.readline()) == {"ready": True}, child.communicate()
        gate.touch()
    finally:
        said = [child.communicate(timeout=120) for child in children]
    assert [json.loads(out) for out, _ in said] == [{"error": None}] * len(snaps), said


def forks_at_once(snaps, target):
    """Forked copies of this process (each draws its own names), let go together when a pipe closes."""
    read, write = os.pipe()
    pids = []
    for snap in snaps:
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(write)
                os.read(read, 1)
                utils.materialize_code_snapshot(snap, target)
                status = 0
            finally:
                os._exit(status)
        pids.append(pid)
    os.close(read)
    os.close(write)
    assert [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids] == [0] * len(snaps)


WRITERS_AT_ONCE = [
    # how the writers run, rounds, how many writers
    ("threads", threads_at_once, 8, 4),
    ("processes", processes_at_once, 3, 4),
    ("forked-processes", forks_at_once, 4, 2),
]


@pytest.mark.parametrize("run, rounds, writers", [c[1:] for c in WRITERS_AT_ONCE], ids=[c[0] for c in WRITERS_AT_ONCE])
def test_writers_into_one_target_at_once_all_succeed(tmp_path, run, rounds, writers):
    # Each finds folders another one made a moment ago, and files it renames over; into a target that exists,
    # each one's clean-up runs while the others stage their files.
    paths = [f"p{j}/q/r/f{k}.py" for j in range(20) for k in range(8)]
    snaps = [snapshot(*(entry(p, f"{p} {n}\n") for p in paths)) for n in range(3)]
    utils.materialize_code_snapshot(snaps[0], tmp_path / "warm")  # a parent that wrote before it forked
    for round in range(rounds):
        target = tmp_path / f"t{round}"
        if round % 2:
            utils.materialize_code_snapshot(snaps[2], target)
        run([snaps[n % 2] for n in range(writers)], target)
        written = tree(target)
        assert sorted(written) == sorted(paths)
        assert all(written[p] in (f"{p} 0\n", f"{p} 1\n") for p in paths)


def can_mount():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


WRITE_FAILURES = [
    # the case of support/refused_write.py, whether it needs a mount namespace, the error
    ("full-bytes", True, errno.ENOSPC),
    ("full-inodes", True, errno.ENOSPC),
    ("file-size-limit", False, errno.EFBIG),
    ("append-only", False, errno.EPERM),
    ("append-only-folder", False, errno.EPERM),
    ("running-program", False, errno.ETXTBSY),
    ("mount-point", True, errno.EBUSY),  # found at the last rename: the others are put back
]


@pytest.mark.parametrize("case, mounts, expected", WRITE_FAILURES, ids=[c[0] for c in WRITE_FAILURES])
def test_a_write_refused_part_way_leaves_the_target_as_it_was(tmp_path, case, mounts, expected):
    if mounts and not can_mount():
        pytest.skip("needs root and a mount namespace of its own")
    script = Path(__file__).parent / "support" / "refused_write.py"
    command = [sys.executable, str(script), case, str(tmp_path / "ws")]
    if mounts:
        command = ["unshare", "-m", "--propagation", "private", *command]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    if done.returncode == 77:
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"errno": expected, "filename": str(tmp_path / "ws" / "z" / "z.py"),
                                       "unchanged": True}


def test_a_read_back_error_names_the_folder_it_is_about(tmp_path):
    ws = tmp_path / "ws"
    snap = snapshot(entry("d/e/a.py", "a"))
    utils.materialize_code_snapshot(snap, ws)
    with open_files_left(1), pytest.raises(OSError) as info:  # the root's descriptor, and no other
        utils.rebuild_code_snapshot_from_workspace(snap, ws)
    assert (info.value.errno, info.value.filename) == (errno.EMFILE, str(ws / "d"))
