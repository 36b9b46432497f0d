"""The main job (scripts/run.sh, scripts/run_operation.py): input errors, exit statuses, progress, the
offline demo and the example records."""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import run_operation
from kesmo_agent_backend.optimizer import apis, schemas
from support.model_service import http_error, message
from support.procs import default_signals, processes_running

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
PKG_ROOT = os.environ.get("KESMO_PKG_ROOT") or str(ROOT / "src")


CLOSED = object()  # standard input closed when the job started: the interpreter then has no sys.stdin


def main(argv, capsys, stdin=None, monkeypatch=None):
    """Runs the job in this process: (exit status, stdout, stderr)."""
    if stdin is CLOSED:
        monkeypatch.setattr(sys, "stdin", None)
    elif stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    try:
        status = run_operation.main(argv)
    except SystemExit as stop:
        status = stop.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def job_env(monkeypatch):
    # The job rebinds the model and sets the trace switch; both are restored after each test.
    monkeypatch.setattr(apis, "DEFAULT_EXPLORE_MODEL", apis.DEFAULT_EXPLORE_MODEL)
    monkeypatch.delenv("OPENAI_AGENTS_DISABLE_TRACING", raising=False)
    return monkeypatch


# ---- bad input: one message, exit 2 ----------------------------------------------------------------------


def _file(tmp_path, content):
    path = tmp_path / "input.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return str(path)


BAD_INPUTS = [
    # (case, argv (FILE: a file holding the content), content or stdin, message fragments)
    ("malformed JSON", ["explore", "FILE"], "{",
     ["input.json is not a valid input of explore:\n1 validation error for ExploreInputSchema", "Invalid JSON"]),
    ("required fields missing", ["explore", "FILE"], '{"runs": []}',
     ["validation error for ExploreInputSchema\ncode_snapshot\n  Field required"]),
    ("a list", ["review_anchor", "FILE"], "[]",
     ["validation error for ReviewAnchorInputSchema", "Input should be an object"]),
    ("empty standard input", ["compact_memory", "-"], b"",
     ["standard input is not a valid input of compact_memory:\n1 validation error for MemoryCompactionInputSchema"]),
    ("closed standard input", ["compact_memory", "-"], CLOSED, ["standard input is closed"]),
    ("not UTF-8", ["explore", "FILE"], b'{"runs": "\xff"}', ["input.json is not UTF-8 text (byte 10: invalid start"]),
    ("missing file", ["explore", "no-such.json"], None, ["cannot read no-such.json: No such file or directory"]),
    ("a directory", ["explore", "DIR"], None, ["is a directory, not a JSON file"]),
    ("unknown operation", ["frobnicate", "x.json"], None,
     ["invalid choice: 'frobnicate' (choose from 'explore', 'review_anchor', 'review_regression', "
      "'compact_memory', 'report_optimization', 'select_regression_environments')"]),
    ("no input record", ["explore"], None, ["an operation and an input record are needed"]),
    ("demo with an operation", ["--demo", "explore"], None, ["--demo takes no operation"]),
    ("control characters in a name", ["explore", "x\x1b]52;c;eA==\x07.json"], None,
     ["cannot read x\\x1b]52;c;eA==\\x07.json: No such file"]),
    ("control characters in an argument", ["explore", "x.json", "\x9b2K\r"], None,
     ["unrecognized arguments: \\x9b2K\\r"]),
]


