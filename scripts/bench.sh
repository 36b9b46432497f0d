#!/usr/bin/env bash
# Runs every benchmark under bench/ (after setup); each prints its ratio against the Python standard library.
# It takes two to three minutes (143 s measured), most of it difflib's 40-80 s on 20,000 changed lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "benchmarks: two to three minutes, most of it difflib"
started=$SECONDS
for b in bench/bench_*.py; do
  echo "== $b"
  .venv/bin/python "$b"
done
echo "benchmarks done in $((SECONDS - started)) s"
