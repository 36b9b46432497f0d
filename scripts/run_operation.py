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
import inspect
import os
import sys
import time
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any, TextIO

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

EXIT_SUCCESS, EXIT_FAILURE, EXIT_BAD_INPUT, EXIT_INTERRUPTED = 0, 1, 2, 130

PROG = "scripts/run.sh"

USAGE = f"""{PROG} [--model NAME] [--quiet] [--trace] OPERATION INPUT_JSON
       {PROG} --demo [--quiet]"""

DESCRIPTION = """\
Runs one operation of the optimizer on an input record (a JSON file, or - for standard input) and prints
the output record as JSON on standard output. Progress (one line per agent run) goes to standard error."""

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
  2    bad usage or input: unknown operation, unreadable file, not UTF-8, not a valid input record
  130  interrupted (Ctrl-C)"""


class InputError(Exception):
    """A bad command line or input record: reported in one message, exit status 2."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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
    parser.add_argument("--quiet", action="store_true", help="no progress lines on standard error")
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
    try:
        data = sys.stdin.buffer.read() if source == "-" else Path(source).read_bytes()
    except IsADirectoryError:
        raise InputError(f"{name} is a directory, not a JSON file") from None
    except OSError as exc:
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


def outcome_text(operation: str, output: Any) -> str:
    if OPERATIONS[operation][1] is None:
        return "the all-default report (failed)" if exit_status(operation, output) else "a report"
    reason = f": {output.failure_reason}" if output.failure_reason else ""
    return f"status {output.status}{reason}"


# ---- progress ---------------------------------------------------------------------------------------------


def _elapsed(started: float) -> str:
    return f"{time.monotonic() - started:.1f} s"


def _announced(name: str, runner: Callable[..., Awaitable[Any]], stream: TextIO) -> Callable[..., Awaitable[Any]]:
    role = name.removeprefix("_run_").replace("_", " ")

    async def run(*args: Any, **kwargs: Any) -> Any:
        model = f" (model {kwargs['model']})" if "model" in kwargs else ""
        print(f"[agent] {role}{model}: started", file=stream, flush=True)
        started = time.monotonic()
        try:
            result = await runner(*args, **kwargs)
        except Exception as exc:
            first_line = (str(exc).splitlines() or [""])[0][:200]
            print(f"[agent] {role}: failed after {_elapsed(started)}: {type(exc).__name__}: {first_line}",
                  file=stream, flush=True)
            raise
        print(f"[agent] {role}: finished in {_elapsed(started)}", file=stream, flush=True)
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
    progress = contextlib.nullcontext() if quiet else agent_progress(sys.stderr)
    started = time.monotonic()
    with progress:
        output = asyncio.run(getattr(apis, operation)(data=record))
    print(output.model_dump_json(indent=2))
    if not quiet:
        print(f"[{operation}] {outcome_text(operation, output)} ({_elapsed(started)})", file=sys.stderr)
    return exit_status(operation, output)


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
        print(demo.BANNER, file=sys.stderr, flush=True)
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
        parser.exit(EXIT_BAD_INPUT, f"{PROG}: error: {exc}\n")
    if not args.trace:
        # Prompts carry the user's code and run evidence: nothing leaves for the SDK's trace service unless
        # asked. The SDK reads its switch once, at the first agent run.
        os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"
    if args.model:
        apis.DEFAULT_EXPLORE_MODEL = args.model
    return run_operation(args.operation, record, quiet=args.quiet)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        sys.exit(EXIT_INTERRUPTED)
