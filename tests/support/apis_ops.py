"""Driving the operations of `apis` with substituted agent runs.

`Ops(monkeypatch)` loads `apis` and replaces names in its namespace: `ops.agent(name, *results)` installs an
async fake runner that returns (or raises) its results in order; `ops.prompt(name)` a prompt builder that
returns a marker text; `ops.spy(name)` wraps a synchronous function (the real writers and checks) and records
its calls. Every call lands in `ops.calls` as `(name, args, kwargs)` in call order. The fake runners record
the workspace they were given, check that it exists at that moment and keep its listing and what in it other
users could not read.
"""

from __future__ import annotations

import asyncio
import os
import stat
import tempfile
from pathlib import Path

from kesmo_agent_backend.optimizer import apis, components, schemas as s


def workspace_entries(root: Path) -> set[str]:
    """Every file and folder under `root`, as relative paths with "/"."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.add(Path(dirpath, name).relative_to(root).as_posix())
    return found


def closed_to_others(root: Path) -> list[str]:
    """What under `root` another user could not read (a folder it could not list and enter, a file it could not
    read), as relative paths with "/"; the root itself is left out. Walked through descriptors, without recursion:
    a tree may be deeper than the recursion limit, its paths longer than PATH_MAX."""
    closed = []
    pending = [(os.open(root, os.O_RDONLY | os.O_DIRECTORY), "")]
    while pending:
        fd, rel = pending.pop()
        try:
            for entry in os.scandir(fd):
                mode = entry.stat(follow_symlinks=False).st_mode
                folder = stat.S_ISDIR(mode)
                wanted = 0o005 if folder else 0o004
                if not stat.S_ISLNK(mode) and mode & wanted != wanted:
                    closed.append(rel + entry.name)
                if folder:
                    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                    pending.append((os.open(entry.name, flags, dir_fd=fd), rel + entry.name + "/"))
        finally:
            os.close(fd)
    return sorted(closed)


class Ops:
    def __init__(self, monkeypatch):
        self.apis = apis
        self.mp = monkeypatch
        self.calls: list[tuple[str, tuple, dict]] = []
        self.workspaces: list[Path] = []
        self.listings: list[set[str]] = []
        self.closed: list[list[str]] = []  # what other users could not read, as each agent run began
        self.created_dirs: list[Path] = []
        self._track_temp_dirs()

    # ---- substitutes ---------------------------------------------------------------------------------
    def agent(self, name, *results, started: asyncio.Event | None = None, block: bool = False):
        pending = list(results)

        async def fake(**kwargs):
            self.calls.append((name, (), kwargs))
            ws = kwargs.get("workspace_path")
            if ws is not None:
                ws = Path(ws)
                assert ws.is_dir(), f"{name} ran without its workspace"
                self.workspaces.append(ws)
                self.listings.append(workspace_entries(ws))
                self.closed.append(closed_to_others(ws))
            if started is not None:
                started.set()
            if block:
                await asyncio.get_running_loop().create_future()
            result = pending.pop(0)
            if isinstance(result, BaseException):
                raise result
            return result

        self.mp.setattr(self.apis, name, fake)
        return fake

    def prompt(self, name, result=None):
        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if isinstance(result, BaseException):
                raise result
            return f"PROMPT {name}" if result is None else result

        self.mp.setattr(self.apis, name, fake)

    def spy(self, *names):
        for name in names:
            real = getattr(self.apis, name)

            def wrapper(*args, _real=real, _name=name, **kwargs):
                self.calls.append((_name, args, kwargs))
                return _real(*args, **kwargs)

            self.mp.setattr(self.apis, name, wrapper)

    def fail(self, name, error):
        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            raise error

        self.mp.setattr(self.apis, name, fake)

    # ---- temporary directories -----------------------------------------------------------------------
    def _track_temp_dirs(self, cleanup_error: BaseException | None = None):
        ops = self

        class TrackedDirectory(tempfile.TemporaryDirectory):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                ops.created_dirs.append(Path(self.name))
                ops.prefixes.append(kwargs.get("prefix"))

            def cleanup(self):
                super().cleanup()
                if cleanup_error is not None:
                    raise cleanup_error

        self.prefixes: list[str | None] = []
        namespace = type("tempfile_module", (), {"TemporaryDirectory": TrackedDirectory})
        self.mp.setattr(self.apis, "tempfile", namespace)

    def fail_removal(self, error: BaseException):
        """Directory removal removes, then raises `error`."""
        self.created_dirs.clear()
        self._track_temp_dirs(error)

    def names(self):
        return [name for name, _, _ in self.calls]

    def call(self, name):
        (found,) = [(args, kwargs) for n, args, kwargs in self.calls if n == name]
        return found

    def run(self, op, data):
        return asyncio.run(getattr(self.apis, op)(data))

    def assert_no_directory_left(self):
        assert self.created_dirs, "no workspace was created"
        for path in self.created_dirs:
            assert not path.exists(), f"{path} was left behind"


# ---- records -------------------------------------------------------------------------------------------

def snapshot(files: dict[str, str], root="/src/agent") -> s.CodeSnapshot:
    entries = [
        s.CodeFileEntry(path=p, content=c, size_bytes=len(c.encode()), content_hash=f"h{i}")
        for i, (p, c) in enumerate(files.items())
    ]
    total = sum(e.size_bytes for e in entries)
    return s.CodeSnapshot(
        root_path=root,
        files=entries,
        summary=s.CodeSnapshotSummary(
            captured_file_count=len(entries), skipped_file_count=0, captured_total_bytes=total
        ),
    )


def run(path: str, score=0.5) -> dict:
    return {"learning_environment_path": path, "score": score, "tag": "t"}


def good_structure(**overrides) -> s.StructureAnalysisSchema:
    fields = dict(
        summary="Checkout agent answering totals.",
        agent_identity="checkout",
        active_runtime_path="agent/main.py -> agent/tools.py",
        active_path_basis=["main.py imports tools"],
        in_path_files_or_areas=["agent/tools.py"],
    )
    fields.update(overrides)
    return s.StructureAnalysisSchema(**fields)


def structure_result(analysis=None, parse_error=""):
    if analysis is None:
        analysis = s.StructureAnalysisSchema(inconsistency=parse_error) if parse_error else good_structure()
    return components.StructureAnalysisAgentResult(structure_analysis=analysis, parse_error=parse_error)
