"""The main job: runs one optimizer operation the way a host does (validate the input record, await the
operation on an asyncio loop, print the output record as JSON) and reports the outcome in its exit status.

    scripts/run.sh OPERATION INPUT_JSON      (INPUT_JSON may be "-" for standard input)
    scripts/run.sh --demo                    (one explore turn offline, with scripted model answers)

`scripts/run.sh --help` lists the operations, the environment variables and the exit statuses.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import errno
import fcntl
import inspect
import logging
import os
import signal
import sys
import time
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any, NoReturn, TextIO

import pydantic

from kesmo_agent_backend.optimizer import apis, schemas

# operation: (input record, the status words that count as success; None: a report, which fails when it is
# the all-default one)
OPERATIONS: dict[str, tuple[str, tuple[str, ...] | None]] = {
    "explore": ("ExploreInputSchema", ("applied", "no_change")),
    "review_anchor": ("ReviewAnchorInputSchema", ("reviewed",)),
    "review_regression": ("ReviewRegressionInputSchema", ("reviewed",)),
    "compact_memory": ("MemoryCompactionInputSchema", ("compacted",)),
    "report_optimization": ("OptimizationReportInputSchema", None),
    "select_regression_environments": ("RegressionTargetSelectionInputSchema", ("selected",)),
}

EXIT_SUCCESS, EXIT_FAILURE, EXIT_BAD_INPUT, EXIT_NO_RECORD = 0, 1, 2, 3

# Ctrl-C, and what `timeout`, systemd, a CI cancel or a closed terminal send: each ends the job the same way.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

PROG = "scripts/run.sh"

USAGE = f"""{PROG} [--model NAME] [--quiet] [--trace] OPERATION INPUT_JSON
       {PROG} --demo [--quiet]"""

DESCRIPTION = """\
Runs one operation of the optimizer on an input record (a JSON file, or - for standard input) and prints
the output record as JSON on standard output. Progress goes to standard error: two lines per agent run (when
it starts, when it ends), then the outcome; for explore that line also names the files the turn changed."""

EPILOG = """\
operations and their input records:
""" + "".join(f"  {operation:<33}{record}\n" for operation, (record, _) in OPERATIONS.items()) + """\
  examples/<operation>.json holds one example record of each.

environment:
  OPENAI_API_KEY                  key of the model service (the Agents SDK reads it)
  OPENAI_BASE_URL                 another Responses API endpoint than the default one
  OPENAI_AGENTS_DISABLE_TRACING   the SDK's trace switch; without --trace this command sets it to 1
  HTTPS_PROXY, NO_PROXY           proxies, as the HTTP client of the SDK reads them

