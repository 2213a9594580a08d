#!/usr/bin/env bash
# A stop inside a pass of several jobs: 100 rows are due in the same minute, so the executer
# starts 100 jobs 100 ms apart. The first job stops the executer (SIGSTOP) and sends SIGTERM to
# the daemon's main process; the test lets the executer go on once the stop's SIGTERM waits
# for it, so the stop reaches the executer while the rest of the pass is still to be started,
# however long the main process takes to get there. Every job of the pass must run once, the
# executer must have seen its SIGTERM before the pass ended (otherwise the test proves
# nothing), and the daemon must end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox
TVM_SHOW=("$out/daemon")
jobs=/usr/talvero/log/jobs
cat >"$bin/job.sh" <<'JOB'
#!/bin/sh
echo "$1" >>/usr/talvero/log/jobs
if [ "$1" = 1 ]; then
  kill -STOP "$(sed -n 's/^EXECUTER=//p' /usr/talvero/pid/tvdaemon.pid)"
  kill -TERM "$(sed -n 's/^TVDAEMON=//p' /usr/talvero/pid/tvdaemon.pid)"
fi
JOB
chmod +x "$bin/job.sh"
count=100
pg_query "insert into sm_backup_setting
  select '*', '*', '*', '*', 'job.sh', g::text, '', '', '' from generate_series(1, $count) g" >/dev/null

tvm_run "$out/daemon" netns_exec rec "$bin/tvdaemon" "talvero daemon"
tvm_wait_for 1200 tvm_pidfile_complete
executer=$(tvm_pid EXECUTER)
# SIGTERM (15) pending for the held executer: bit 14 of one of its pending sets
term_pending() {
  local key v
  while read -r key v; do
    case $key in SigPnd: | ShdPnd:) ((16#$v & 0x4000)) && return 0 ;; esac
  done <"/proc/$executer/status"
  return 1
}
# The first alarm comes 10 s after the start (on a slow start the next minute's, up to 70 s
# later); the first job then stops the daemon.
tvm_wait_for 1200 eval 'term_pending || tvm_no_daemon'
kill -CONT "$executer" 2>/dev/null || true
tvm_wait_for 900 tvm_no_daemon
tvm_expect_in "$out/daemon" "[EXECUTER] [ProcessExecuter : SIGTERM]"
tvm_expect_in "$out/daemon" "[TVDAEMON] [tvaemon is terminated]"
# The jobs started before the executer ended may still be running.
all() { [ "$(sort -u "$jobs" 2>/dev/null | wc -l)" = "$count" ]; }
sandbox_wait 1200 all || {
  echo "--- jobs that ran: $(sort -n "$jobs" | tr '\n' ' ')"
  tvm_fail "not every job of the pass ran"
}
[ "$(wc -l <"$jobs")" = "$count" ] || tvm_fail "a job ran twice: $(sort -n "$jobs" | uniq -d | tr '\n' ' ')"
# The stop came inside the pass: a job was started after the executer's SIGTERM.
awk '/\[EXECUTER\] \[ProcessExecuter : SIGTERM\]/ { t = 1 } t && /\[EXECUTER\] \[pid = [0-9]+\]$/ { f = 1 } END { exit !f }' \
  "$out/daemon" || tvm_fail "the SIGTERM did not reach the executer inside the pass"
echo ok