@pytest.mark.parametrize("case,argv,content,fragments", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_gives_one_message_and_exit_2(case, argv, content, fragments, tmp_path, capsys, job_env):
    argv = [_file(tmp_path, content) if a == "FILE" else str(tmp_path) if a == "DIR" else a for a in argv]
    stdin = content if argv[-1] == "-" else None
    status, out, err = main(argv, capsys, stdin, job_env)
    assert status == 2 and out == ""
    assert "Traceback" not in err
    assert err.count("error:") == 1, err
    assert all(ch.isprintable() or ch == "\n" for ch in err), err
    for fragment in fragments:
        assert fragment in err


def test_help_lists_operations_records_environment_and_exit_statuses(capsys):
    status, out, _ = main(["--help"], capsys)
    assert status == 0
    for operation, (record, _) in run_operation.OPERATIONS.items():
        assert f"  {operation} " in out and record in out
    for text in ["OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_AGENTS_DISABLE_TRACING", "--demo", "--model",
                 "--trace", "--quiet", "exit status:", "130", "143", "129", "141", "SIGPIPE"]:
        assert text in out


# ---- outcome in the exit status ---------------------------------------------------------------------------


@pytest.mark.parametrize("operation", list(run_operation.OPERATIONS))
def test_failure_record_exits_1(operation, model_service, capsys, job_env):
    # Every example runs up to its first agent, which the service refuses: the failure record, exit 1.
    model_service.script(*[http_error(400, "scripted refusal")] * 3)
    status, out, err = main([operation, str(EXAMPLES / f"{operation}.json")], capsys)
    assert status == 1, err
    output = json.loads(out)
    if operation == "report_optimization":
        assert output == schemas.OptimizationReportOutputSchema().model_dump()
        assert "[report_optimization] the all-default report (failed)" in err
    else:
        assert output["status"].endswith("_failed") and "scripted refusal" in output["failure_reason"]
    assert "agent: failed after" in err and "BadRequestError" in err


@pytest.mark.parametrize(
    "operation,output,expected",
    [
        ("explore", {"new_code_snapshot": {"root_path": "r"}, "status": "no_change"}, 0),
        ("explore", {"new_code_snapshot": {"root_path": "r"}, "status": "editor_failed"}, 1),
        ("review_regression", {"status": "reviewed", "passed": False}, 0),
        ("review_anchor", {"status": "withdrawn"}, 1),
        ("select_regression_environments", {"status": "selected", "failure_reason": "nothing kept"}, 0),
        ("compact_memory", {"failure_reason": "x"}, 1),  # filled: "compaction_failed"
        ("report_optimization", {"inconsistency": "only this"}, 0),
        ("report_optimization", {}, 1),
    ],
)
def test_exit_status_of_outcomes(operation, output, expected):
    record = getattr(schemas, run_operation.OPERATIONS[operation][0].replace("Input", "Output"))
    assert run_operation.exit_status(operation, record.model_validate(output)) == expected


# ---- progress, model, tracing ------------------------------------------------------------------------------


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_lines_model_and_trace_switch(quiet, model_service, capsys, job_env):
    report = {"changes": [{"title": "Apply discounts as percentages"}], "title": "Checkout fix",
              "summary": "Discounted totals are right now."}
    model_service.script(message(json.dumps(report)))
    runner = apis._run_optimization_report_agent
    argv = ["--model", "test-model", *(["--quiet"] if quiet else []), "report_optimization",
            str(EXAMPLES / "report_optimization.json")]
    status, out, err = main(argv, capsys)
    assert status == 0 and json.loads(out)["title"] == "Checkout fix"
    assert model_service.requests[0]["model"] == "test-model"
    assert apis._run_optimization_report_agent is runner  # the wrapped runner is restored
    assert os.environ["OPENAI_AGENTS_DISABLE_TRACING"] == "1"
    if quiet:
        assert err == ""
    else:
        lines = err.splitlines()
        assert lines[0] == "[agent] optimization report agent (model test-model): started"
        assert lines[1].startswith("[agent] optimization report agent: finished in ")
        assert lines[2].startswith("[report_optimization] a report (")
        assert len(lines) == 3


@pytest.mark.parametrize("text,one_line,shown", [
    ("a\x1b[2Kb\x07", False, "a\\x1b[2Kb\\x07"),        # ESC, BEL
    ("\x9b31m\x85\x7f\r\x00", False, "\\x9b31m\\x85\\x7f\\r\\x00"),  # C1, DEL, CR, NUL
    ("two\nlines\tand a tab", False, "two\nlines\tand a tab"),
    ("two\nlines\tand a tab", True, "two\\nlines\\tand a tab"),
    ("é 中 \u00a0 \\x1b", True, "é 中 \u00a0 \\x1b"),  # not control characters; a backslash stays
])
def test_printable(text, one_line, shown):
    assert run_operation.printable(text, one_line=one_line) == shown


@pytest.mark.parametrize("text,shown", [
    ("a" * 300, "a" * 300),
    ("a" * 301, "a" * 300 + "... (301 characters; the output record has them all)"),
    ("a" * 298 + "\x1bb", "a" * 298 + "... (300 characters; the output record has them all)"),  # never half an escape
    ("a\nb", "a\\nb"),
])
def test_a_long_reason_is_shortened(text, shown):
    assert run_operation.shortened(text) == shown


def test_agent_made_text_is_escaped_on_standard_error_and_exact_in_the_record(capsys, job_env):
    # A file name that sets the clipboard where OSC 52 is honoured, and check output that erases the outcome
    # line and draws a fake one (on a line of its own, too).
    name = "agent/x\x1b]52;c;ZWNobyBoaQ==\x07.py"
    reason = "simulator compatibility check failed: \x1b[2K\x1b[G[explore] status applied\n[explore] \x9b1m"
    entry = {"path": name, "content": "", "size_bytes": 0, "content_hash": "h", "status": "created"}
    output = schemas.ExploreOutputSchema(new_code_snapshot={"root_path": "r", "files": [entry]},
                                         status="editor_failed", failure_reason=reason)

    async def explore(*, data):
        return output

    job_env.setattr(apis, "explore", explore)
    status, out, err = main(["explore", str(EXAMPLES / "explore.json")], capsys)
    assert status == 1
    record = json.loads(out)
    assert record["failure_reason"] == reason and record["new_code_snapshot"]["files"][0]["path"] == name
    (line,) = err.splitlines()
    assert line.startswith("[explore] status editor_failed: simulator compatibility check failed: "
                           "\\x1b[2K\\x1b[G[explore] status applied\\n[explore] \\x9b1m (")
    assert line.endswith("; files changed: agent/x\\x1b]52;c;ZWNobyBoaQ==\\x07.py (created)")


@pytest.mark.parametrize("operation,fields,shown", [
    # a check that floods its output: a megabyte of reason, a few hundred characters of it on the line
    ("explore", {"status": "editor_failed", "failure_reason": "simulator compatibility check failed: "
                 + "\x1b[2K" + "x" * (1 << 20)},
     "status editor_failed: simulator compatibility check failed: \\x1b[2K" + "x" * (300 - 45)
     + "... (1,048,618 characters; the output record has them all)"),
    ("review_anchor", {"status": "reviewed", "passed": False}, "status reviewed, the change did NOT pass"),
    ("review_regression", {"status": "reviewed", "passed": True}, "status reviewed, the change passed"),
    ("review_regression", {"status": "review_failed", "failure_reason": "x"}, "status review_failed: x"),
])
def test_outcome_line(operation, fields, shown, capsys, job_env):
    record = getattr(schemas, run_operation.OPERATIONS[operation][0].replace("Input", "Output"))
    if operation == "explore":
        fields = {"new_code_snapshot": {"root_path": "r"}, **fields}
    output = record.model_validate(fields)

    async def run(*, data):
        return output

    job_env.setattr(apis, operation, run)
    status, out, err = main([operation, str(EXAMPLES / f"{operation}.json")], capsys)
    assert json.loads(out) == json.loads(output.model_dump_json())  # the record keeps the reason whole
    (line,) = err.splitlines()
    assert line.startswith(f"[{operation}] {shown} ("), line
    assert len(line) < 500


# ---- the offline demo, stop signals, closed streams --------------------------------------------------------------------------


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    env.update(PYTHONPATH=PKG_ROOT, **extra)
    return env


@pytest.mark.parametrize("stderr", ["progress", "progress, closed", "quiet", "quiet, closed"])
def test_demo_runs_offline_to_applied(stderr):
    # The README's main-job check. The sanitizer pass runs the module form on its own build of the package.
    # Standard error closed: bash then opens the script itself on descriptor 2, read-only.
    if os.environ.get("KESMO_SANITIZED"):
        command = [sys.executable, str(ROOT / "scripts" / "run_operation.py"), "--demo"]
    else:
        command = [str(ROOT / "scripts" / "run.sh"), "--demo"]
    if stderr.startswith("quiet"):
        command.append("--quiet")
    closed = stderr.endswith("closed")
    done = subprocess.run(command, env=_clean_env(HTTPS_PROXY="http://127.0.0.1:9"), stdout=subprocess.PIPE,
                          stderr=None if closed else subprocess.PIPE, text=True, timeout=300,
                          preexec_fn=(lambda: os.close(2)) if closed else None)
    assert done.returncode == 0, done.stderr
    if stderr == "progress":
        assert "answers are SCRIPTED" in done.stderr
        # the last line says which files the turn changed
        assert done.stderr.splitlines()[-1].startswith("[explore] status applied")
        assert done.stderr.splitlines()[-1].endswith("; files changed: agent/pricing.py (updated)")
    elif not closed:
        assert done.stderr == ""  # setup and banner included
    output = json.loads(done.stdout)
    assert output["status"] == "applied"
    (pricing,) = [f for f in output["new_code_snapshot"]["files"] if f["path"] == "agent/pricing.py"]
    assert pricing["status"] == "updated"
    assert "round(subtotal * (1 - discount_percent / 100), 2)" in pricing["content"]


def _run_job(*argv, **options):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "run_operation.py"), *argv],
                          text=True, timeout=120, **options)