exit status:
  0    success: applied or no_change (explore), reviewed (both reviews), selected, compacted,
       or a report with content (report_optimization)
  1    failure: planner_failed, editor_failed, review_failed, selection_failed, compaction_failed,
       any other status word, or the all-default report of report_optimization
  2    bad usage or input: unknown operation, unreadable file, standard input closed, write-only or a
       folder, not UTF-8, not a valid input record
  3    the output record could not be written: standard output not open (the operation does not run)
       or not writable (a full disk: the operation ran, its record is lost)
  128+N  ended by signal N: 130 SIGINT (Ctrl-C), 143 SIGTERM, 129 SIGHUP; the operation is cancelled and
       its temporary workspace and private folders are removed first
  141  standard output was closed early (e.g. piped into head): the job ends quietly, as cat or grep do
       (by SIGPIPE, status 141 in the shell)"""


class InputError(Exception):
    """A bad command line or input record: reported in one message, exit status 2."""


class RecordError(Exception):
    """The output record cannot be written (the reason, e.g. "No space left on device"): exit status 3."""


# ---- text on standard error -------------------------------------------------------------------------------

# Control characters (C0, DEL, C1) in the form Python's repr gives them. Names, failure reasons and check
# output are agent-made: raw, they would reach the terminal as escape sequences that erase or redraw lines,
# set the clipboard or retitle the window. The JSON record keeps them exact.
_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), 0x7F, *range(0x80, 0xA0))} | {
    0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}
_ESCAPES_KEEPING_LINES = {c: e for c, e in _ESCAPES.items() if c not in (0x09, 0x0A)}


def printable(text: str, *, one_line: bool = False) -> str:
    """`text` with its control characters escaped visibly; line feeds and tabs stay unless `one_line`."""
    return text.translate(_ESCAPES if one_line else _ESCAPES_KEEPING_LINES)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # argparse quotes some words with repr, but names others (unrecognized arguments) as they came
        self.print_usage(sys.stderr)
        self.exit(EXIT_BAD_INPUT, printable(f"{self.prog}: error: {message}\n"))


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        usage=USAGE,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("operation", nargs="?", metavar="OPERATION", choices=list(OPERATIONS),
                        help="one of the six operations below")
    parser.add_argument("input", nargs="?", metavar="INPUT_JSON", help='the input record; "-" reads standard input')
    parser.add_argument("--model", metavar="NAME",
                        help=f"model the agents request (default: {apis.DEFAULT_EXPLORE_MODEL})")
    parser.add_argument("--quiet", action="store_true",
                        help="nothing on standard error: no progress, setup or error lines (the exit status "
                             "tells the outcome)")
    parser.add_argument("--trace", action="store_true",
                        help="let the Agents SDK export traces to its trace service (off by default)")
    parser.add_argument("--demo", action="store_true",
                        help="run one explore turn on examples/explore.json offline, against scripted model "
                             "answers (no key needed)")
    return parser


# ---- input ------------------------------------------------------------------------------------------------


def read_input(source: str) -> tuple[str, str]:
    """The input text and the name to report it by."""
    name = "standard input" if source == "-" else source
    if source == "-" and sys.stdin is None:  # the interpreter starts without it when descriptor 0 is closed
        raise InputError("standard input is closed")
    try:
        data = sys.stdin.buffer.read() if source == "-" else Path(source).read_bytes()
    except IsADirectoryError:
        raise InputError(f"{name} is a directory, not a JSON file") from None
    except OSError as exc:
        if source == "-" and exc.errno == errno.EBADF:  # opened for writing only (`0>file`)
            raise InputError("standard input is not open for reading") from None
        raise InputError(f"cannot read {name}: {exc.strerror or exc}") from None
    try:
        return data.decode("utf-8"), name
    except UnicodeDecodeError as exc:
        raise InputError(f"{name} is not UTF-8 text (byte {exc.start}: {exc.reason})") from None


def load_record(operation: str, source: str) -> Any:
    """The operation's input record from `source`, validated."""
    text, name = read_input(source)
    record_class = getattr(schemas, OPERATIONS[operation][0])
    try:
        return record_class.model_validate_json(text)
    except pydantic.ValidationError as exc:
        raise InputError(f"{name} is not a valid input of {operation}:\n{exc}") from None


# ---- outcome ----------------------------------------------------------------------------------------------


def exit_status(operation: str, output: Any) -> int:
    success_words = OPERATIONS[operation][1]
    if success_words is None:
        default = schemas.OptimizationReportOutputSchema().model_dump()
        return EXIT_FAILURE if output.model_dump() == default else EXIT_SUCCESS
    return EXIT_SUCCESS if output.status in success_words else EXIT_FAILURE


# How much of a failure reason the outcome line shows: a failed check's reason carries its output, up to a
# megabyte; the output record keeps it whole.
REASON_SHOWN = 300


def shortened(text: str, limit: int = REASON_SHOWN) -> str:
    """`text` on one line, its control characters escaped, cut to at most `limit` characters (never inside an
    escape) with a note of how long it was."""
    shown, size = [], 0
    for ch in text[:limit]:
        piece = printable(ch, one_line=True)
        if size + len(piece) > limit:
            break
        shown.append(piece)
        size += len(piece)
    if len(shown) == len(text):
        return "".join(shown)
    return f"{''.join(shown)}... ({len(text):,} characters; the output record has them all)"


def outcome_text(operation: str, output: Any) -> str:
    if OPERATIONS[operation][1] is None:
        return "the all-default report (failed)" if exit_status(operation, output) else "a report"
    # one line: a reason (a check's output) of several lines could draw a fake outcome line of its own
    reason = f": {shortened(output.failure_reason)}" if output.failure_reason else ""
    # a review's verdict: the status only says that the review ran to its end
    verdict = ""
    if output.status == "reviewed" and hasattr(output, "passed"):
        verdict = ", the change passed" if output.passed else ", the change did NOT pass"
    return f"status {output.status}{verdict}{reason}"


