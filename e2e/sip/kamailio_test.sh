#!/usr/bin/env bash
# ZELK registers with kamailio as the module's real registrar (digest, locations in memory):
# after the first (Expires 0) and the second REGISTER the location table holds ZELK's contact
# with the expiry of the module's system row.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox

kdir=$TALVERO_FSROOT/kamailio
mkdir -p "$kdir"
sed "s|@DIR@|$kdir|g; /^@TLS@/d" "$top/e2e/sip/kamailio.cfg" >"$kdir/kamailio.cfg"
netns_exec mod kamailio -f "$kdir/kamailio.cfg" -DD -E -Y "$kdir" -P "$kdir/kamailio.pid" -m 64 -M 8 \
  >"$kdir/kamailio.log" 2>&1 &
kamailio=$!
sandbox_defer "kill -KILL $kamailio"
sandbox_wait 1200 test -S "$kdir/kamailio.ctl" || { cat "$kdir/kamailio.log"; exit 1; }

# With SIP_EXPIRE_THREAD_YN off nothing registers (the CTI login, which would, is not built).
pg_query "update sm_etc_config set r_config_value='N' where r_config_key='SIP_EXPIRE_THREAD_YN'" >/dev/null
start_zelk
# Switched on, the refresh thread would register at its first connection check: after two of its
# 1-s sleeps from its "Connection check" line. The witness that this moment has passed is the
# trace thread, started right after it, which writes a line after each 1-s sleep of its own: its
# fifth line after that one ends at least four of its sleeps begun after it, two more than the
# refresh thread needed. (Its lines are counted once that line is in its file, so no earlier
# than it was logged.)
trace_lines() { cat /usr/talvero/log/*/TRACE_THREAD/TRACE_THREAD_*.log 2>/dev/null | wc -l || true; }
wait_for_log "Connection check every 2 s" 60
traced=$(trace_lines)
sandbox_wait 600 eval '[ "$(trace_lines)" -ge $((traced + 5)) ]' || true
stop_zelk || true
check "refresh thread off: no REGISTER (trace lines $traced, then $(trace_lines))" \
  "[ $(trace_lines) -ge $((traced + 5)) ] && ! log_has 'Registering to:'"
rm -rf /usr/talvero/log/*
pg_query "update sm_etc_config set r_config_value='Y' where r_config_key in ('SIP_EXPIRE_THREAD_YN', 'RV_SIP_LOG_YN')" >/dev/null

start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; cat "$kdir/kamailio.log"; exit 1; }
set +e
dump=$(netns_exec mod kamcmd -s "unix:$kdir/kamailio.ctl" ul.dump)
echo "$dump" | grep -E "AoR|Address|Expires" | head
check "location of 2000 holds ZELK's contact" "grep -qF 'sip:2000@192.0.2.10:5060' <<<\"\$dump\""
check "one binding" "[ \$(grep -c 'Address:' <<<\"\$dump\") = 1 ]"
check "expiry of the system row (3600)" "grep -qE 'Expires: (359[0-9]|3600)' <<<\"\$dump\""
log=$(print_log | tr -d '\r')
check "granted expiry read from the 200" "grep -qF 'GWBX[0] IP[192.0.2.20] Set expire time[3600]' <<<\"\$log\""
check "digest answered" "grep -qF 'SIP/2.0 401 Unauthorized <-- Response' <<<\"\$log\""
check "one stack" "[ \$(grep -c 'The RADVISION SIP stack was constructed successfully' <<<\"\$log\") = 1 ]"
# (named by the day ZELK started, which may be before midnight)
check "kit log file" "kit_log_file >/dev/null"

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
