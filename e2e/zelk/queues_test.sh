#!/usr/bin/env bash
# The text rings against a real server (through the core's workers, by the test tool): a
# burst of 1000 event rows is written in order within seconds (every pass drains the ring),
# code 2001 is never stored, apostrophes are stored, a statement after a server restart is
# run again on the reset connection, and a failing statement is logged under ERRSQL. With the
# server down, statements stay queued in order (a full ring spills to its spool file) and are
# written when it returns, also when the worker was stopped in between; a statement the server
# refuses for its content is dropped, not retried.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
set -e
zelk_sandbox
logs=$TALVERO_FSROOT/probelog

start=$(date +%s)
"$PROBE" "$logs" events 1000 >/dev/null
took=$(($(date +%s) - start))
set +e
# (2 s here on a busy machine: a worker that wrote a few rows per 1-s pass would take minutes)
check "1000 event rows written in ${took}s (under 30)" "[ $took -lt 30 ] && [ \"\$(pg_query 'select count(*) from sm_log_info')\" = 1000 ]"
check "rows in the order they were queued" "[ \"\$(pg_query \"select string_agg(substr(r_log_contents, 7, 4), ',' order by ctid) from sm_log_info\")\" = \"\$(seq -f %04g -s, 0 999)\" ]"
check "apostrophe stored, code and extension" "[ \"\$(pg_query \"select r_log_type||'|'||r_log_ext||'|'||r_log_contents from sm_log_info where r_log_contents like 'event 0042%'\")\" = \"1042|2001|event 0042 it's\" ]"
check "date and time columns" "[ \"\$(pg_query \"select count(*) from sm_log_info where r_log_date ~ '^[0-9]{8}\$' and r_log_time ~ '^[0-9]{6}\$'\")\" = 1000 ]"
check "code 2001 never stored" "[ \"\$(pg_query \"select count(*) from sm_log_info where r_log_type='2001'\")\" = 0 ]"

fifo=$TALVERO_FSROOT/sql.fifo
out=$TALVERO_FSROOT/sql1.out
mkfifo "$fifo"
"$PROBE" "$logs" sql <"$fifo" >"$out" 2>&1 &
probe=$!
sandbox_defer "kill -KILL $probe"
exec 3>"$fifo"
stmt='update sm_ruser_info set r_user_name=$1 where r_user_id=$2'
printf '%s\t%s\t%s\n' "$stmt" "O'Brien" agent01 >&3
sandbox_wait 300 grep -q '^done 1' "$out"
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -m fast -w -t "$PG_WAIT_SECONDS" restart >/dev/null 3>&-  # the server must not hold the pipe open
printf '%s\t%s\t%s\n' "$stmt" "After 'reset'" agent02 >&3
sandbox_wait 300 grep -q '^done 2' "$out"
printf '%s\t%s\n' 'insert into no_such_table values ($1)' "x'y" >&3
sandbox_wait 300 grep -q '^done 3' "$out"
exec 3>&-
wait $probe
check "SQL worker ended on the stop" "[ $? = 0 ]"
check "apostrophe in a parameter stored" "[ \"\$(pg_query \"select r_user_name from sm_ruser_info where r_user_id='agent01'\")\" = \"O'Brien\" ]"
check "statement after a server restart run on the reset connection" "[ \"\$(pg_query \"select r_user_name from sm_ruser_info where r_user_id='agent02'\")\" = \"After 'reset'\" ]"
check "reset logged" "log_has 'Database connection reset. Status[OK]' $logs"
check "failing statement under ERRSQL" "cat $logs/*/ERRSQL/ERRSQL_*.log | grep -qF \"Query[insert into no_such_table values (\\\$1) /* \\\$1='x'y' */]\""
check "and its error under PRINT" "log_has 'ErrMsg[ERROR:  relation \"no_such_table\" does not exist' $logs"

# Outage while the worker runs: 1500 statements (more than the ring) and one the server refuses.
spool=/usr/talvero/spool/ZELK_SQL.spool
rows7() { pg_query "select count(*)||'|'||coalesce(string_agg(substr(r_log_contents, 5), ',' order by ctid), '') from sm_log_info where r_log_type='7'"; }
# a file of its own: the first probe's "done 1" must not pass for this one's, which the shell
# opens only after the pipe has a writer
out=$TALVERO_FSROOT/sql2.out
"$PROBE" "$logs" sql <"$fifo" >"$out" 2>&1 &
probe=$!
sandbox_defer "kill -KILL $probe"
exec 3>"$fifo"
printf 'wait\n' >&3
sandbox_wait 300 grep -q '^done 1' "$out"  # connected
pg_down
printf 'burst\t1000\n' >&3
printf 'queue\t%s\t%s\n' 'insert into no_such_table values ($1)' "during the outage" >&3
printf 'burst\t500\n' >&3
sandbox_wait 300 grep -q '^queued 500' "$out"
# the worker finds the database away and moves the ring into the spool file
sandbox_wait 300 sh -c "[ \$(stat -c %s $spool) -gt 30000 ]"
check "outage: statements kept in the spool file ($(stat -c %s $spool) bytes)" "[ \$(stat -c %s $spool) -gt 30000 ]"
pg_up
printf 'wait\n' >&3
sandbox_wait 300 grep -q '^done 2' "$out"
check "outage: 1500 rows written in order once the server is back" "[ \"\$(rows7)\" = \"1500|\$(seq -f %05g -s, 0 1499)\" ]"
# (the log queue writes the line after the rows: waited for)
check "outage: replay logged" "sandbox_wait 300 eval \"log_has 'SQL worker: database back after' $logs\""
check "outage: refused statement logged once under ERRSQL, not retried" "[ \$(cat $logs/*/ERRSQL/ERRSQL_*.log | grep -cF 'during the outage') = 1 ]"
check "outage: spool file back to its header" "[ \$(stat -c %s $spool) = 16 ]"

# Outage across a stop: what the server did not take waits in the spool file for the next run.
pg_down
printf 'burst\t1200\n' >&3
sandbox_wait 300 grep -q '^queued 1200' "$out"
exec 3>&-
wait $probe
check "stopped during the outage" "[ $? = 0 ] && log_has 'SQL worker: 1200 statements kept in [$spool] for the next start' $logs"
pg_up
"$PROBE" "$logs" sql <<<wait >"$TALVERO_FSROOT/sql3.out" 2>&1
check "next run: the kept statements written first" "[ $? = 0 ] && [ \"\$(rows7)\" = \"2700|\$(seq -f %05g -s, 0 2699)\" ]"
exit $fail
