#!/usr/bin/env bash
# tvmanager start, status, stop against a real PostgreSQL cluster: the main process and four
# workers in order with their pid-file lines, the listing and its count, the ordered stop
# seen in the event rows, a worker killed by hand (not restarted, the rest still stop), a
# main process killed by hand (start replaces the leftovers, stop kills them), and no
# shared-memory segment left behind.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox
sed -i "s/^MONITOR = .*/MONITOR = 73'00/" /usr/talvero/conf/faultcode.conf  # a quote in a stored value

tvm() { tvm_run "$out/$1" netns_exec rec "$bin/tvmanager" "${@:2}"; }
# The event rows since the last truncate, in insert order: type|contents (without the
# scheduler's once-a-minute count, which may fall anywhere).
rows() {
  pg_query "select r_log_type || '|' || r_log_contents from sm_log_info
            where r_log_contents not like '[SCHEDULER] Enrolled Processes = %' order by ctid"
}
clear_rows() { pg_query "truncate sm_log_info" >/dev/null; }
row_exists() { [ "$(pg_query "select count(*) from sm_log_info where r_log_contents = \$\$$1\$\$")" != 0 ]; }
# expect_rows TEXT [cut]: the rows are TEXT, or with "cut" (a stop whose cascade tvmanager
# killed once it had come past the step judged, see tvm_stop) its first lines, as far as the
# cascade came.
expect_rows() {
  local got want=$1
  got=$(rows)
  if [ "${2:-}" = cut ]; then
    want=
    [ -z "$got" ] || want=$(head -n "$(grep -c '' <<<"$got")" <<<"$1")
  fi
  [ "$got" = "$want" ] || { echo "--- expected${2:+ (the first lines)}"; echo "$1"; echo "--- got"; echo "$got"; tvm_fail "event rows"; }
  # the times never go backwards along the insert order
  got=$(pg_query "select count(*) from (select r_log_date || r_log_time as t, lag(r_log_date || r_log_time)
                  over (order by ctid) as p from sm_log_info) x where t < p")
  [ "$got" = 0 ] || tvm_fail "event times out of order"
}
# The pid file of a daemon other than the one given (a stopped daemon's file stays until the
# next daemon replaces it, which may be after tvmanager's listing on a busy machine).
new_pidfile() { tvm_pidfile_complete && [ "$(tvm_pid TVDAEMON)" != "$1" ]; }
expect_pidfile() {
  local names
  names=$(sed 's/=.*//' /usr/talvero/pid/tvdaemon.pid | tr '\n' ' ')
  [ "$names" = "SCHEDULER EXECUTER MONITOR LISTENER TVDAEMON " ] || tvm_fail "pid file: $(cat /usr/talvero/pid/tvdaemon.pid)"
  local m s e o l
  m=$(tvm_pid TVDAEMON) s=$(tvm_pid SCHEDULER) e=$(tvm_pid EXECUTER) o=$(tvm_pid MONITOR) l=$(tvm_pid LISTENER)
  ((m < s && s < e && e < o && o < l)) || tvm_fail "workers not forked in order: $(cat /usr/talvero/pid/tvdaemon.pid)"
}
# The stop rows of the workers given as NAME:pid, in that order, with the main's countdown.
stop_rows() {
  local left=$1 w name pid txt
  shift
  for w in "$@"; do
    name=${w%%:*} pid=${w#*:}
    case $name in
      SCHEDULER) txt="7100|[SCHEDULER] ProcessScheduler : SIGTERM"$'\n'"7100|[SCHEDULER] Scheduler is terminated" ;;
      EXECUTER) txt="7200|[EXECUTER] ProcessExecuter : SIGTERM"$'\n'"7200|[EXECUTER] Executer is terminated" ;;
      MONITOR) txt="73'00|[MONITOR] ProcessMonitor : SIGTERM"$'\n'"73'00|[MONITOR] Monitor is terminated" ;;
      LISTENER) txt="7400|[LISTENER] ProcessListener : SIGTERM"$'\n'"7400|[LISTENER] Listener is terminated" ;;
    esac
    left=$((left - 1))
    echo "$txt"
    echo "7000|[TVDAEMON] [$pid Process] is terminated. status = 0, $left processes reamin"
  done
  echo "7000|[TVDAEMON] tvaemon is terminated"
}

# ---- stop without a daemon
tvm stop0 stop
tvm_expect_exact "$out/stop0" $'\n\ntvdaemon is not existedtvdaemon: [TVMANAGER] [tvdaemon is not existed]\n\n' 0

