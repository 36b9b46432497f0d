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
# Standard input that cannot be read at all is bad input (exit 2) whatever the setup would find: said in one
# line, in the job's own words, before the setup probes anything. The job judges the rest (UTF-8, JSON).
reads_standard_input() {  # whether INPUT_JSON, the second word that is not an option, is "-"
  local arg n=0 value=0 options=1
  for arg in "$@"; do
    if [ "$value" = 1 ]; then value=0; continue; fi
    if [ "$options" = 1 ]; then
      case "$arg" in
        --) options=0; continue ;;
        --m|--mo|--mod|--mode|--model) value=1; continue ;;  # its value follows (prefixes count, as in argparse)
        -?*) continue ;;
      esac
    fi
    n=$((n + 1))
    [ "$n" = 2 ] && { [ "$arg" = - ]; return; }
  done
  return 1
}
# Sets `fault`: why standard input cannot be read, or nothing. Run in this shell, not in a command substitution,
# whose pipe would take a closed descriptor 0 while it runs.
stdin_fault() {
  local key value
  fault=""
  [ -d "/proc/$$/fdinfo" ] || return 0  # no /proc: the job judges
  if [ ! -e "/proc/$$/fdinfo/0" ]; then fault="closed"; return 0; fi
  while IFS=$': \t' read -r -u 9 key value; do  # not on descriptor 0: that is the one described
    [ "$key" = flags ] && (( (8#$value & 3) == 1 )) && fault="not open for reading"
  done 9< "/proc/$$/fdinfo/0"
  if [ -z "$fault" ] && [ -d "/proc/$$/fd/0" ]; then fault="a directory, not a JSON file"; fi
  return 0
}
if reads_standard_input "$@"; then
  stdin_fault
  if [ -n "$fault" ]; then
    [ "$quiet" = 0 ] && stderr_writable && echo "scripts/run.sh: error: standard input is $fault" >&2
    exit 2
  fi
fi
if [ "$quiet" = 0 ] && stderr_writable; then
  "$ROOT/scripts/setup.sh" >&2
else
  "$ROOT/scripts/setup.sh" >/dev/null 2>&1
fi
PYTHONPATH="$ROOT/src${PYTHONPATH:+:$PYTHONPATH}" exec "$ROOT/.venv/bin/python" "$ROOT/scripts/run_operation.py" "$@"
