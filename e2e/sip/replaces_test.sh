#!/usr/bin/env bash
# INVITEs with Replaces: a dialog that has ended gets 603, an unknown one 481, a confirmed one
# that may not be replaced (early-only) 486, and none of them touches the running recording; a
# replaceable one is answered, the replaced call gets ZELK's BYE, its recording ends and the
# new call is recorded on the channel.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 2 sine 440
start_zelk

replaces_of() { sed -n 's/^.*REPLACES //p' "$work/$1.log" | head -1 | tr -d '\r'; }

# a call on 2002 that ends at once, and one on 2001 that stays up
start_sipp ended call_hold.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 10 -timeout_error \
  -set ext 2002 -set end 1 192.0.2.10:5060
wait $sipp_pid || { cat "$work/ended.out"; exit 1; }
start_sipp held call_hold.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 30 -timeout_error \
  -set ext 2001 -set end 0 192.0.2.10:5060
held=$sipp_pid
sandbox_wait 100 sh -c "grep -q REPLACES '$work/held.log'" || { cat "$work/held.out"; exit 1; }
wait_for_log "CH[1] RECORDING START FROM EXT[2001]" 5 || { print_log; exit 1; }

set +e
n=0
for c in "$(replaces_of ended)|603" "no-such-call@192.0.2.20;to-tag=1;from-tag=2|481" "$(replaces_of held);early-only|486"; do
  value=${c%|*} code=${c##*|}
  n=$((n + 1))
  start_sipp refused$n call_replaces.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 10 \
    -timeout_error -set ext 2001 -set replaces "$value" -set hold 100 192.0.2.10:5060
  wait $sipp_pid
  check "Replaces $value: $code" "[ \$? = 0 ] && grep -qF 'REFUSED $code' $work/refused$n.log"
done
log=$(print_log | tr -d '\r')
check "refusals logged" "grep -qF 'INVITE REPLACES STATUS [603]' <<<\"\$log\" && grep -qF 'INVITE REPLACES STATUS [481]' <<<\"\$log\" && grep -qF 'INVITE REPLACES STATUS [486]' <<<\"\$log\""
check "the held call still records" "! grep -qF 'CH[1] OUT. Called[Sipm_SipConnProcInviteInd]' <<<\"\$log\" && [ \$(pg_query \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") = 0 ]"

start_sipp replacing call_replaces.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 10 \
  -timeout_error -set ext 2001 -set replaces "$(replaces_of held)" -set hold 2000 192.0.2.10:5060
replacing=$sipp_pid
wait $held
check "the replaced call got ZELK's BYE" "[ \$? = 0 ]"
wait $replacing
check "the replacing call was answered" "[ \$? = 0 ] && grep -qF ACCEPTED $work/replacing.log"
sandbox_wait 50 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") -ge 2 ]"
log=$(print_log | tr -d '\r')
check "INVITE REPLACES FOUND OK" "grep -qF 'INVITE REPLACES FOUND OK' <<<\"\$log\""
check "two recordings on 2001: the replaced call's and the new one's" "[ \$(pg_query \"select count(*) from sm_log_info where r_log_type='1001' and r_log_ext='2001'\") = 2 ] && [ \$(pg_query \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") = 2 ]"
check "the new call is recorded with its own port pair" "grep -qF 'CH[1] RECORDING START FROM EXT[2001] SPORT[6300] DPORT[40020]' <<<\"\$log\""

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
