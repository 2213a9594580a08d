#!/usr/bin/env bash
# The backup schedule end to end: tvdaemon runs under a fixed clock (faketime, starting at
# 09:29:55 on 14 July) against rows of sm_backup_setting; at the first alarm (10 s after the
# start, minute 30) the scheduler enrols the due rows and the executer runs the test job with
# its four arguments, as an argument vector, with a clean signal mask. A row without a
# program does not end that minute's jobs; rows for minute 29, month 13, with a path as
# their program or with an argument longer than its field never run anything (the columns
# count characters, the fields bytes: a 93-character folder of Hangul is 261 bytes, a
# 4-character type 12; such a row is refused, never cut into another path).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox
TVM_SHOW=("$out/daemon")
jobs=/usr/talvero/log/jobs
cat >"$bin/job.sh" <<'JOB'
#!/bin/bash
# the mask as the job got it, read by the shell itself (no command of its own running)
while read -r key value; do [ "$key" = SigBlk: ] && mask=$value; done </proc/$$/status
printf '%s|%s|%s|%s|%s|%s|%s\n' "${0##*/}" "$1" "$2" "$3" "$4" "$#" "$mask" >>/usr/talvero/log/jobs
JOB
chmod +x "$bin/job.sh"
cat >"$TALVERO_FSROOT/evil" <<'EVIL'
#!/bin/sh
touch /usr/talvero/log/evil
EVIL
chmod +x "$TALVERO_FSROOT/evil"
cp "$TALVERO_FSROOT/evil" /usr/talvero/evil

pg_query "insert into sm_backup_setting values
  ('7', '14', '9', '30', 'job.sh', '/var/REC/Sonmar_Data', '/backup/dir with space', 'older than 7 days', 'full'),
  ('*', '*', '*', '*', '', 'no program', '', '', ''),
  ('1-12', ' *', '8-10,22', '0,30', 'job.sh', 'second', '', \$\$it's\$\$, 'x'),
  ('*', '*', '*', '29', 'job.sh', 'minute 29', '', '', ''),
  ('13', '*', '*', '*', 'job.sh', 'month 13', '', '', ''),
  ('*', '*', '*', '30', '../evil', '', '', '', ''),
  ('*', '*', '*', '30', 'missing.sh', '', '', '', ''),
  ('*', '*', '*', '30', 'job.sh', '/var/REC/$(printf '녹음%.0s' {1..42})', 'long source', '', ''),
  ('*', '*', '*', '30', 'job.sh', 'long type', '', '', '증분백업')" >/dev/null

# libfaketime itself (its wrapper program waits for every process of the clock to end); the
# monotonic clock of the timers stays real.
FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -1)
LD_PRELOAD=$FAKETIME_LIB FAKETIME="@2031-07-14 09:29:55" FAKETIME_DONT_FAKE_MONOTONIC=1 \
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
  tvm_run "$out/daemon" netns_exec rec "$bin/tvdaemon" "talvero daemon"
tvm_wait_for 1200 tvm_pidfile_complete

# The pass is over once each job it enrolled has been started or refused and every started one
# has been collected (a job writes its line before it ends). Then whatever it ran has shown.
matching() { pg_query "select count(*) from sm_log_info where r_log_contents ~ \$re\$$1\$re\$"; }
pass_over() {
  local enrolled started refused
  enrolled=$(pg_query "select coalesce(sum(substring(r_log_contents from '= ([0-9]+)//')::int), -1)
                       from sm_log_info where r_log_contents like '[EXECUTER] Enrolled Process count = %'")
  started=$(matching '^\[EXECUTER\] pid = [0-9]+$')
  refused=$(matching '^\[EXECUTER\] .* : not a program name of ')
  [ "$enrolled" -ge 0 ] && [ $((started + refused)) = "$enrolled" ] &&
    [ "$(matching '^\[EXECUTER\] pid = [0-9]+, status = ')" = "$started" ]
}
tvm_wait_for 600 pass_over
# The executer starts the jobs in queue order, 100 ms apart, but each job writes its line when the
# machine runs it, and the queue follows the table's scan order: the lines are compared as a set.
expected="job.sh|/var/REC/Sonmar_Data|/backup/dir with space|older than 7 days|full|4|0000000000000000
job.sh|second||it's|x|4|0000000000000000"
got=$(LC_ALL=C sort "$jobs" 2>/dev/null || true)
[ "$got" = "$(LC_ALL=C sort <<<"$expected")" ] ||
  { echo "--- expected (in any order)"; echo "$expected"; echo "--- got"; cat $jobs; tvm_fail "jobs"; }
[ ! -e /usr/talvero/log/evil ] || tvm_fail "a path as program name ran"

row() { [ "$(pg_query "select count(*) from sm_log_info where r_log_contents like \$\$$1\$\$")" = "${2:-1}" ]; }
row "[EXECUTER] pid = %, status = 0" 3 || tvm_fail "end rows"  # the two jobs and the failed start
row "[SCHEDULER] Process : job.sh /var/REC/Sonmar_Data /backup/dir with space older than 7 days" ||
  tvm_fail "enrolment row"
row "[SCHEDULER] Enrolled Processes = 4" || tvm_fail "count row"
row "[EXECUTER] Enrolled Process count = 4//0" || tvm_fail "executer count row"
row "[EXECUTER] ../evil : not a program name of /usr/talvero/bin/; the job is not started" || tvm_fail "path refused row"
row "[EXECUTER] /usr/talvero/bin/missing.sh process exeuction failure. error = No such file or directory" ||
  tvm_fail "exec failure row"
row "[SCHEDULER] Process : the due row names no program" || tvm_fail "empty name row"
row "[SCHEDULER] Process : the source folder of job.sh does not fit the job queue" || tvm_fail "long folder row"
row "[SCHEDULER] Process : the type of job.sh does not fit the job queue" || tvm_fail "long type row"
kill -TERM "$(tvm_pid TVDAEMON)"
tvm_wait_for 600 tvm_no_daemon
echo ok
