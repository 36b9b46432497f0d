#!/usr/bin/env bash
# The main job: runs one operation on an input record (JSON file or "-" for stdin) and prints the output
# record as JSON. Sets everything up first, like every command of the README.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh" >&2
PYTHONPATH="$ROOT/src${PYTHONPATH:+:$PYTHONPATH}" exec "$ROOT/.venv/bin/python" "$ROOT/scripts/run_operation.py" "$@"