def changed_files_text(output: Any) -> str:
    """explore's turn in one line: each file of the new snapshot whose status is not "unchanged"."""
    changed = [f"{printable(f.path, one_line=True)} ({f.status.value})"
               for f in output.new_code_snapshot.files if f.status != "unchanged"]
    return "files changed: " + (", ".join(changed) if changed else "none")


# ---- progress ---------------------------------------------------------------------------------------------


def _elapsed(started: float) -> str:
    return f"{time.monotonic() - started:.1f} s"


def say(line: str, stream: TextIO | None = None) -> None:
    """One line on standard error, its control characters escaped. A reader that went away loses the rest of
    the progress, never the operation."""
    stream = stream or sys.stderr
    if stream is None:
        return
    try:
        print(printable(line), file=stream, flush=True)
    except (OSError, ValueError):  # ValueError: the stream was closed
        pass


def _announced(name: str, runner: Callable[..., Awaitable[Any]], stream: TextIO) -> Callable[..., Awaitable[Any]]:
    role = name.removeprefix("_run_").replace("_", " ")

    async def run(*args: Any, **kwargs: Any) -> Any:
        model = f" (model {kwargs['model']})" if "model" in kwargs else ""
        say(f"[agent] {role}{model}: started", stream)
        started = time.monotonic()
        try:
            result = await runner(*args, **kwargs)
        except Exception as exc:
            first_line = (str(exc).splitlines() or [""])[0][:200]
            say(f"[agent] {role}: failed after {_elapsed(started)}: {type(exc).__name__}: {first_line}", stream)
            raise
        say(f"[agent] {role}: finished in {_elapsed(started)}", stream)
        return result

    return run


@contextlib.contextmanager
def agent_progress(stream: TextIO) -> Iterator[None]:
    """Announces every agent run on `stream`: the operations look their runners up in the `apis` namespace at
    call time, so the runners found there now are wrapped for the call and restored afterwards."""
    originals = {
        name: getattr(apis, name)
        for name in dir(apis)
        if name.startswith("_run_") and name.endswith("_agent") and inspect.iscoroutinefunction(getattr(apis, name))
    }
    for name, runner in originals.items():
        setattr(apis, name, _announced(name, runner, stream))
    try:
        yield
    finally:
        for name, runner in originals.items():
            setattr(apis, name, runner)


# ---- the job ----------------------------------------------------------------------------------------------


def run_operation(operation: str, record: Any, *, quiet: bool) -> int:
    """Awaits the operation on a fresh event loop, prints its output record and returns the exit status."""
    # The SDK logs a failed model request on standard error by itself ("Error getting response"); the job
    # reports it once, in its own progress line and in the output record's failure reason.
    logging.getLogger("openai.agents").addHandler(logging.NullHandler())
    progress = contextlib.nullcontext() if quiet else agent_progress(sys.stderr)
    started = time.monotonic()
    with progress:
        output = asyncio.run(getattr(apis, operation)(data=record))
    write_output(output.model_dump_json(indent=2))
    if not quiet:
        outcome = f"[{operation}] {outcome_text(operation, output)} ({_elapsed(started)})"
        if operation == "explore":
            outcome += f"; {changed_files_text(output)}"
        say(outcome)
    return exit_status(operation, output)


def write_output(text: str) -> None:
    """The output record on standard output. A reader that closed the pipe early (`| head`) ends the job the
    way it ends cat or grep: by SIGPIPE, without a traceback; any other failure to write is a `RecordError`.
    The operation has finished by now: its workspace is gone, so nothing is left behind."""
    try:
        print(text, flush=True)
    except OSError as exc:
        # Standard output goes to /dev/null first, so that the interpreter's final flush has nothing left to
        # fail on (a traceback and status 120) whatever happens next.
        _discard(sys.stdout.fileno())
        if not isinstance(exc, BrokenPipeError):
            raise RecordError(exc.strerror or str(exc)) from None
        # Python ignores SIGPIPE; restore the default and raise it.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        sys.exit(128 + signal.SIGPIPE)


