#!/usr/bin/env bash
# Runs every benchmark under bench/ (after setup); each prints its ratio against the Python standard library.
# How long it takes is said once, in the line it prints first (what one run on a busy 2-core machine took, as
# the README reports).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "benchmarks: about 2 minutes (118 s in one run on a 2-core machine), most of it difflib on a 20,000-line diff"
started=$SECONDS
for b in bench/bench_*.py; do
  echo "== $b"
  .venv/bin/python "$b"
done
echo "benchmarks done in $((SECONDS - started)) s"