def test_ctrl_c_prints_one_line_exits_130_and_removes_the_workspace(tmp_path):
    # A service that takes the request and never answers: the structure analyst waits until the interrupt.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = _clean_env(OPENAI_BASE_URL=f"http://127.0.0.1:{silent.getsockname()[1]}/v1", OPENAI_API_KEY="sk-x",
                     NO_PROXY="127.0.0.1", TMPDIR=str(tmp))
    command = [sys.executable, str(ROOT / "scripts" / "run_operation.py"), "explore", str(EXAMPLES / "explore.json")]
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    try:
        first = child.stderr.readline()
        assert first.startswith("[agent] structure analysis agent"), first
        silent.settimeout(30)
        conn, _ = silent.accept()  # the request is on its way
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, rest = child.communicate(timeout=60)
    finally:
        child.kill()
        silent.close()
    assert child.returncode == 130
    assert out == "" and rest == "scripts/run.sh: interrupted by SIGINT\n"
    assert list(tmp.iterdir()) == []
    conn.close()


def _stop_driver(tmp_path, step, *extra):
    # The job's private folders and workspace go to the child's own TMPDIR: the test looks only there.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    command = [sys.executable, str(ROOT / "tests" / "support" / "stop_driver.py"), step, *extra]
    child = subprocess.Popen(command, env=_clean_env(TMPDIR=str(tmp)), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    assert child.stderr.readline() == f"waiting: {step}\n"
    deadline = time.monotonic() + 60
    while not processes_running(f"100.{child.pid}") and time.monotonic() < deadline:
        time.sleep(0.02)  # into the command's wait, or the check's
    return child, tmp


@pytest.mark.parametrize("step,signum", [
    ("shell", signal.SIGTERM),  # `timeout`, systemd, a CI cancel
    ("shell", signal.SIGHUP),   # the terminal closed
    ("check", signal.SIGTERM),
    ("check", signal.SIGINT),
])
def test_stop_signal_ends_a_long_step_at_once_and_leaves_nothing(step, signum, tmp_path):
    # The shell command waits on a FIFO for its 120 s time-out; the check script sleeps 100 s.
    child, tmp = _stop_driver(tmp_path, step)
    try:
        # its private folder (none on the host's disk for a root host's shell command: HOME is its view's own)
        assert list(tmp.glob("kesmo-sh-*" if step == "shell" else "kesmo-check-*")) or (step, os.geteuid()) == ("shell", 0)
        assert processes_running(f"100.{child.pid}")
        started = time.monotonic()
        child.send_signal(signum)
        out, rest = child.communicate(timeout=60)
        took = time.monotonic() - started
    finally:
        child.kill()
    assert child.returncode == 128 + signum
    assert out == "" and rest == ""  # --quiet: not even the line that names the signal
    assert took < 10, took  # not the command's time-out
    assert list(tmp.iterdir()) == []  # the workspace, the command's or the check's private folder
    assert processes_running(f"100.{child.pid}") == []  # the command, or the check's sleep


def test_an_ignored_hangup_stays_ignored(tmp_path):
    # Started under nohup: SIGHUP changes nothing, SIGTERM still ends the job.
    child, _ = _stop_driver(tmp_path, "shell", "SIGHUP")
    try:
        child.send_signal(signal.SIGHUP)
        with pytest.raises(subprocess.TimeoutExpired):
            child.wait(timeout=1)
        child.send_signal(signal.SIGTERM)
        child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 128 + signal.SIGTERM


def _fake_checkout(tmp_path, *scripts):
    """A checkout holding the real `scripts` and a setup that notes that it ran and fails."""
    (tmp_path / "scripts").mkdir(parents=True)
    for name in scripts:
        shutil.copy(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    setup = tmp_path / "scripts" / "setup.sh"
    if not setup.exists():
        setup.write_text("#!/bin/sh\ntouch \"$(dirname \"$0\")/setup-ran\"; echo 'Python 3.12 not found' >&2; exit 1\n")
        setup.chmod(0o755)
    return tmp_path / "scripts"


@pytest.mark.parametrize("stdin,reason", [
    ("folder", "a directory, not a JSON file"),  # `scripts/run.sh explore - < /tmp`
    ("closed", "closed"),
    ("write-only", "not open for reading"),
])
@pytest.mark.parametrize("argv", [["explore", "-"], ["--model", "-", "--quiet", "explore", "-"]])
def test_unreadable_standard_input_gives_exit_2_before_the_setup(stdin, reason, argv, tmp_path):
    scripts = _fake_checkout(tmp_path, "run.sh")
    fd = os.open(tmp_path if stdin == "folder" else tmp_path / "out", os.O_RDONLY if stdin == "folder" else
                 os.O_WRONLY | os.O_CREAT)
    try:
        done = subprocess.run([str(scripts / "run.sh"), *argv], stdin=fd, capture_output=True, text=True,
                              timeout=60, preexec_fn=(lambda: os.close(0)) if stdin == "closed" else None)
    finally:
        os.close(fd)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == ("" if "--quiet" in argv else f"scripts/run.sh: error: standard input is {reason}\n")
    assert not (scripts / "setup-ran").exists()


def test_readable_standard_input_goes_on_to_the_setup(tmp_path):
    scripts = _fake_checkout(tmp_path, "run.sh")
    done = subprocess.run([str(scripts / "run.sh"), "explore", "-"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stderr) == (1, "Python 3.12 not found\n")
    assert (scripts / "setup-ran").exists()


def test_write_only_standard_input_in_the_job_itself(tmp_path):
    with open(tmp_path / "out", "wb") as sink:
        done = _run_job("compact_memory", "-", env=_clean_env(), stdin=sink, capture_output=True)
    assert (done.returncode, done.stderr) == (2, "scripts/run.sh: error: standard input is not open for reading\n")


def test_setup_names_an_interpreter_that_cannot_start_by_its_first_line(tmp_path):
    # A pyenv shim whose version is not selected explains itself over several lines; the first names the fault.
    scripts = _fake_checkout(tmp_path / "checkout", "setup.sh")
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3.12").write_text(
        "#!/bin/sh\necho 'pyenv: python3.12: command not found' >&2\necho >&2\n"
        "echo 'The `python3.12' command exists in these Python versions:' >&2\necho '  3.12.1' >&2\n"
        "echo 'Note: See 'pyenv help global' for tips on allowing both' >&2\n"
        "echo '      Python 2 and Python 3 versions to be found at the same time.' >&2\nexit 127\n")
    (fake / "python3.12").chmod(0o755)
    (fake / "old-python").write_text("#!/bin/sh\nexec python3.11 \"$@\"\n" if shutil.which("python3.11") else "")
    (fake / "old-python").chmod(0o755)
    if any(Path(p).exists() for p in ("/usr/bin/python3.12", "/usr/local/bin/python3.12")):
        pytest.skip("this machine has a Python 3.12 that the setup would go on to use")
    env = {"PATH": f"{fake}:/usr/bin:/bin", "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "pyenv"),
           "KESMO_PYTHON": str(fake / "old-python") if shutil.which("python3.11") else ""}
    done = subprocess.run([str(scripts / "setup.sh")], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert f"[setup] {fake}/python3.12 cannot be used: pyenv: python3.12: command not found" in lines
    if env["KESMO_PYTHON"]:
        assert f"[setup] {fake}/old-python cannot be used: Python 3.11" in "\n".join(lines)
    assert lines[-1] == "[setup] Python 3.12 not found (install it, or set KESMO_PYTHON)"


def test_closed_standard_input_through_the_command_gives_exit_2():
    done = _run_job("compact_memory", "-", env=_clean_env(), capture_output=True, preexec_fn=lambda: os.close(0))
    assert done.returncode == 2
    assert done.stderr == "scripts/run.sh: error: standard input is closed\n"


def test_closed_output_pipe_ends_quietly_by_sigpipe(model_service):
    # The reader went away before the record was written (`| head -c1` on a big record).
    model_service.script(http_error(400, "scripted refusal"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = _clean_env(OPENAI_BASE_URL=model_service.base_url, OPENAI_API_KEY="sk-x", NO_PROXY="127.0.0.1")
    done = _run_job("--quiet", "report_optimization", str(EXAMPLES / "report_optimization.json"), env=env,
                    stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    assert done.returncode == -signal.SIGPIPE
    assert done.stderr == ""


@pytest.mark.parametrize("stdout,reason", [
    ("/dev/full", "No space left on device"),  # the operation ran; its record is lost
    ("closed", "standard output is closed"),   # the operation does not start
])
def test_a_record_that_cannot_be_written_gives_exit_3_and_one_line(stdout, reason, model_service):
    model_service.script(http_error(400, "scripted refusal"))
    env = _clean_env(OPENAI_BASE_URL=model_service.base_url, OPENAI_API_KEY="sk-x", NO_PROXY="127.0.0.1")
    argv = ["report_optimization", str(EXAMPLES / "report_optimization.json")]
    if stdout == "closed":
        done = _run_job(*argv, env=env, stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
    else:
        with open(stdout, "w") as sink:
            done = _run_job(*argv, env=env, stdout=sink, stderr=subprocess.PIPE)
    assert done.returncode == 3
    lines = done.stderr.splitlines()
    assert lines[-1] == f"scripts/run.sh: cannot write the output record: {reason}"
    assert "Traceback" not in done.stderr and "[report_optimization]" not in done.stderr
    assert len(model_service.requests) == (0 if stdout == "closed" else 1)


# ---- the example records -----------------------------------------------------------------------------------


@pytest.mark.parametrize("operation", list(run_operation.OPERATIONS))
def test_example_record_is_valid_and_uses_only_known_fields(operation):
    text = (EXAMPLES / f"{operation}.json").read_text(encoding="utf-8")
    record = getattr(schemas, run_operation.OPERATIONS[operation][0]).model_validate_json(text)
    # A misspelt field would be dropped silently by validation: the set fields must be the whole file.
    assert record.model_dump(mode="json", exclude_unset=True) == json.loads(text)
