#!/usr/bin/env bash
# Nothing an end-to-end test starts outlives it, however it ends. Each run below goes through
# scripts/sandbox/isolate as ctest runs the tests:
#   - the sandbox helpers (child.sh): a normal end, set -e, SIGTERM and SIGKILL of the
#     isolate process (as ctest's time-out kill);
#   - every e2e family (family_child.sh) with its own set-up as far as its servers, once ended
#     by a check that fails on purpose and once by SIGKILL of the test's shell from outside.
# Then no process of it runs (in its pid, mount or network namespaces, or anywhere in this
# test's own pid namespace), its namespaces, mounts and temporary folders are gone, and this
# test's /tmp, /dev/shm, mounts and `ip netns list` are as they were.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ISOLATE=$here/../../scripts/sandbox/isolate
# a pid namespace of its own, so that "no process left" means anything but this script
[ "${TALVERO_ISOLATED:-}" = 1 ] || exec "$ISOLATE" "$0" "$@"

fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }
dir=$(mktemp -d /tmp/cleanup.XXXXXX)

state() {
  echo "-- mounts"; findmnt -rn -o TARGET,SOURCE,FSTYPE | sort
  echo "-- /tmp"; ls -A /tmp
  echo "-- /dev/shm"; ls -A /dev/shm
  echo "-- netns"; ip netns list
}
before=$(state)

# Processes other than this script (the ps is its only child when this runs) into $dir/others.
others() {
  ps -e -o pid=,ppid=,stat=,args= >"$dir/ps"
  awk -v me=$$ '$1 != 1 && $1 != me && $2 != me && $3 !~ /^Z/' "$dir/ps" >"$dir/others"
}

# ns_users INFO: processes (not zombies) in any namespace the run reported (pid, mount or network).
ns_users() {
  local p ns
  local -A mine=()
  for ns in $(sed -n 's/^\(pidns\|mntns\|netns\)=//p' "$1"); do mine[$ns]=1; done
  for p in /proc/[0-9]*; do
    grep -q '^State:.*Z' "$p/status" 2>/dev/null && continue
    for ns in pid mnt net; do
      ns=$(stat -L -c %i "$p/ns/$ns" 2>/dev/null) || continue
      [ -n "${mine[$ns]:-}" ] && { echo "${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"; break; }
    done
  done
}