def _unwritable(fd: int) -> str | None:
    """Why descriptor `fd` cannot be written ("closed", "not open for writing"), or None. A shell that starts
    a script with descriptor 2 or 1 closed may have opened the script itself there, read-only."""
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    except OSError:
        return "closed"
    return "not open for writing" if flags & os.O_ACCMODE == os.O_RDONLY else None


def _discard(fd: int) -> None:
    """Descriptor `fd` writes to /dev/null from now on."""
    null = os.open(os.devnull, os.O_WRONLY)
    if null != fd:
        os.dup2(null, fd)
        os.close(null)


def run_demo(*, quiet: bool) -> int:
    import demo
    from scripted_model_service import sdk_environment

    service = demo.scripted_service()
    try:
        for name, value in sdk_environment(service).items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        if not quiet:
            say(demo.BANNER)
        return run_operation("explore", load_record("explore", str(demo.INPUT)), quiet=quiet)
    finally:
        service.close()


def main(argv: list[str]) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.demo:
            if args.operation or args.input or args.model or args.trace:
                raise InputError("--demo takes no operation, input, --model or --trace")
            return run_demo(quiet=args.quiet)
        if args.operation is None or args.input is None:
            raise InputError(f"an operation and an input record are needed (see {PROG} --help)")
        record = load_record(args.operation, args.input)
    except InputError as exc:
        parser.exit(EXIT_BAD_INPUT, printable(f"{PROG}: error: {exc}\n"))
    if not args.trace:
        # Prompts carry the user's code and run evidence: nothing leaves for the SDK's trace service unless
        # asked. The SDK reads its switch once, at the first agent run.
        os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"
    if args.model:
        apis.DEFAULT_EXPLORE_MODEL = args.model
    return run_operation(args.operation, record, quiet=args.quiet)


# ---- signals ----------------------------------------------------------------------------------------------


class Stopped(KeyboardInterrupt):
    """A stop signal, raised where the job is, so that everything unwinds as it does for Ctrl-C: a running
    shell command is killed (its wait asks for pending signals every few milliseconds), the operation is
    cancelled, and its workspace and private folders are removed on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _stop(signum: int, frame: object) -> None:
    # Later signals while the job unwinds are ignored: a second Ctrl-C must not cut the removal short.
    for stop in STOP_SIGNALS:
        signal.signal(stop, signal.SIG_IGN)
    raise Stopped(signum)


def install_stop_handlers() -> None:
    """SIGINT, SIGTERM and SIGHUP raise `Stopped` in the main thread. Set before the event loop starts, so
    asyncio keeps this handler for SIGINT rather than its own: all three end the job alike, with their own
    exit status and line."""
    for stop in STOP_SIGNALS:
        if signal.getsignal(stop) is not signal.SIG_IGN:  # a signal ignored on purpose (nohup) stays ignored
            signal.signal(stop, _stop)


def quiet_requested(argv: list[str]) -> bool:
    """--quiet among the options (before a "--"), known before the command line is parsed."""
    return "--quiet" in argv[: argv.index("--")] if "--" in argv else "--quiet" in argv


def run_main(argv: list[str]) -> int:
    """`main` with the stop signals handled (128 + the signal's number, one line on standard error) and the
    output record's failure (3, one line). With --quiet, standard error gets nothing at all, the SDK's and
    the interpreter's own messages included."""
    if quiet_requested(argv) or _unwritable(2):
        # A closed descriptor 2 would be taken by the next file opened, which would then get every message
        # meant for standard error; a read-only one fails every message.
        _discard(2)
    install_stop_handlers()
    try:
        if reason := _unwritable(1):  # the record would be lost: the operation does not start
            raise RecordError(f"standard output is {reason}")
        return main(argv)
    except RecordError as exc:
        say(f"{PROG}: cannot write the output record: {exc}")
        return EXIT_NO_RECORD
    except KeyboardInterrupt as stop:  # `Stopped`, or a KeyboardInterrupt raised before the handlers were set
        signum = stop.signum if isinstance(stop, Stopped) else signal.SIGINT
        say(f"{PROG}: interrupted by {signal.Signals(signum).name}")
        return 128 + signum


if __name__ == "__main__":
    sys.exit(run_main(sys.argv[1:]))
