#!/usr/bin/env bash
# ZELK with 599 channels holds two RTP/RTCP sockets per channel before its servers start, so the
# servers' sockets lie past descriptor 1024 (where select's descriptor sets end): every server
# still answers, and SIGINT still ends ZELK with status 0.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/servers/common.sh"
set -e
servers_sandbox
pg_query "insert into sm_ch_info select n, 'GW001', (3000 + n)::text, '', '', '', 'N', 'Y', 'Y'
  from generate_series(13, 599) n" >/dev/null
start_zelk
set +e

check "599 channels loaded" "log_has 'TOTAL EXTENSION = [599]'"
# (the servers' threads start after "Capture complete.", each at its own pace: all six are
# waited for, within the bound of a program's start)
servers() { /usr/bin/python3 "$CLIENT" fds $zelk_pid 10050 19000 10049 15000 16000 20000; }
sandbox_wait 1200 eval '[ $(servers | wc -l) = 6 ]'
fds=$(servers)
echo "$fds"
check "all six servers listen" "[ \$(wc -l <<<\"\$fds\") = 6 ]"
nfd=$(ls /proc/$zelk_pid/fd | wc -l)
check "ZELK holds more than 1200 descriptors ($nfd)" "[ $nfd -gt 1200 ]"
check "every listening socket past descriptor 1024" "awk '\$2 <= 1024 { bad = 1 } END { exit bad }' <<<\"\$fds\""

req --expect 40960 --quiet 20000 19000 '/SONMAR/M/T/' >"$work/status"
st=$(/usr/bin/python3 "$CLIENT" status "$work/status")
check "status: 40960 bytes with 599 entries" "grep -qx 'size 40960' <<<\"\$st\" && [ \$(grep -c '|' <<<\"\$st\") = 599 ] && grep -qx '|3599|O' <<<\"\$st\""
check "live listen: result 3 for an idle channel" "[ \"\$(req --expect 29 --quiet 20000 10050 \"\$(listen_req 3599 S)\")\" = '/SONMAR/          3599/R/S/3/' ]"
req --quiet 200 10049 "$(signal_req 3599 E ' ' '' '')" >/dev/null
# (the signal server and the status server are threads of their own: asked until it shows)
signalled() { req --expect 40960 --quiet 20000 19000 '/SONMAR/M/A/' >"$work/status"; /usr/bin/python3 "$CLIENT" status "$work/status" | grep -qE '^\|3599\|6\|'; }
sandbox_wait 600 signalled
check "call signal: the channel's status" "signalled"
for port in 15000 20000; do
  check "policy answer on $port" "[ \"\$(served $port '<policy-file-request/>' | wc -c)\" = 88 ]"
done
check "on-demand request handled" "served 15000 \"\$(ondemand_req S 3599)\" >/dev/null; sandbox_wait 600 sh -c \"[ \\\$(psql -X -A -t -c \\\"select count(*) from sm_log_info where r_log_type='3201' and r_log_ext='3599'\\\") = 1 ]\""

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
