#!/usr/bin/env bash
# ZELK in the foreground against a real cluster: pid file, settings with their edge cases,
# GWBX modules and channels from the rows (numbered by r_ch_num over known systems), the
# version rows, the trace heartbeat, then SIGINT: "BYE...", event 9999 and exit status 0.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
set -e
zelk_sandbox

# Settings: a missing default-on switch, y, YES, NULL and empty values.
pg_query "delete from sm_etc_config where r_group_key='ZELK' and r_config_key='SIP_EXPIRE_THREAD_YN';
  update sm_etc_config set r_config_value='y' where r_config_key in ('ANNOUNCE_RECORDING_YN','TRACE_LOG_YN');
  update sm_etc_config set r_config_value='YES' where r_config_key in ('RV_SIP_LOG_YN','IPKTS_KEEP_ALIVE_CHECK');
  update sm_etc_config set r_config_value=NULL where r_config_key in ('ALIVE_CHECK_LOG_YN','FILENAME_PATTERN');
  update sm_etc_config set r_config_value='' where r_config_key='SIP_DISPLAYNAME_TO_CO_YN';
  update sm_etc_config set r_config_value='yes' where r_group_key='SYSTEM' and r_config_key='SIP_LOG'" >/dev/null
# A second module (first in r_sip_idx descending order) with a system row of expiry 0, a
# recorder row of another host, a channel of an unknown system, channels numbered 20 and 100.
pg_query "insert into sm_sip_registration values (2, '192.0.2.30', '3000', 'pw3secret', 1, 5070);
  insert into sm_sys_info values ('GW002', '192.0.2.30', 0);
  insert into sm_sys_info_zelk (r_sys_ip, r_sys_id) values ('192.0.2.99', '0009');
  insert into sm_ch_info (r_ch_num, r_sys_code, r_ext_num) values (100, 'GW002', '3001'), (13, 'GW999', '2099'),
    (20, 'GW001', '2020')" >/dev/null

out=$TALVERO_FSROOT/zelk.out
# ip netns exec execs the program, so $! is ZELK itself
ip netns exec "$(netns_name rec)" "$ZELK" nodaemon >"$out" 2>&1 &
pid=$!
sandbox_defer "kill -KILL $pid"
wait_for_log "Capture complete." 120 || { print_log; exit 1; }
set +e

log=$(print_log)
check "start line" "grep -qF 'PROCESS START: NO DAEMON MODE. argc[2] argv[$ZELK][nodaemon]' <<<\"\$log\""
check "pid file holds the pid, no line end" "[ \"\$(cat /usr/talvero/pid/ZELK.pid)\" = $pid ] && [ \$(stat -c %s /usr/talvero/pid/ZELK.pid) = ${#pid} ]"
check "pid file mode 0644" "[ \$(stat -c %a /usr/talvero/pid/ZELK.pid) = 644 ]"
check "log files mode 0644 (umask 022)" "[ \$(stat -c %a \$(ls /usr/talvero/log/*/PRINT/PRINT_*.log | head -1)) = 644 ]"
for line in "ZELK CONFIG: ZELK_VERSION : [1.0.0]" "ZELK CONFIG: FILENAME_PATTERN : [ ]" \
    "ZELK CONFIG: ANNOUNCE RECORDING : [Yes(1)]" "ZELK CONFIG: SIP EXPIRE THREAD : [Yes(1)]" \
    "ZELK CONFIG: DISPLAYNAME TO CO USE : [No(0)]" "ZELK CONFIG: RV_SIP_LOG_YN : [No(0)]" \
    "ZELK CONFIG: ALIVE_CHECK_LOG_YN : [No(0)]" "ZELK CONFIG: LOG_WRITE_YN : [Yes(1)]" \
    "ZELK CONFIG: TRACE_LOG_YN : [Yes(1)]" "Log Folder[/usr/talvero/log] Delete set[200]" \
    "Localhost[192.0.2.10] DB[192.0.2.99] continue" \
    "GWBX IDX[0] IP[192.0.2.30] SIP ID[3000] PW[********] PORT[5070] TLS[1]" \
    "GWBX IDX[1] IP[192.0.2.20] SIP ID[2000] PW[********] PORT[5060] TLS[0]" \
    "Set default expire time. DB[0] Set[3600]" "continue SER_CODE[GW999]" \
    "IDX[0] CH[1] EXT=[2001] (1)(1)" "IDX[13] CH[13] EXT=[2020] (1)(13)" "IDX[14] CH[14] EXT=[3001] (0)(1)" \
    "TOTAL EXTENSION = [14]" "Capture complete."; do
  check "log: $line" "grep -qF -- \"\$line\" <<<\"\$log\""
done
check "the kit's RTP layer up: no CREATE RTP FAIL, each channel's RTP and RTCP ports bound" \
  "! grep -qF 'CREATE RTP FAIL' <<<\"\$log\" && netns_exec rec ss -Hulnp | grep -q ':6300 ' && netns_exec rec ss -Hulnp | grep -q ':6327 '"
check "release line" "grep -qE 'RELEASE INFO: DATE\[[0-9]{4}\.[0-9]{2}\.[0-9]{2}\] TIME\[[0-9:]{8}\] VERSION\[1.0.0\]' <<<\"\$log\""
mac=$(netns_exec rec cat /sys/class/net/zeth0/address | tr -d : | tr a-f A-F)
check "own address and MAC" "grep -qF 'local ip address = SYSTEM_IP[192.0.2.10] MY_IP[c000020a] MAC[$mac]' <<<\"\$log\""
check "no SIP password in any log or output" "! grep -rqE 'pw3secret|PW\[secret\]' /usr/talvero/log \"$out\""
check "version row" "[ \"\$(pg_query \"select r_config_value from sm_etc_config where r_group_key='ZELK' and r_config_key='VERSION'\")\" = 1.0.0 ]"
check "release row" "pg_query \"select r_config_value from sm_etc_config where r_group_key='Release' and r_config_key='VERSION'\" | grep -qE '^[0-9]{4}\.[0-9]{2}\.[0-9]{2}$'"
# the heartbeat (every second) and the keep-alive query (at once, then every minute) come from
# threads of their own, the heartbeat's lines through the log queue: waited for
beats() { [ "$(cat /usr/talvero/log/*/TRACE_THREAD/TRACE_THREAD_*.log 2>/dev/null | grep -c TraceLogCheckThread)" -ge 2 ]; }
keepalive() { pg_query "select count(*) from pg_stat_activity where query like 'select to_char(current_timestamp%'" | grep -q '^1$'; }
sandbox_wait 300 beats
check "trace heartbeat" "beats"
sandbox_wait 300 keepalive
check "keep-alive query" "keepalive"

kill -INT $pid
wait $pid
rc=$?
check "SIGINT: exit status 0" "[ $rc = 0 ]"
check "SIGINT: BYE..." "grep -qF '[I]-BYE...' \"$out\" && log_has 'BYE...'"
check "PRINT lines echoed to standard output" "grep -qF '[I]-Capture complete.' \"$out\""
check "SIGINT: event 9999 APP EXIT stored" "[ \"\$(pg_query \"select r_log_type||'|'||r_log_ext||'|'||r_log_contents from sm_log_info where r_log_type='9999'\")\" = '9999||APP EXIT' ]"
check "pid file left in place" "[ -f /usr/talvero/pid/ZELK.pid ]"
exit $fail
