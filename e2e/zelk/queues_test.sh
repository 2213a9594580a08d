#!/usr/bin/env bash
# The text rings against a real server (through the core's workers, by the test tool): a
# burst of 1000 event rows is written in order within seconds (every pass drains the ring),
# code 2001 is never stored, apostrophes are stored, a statement after a server restart is
# run again on the reset connection, and a failing statement is logged under ERRSQL.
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
check "1000 event rows written in ${took}s (under 15)" "[ $took -lt 15 ] && [ \"\$(pg_query 'select count(*) from sm_log_info')\" = 1000 ]"
check "rows in the order they were queued" "[ \"\$(pg_query \"select string_agg(substr(r_log_contents, 7, 4), ',' order by ctid) from sm_log_info\")\" = \"\$(seq -f %04g -s, 0 999)\" ]"
check "apostrophe stored, code and extension" "[ \"\$(pg_query \"select r_log_type||'|'||r_log_ext||'|'||r_log_contents from sm_log_info where r_log_contents like 'event 0042%'\")\" = \"1042|2001|event 0042 it's\" ]"
check "date and time columns" "[ \"\$(pg_query \"select count(*) from sm_log_info where r_log_date ~ '^[0-9]{8}\$' and r_log_time ~ '^[0-9]{6}\$'\")\" = 1000 ]"
check "code 2001 never stored" "[ \"\$(pg_query \"select count(*) from sm_log_info where r_log_type='2001'\")\" = 0 ]"

fifo=$TALVERO_FSROOT/sql.fifo
out=$TALVERO_FSROOT/sql.out
mkfifo "$fifo"
"$PROBE" "$logs" sql <"$fifo" >"$out" 2>&1 &
probe=$!
sandbox_defer "kill -KILL $probe"
exec 3>"$fifo"
stmt='update sm_ruser_info set r_user_name=$1 where r_user_id=$2'
printf '%s\t%s\t%s\n' "$stmt" "O'Brien" agent01 >&3
sandbox_wait 100 grep -q '^done 1' "$out"
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -m fast -w -t 30 restart >/dev/null 3>&-  # the server must not hold the pipe open
printf '%s\t%s\t%s\n' "$stmt" "After 'reset'" agent02 >&3
sandbox_wait 100 grep -q '^done 2' "$out"
printf '%s\t%s\n' 'insert into no_such_table values ($1)' "x'y" >&3
sandbox_wait 100 grep -q '^done 3' "$out"
exec 3>&-
wait $probe
check "SQL worker ended on the stop" "[ $? = 0 ]"
check "apostrophe in a parameter stored" "[ \"\$(pg_query \"select r_user_name from sm_ruser_info where r_user_id='agent01'\")\" = \"O'Brien\" ]"
check "statement after a server restart run on the reset connection" "[ \"\$(pg_query \"select r_user_name from sm_ruser_info where r_user_id='agent02'\")\" = \"After 'reset'\" ]"
check "reset logged" "print_log $logs | grep -qF 'Database connection reset. Status[OK]'"
check "failing statement under ERRSQL" "cat $logs/*/ERRSQL/ERRSQL_*.log | grep -qF \"Query[insert into no_such_table values (\\\$1) /* \\\$1='x'y' */]\""
check "and its error under PRINT" "print_log $logs | grep -qF 'ErrMsg[ERROR:  relation \"no_such_table\" does not exist'"
exit $fail
