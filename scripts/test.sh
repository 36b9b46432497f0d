#!/usr/bin/env bash
# The test command: sets everything up, runs the whole suite on the normal build, then the tests of the agents'
# tools again as a host that is not root would run them (a real unprivileged uid, or else a user namespace's), then
# the whole suite again on the AddressSanitizer/UBSan build (each also when another failed), and exits non-zero if
# any failed. `--fast` skips the last two. Other arguments go to pytest.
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

# Both halves run whatever the first gave; each reports in a summary line at the end. A half runs where
# `set -e` does not hold (its status is tested), so each step that must stop it says so.
summary=()
failed=0
half() {  # half NAME COMMAND...: runs one half and notes how it ended
  local name=$1 status=0
  shift
  "$@" || status=$?
  if [ "$status" = 0 ]; then
    summary+=("== $name: passed")
  else
    summary+=("== $name: FAILED (exit status $status)")
    failed=1
  fi
}

release() {
  scripts/setup.sh || return
  echo "== tests (release build)"
  KESMO_PKG_ROOT="$ROOT/src" .venv/bin/python -m pytest -q -p no:cacheprovider "${args[@]+"${args[@]}"}"
}

# A host that is not root. Where this machine allows it, the suite's process is a real user's: an unused uid with
# groups of its own and no capability, its own HOME and TMPDIR (scripts/unprivileged.sh). Otherwise it runs as
# uid 1000 in a user namespace of its own, which maps it onto root (so that it may still read the checkout and
# the interpreter): no capability outside that namespace, but the files of root are its own.
NOT_ROOT_TESTS=(tests/test_apis_simulator.py tests/test_shell_adversarial.py tests/test_shell_exec.py
                tests/test_older_kernels.py tests/test_shell_view.py tests/test_process_lifetime.py
                tests/test_apis_explore.py tests/test_main_job.py tests/test_utils_snapshot.py
                tests/test_utils_snapshot_staging.py tests/test_editor.py tests/test_host_exit.py)
not_root_way() {  # "real" or "namespace"; nothing where neither works
  local probe='import kesmo_agent_backend.optimizer.apis'
  if scripts/unprivileged.sh -- env PYTHONPATH="$ROOT/src" .venv/bin/python -c "$probe" >/dev/null 2>&1; then
    echo real
  elif unshare -U --map-user=1000 true 2>/dev/null; then
    echo namespace
  fi
}
not_root() {
  echo "== tests of the agents' tools as a host that is not root"
  if [ "$1" = real ]; then
    scripts/unprivileged.sh -- env KESMO_PKG_ROOT="$ROOT/src" \
      .venv/bin/python -m pytest -q -p no:cacheprovider "${NOT_ROOT_TESTS[@]}"
  else
    KESMO_PKG_ROOT="$ROOT/src" unshare -U --map-user=1000 --map-group=1000 \
      .venv/bin/python -m pytest -q -p no:cacheprovider "${NOT_ROOT_TESTS[@]}"
  fi
}

sanitized() {
  scripts/setup.sh --sanitize || return
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
  local asan ubsan
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  # The interpreter itself is not instrumented: leak checking would report its own allocations.
  LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  KESMO_PKG_ROOT="$ROOT/build-asan/pkg" KESMO_SANITIZED=1 \
    .venv/bin/python -m pytest -q -p no:cacheprovider "${args[@]+"${args[@]}"}"
}

half "release build" release
if [ "$FAST" = 0 ] && [ ${#args[@]} = 0 ] && [ "$(id -u)" = 0 ]; then
  case "$(not_root_way)" in
    real) half "agents' tools, not root (a real unprivileged uid, through setpriv)" not_root real ;;
    namespace) half "agents' tools, not root (uid 1000 of a user namespace, mapped onto root)" not_root namespace ;;
  esac
fi
[ "$FAST" = 1 ] || half "sanitizer build" sanitized
printf '%s\n' "${summary[@]}"
exit "$failed"
