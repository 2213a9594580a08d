#!/usr/bin/env bash
# ZELK registers with the module (sipp as registrar with digest): one Expires per REGISTER, 0
# until the module is registered, then the granted expiry; first, second and later successes;
# the refresh at half the expiry (20 s granted here); the password never in a log. Then the
# registrar goes away and comes back: the refresh thread notices and the connection check
# registers the module again.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox

start_sipp reg1 registrar.xml -i 192.0.2.20 -p 5060 -set expires 20
registrar=$sipp_pid
start_zelk
# (a registration, then the refresh 10 s later)
wait_for_log "Another registration succeeded" 120 || { print_log; cat "$work/reg1.out"; exit 1; }

set +e

log=$(print_log | tr -d '\r')
first=$(log_ms "First registration succeeded")
second=$(log_ms "Second registration succeeded")
another=$(log_ms "Another registration succeeded")
check "first, second, then another registration" "[ -n '$first' ] && [ $first -le $second ] && [ $second -lt $another ]"
# The refresh thread counts its 1-s turns from the first success (the module logged in) and
# refreshes at the tenth: never sooner than 9 s after the line logged before that success took
# effect (the first turn may come at once). The refresh's two round trips and a busy machine's
# late turns may add, 5 s at most allowed; a refresh at the full expiry would come 19 s after.
registered=$(log_ms "State changed to [Registered]")
check "refresh at half the granted expiry, 10 s ($((another - registered)) ms after the first success)" \
  "[ -n '$registered' ] && [ $((another - registered)) -ge 9000 ] && [ $((another - registered)) -lt 15000 ]"
check "expiry taken from the 200" "grep -qF 'GWBX[0] IP[192.0.2.20] Set expire time[20]' <<<\"\$log\""
check "refresh line" "grep -qF 'GWBX[0] IP[192.0.2.20] Register request. Expire time [10(20/2)<=10]. ' <<<\"\$log\""
check "401 seen and answered" "grep -qF 'SIP/2.0 401 Unauthorized <-- Request' <<<\"\$log\" && grep -qF 'SIP/2.0 401 Unauthorized <-- Response' <<<\"\$log\""
check "password masked" "grep -qF 'USER[2000] PW[********]' <<<\"\$log\" && ! grep -rqF 'PW[secret]' /usr/talvero/log $TALVERO_FSROOT/zelk.out"

expires=$(registered_client_expires "$work/reg1.msgs" 20)
others=$(registered_client_expires "$work/reg1.msgs" 20 others)
echo "Expires of the REGISTERs: $expires (of replaced clients: $others)"
check "one Expires per REGISTER: 0 until registered, then 20" "[[ '$expires' == '0 | 0 | 20 | 20 | 20 | 20 |'* ]] && ! grep -q '[^0| ]' <<<'$others'"
agents=$(sipp_received_header "$work/reg1.msgs" User-Agent REGISTER)
mac=$(netns_exec rec cat /sys/class/net/zeth0/address | tr -d : | tr a-f A-F)
check "User-Agent of every REGISTER" "[[ '$agents' == 'Quorlix ZELK v1...0. SN/$mac | '* ]]"
check "Contact names ZELK's SIP port" "grep -aq '^Contact: <sip:2000@192.0.2.10:5060>' $work/reg1.msgs"
ports=$(netns_exec rec ss -ulnH | awk '{print $4}' | sed -n 's/^.*:\(63[0-9][0-9]\)$/\1/p' | sort -n | tr '\n' ' ')
check "RTP and RTCP ports of the 12 channels" "[ '$ports' = '$(seq -s ' ' 6300 6323) ' ]"
# (named by the day ZELK started, which may be before midnight)
check "kit log file there, empty while RV_SIP_LOG_YN is off" "kit_log=\$(kit_log_file) && [ ! -s \"\$kit_log\" ]"

# The registrar goes away, and comes back.
kill -KILL $registrar; wait $registrar 2>/dev/null
# (noticed at a refresh after it: they come 10 s apart)
wait_for_log "Register request fail. Now state" 120
check "lost registration noticed by the refresh" "[ \$? = 0 ]"
wait_for_log "SIP Login flag set[0]" 60
check "module logged out" "[ \$? = 0 ]"
# back once the connection check has tried the registrar while it was away
tries() { print_log | grep -cF 'SIP Login[0]. Register request.'; }
tried=$(tries)
sandbox_wait 600 eval '[ "$(tries)" -gt $tried ]' || echo "no connection check while the registrar was away"
start_sipp reg2 registrar.xml -i 192.0.2.20 -p 5060 -set expires 6
sandbox_wait 600 eval "[ \$(print_log | grep -c 'Second registration succeeded') -ge 2 ]"
check "registered again after the registrar came back" "[ \$? = 0 ]"
expires=$(registered_client_expires "$work/reg2.msgs" 6)
others=$(registered_client_expires "$work/reg2.msgs" 6 others)
check "again 0 first, then the expiry ($expires; replaced clients: $others)" "[[ '$expires' == '0 | 0 | 6 | 6 |'* ]] && ! grep -q '[^0| ]' <<<'$others'"
[[ "$expires" == '0 | 0 | 6 | 6 |'* ]] || { sipp_registers "$work/reg2.msgs"; print_log | grep -E 'Register|registration|SIP Login|Terminate|ConnectionCheck' | tail -60; }

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
kill -KILL $sipp_pid; wait $sipp_pid 2>/dev/null

# A wrong password: each challenge is answered once, then the client fails and only the next
# connection check (2 s here) tries again, never a loop.
pg_query "update sm_sip_registration set r_server_pw='wrong'" >/dev/null
rm -rf /usr/talvero/log/*
start_sipp reg3 registrar.xml -i 192.0.2.20 -p 5060 -set expires 6
start_zelk
# until a client has failed, then two more connection checks (a loop would show meanwhile)
wait_for_log 'No authentication. Reason[credentials rejected]' 60
conn_checks() { print_log | grep -c 'SIP Login\[0\]. Register request.'; }
checks0=$(conn_checks)
sandbox_wait 600 eval '[ "$(conn_checks)" -ge $((checks0 + 2)) ]'
stop_zelk
regs=$(sipp_registers "$work/reg3.msgs")
n=$(grep -c . <<<"$regs")
clients=$(cut -d'|' -f1 <<<"$regs" | sort -u | grep -c .)
most=$(cut -d'|' -f1 <<<"$regs" | sort | uniq -c | sort -rn | awk 'NR == 1 { print $1 }')
checks=$(print_log | grep -c 'SIP Login\[0\]. Register request.')
echo "REGISTERs with a wrong password: $n from $clients clients, $checks connection checks"
check "wrong password: two REGISTERs per check, no loop" "[ '$most' = 2 ] && [ $clients -le $((checks + 1)) ]"
check "wrong password: the client fails" "log_has 'No authentication. Reason[credentials rejected]'"
check "wrong password: never registered" "! log_has 'First registration succeeded'"
exit $fail
