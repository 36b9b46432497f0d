#!/usr/bin/env bash
# The main job: runs one operation on an input record (JSON file or "-" for stdin) and prints the output
# record as JSON. Sets everything up first, like every command of the README.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The setup reports on standard error, but for --quiet, or where standard error is not open for writing:
# closed (`2>&-`), descriptor 2 may even hold this script, which bash opened there read-only.
quiet=0
for arg in "$@"; do
  [ "$arg" = -- ] && break
  [ "$arg" = --quiet ] && quiet=1
done
stderr_writable() {
  local flags
  flags=$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$$/fdinfo/2" 2>/dev/null) && [ -n "$flags" ] &&
    (( (8#$flags & 3) != 0 ))
}
if [ "$quiet" = 0 ] && stderr_writable; then
  "$ROOT/scripts/setup.sh" >&2
else
  "$ROOT/scripts/setup.sh" >/dev/null 2>&1
fi
PYTHONPATH="$ROOT/src${PYTHONPATH:+:$PYTHONPATH}" exec "$ROOT/.venv/bin/python" "$ROOT/scripts/run_operation.py" "$@"
