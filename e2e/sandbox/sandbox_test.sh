#!/usr/bin/env bash
# The sandbox helpers undo everything they set up, whether the test ends well, fails or is killed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail=0
# a process counts as gone once only its zombie is left (pid 1 reaps late here)
gone() { [ ! -e /proc/$1 ] || grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

for mode in ok fail hang; do
  info=$(mktemp)
  if [ "$mode" = hang ]; then
    "$here/child.sh" "$mode" "$info" &
    pid=$!
    for _ in $(seq 100); do grep -q '^tables=' "$info" && break; sleep 0.2; done
    kill -TERM "$pid"
    wait "$pid"
  else
    "$here/child.sh" "$mode" "$info"
  fi
  rc=$?
  # shellcheck disable=SC1090
  pgpid= pgdir= fsroot= ns= tables=
  source <(sed 's/^ns=\(.*\)$/ns="\1"/' "$info")
  echo "--- $mode (exit $rc)"
  check "$mode: child ran (exit status kept)" "[ -n \"\${pgpid:-}\" ] && case $mode in ok) [ $rc -eq 0 ];; *) [ $rc -ne 0 ];; esac"
  check "$mode: schema loaded" "[ \"\${tables:-0}\" -gt 0 ] || [ ! -f '$here/../../db/schema.sql' ]"
  check "$mode: postgres stopped" "gone ${pgpid:-0}"
  check "$mode: cluster folder removed" "[ ! -e '${pgdir:-/nonexistent}' ]"
  check "$mode: sandbox root removed" "[ ! -e '${fsroot:-/nonexistent}' ]"
  check "$mode: namespaces removed" "! ip netns list | grep -qE '^(${ns// /|})( |\$)' && [ ! -e /run/netns/${ns%% *} ]"
  check "$mode: host folders untouched" "[ ! -e /usr/talvero/pid/marker ] && [ ! -e /var/REC/marker ] && [ ! -e /var/www/html/work/conf/marker ]"
  rm -f "$info"
  unset pgpid pgdir fsroot ns tables
done
exit $fail
