#!/usr/bin/env bash
# How ZELK starts and ends outside the plain foreground run: without arguments (or with any
# command line other than the single "nodaemon") it detaches and the first process exits 0;
# started with SIGINT blocked, as the process manager starts it, SIGINT leaves it running;
# with the database down it writes its pid file and exits 1 after the 3-s pause.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
set -e
zelk_sandbox
ns=$(netns_name rec)
set +e

# Runs ZELK with the given arguments as the process manager would, returns when the first
# process has ended; prints its exit status and the daemon's pid.
run_daemon() {
  rm -f /usr/talvero/pid/ZELK.pid
  local t0 rc
  t0=$(date +%s%N)
  ip netns exec "$ns" "$ZELK" "$@" >>"$TALVERO_FSROOT/daemon.out" 2>&1
  rc=$?
  echo "$rc $((($(date +%s%N) - t0) / 1000000))"
}

for args in "" "nodaemon extra"; do
  : >"$TALVERO_FSROOT/daemon.out"
  rm -rf /usr/talvero/log/*
  read -r rc ms < <(run_daemon $args)
  label="daemon [${args:-no arguments}]"
  # a first process that stayed in the foreground would not end at all: 30 s holds on a busy machine
  check "$label: first process exits 0 at once ($ms ms)" "[ $rc = 0 ] && [ $ms -lt 30000 ]"
  # (the daemon writes it after the first process ended: on a busy machine that takes its time)
  sandbox_wait 300 test -s /usr/talvero/pid/ZELK.pid
  pid=$(cat /usr/talvero/pid/ZELK.pid)
  sandbox_defer "kill -KILL $pid"
  check "$label: the daemon runs in a session of its own" "[ \"\$(ps -o sid= -p $pid | tr -d ' ')\" = $pid ]"
  wait_for_log "Capture complete." 120
  nargs=$((1 + $(wc -w <<<"$args")))
  check "$label: start line" "log_has 'PROCESS START: DAEMON MODE : argc[$nargs] argv[$ZELK][$( [ -n "$args" ] && echo nodaemon || echo '(null)')]'"
  kill -INT "$pid"
  # (its stop is bounded: 5 s for the threads, then what a busy machine takes to exit)
  wait_gone "$pid" 60
  check "$label: ends on SIGINT" "! kill -0 $pid 2>/dev/null"
  check "$label: BYE..." "log_has 'BYE...'"
done
check "two APP EXIT rows" "[ \"\$(pg_query \"select count(*) from sm_log_info where r_log_type='9999' and r_log_contents='APP EXIT'\")\" = 2 ]"

# SIGINT blocked from the start (the process manager's workers block every signal).
rm -rf /usr/talvero/log/*
ip netns exec "$ns" /usr/bin/python3 -c '
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
os.execv(sys.argv[1], [sys.argv[1], "nodaemon"])' "$ZELK" >/dev/null 2>&1 &
pid=$!
sandbox_defer "kill -KILL $pid"
wait_for_log "Capture complete." 120
# sigint_held PID: SIGINT waits at the process and every thread of it blocks it (a thread in
# sigwait for it does not: the wait unblocks it): no thread took it, and none can. (A thread
# that ended meanwhile is passed over.)
sigint_held() {
  local f m
  m=$(awk '/^ShdPnd:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  ((16#${m:-0} & 2)) || return 1
  for f in /proc/"$1"/task/*/status; do
    m=$(awk '/^SigBlk:/ { print $2 }' "$f" 2>/dev/null) && [ -n "$m" ] || continue
    ((16#${m:-0} & 2)) || return 1
  done
}
kill -INT $pid
# What ZELK does with a SIGINT starts when a thread takes it. kill has queued it by now: still
# waiting, blocked everywhere, it was never taken, so nothing it would do has begun.
check "SIGINT blocked at start: held, not taken; still running, no BYE" \
  "sigint_held $pid && kill -0 $pid 2>/dev/null && ! log_has 'BYE...'"
kill -TERM $pid
wait $pid
check "SIGTERM ends it" "[ $? = 143 ]"

# Database down.
rm -rf /usr/talvero/log/* /usr/talvero/pid/ZELK.pid
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -m fast -w -t "$PG_WAIT_SECONDS" stop >/dev/null
t0=$(date +%s)
ip netns exec "$ns" "$ZELK" nodaemon >"$TALVERO_FSROOT/down.out" 2>&1 &
pid=$!
wait $pid
rc=$?
took=$(($(date +%s) - t0))
check "database down: exit status 1 after the pause" "[ $rc = 1 ] && [ $took -ge 3 ]"
check "database down: pid file written" "[ \"\$(cat /usr/talvero/pid/ZELK.pid)\" = $pid ]"
check "database down: log lines" "log_has 'PGError Msg[' && log_has 'connection fail'"
check "database down: default log folder and settings" "log_has 'Log Folder[/usr/talvero/log] Delete set[200]'"
exit $fail
