#!/usr/bin/env bash
# Runs every benchmark under bench/ (after setup); each prints its ratio against the Python standard library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for b in bench/bench_*.py; do
  echo "== $b"
  .venv/bin/python "$b"
done
