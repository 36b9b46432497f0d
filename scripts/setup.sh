#!/usr/bin/env bash
# Sets up everything from nothing, and only what is missing or changed:
#   Python 3.12 virtual environment in .venv with the pinned packages, Debian packages (as root), and the
#   extension modules (incremental). `--sanitize` builds the AddressSanitizer/UBSan variant instead, into
#   build-asan/pkg.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SANITIZE=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) SANITIZE=1 ;;
    *) echo "usage: scripts/setup.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

log() { printf '[setup] %s\n' "$*" >&2; }

# A Python 3.12 that starts: the first candidate that runs. One that exists but cannot start says why (the first
# line of its error: a pyenv shim names the missing command there, then explains over several lines) on standard
# error, so that "not found" never hides a broken interpreter. Another version says which it is, in one line.
python_starts() {
  local out
  if out=$("$1" -c 'import sys; sys.exit(None if sys.version_info[:2] == (3, 12) else "Python " + sys.version.split()[0])' 2>&1); then
    return 0
  fi
  log "$1 cannot be used: $(printf '%s\n' "$out" | sed -n '/[^[:space:]]/{p;q}')"
  return 1
}

find_python312() {
  local c p
  for c in "${KESMO_PYTHON:-}" python3.12; do
    if [ -n "$c" ] && command -v "$c" >/dev/null 2>&1 && python_starts "$(command -v "$c")"; then
      command -v "$c"; return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    p=$(pyenv prefix 3.12 2>/dev/null || true)
    if [ -n "$p" ] && [ -x "$p/bin/python3.12" ] && python_starts "$p/bin/python3.12"; then echo "$p/bin/python3.12"; return 0; fi
  fi
  for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12.*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    if [ -x "$c" ] && python_starts "$c"; then echo "$c"; return 0; fi
  done
  return 1
}

# 1. Debian packages the tools and tests need.
need_apt=()
command -v rg >/dev/null 2>&1 || need_apt+=(ripgrep)
command -v patch >/dev/null 2>&1 || need_apt+=(patch)   # the tests apply our diffs with it
[ -f /usr/include/seccomp.h ] || need_apt+=(libseccomp-dev)  # the filter of the agents' tools
command -v gcc >/dev/null 2>&1 || need_apt+=(gcc)       # the tests build a shared object with it
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    log "installing Debian packages: ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null
  else
    log "missing Debian packages (install them as root): ${need_apt[*]}"
  fi
fi

# 2. The virtual environment with the pinned packages.
if ! { [ -x .venv/bin/python ] && .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; }; then
  PY=$(find_python312) || { log "Python 3.12 not found (install it, or set KESMO_PYTHON)"; exit 1; }
  log "creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
  rm -f .setup-stamp-pip
fi
want=$(cat scripts/requirements.txt pyproject.toml | sha256sum | cut -d' ' -f1)
if [ "$(cat .setup-stamp-pip 2>/dev/null)" != "$want" ]; then
  log "installing pinned packages"
  pip_log=$(mktemp)
  trap 'rm -f "$pip_log"' EXIT
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip 2>&1 | tee "$pip_log" | grep -v '^WARNING: Location' || true
  .venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements.txt 2>&1 | tee -a "$pip_log" | grep -v '^WARNING: Location' || true
  # Without them nothing else can run: one line says why, in place of the interpreter's traceback.
  if ! .venv/bin/python -c 'import nanobind, pydantic, agents, pytest' 2>/dev/null; then
    unreachable='NewConnectionError|NameResolutionError|Failed to establish a new connection|Network is unreachable'
    unreachable+='|Temporary failure in name resolution|ProxyError|ConnectTimeoutError'
    if grep -qE "$unreachable" "$pip_log"; then
      log "the pinned packages could not be installed: the package index could not be reached (the first setup" \
          "downloads them, so it needs the network, or PIP_INDEX_URL naming an index this machine reaches)"
    else
      log "the pinned packages could not be installed: pip failed (its errors above say why)"
    fi
    exit 1
  fi
  echo "$want" > .setup-stamp-pip
fi

# 3. The extension modules (ninja rebuilds only what changed).
export PATH="$ROOT/.venv/bin:$PATH"
if [ "$SANITIZE" = 1 ]; then
  BUILD=build-asan
  OUT=$ROOT/build-asan/pkg/kesmo_agent_backend/optimizer
  EXTRA=(-DKESMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
  BUILD=build
  OUT=$ROOT/src/kesmo_agent_backend/optimizer
  EXTRA=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
WERROR=OFF
[ -n "${CI:-}" ] && WERROR=ON
# Another user's build (a checkout that root set up, run by a user who may only read it): ninja could not even
# check it, so the modules built there are used as they are.
if [ -f "$BUILD/build.ninja" ] && [ ! -w "$BUILD" ] && compgen -G "$OUT/*.so" >/dev/null; then
  log "$BUILD belongs to another user: using the modules built there as they are"
  exit 0
fi
if [ ! -f "$BUILD/build.ninja" ] || [ "$(cat "$BUILD/.werror" 2>/dev/null)" != "$WERROR" ]; then
  log "configuring $BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
    -DKESMO_OUTPUT_DIR="$OUT" -DKESMO_WERROR="$WERROR" "${EXTRA[@]}" >/dev/null
  echo "$WERROR" > "$BUILD/.werror"
fi
# Ninja's output goes to the log; its progress ([n/N]) shows on standard error while the compiler runs: one
# updating line on a terminal, a line every 15 s otherwise (CI logs), then the time it took.
build_progress() {
  local line shown="" last=-15 started=$SECONDS
  : > "$BUILD/last-build.log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$BUILD/last-build.log"
    [[ $line =~ ^\[([1-9][0-9]*/[0-9]+)\]\  ]] || continue   # [0/N]: only the glob re-check
    shown=${BASH_REMATCH[1]}
    if [ -t 2 ]; then
      printf '\r[setup] building %s: %s ' "$BUILD" "$shown" >&2
    elif (( SECONDS - last >= 15 )); then
      log "building $BUILD: $shown"
      last=$SECONDS
    fi
  done
  if [ -n "$shown" ]; then
    [ -t 2 ] && printf '\r\033[K' >&2
    log "built $BUILD in $((SECONDS - started)) s"
  fi
}
status=0
cmake --build "$BUILD" -- -j"$(nproc)" 2>&1 | build_progress || status=$?
grep -vE '^(\[[0-9]+/[0-9]+\] |ninja: no work to do)' "$BUILD/last-build.log" >&2 || true
[ "$status" = 0 ] || { log "build failed ($BUILD/last-build.log)"; exit "$status"; }
if [ "$SANITIZE" = 1 ]; then
  # The sanitizer package tree gets the Python side of the package too.
  mkdir -p "$OUT"
  find src/kesmo_agent_backend/optimizer -maxdepth 1 -type f ! -name '*.so' -exec cp -u {} "$OUT"/ \;
fi
