"""Snapshot writes keep what a write in place kept: no byte of new content readable by anyone the final file does
not admit, a replaced file's mode, owner, group, extended attributes and ACL kept, writers at once that take
nothing of each other's, a failure that says what it could not put back, and interrupted writes (a killed
writer, a host that exits) that leave nothing read back as code."""

import errno
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import utils
from support.faults import faults, faults_library  # noqa: F401 (fixtures)
from support.snapshot_writer import generated
from support.snapshot_writer import snapshot as snapshot_of
from test_editor import Editor, Op
from test_utils_snapshot import entry, snapshot, tree, write

WRITER = str(Path(__file__).parent / "support" / "snapshot_writer.py")
OTHER = 4242  # a uid and gid that own nothing on this machine
ROOT = os.geteuid() == 0
TEMP = ".kesmo-new-"


def staged(root):
    """Every name of the module's own (temporary files, locks) beneath `root`."""
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root)
                  for n in dirs + files if n.startswith(TEMP))


@pytest.fixture
def open_dir():
    """A folder that other users may enter (the suite's own temporary folders are closed to them)."""
    path = Path(tempfile.mkdtemp(prefix="kesmo-staging-", dir="/tmp"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


# ---- a replaced file keeps its attributes, and none of its new bytes is readable before it has them ---------

USER_OBJ, USER, GROUP_OBJ, MASK, OTHER_TAG = 0x01, 0x02, 0x04, 0x10, 0x20


def acl(named_user):
    """A POSIX ACL in its extended-attribute form: owner rw, `named_user` rw, group r, mask rw, others r."""
    undefined = 0xFFFFFFFF
    entries = [(USER_OBJ, 6, undefined), (USER, 6, named_user), (GROUP_OBJ, 4, undefined), (MASK, 6, undefined),
               (OTHER_TAG, 4, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def attributes(path):
    st = os.lstat(path)
    names = sorted(n for n in os.listxattr(path, follow_symlinks=False) if not n.startswith("security."))
    return {"mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid, "gid": st.st_gid,
            "xattrs": {n: os.getxattr(path, n, follow_symlinks=False) for n in names}}


def other_group():
    """A group of this process's other than its own (as root: any)."""
    groups = [g for g in os.getgroups() if g != os.getegid()]
    if ROOT:
        return 3000
    if not groups:
        pytest.skip("this user has no supplementary group")
    return groups[0]


def member_of_group(folder, file):
    """The folder and file are root's, writable through group 3000; the writer is a member of it."""
    os.chown(folder, 0, 3000)
    os.chmod(folder, 0o775)
    os.chown(file, 0, 3000)
    os.chmod(file, 0o664)


METADATA = [
    # what the file (or its folder) has, whether that needs root, the writer (None: this process; else uid and
    # groups), what the write changes: a writer that is not root cannot give the file away, only keep its group
    ("mode-0600", lambda d, f: os.chmod(f, 0o600), False, None, {}),
    ("another-group", lambda d, f: os.chown(f, -1, other_group()), False, None, {}),
    ("user-xattr", lambda d, f: os.setxattr(f, "user.origin", b"the host's"), False, None, {}),
    ("acl", lambda d, f: os.setxattr(f, "system.posix_acl_access", acl(OTHER)), False, None, {}),
    # the new file must not keep what it took from the folder's default ACL: the old one had no ACL
    ("folder-default-acl", lambda d, f: os.setxattr(d, "system.posix_acl_default", acl(OTHER)), False, None, {}),
    ("another-owner-with-set-id-bits", lambda d, f: (os.chown(f, OTHER, OTHER), os.chmod(f, 0o6755)), True, None, {}),
    ("group-of-a-member", member_of_group, True, (OTHER, [OTHER, 3000]), {"uid": OTHER}),
]


def by_snapshot(folder, file, text):
    utils.materialize_code_snapshot(snapshot(entry(str(file.relative_to(folder.parent)), text)), folder.parent)


def by_editor(folder, file, text):
    old = file.read_text().splitlines()
    diff = "@@\n" + "".join(f"-{line}\n" for line in old) + "".join(f"+{line}\n" for line in text.splitlines())
    Editor(folder.parent).update_file(Op(str(file.relative_to(folder.parent)), diff))


WAYS = [("snapshot", by_snapshot), ("editor", by_editor)]  # the ways a file is rewritten whole


def write_as(writer, way, folder, file, text):
    """A rewrite of `file` by this process, or by a child of it running as another user."""
    if writer is None:
        way(folder, file, text)
        return
    uid, groups = writer
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read)
            os.setgroups(groups)
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            try:
                way(folder, file, text)
                os.write(write, b"ok")
            except OSError as e:
                os.write(write, repr(e).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as fh:
        said = fh.read().decode()
    os.waitpid(pid, 0)
    assert said == "ok"


@pytest.mark.parametrize("way", [w[1] for w in WAYS], ids=[w[0] for w in WAYS])
@pytest.mark.parametrize("setup, root_only, writer, changes", [c[1:] for c in METADATA], ids=[c[0] for c in METADATA])
def test_a_replaced_file_keeps_what_it_had(open_dir, setup, root_only, writer, changes, way):
    if root_only and not ROOT:
        pytest.skip("needs root (files of another owner, a writer of another uid)")
    folder, file = open_dir / "pkg", open_dir / "pkg" / "a.py"
    folder.mkdir()
    file.write_text("old\n")
    try:
        setup(folder, file)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip(f"this file system refuses it: {e}")
        raise
    before = attributes(file)
    write_as(writer, way, folder, file, "new\n" * 1000)
    assert file.read_text() == "new\n" * 1000
    assert attributes(file) == {**before, **changes}
    assert staged(open_dir) == []


# A value of each form: a file capability (CAP_NET_RAW, permitted), an integrity hash and an integrity signature.
CONTENT_BOUND = {"security.capability": bytes.fromhex("0100000200200000000000000000000000000000"),
                 "security.ima": b"\x04\x04" + bytes(32), "security.evm": b"\x02" + bytes(20)}


@pytest.mark.parametrize("way", [w[1] for w in WAYS], ids=[w[0] for w in WAYS])
def test_attributes_that_vouch_for_the_old_content_are_not_copied(tmp_path, way):
    folder, file = tmp_path / "pkg", tmp_path / "pkg" / "a.py"
    folder.mkdir()
    file.write_text("old\n")
    os.setxattr(file, "user.kept", b"yes")
    refused = []
    for name, value in CONTENT_BOUND.items():
        try:
            os.setxattr(file, name, value)
        except OSError as e:  # only root may set them, and the kernel's security modules may refuse them
            refused.append(f"{name} ({e.strerror})")
    if len(refused) == len(CONTENT_BOUND):
        pytest.skip("refused here: " + ", ".join(refused))
    way(folder, file, "new\n")
    assert file.read_text() == "new\n"
    assert os.getxattr(file, "user.kept") == b"yes"
    assert not set(os.listxattr(file)) & set(CONTENT_BOUND)


def test_no_new_byte_is_readable_before_the_file_has_its_mode(open_dir, faults):
    # The write waits at its first byte; the staged file is open to its writer alone, whoever lists the folder.
    secret = open_dir / "secret.py"
    secret.write_text("TOKEN=old\n")
    os.chmod(secret, 0o600)
    child = faults.popen([sys.executable, WRITER, str(open_dir), json.dumps({"files": {"secret.py": "TOKEN=new\n"}})],
                         "write:1:pause")
    try:
        assert faults.wait_paused(child), child.communicate()
        temps = [open_dir / n for n in staged(open_dir) if not n.endswith(".lock")]
        assert temps and all(stat.S_IMODE(p.stat().st_mode) & 0o077 == 0 for p in temps)
        if ROOT:
            read = subprocess.run(["cat", *map(str, temps)], user=OTHER, group=OTHER, capture_output=True)
            assert read.returncode != 0 and read.stdout == b""
    finally:
        faults.go()
        out, err = child.communicate(timeout=60)
    assert json.loads(out) == {"error": None}, err
    assert secret.read_text() == "TOKEN=new\n" and stat.S_IMODE(secret.stat().st_mode) == 0o600


def test_a_file_that_already_holds_its_content_is_left_untouched(tmp_path):
    write_text = {"same.py": "same\n", "changed.py": "old\n"}
    for name, text in write_text.items():
        (tmp_path / name).write_text(text)
    os.link(tmp_path / "same.py", tmp_path / "link.py")
    os.link(tmp_path / "changed.py", tmp_path / "changed-link.py")
    os.utime(tmp_path / "same.py", (1_000_000, 1_000_000))
    before = {n: os.stat(tmp_path / n) for n in write_text}
    utils.materialize_code_snapshot(snapshot(entry("same.py", "same\n"), entry("changed.py", "new\n")), tmp_path)
    same = os.stat(tmp_path / "same.py")
    assert (same.st_ino, same.st_mtime_ns, same.st_ctime_ns, same.st_nlink) == (
        before["same.py"].st_ino, before["same.py"].st_mtime_ns, before["same.py"].st_ctime_ns, 2)
    # a replaced place no longer shares the other link's inode: that link keeps the old content
    assert os.stat(tmp_path / "changed.py").st_ino != before["changed.py"].st_ino
    assert (tmp_path / "changed.py").read_text() == "new\n" and (tmp_path / "changed-link.py").read_text() == "old\n"


# ---- writers at once: a failing one takes nothing of another's ----------------------------------------------

WRITERS = [
    # what the target holds, what writer A writes (its last file fails, while A waits there writer B writes),
    # the fault, what writer B writes
    ("new-target-same-file", {}, {"p/x.py": "A", "z/z.py": "Z"}, "write:2:pause+EFBIG", {"p/x.py": "B"}),
    ("new-target-beside", {}, {"p/x.py": "A", "z/z.py": "Z"}, "write:2:pause+EFBIG", {"p/y.py": "B"}),
    ("replaced-file", {"x.py": "OLD", "z/z.py": "OLDZ"}, {"x.py": "A", "z/z.py": "Z"}, "renameat2:2:pause+EIO",
     {"x.py": "B"}),
]


@pytest.mark.parametrize("old, a_files, fault, b_files", [c[1:] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_failing_writer_takes_nothing_of_another_writers(tmp_path, faults, old, a_files, fault, b_files):
    target = tmp_path / "t"
    if old:
        utils.materialize_code_snapshot(snapshot_of(old), target)
    a = faults.popen([sys.executable, WRITER, str(target), json.dumps({"files": a_files})], fault)
    try:
        assert faults.wait_paused(a), a.communicate()
        utils.materialize_code_snapshot(snapshot_of(b_files), target)
    finally:
        faults.go()
        out, err = a.communicate(timeout=60)
    assert json.loads(out)["errno"] in (errno.EFBIG, errno.EIO), err
    assert tree(target) == {**old, **b_files}
    assert staged(target) == []


# ---- a lock that exists is held: another writer's clean-up never takes a live writer's names ---------------------

@pytest.mark.parametrize("fault, named", [
    ("flock:1:pause", False),  # the lock has no name until it is held
    ("linkat:1:ENOENT;flock:1:pause", False),  # linked through /proc (a process without CAP_DAC_READ_SEARCH)
    # a file system without unnamed files: the lock is made under a name of its own, which the other writer's
    # clean-up takes and removes before this writer holds it; this writer then makes another
    ("tmpfile:*:EOPNOTSUPP;flock:1:pause", True),
    ("linkat:1-2:ENOENT;flock:2:pause", True),  # an unnamed file that cannot be linked (no /proc) goes the same way
], ids=["unnamed-then-linked", "linked-through-proc", "named-then-renamed", "unnamed-that-cannot-be-linked"])
def test_a_writer_paused_at_its_lock_loses_nothing_to_another_writers_clean_up(tmp_path, faults, fault, named):
    target = tmp_path / "t"
    utils.materialize_code_snapshot(snapshot_of({"a.py": "old", "sub/b.py": "old", "c.py": "old"}), target)
    a = faults.popen([sys.executable, WRITER, str(target), json.dumps({"files": {"a.py": "A", "sub/b.py": "A"}})],
                     fault)
    try:
        assert faults.wait_paused(a), a.communicate()
        assert [n.endswith(".lock") for n in staged(target)] == ([True] if named else [])
        utils.materialize_code_snapshot(snapshot_of({"c.py": "B"}), target)  # its clean-up runs meanwhile
        assert staged(target) == []
    finally:
        faults.go()
        out, err = a.communicate(timeout=60)
    assert json.loads(out) == {"error": None}, err
    assert tree(target) == {"a.py": "A", "sub/b.py": "A", "c.py": "B"}
    assert staged(target) == []


# ---- names that only look like a writer's are the user's ----------------------------------------------------------

LOCK, STAGED = ".kesmo-new-0123456789abcdef.lock", ".kesmo-new-0123456789abcdef-1"
LOOK_ALIKES = [
    # files with a writer's prefix, and whether they are a writer's own (an ended writer's empty lock and its
    # staged file): removed from a target by the next write and left out of the read-back; all others are the
    # user's, kept and read back like any file
    ("lock-with-notes", {LOCK: "my notes", STAGED: "one"}, False),
    ("more-after-the-number", {LOCK: "", ".kesmo-new-0123456789abcdef-1-backup.py": "b"}, "lock-only"),
    ("more-after-the-token", {".kesmo-new-0123456789abcdef-backup.py": "b", ".kesmo-new-0123456789abcdef_helper.py": "h"},
     False),
    ("no-suffix-in-a-folder", {"pkg/.kesmo-new-00000000deadbeef.py": "d", "pkg/.kesmo-new-00000000deadbeef": "e"}, False),
    ("staged-without-its-lock", {STAGED: "one", ".kesmo-new-0123456789abcdef-0": "zero"}, False),
    ("not-a-count", {LOCK: "", ".kesmo-new-0123456789abcdef-01": "x", ".kesmo-new-0123456789abcdef-1a": "y"}, "lock-only"),
    ("upper-case-or-short-token", {".kesmo-new-0123456789ABCDEF.lock": "", ".kesmo-new-0123456789ABCDEF-1": "u",
                                    ".kesmo-new-0123456789abcde.lock": "", ".kesmo-new-0123456789abcde-1": "s"}, False),
    ("lock-of-another-token", {".kesmo-new-1111111111111111.lock": "", STAGED: "one"}, "lock-only"),
    ("folder-named-like-a-lock", {f"d/{LOCK}/x.py": "x"}, False),
    ("an-ended-writers", {"pkg/" + LOCK: "", "pkg/" + STAGED: "one"}, True),
]


def own(files, leftover):
    """The files of `files` that are a writer's own."""
    return {p: c for p, c in files.items() if leftover is True or (leftover and p.endswith(".lock") and not c)}


@pytest.mark.parametrize("files, leftover", [c[1:] for c in LOOK_ALIKES], ids=[c[0] for c in LOOK_ALIKES])
def test_look_alike_names_are_the_users(tmp_path, files, leftover):
    base = {"b.py": "B", "pkg/c.py": "C"}
    users = {p: c for p, c in files.items() if p not in own(files, leftover)}

    # In a target, beside a write: kept (untouched) but a writer's own, which the write removes.
    target = tmp_path / "target"
    utils.materialize_code_snapshot(snapshot_of(base), target)
    for p, c in files.items():
        write(target, p, c)
    before = {p: os.stat(target / p).st_ino for p in users}
    utils.materialize_code_snapshot(snapshot_of({**base, "b.py": "B2"}), target)
    assert tree(target) == {**base, "b.py": "B2", **users}
    assert {p: os.stat(target / p).st_ino for p in users} == before

    # Written into a workspace by an agent: read back as created, but a writer's own.
    ws = tmp_path / "ws"
    utils.materialize_code_snapshot(snapshot_of(base), ws)
    for p, c in files.items():
        write(ws, p, c)
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snapshot_of(base), ws)
    assert {f.path: f.content for f in rebuilt.files if f.status.value == "created"} == users

    # Held by the snapshot itself: written, read back unchanged, left untouched by a rewrite, and kept as they
    # were through a write that fails (a file size limit) whatever they are.
    source = tmp_path / "source"
    snap = snapshot_of({**base, **files})
    utils.materialize_code_snapshot(snap, source)
    assert tree(source) == {**base, **files}
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snap, source)
    assert {f.status.value for f in rebuilt.files} == {"unchanged"} and len(rebuilt.files) == len(snap.files)
    before = {p: os.stat(source / p) for p in files}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, WRITER, str(source),
                           json.dumps({"files": {**base, **files, "big.py": "x" * 5000}, "fsize": 1000})],
                          capture_output=True, text=True, env=env, timeout=120)
    assert json.loads(done.stdout)["errno"] == errno.EFBIG, done.stderr
    assert tree(source) == {**base, **files}
    utils.materialize_code_snapshot(snap, source)
    assert {p: (os.stat(source / p).st_ino, os.stat(source / p).st_mtime_ns) for p in files} == {
        p: (st.st_ino, st.st_mtime_ns) for p, st in before.items()}
    assert tree(source) == {**base, **files}


# ---- a rollback that cannot put everything back says so --------------------------------------------------------

ROLLBACKS = [
    # the renames that fail (a, b, c and d renamed in that order, d failing; then back: c, b, a), the places
    # that keep the new content
    ("put-back", "renameat2:4:EIO", []),
    ("renames-back-fail", "renameat2:4,6-7:EIO", ["a.py", "b.py"]),
    # a file system without RENAME_EXCHANGE: the old files are gone once the new ones are renamed over them
    ("no-exchange", "renameat2:*:EINVAL;renameat:4:EIO", ["a.py", "b.py", "c.py"]),
]


@pytest.mark.parametrize("fault, left_new", [c[1:] for c in ROLLBACKS], ids=[c[0] for c in ROLLBACKS])
def test_a_failed_rollback_names_what_it_left_changed(tmp_path, faults, fault, left_new):
    names = ["a.py", "b.py", "c.py", "d.py"]
    target = tmp_path / "t"
    utils.materialize_code_snapshot(snapshot_of({n: f"OLD {n}" for n in names}), target)
    done = faults.run([sys.executable, WRITER, str(target), json.dumps({"files": {n: f"NEW {n}" for n in names}})],
                      fault)
    said = json.loads(done.stdout)
    assert (said["errno"], said["filename"]) == (errno.EIO, str(target / "d.py")), done.stderr
    assert tree(target) == {n: f"{'NEW' if n in left_new else 'OLD'} {n}" for n in names}
    for n in names[:-1]:  # the last is the file the error is about
        assert (repr(str(target / n)) in said["text"]) == (n in left_new), said["text"]
    assert ("changed" in said["text"]) == bool(left_new)


# ---- interrupted writes: a killed writer, a host that exits ---------------------------------------------------

@pytest.mark.parametrize("at", ["write:1500:pause", "renameat2:1500:pause"], ids=["writing", "renaming"])
def test_a_killed_writer_leaves_nothing_read_back_as_code(tmp_path, faults, at):
    target = tmp_path / "t"
    old, new = snapshot_of(generated(2500, "old")), snapshot_of(generated(2500, "new"))
    utils.materialize_code_snapshot(old, target)
    child = faults.popen([sys.executable, WRITER, str(target), json.dumps({"generate": [2500, "new"]})], at)
    try:
        assert faults.wait_paused(child), child.communicate()
        left = staged(target)
        assert left
        # Another writer meanwhile: a live writer's files are no leftovers.
        utils.materialize_code_snapshot(snapshot(entry("extra/e.py", "e")), target)
        assert set(left) <= set(staged(target))
    finally:
        child.kill()
        child.communicate()
    rebuilt = utils.rebuild_code_snapshot_from_workspace(old, target)
    created = [f.path for f in rebuilt.files if f.status.value == "created"] + [s.path for s in rebuilt.skipped_files]
    assert created == ["extra/e.py"]
    utils.materialize_code_snapshot(new, target)
    assert staged(target) == []
    rebuilt = utils.rebuild_code_snapshot_from_workspace(new, target)
    assert {f.path: f.status.value for f in rebuilt.files} == {
        **{f.path: "unchanged" for f in new.files}, "extra/e.py": "created"}


@pytest.mark.parametrize("at, outcomes", [
    ("write:500:pause", ("old", "new")),  # still writing: put back (or, had it begun to rename, finished)
    ("renameat2:500:pause", ("new",)),  # renaming: finished
], ids=["writing", "renaming"])
def test_a_host_that_exits_mid_write_leaves_one_whole_snapshot(tmp_path, faults, at, outcomes):
    # The write runs on a daemon thread; the main thread returns while it waits at the fault, which lets it go
    # on once the interpreter is ending.
    target = tmp_path / "t"
    trees = {"old": generated(1000, "old"), "new": generated(1000, "new")}
    utils.materialize_code_snapshot(snapshot_of(trees["old"]), target)
    spec = {"generate": [1000, "new"], "daemon": True, "exit_when": str(faults.folder / "paused")}
    child = faults.popen([sys.executable, WRITER, str(target), json.dumps(spec)], at)
    try:
        assert json.loads(child.stdout.readline()) == {"staging": True}
    finally:
        faults.go()
        out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert tree(target) in [trees[o] for o in outcomes]
    assert staged(target) == []
