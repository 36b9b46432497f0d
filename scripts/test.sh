#!/usr/bin/env bash
# The test command: sets everything up, runs the whole suite on the normal build, then again on the
# AddressSanitizer/UBSan build. `--fast` skips the sanitizer run. Other arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FAST=0
args=()
for arg in "$@"; do
  case "$arg" in
    --fast) FAST=1 ;;
    *) args+=("$arg") ;;
  esac
done

# Tests reach nothing outside this machine: the model service is scripted on 127.0.0.1.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY OPENAI_API_KEY OPENAI_BASE_URL || true
export OPENAI_AGENTS_DISABLE_TRACING=1
export PYTHONDONTWRITEBYTECODE=1

scripts/setup.sh
echo "== tests (release build)"
KESMO_PKG_ROOT="$ROOT/src" .venv/bin/python -m pytest -q -p no:cacheprovider "${args[@]+"${args[@]}"}"

if [ "$FAST" = 0 ]; then
  scripts/setup.sh --sanitize
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  # The interpreter itself is not instrumented: leak checking would report its own allocations.
  LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  KESMO_PKG_ROOT="$ROOT/build-asan/pkg" KESMO_SANITIZED=1 \
    .venv/bin/python -m pytest -q -p no:cacheprovider "${args[@]+"${args[@]}"}"
fi
