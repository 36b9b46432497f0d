#!/usr/bin/env bash
# Runs a command from the checkout as a real user that is not root would run it: as root, it takes a uid that
# nothing on this machine uses (no account, no group, no process), that uid's own group and one more as its
# supplementary groups (a login has some), no capability, and a HOME and TMPDIR of its own, removed afterwards.
# Where a folder on the way to the checkout or its interpreter is closed to other users (/root, mode 700, holding
# pyenv's interpreters), the command runs in a private mount namespace that shows just those paths there. It
# changes no file, account or setting of the machine.
#
#   scripts/unprivileged.sh -- COMMAND ARGS...     the command's own exit status
#
# Exit status 125 (one line on standard error) where this machine cannot: not root, no setpriv, no free uid.
# Standard error's first line names the uid.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { echo "usage: scripts/unprivileged.sh -- COMMAND ARGS..." >&2; exit 2; }
cannot() { echo "scripts/unprivileged.sh: $*" >&2; exit 125; }
[ "$(id -u)" = 0 ] || cannot "needs root (to take another uid)"
command -v setpriv >/dev/null && command -v unshare >/dev/null || cannot "needs setpriv and unshare (util-linux)"

# A uid and gid that nothing uses: no account or group of that number, no process running as it.
in_use=" $(ps -e -o uid=,gid= 2>/dev/null | tr -s ' \n' '  ') "
free() { ! getent passwd "$1" >/dev/null && ! getent group "$1" >/dev/null && [[ $in_use != *" $1 "* ]]; }
uid=""
for ((n = 1000; n < 60000; n += 2)); do
  if free "$n" && free "$((n + 1))"; then uid=$n; break; fi
done
[ -n "$uid" ] || cannot "no unused uid between 1000 and 60000"
as_user=(setpriv --reuid="$uid" --regid="$uid" --groups="$uid,$((uid + 1))" --inh-caps=-all)

# Its own HOME and TMPDIR, under a folder of root's that goes when the command ends.
base=$(mktemp -d "${TMPDIR:-/tmp}/kesmo-unprivileged.XXXXXX")
trap 'rm -rf "$base"' EXIT
chmod 755 "$base"
mkdir -m 700 "$base/home" "$base/tmp"
chown "$uid:$uid" "$base/home" "$base/tmp"

# The folders the user cannot pass on the way to each path it needs, and how to show the paths there: a folder
# of root's (mode 755) holding a bind mount of each path, put over the closed one.
python=$(.venv/bin/python -c 'import sys; print(sys.base_prefix)' 2>/dev/null) || cannot "no .venv (run scripts/setup.sh)"
closed_on_the_way() {  # the first folder on the way to $1 that the user may not enter, if any
  local dir="" part
  local -a parts
  IFS=/ read -ra parts <<< "${1#/}"
  for part in "${parts[@]}"; do
    dir+="/$part"
    if ! "${as_user[@]}" test -x "$dir"; then echo "$dir"; return; fi
  done
}
mounts=()
for path in "$ROOT" "$python"; do
  closed=$(closed_on_the_way "$path")
  [ -n "$closed" ] || continue
  [ "$closed" != "$path" ] || cannot "$path is closed to other users"
  view="$base/view${closed//\//_}"
  if [ ! -d "$view" ]; then
    mkdir -m 755 "$view"
    mounts+=("mount --rbind $(printf %q "$view") $(printf %q "$closed")")  # last: with the binds inside it
  fi
  mkdir -p -m 755 "$view/${path#"$closed"/}"
  mounts=("mount --bind $(printf %q "$path") $(printf %q "$view/${path#"$closed"/}")" "${mounts[@]}")
done

echo "scripts/unprivileged.sh: uid $uid, groups $uid $((uid + 1))${mounts[*]:+, in a mount namespace of its own}" >&2
env=(HOME="$base/home" TMPDIR="$base/tmp" USER="user$uid" LOGNAME="user$uid")
status=0
if [ ${#mounts[@]} = 0 ]; then
  "${as_user[@]}" env "${env[@]}" "$@" || status=$?
else
  unshare --mount --propagation private bash -c "set -e; $(printf '%s; ' "${mounts[@]}") exec \"\$@\"" \
    unprivileged "${as_user[@]}" env "${env[@]}" "$@" || status=$?
fi
exit "$status"
