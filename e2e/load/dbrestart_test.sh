#!/usr/bin/env bash
# The database restarts while calls end: 60 calls of 3 s at 10 calls/s, and PostgreSQL goes
# down once ten of them record and stays down (12 s at least) until all of them have ended. No catalogue row and no
# event row is lost: every recording the recorder's log shows has its events and, when long
# enough, its row; the workers kept the statements in order and wrote them when the server was
# back; nothing is logged under ERRSQL.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/load/common.sh"
set -e
zelk_sandbox
add_channels 100
pg_query "update sm_etc_config set r_config_value='N' where r_config_key='TRACE_LOG_YN'" >/dev/null
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 1.5 sine 440
calls=60
start_registered_zelk

start_calls calls $calls 10 3000 2011 2100
calls_pid=$sipp_pid
# The database goes once a good part of the calls record, and stays away until every call has
# ended (12 s at least): however slowly the calls come, most of them end while it is away.
wait_until 120 eval '[ "$(print_log | grep -c "RECORDING START FROM")" -ge 10 ]' || echo "fewer than ten recordings"
pg_down
down=$(date +%s.%N)
set +e
wait $calls_pid
away=$(awk "BEGIN { printf \"%d\", $(date +%s.%N) - $down }")
[ "$away" -ge 12 ] || sleep $((12 - away))
pg_up
up=$(date +%s.%N)
echo "sipp: successful and failed calls: $(sipp_calls calls); database down $(awk "BEGIN { printf \"%.1f\", $up - $down }") s"
ev() { pg_query "select count(*) from sm_log_info where r_log_type='$1'"; }
# what the recorder did, from its own log: recordings started, stopped, too short for a row
started=$(print_log | grep -c 'RECORDING START FROM')
wait_until 60 eval "[ \$(print_log | grep -c 'OUT. Called\[Sipm_SipConnProcInviteInd\]') -ge $started ]"
short=$(print_log | grep -c -- '-FileName: ')
rows=$((started - short))
wait_until 60 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge $rows ] && [ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='1011'\") -ge $started ]"
# (log lines are written by the log queue: wait for them)
check "both workers saw the database go and come back" "wait_until 30 eval \"log_has '-SQL worker: database away' && log_has 'LOG SQL worker: database away' && log_has '-SQL worker: database back after' && log_has 'LOG SQL worker: database back after'\""
check "most calls recorded ($started of $calls)" "[ $started -ge $((calls * 3 / 4)) ]"
check "every recording has its start, stop and short-call events ($(ev 1001), $(ev 1011), $(ev 1210))" "[ \$(ev 1001) = $started ] && [ \$(ev 1011) = $started ] && [ \$(ev 1210) = $short ]"
away_ms=$(log_ms 'worker: database away'); last_stop_ms=$(log_ms 'RECORDING STOP' "$started")
check "calls ended while the database was away" "[ -n '$away_ms' ] && [ -n '$last_stop_ms' ] && [ $away_ms -lt $last_stop_ms ]"
check "every kept recording has its catalogue row ($(pg_query 'select count(*) from sm_recfile') of $rows)" "[ \$(pg_query 'select count(*) from sm_recfile') = $rows ] && [ $rows -gt 0 ]"
check "nothing under ERRSQL" "[ -z \"\$(cat /usr/talvero/log/*/ERRSQL/ERRSQL_*.log 2>/dev/null)\" ]"
check "temporary folder empty" "[ \$(files_in /var/REC/Sonmar_Data_Temp) = 0 ]"
[ $fail = 0 ] || { find /var/REC/Sonmar_Data_Temp -type f -ls; ps -ef | grep "[s]ox"; } >&2

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
