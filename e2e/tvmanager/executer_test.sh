#!/usr/bin/env bash
# The scheduler wakes only a live executer of its own daemon. The executer is killed, its end
# collected, and its pid handed to an unrelated process (ns_last_pid in the test's own pid
# namespace); a backup row due every minute then makes the scheduler enrol a job. That
# process must never be signalled (it blocks SIGUSR1 and SIGTERM, so a signal sent to it stays
# pending where the test sees it, however late it looks), the pass must say that its jobs are
# not started, and a SIGTERM still stops the remaining workers and the daemon.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox
TVM_SHOW=("$out/daemon")
printf '#!/bin/sh\necho ran >>/usr/talvero/log/jobs\n' >"$bin/job.sh"
chmod +x "$bin/job.sh"
pg_query "insert into sm_backup_setting values ('*', '*', '*', '*', 'job.sh', '', '', '', '')" >/dev/null

tvm_run "$out/daemon" netns_exec rec "$bin/tvdaemon" "talvero daemon"
tvm_wait_for 1200 tvm_pidfile_complete
executer=$(tvm_pid EXECUTER)
kill -KILL "$executer"
tvm_wait_for 600 grep -qF "[$executer Process] is terminated" "$out/daemon"

passes() { pg_query "select count(*) from sm_log_info where r_log_contents like '[SCHEDULER] Enrolled Processes = %'"; }
not_started() {
  pg_query "select count(*) from sm_log_info where r_log_contents =
    '[SCHEDULER] Executer is not running: the 1 enrolled processes are not started'"
}
# The next process made in this namespace gets the executer's pid (tried again when another
# process, a database backend for instance, took it first).
victim=$("$TVM_PY" - "$executer" <<'PY'
import os, signal, sys
want = int(sys.argv[1])
for _ in range(100):
    with open('/proc/sys/kernel/ns_last_pid', 'w') as f:
        f.write(str(want - 1))
    pid = os.fork()
    if pid == 0:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.execvp('sleep', ['sleep', '600'])
    if pid == want:
        print(pid)
        sys.exit(0)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
sys.exit(1)
PY
) || tvm_fail "no process got pid $executer"
sandbox_defer "kill -KILL $victim"
alive() { [ "$(cat "/proc/$victim/comm" 2>/dev/null)" = sleep ] && ! grep -q '^[0-9]* (sleep) Z' "/proc/$victim/stat"; }
# alive, and no signal sent to it (pending for the process or its thread)
untouched() {
  local key v
  alive || return 1
  while read -r key v; do
    case $key in SigPnd: | ShdPnd:) [ "$v" = 0000000000000000 ] || return 1 ;; esac
  done <"/proc/$victim/status"
}
# the child may not have replaced python by sleep yet
tvm_wait_for 600 alive
before=$(passes) said=$(not_started)

# A pass that enrols the job after the pid changed hands (the first alarm comes 10 s after the
# start; on a slow start the next minute's, up to 70 s later). The pass writes its count, then
# either wakes the executer or, having sent nothing, says that it cannot.
tvm_wait_for 1200 eval '[ "$(passes)" -gt "$before" ]'
sandbox_wait 600 eval '[ "$(not_started)" -gt "$said" ]' || true
untouched || tvm_fail "the process that took over the executer's pid was signalled: $(grep Pnd: "/proc/$victim/status")"
[ "$(not_started)" -gt "$said" ] || tvm_fail "the pass does not say that its jobs are not started"
[ ! -e /usr/talvero/log/jobs ] || tvm_fail "a job ran without an executer"

kill -TERM "$(tvm_pid TVDAEMON)"
tvm_wait_for 600 tvm_no_daemon
tvm_expect_in "$out/daemon" "[TVDAEMON] [tvaemon is terminated]"
untouched || tvm_fail "the stop signalled the process with the executer's pid"
echo ok