# shell_of INFO: this namespace's pid of the shell the run reported (by its pid namespace and
# its pid there).
shell_of() {
  local p ns inner
  ns=$(sed -n 's/^pidns=//p' "$1") inner=$(sed -n 's/^shell=//p' "$1")
  for p in /proc/[0-9]*; do
    [ "$(stat -L -c %i "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
    [ "$(awk '/^NSpid:/ { print $NF }' "$p/status" 2>/dev/null)" = "$inner" ] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}

# start NAME CMD...: the command through isolate, its report on fd 7 into $dir/NAME.info.
start() {
  local name=$1; shift
  : >"$dir/$name.info"
  "$ISOLATE" "$@" 7>"$dir/$name.info" >"$dir/$name.log" 2>&1 &
  eval "pid_$name=$!"
}
# reported NAME: waits for the run's report (or its end); a set-up's own waits are bounded by
# the suite's 120 s for a program's start, and the families set up side by side.
reported() {
  sandbox_wait_s 300 eval "grep -q '^end=1' '$dir/$1.info' || ! kill -0 \$pid_$1"
  grep -q '^end=1' "$dir/$1.info"
}
# Waits up to $1 seconds for the command (by the clock: a loaded machine is slow).
sandbox_wait_s() {
  local end=$(($(date +%s) + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}
# finish NAME [SECONDS]: waits for the run (up to 120 s or as given), sets rc_NAME.
finish() {
  local pid
  pid=$(eval echo "\$pid_$1")
  if ! sandbox_wait_s "${2:-120}" eval "! kill -0 $pid"; then
    echo "FAIL $1: still running after ${2:-120} s; killed"
    fail=1
    kill -KILL "$pid"
  fi
  wait "$pid"
  eval "rc_$1=$?"
}

# judge NAME WANT_RC: the checks of one run.
judge() {
  local name=$1 want=$2 info=$dir/$1.info rc root names left failed=$fail
  fail=0
  rc=$(eval echo "\$rc_$name")
  root=$(sed -n 's/^root=//p' "$info") names=$(sed -n 's/^names=//p' "$info")
  check "$name: set up as far as its servers ($(sed -n 's/^servers=//p' "$info") running)" \
    "grep -q '^end=1' '$info' && [ \"\$(sed -n 's/^servers=//p' '$info')\" -gt 0 ]"
  check "$name: exit status $rc kept" "case $want in 0) [ $rc = 0 ];; *) [ $rc != 0 ];; esac"
  # a kill from outside ends the processes below it one after the other: some time for that
  sandbox_wait_s 60 eval "[ -z \"\$(ns_users '$info')\" ]"
  left=$(ns_users "$info")
  check "$name: nothing runs in its namespaces${left:+: $left}" "[ -z \"\$left\" ]"
  check "$name: its network namespaces are gone" "[ -n '$names' ] && ! ip netns list | grep -qwE '(${names// /|})'"
  check "$name: its sandbox root is not here" "[ -n '$root' ] && [ ! -e '$root' ]"
  if [ "$fail" != 0 ]; then
    echo "--- $name output"; tail -30 "$dir/$name.log"
  fi
  [ "$failed" = 0 ] || fail=$failed
}

# after WHAT: nothing of the runs is left in this test's namespaces.
after() {
  local left
  others
  left=$(cat "$dir/others")
  check "$1: no process left" "[ -z \"\$left\" ]" || true
  [ -z "$left" ] || echo "$left"
  check "$1: mounts, /tmp, /dev/shm and network namespaces as before" "[ \"\$(state)\" = \"\$before\" ]"
  [ "$(state)" = "$before" ] || diff <(echo "$before") <(state)
}

# ---- the sandbox helpers
for mode in ok fail; do
  start "helpers_$mode" "$here/child.sh" "$mode"
  finish "helpers_$mode" 300
  judge "helpers_$mode" "$([ $mode = ok ] && echo 0 || echo 1)"
  check "helpers_$mode: schema loaded" "[ \"\$(sed -n 's/^tables=//p' '$dir/helpers_$mode.info')\" -gt 0 ]"
done
# SIGTERM as a user sends it, SIGKILL as ctest's time-out kill sends it, to the isolate process
for sig in TERM KILL; do
  start "helpers_$sig" "$here/child.sh" hang
  reported "helpers_$sig"
  kill -"$sig" "$(eval echo "\$pid_helpers_$sig")"
  finish "helpers_$sig"
  judge "helpers_$sig" 1
done
check "host folders untouched" "[ ! -e /usr/talvero/pid/marker ] && [ ! -e /var/REC/marker ] && [ ! -e /var/www/html/work/conf/marker ]"
after "helpers"

# ---- every family, side by side: a failing check, then SIGKILL of the test's shell
families="zelk sip recording servers tvmanager filerelay"
for f in $families; do start "${f}_fail" "$here/family_child.sh" "$f" fail; done
# (the set-ups run meanwhile: room for a loaded machine)
for f in $families; do finish "${f}_fail" 300; judge "${f}_fail" 1; done
after "families, failed check"

for f in $families; do start "${f}_kill" "$here/family_child.sh" "$f" hang; done
for f in $families; do
  if reported "${f}_kill" && shell=$(shell_of "$dir/${f}_kill.info"); then
    kill -KILL "$shell"
  else
    echo "FAIL ${f}_kill: no shell to kill"
    fail=1
    kill -KILL "$(eval echo "\$pid_${f}_kill")"
  fi
done
for f in $families; do finish "${f}_kill"; judge "${f}_kill" 1; done
after "families, SIGKILL"

rm -rf "$dir"
exit $fail
