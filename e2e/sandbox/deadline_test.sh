#!/usr/bin/env bash
# The helpers by which a test's waits keep its deadline (scripts/sandbox/lib.sh): sandbox_left,
# sandbox_run, sandbox_ended and sandbox_reap. A deadline that passes must end the test with a
# message naming what it waited for, from the script and from a command substitution alike, and
# cut a program that would never end by itself; without a deadline nothing is cut.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
[ "${TALVERO_ISOLATED:-}" = 1 ] || exec "$top/scripts/sandbox/isolate" "$0" "$@"
unset SANDBOX_DEADLINE SANDBOX_DEADLINE_SECONDS
source "$top/scripts/sandbox/lib.sh"
fail=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }
dir=$(mktemp -d)
sandbox_defer "rm -rf '$dir'"

# ---- sandbox_left
check "no deadline: a wait keeps its own bound" "[ \$(sandbox_left 60) = 60 ]"
now=$(sandbox_now)
check "a far deadline: the wait's own bound" "[ \$(SANDBOX_DEADLINE=$((now + 100000)) sandbox_left 60) = 60 ]"
left=$(SANDBOX_DEADLINE=$((now + 100000)) sandbox_left 1000000)
check "a nearer deadline: what is left of it ($left s)" "[ $left -le 100000 ] && [ $left -gt 99000 ]"
check "a deadline passed: 1 s (0 would mean no bound to curl and timeout)" "[ \$(SANDBOX_DEADLINE=$((now - 10)) sandbox_left 60) = 1 ]"

# ---- sandbox_ended and sandbox_reap
check "a running process has not ended" "! sandbox_ended $$"
# a zombie that no one collects: the child of a program that never waits for it
/usr/bin/python3 -c 'import os, time
p = os.fork()
if p == 0:
    os._exit(0)
print(p, flush=True)
time.sleep(100000)' >"$dir/zombie" &
keeper=$!
sandbox_wait 600 test -s "$dir/zombie"
z=$(cat "$dir/zombie")
sandbox_wait 600 grep -q '^State:.*Z' "/proc/$z/status"
check "a zombie not yet collected has ended" "grep -q '^State:.*Z' /proc/$z/status && sandbox_ended $z"
kill "$keeper"
check "a process that is gone has ended" "sandbox_ended 999999999"
sh -c 'exit 3' &
sandbox_reap 600 $! "a child that ends with 3"
check "sandbox_reap returns the child's status" "[ $? = 3 ]"
sleep infinity &
sandbox_reap 5 $! "a child that never ends" 2>"$dir/reap.err"
check "a child still running after the tries is killed (137) and named" "[ $? = 137 ] && grep -qF 'still running, killed: a child that never ends' '$dir/reap.err'"

# ---- sandbox_run without a deadline: the program as it is
out=$(sandbox_run "a program" sh -c 'echo out; exit 4')
check "no deadline: the program's output and status" "[ $? = 4 ] && [ '$out' = out ]"

# ---- a deadline that passes. The scripts run as a test does (lib.sh sourced, deadline 1 s); each
# must end, which sleep infinity never does by itself.
# deadline_run NAME SCRIPT: runs the script with a deadline of 1 s, its status into $dir/NAME.rc,
# its error output into $dir/NAME.err.
deadline_run() {
  SANDBOX_DEADLINE_SECONDS=1 bash -c "source '$top/scripts/sandbox/lib.sh'; failed() { echo \"told: \$*\" >'$dir/$1.told'; }; $2" \
    >/dev/null 2>"$dir/$1.err" &
  local pid=$!
  if sandbox_wait 600 sandbox_ended $pid; then
    wait $pid
    echo $? >"$dir/$1.rc"
  else
    kill -KILL $pid
    echo "still running" >"$dir/$1.rc"
  fi
}
said() { grep -qF "the test's deadline (1 s) passed while waiting for: $2" "$dir/$1.err"; }

deadline_run run 'SANDBOX_FAIL=failed; sandbox_run "a reply that never comes" sleep infinity; echo "went on" >&2'
check "sandbox_run: the program is cut, the test ends (1) naming the wait ($(cat "$dir/run.rc"))" \
  "[ \"\$(cat $dir/run.rc)\" = 1 ] && said run 'a reply that never comes' && ! grep -q 'went on' $dir/run.err"
check "sandbox_run: the test's SANDBOX_FAIL gets the message" \
  "grep -qF \"told: the test's deadline (1 s) passed while waiting for: a reply that never comes\" $dir/run.told"

deadline_run sub 'x=$(sandbox_run "a reply in a substitution" sleep infinity); echo "went on" >&2'
check "sandbox_run in a command substitution: the script ends too (SIGTERM, 143) ($(cat "$dir/sub.rc"))" \
  "[ \"\$(cat $dir/sub.rc)\" = 143 ] && said sub 'a reply in a substitution' && ! grep -q 'went on' $dir/sub.err"

deadline_run reap 'sleep infinity & sandbox_reap 36000 $! "a program that never ends"; echo "went on" >&2'
check "sandbox_reap: the test ends (1) naming the wait, long before its tries ($(cat "$dir/reap.rc"))" \
  "[ \"\$(cat $dir/reap.rc)\" = 1 ] && said reap 'a program that never ends' && ! grep -q 'went on' $dir/reap.err"

exit $fail