# ---- start: main process and four workers in order
tvm start1 start
[ "$TVM_RC" = 0 ] || tvm_fail "start exited with $TVM_RC"
tvm_wait_for 1200 new_pidfile ""
expect_pidfile
main1=$(tvm_pid TVDAEMON) sch=$(tvm_pid SCHEDULER) exe=$(tvm_pid EXECUTER) mon=$(tvm_pid MONITOR) lis=$(tvm_pid LISTENER)
# each process writes its start row on its own connection: compared as a set (the fork order
# is checked by the pids above), once all five have come
tvm_wait_for 600 eval '[ "$(rows | wc -l)" -ge 5 ]'
got=$(rows | sort)
[ "$got" = "$(printf '%s\n' "7000|[TVDAEMON] tvdaemon started" "7100|[SCHEDULER] Scheduler started" \
  "7200|[EXECUTER] Executer started" "73'00|[MONITOR] Monitor started" "7400|[LISTENER] Listener started" | sort)" ] ||
  tvm_fail "start rows: $got"
for w in "SCHEDULER:$sch" "EXECUTER:$exe" "MONITOR:$mon" "LISTENER:$lis"; do
  tvm_expect_in "$out/start1" "[pid] = ${w#*:}, [ppid] = $main1, [name] = ${w%%:*}"
done
tvm_expect_in "$out/start1" "[pid] = $main1, [ppid] = "

# ---- status lists them and exits with their count
tvm status1 status
[ "$TVM_RC" = 5 ] || tvm_fail "status exited with $TVM_RC"
[ "$(grep -c '^\[pid\] = ' "$out/status1")" = 5 ] || tvm_fail "status listing: $(cat "$out/status1")"
tvm_expect_in "$out/status1" "[pid] = $main1, [ppid] = 1, [name] = TVDAEMON"

# ---- a second start leaves the running daemon alone
tvm start2 start
tvm_expect_in "$out/start2" $'\ntvdaemon is already exited\ntvdaemon: [TVMANAGER] [tvdaemon is already exited]\n'
[ "$(tvm_pid TVDAEMON)" = "$main1" ] && [ "$(tvm_daemon_count)" = 5 ] || tvm_fail "second start changed the daemon"

# ---- both tables exist only as segments already marked for removal
segs=$(tvm_segments_of "$main1")
[ "$(echo $segs | wc -w)" = 2 ] || tvm_fail "segments of $main1: '$segs'"
for id in $segs; do
  ipcs -m | awk -v id="$id" '$2 == id' | grep -Eq ' (400|417600) +[0-9]+ +dest' || tvm_fail "segment $id: $(ipcs -m | awk -v id="$id" '$2 == id')"
done

# ---- stop: one worker after the other, then the main process (tvm_stop: a stop that load made
# outlast tvmanager's grace is cut; accepted only when all four workers had ended in order, the
# main process's own last row may be missing)
clear_rows
cut=
tvm_stop "$out/stop1" row_exists "[TVDAEMON] [$lis Process] is terminated. status = 0, 0 processes reamin" || cut=cut
expect_rows "$(stop_rows 4 "SCHEDULER:$sch" "EXECUTER:$exe" "MONITOR:$mon" "LISTENER:$lis")" $cut
[ -z "$(tvm_segments_of "$main1")" ] || tvm_fail "segments left after stop"

# ---- a worker killed by hand is not started again; the rest still stop in order
tvm start3 start
tvm_wait_for 1200 new_pidfile "$main1"
expect_pidfile
main3=$(tvm_pid TVDAEMON) sch=$(tvm_pid SCHEDULER) exe=$(tvm_pid EXECUTER) mon=$(tvm_pid MONITOR) lis=$(tvm_pid LISTENER)
clear_rows
kill -KILL "$mon"
tvm_wait_for 600 row_exists "[TVDAEMON] [$mon Process] is terminated. status = 9, 3 processes reamin"
# A monitor started again would also be signalled by the stop below, in its slot: its rows
# would break the cascade's.
tvm status3 status
[ "$TVM_RC" = 4 ] || tvm_fail "status after the monitor was killed: $TVM_RC"
grep -q "name] = MONITOR" "$out/status3" && tvm_fail "a monitor is listed again"
[ "$(tvm_pid MONITOR)" = "$mon" ] || tvm_fail "pid file rewritten"
clear_rows
cut=
# a cut stop must have come past the dead monitor's slot: the listener was signalled
tvm_stop "$out/stop3" row_exists "[LISTENER] ProcessListener : SIGTERM" || cut=cut
expect_rows "$(stop_rows 3 "SCHEDULER:$sch" "EXECUTER:$exe" "LISTENER:$lis")" $cut

# ---- the main process killed by hand: start replaces the leftovers, stop kills them
tvm start4 start
tvm_wait_for 1200 new_pidfile "$main3"
main4=$(tvm_pid TVDAEMON)
old_workers=$(sed -n '/^TVDAEMON=/!s/.*=//p' /usr/talvero/pid/tvdaemon.pid)
kill -KILL "$main4"
tvm_wait_for 600 eval '! kill -0 '"$main4"
tvm start5 start
tvm_expect_in "$out/start5" $'\ntvdaemon is terminated\ntvdaemon: [TVMANAGER] [tvdaemon is terminated]\n'
tvm_wait_for 1200 new_pidfile "$main4"
expect_pidfile
main5=$(tvm_pid TVDAEMON)
[ "$main5" != "$main4" ] || tvm_fail "no new daemon"
# killed by start; their ends are collected by this namespace's first process
for p in $old_workers; do sandbox_wait 600 eval "! kill -0 $p 2>/dev/null" || tvm_fail "leftover worker $p still runs"; done
[ "$(tvm_daemon_count)" = 5 ] || tvm_fail "expected 5 processes after the restart"

kill -KILL "$main5"
tvm_wait_for 600 eval '! kill -0 '"$main5"
tvm stop5 stop
tvm_expect_in "$out/stop5" $'\ntvdaemon is stopped forcelytvdaemon: [TVMANAGER] [tvdaemon is stopped forcely]\n\n'
tvm_wait_for 600 tvm_no_daemon

# ---- no segment of any of these daemons is left, however they ended
for m in "$main1" "$main3" "$main4" "$main5"; do
  [ -z "$(tvm_segments_of "$m")" ] || tvm_fail "segments of $m left: $(tvm_segments_of "$m")"
done
[ -z "$(tvm_own_segments)" ] || tvm_fail "segments left: $(tvm_own_segments)"
echo ok
