#!/usr/bin/env bash
# INVITEs with Replaces: a dialog that has ended gets 603, an unknown one 481, a confirmed one
# that may not be replaced (early-only) 486, and none of them touches the running recording; a
# replaceable one is answered and the replaced call gets ZELK's BYE, but the transferred
# conversation stays one recording: it goes on with the new call's port pair and Call-ID, the
# new call's BYE ends it, and it gives one file with the audio of both calls and one row.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 2 sine 440
# registered for the whole test: a module that is not registered has its recordings stopped
start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }

replaces_of() { sed -n 's/^.*REPLACES //p' "$work/$1.log" | head -1 | tr -d '\r'; }

# what reaches channel 1's port: the held call's audio, then the replacing call's
sip_capture audio 'udp and dst port 6300'
# a call on 2002 that ends at once, and one on 2001 that stays up
start_sipp ended call_hold.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 120 -timeout_error \
  -set ext 2002 -set end 1 192.0.2.10:5060
wait $sipp_pid || { cat "$work/ended.out"; exit 1; }
start_sipp held call_hold.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 600 -timeout_error \
  -set ext 2001 -set end 0 192.0.2.10:5060
held=$sipp_pid
sandbox_wait 600 sh -c "grep -q REPLACES '$work/held.log'" || { cat "$work/held.out"; exit 1; }
wait_for_log "CH[1] RECORDING START FROM EXT[2001]" 60 || { print_log; exit 1; }

set +e
n=0
for c in "$(replaces_of ended)|603" "no-such-call@192.0.2.20;to-tag=1;from-tag=2|481" "$(replaces_of held);early-only|486"; do
  value=${c%|*} code=${c##*|}
  n=$((n + 1))
  start_sipp refused$n call_replaces.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 120 \
    -timeout_error -set ext 2001 -set replaces "$value" -set hold 100 192.0.2.10:5060
  wait $sipp_pid
  check "Replaces $value: $code" "[ \$? = 0 ] && grep -qF 'REFUSED $code' $work/refused$n.log"
done
# Each refusal is logged before it is sent but reaches the file through the log queue; once all
# three are in, so is anything the refused INVITEs did to channel 1's recording.
refusals_logged() { for c in 603 481 486; do log_has "INVITE REPLACES STATUS [$c]" || return 1; done; }
check "refusals logged" "sandbox_wait 600 refusals_logged"
log=$(print_log | tr -d '\r')
check "the held call still records" "! grep -qF 'CH[1] OUT. Called[Sipm_SipConnProcInviteInd]' <<<\"\$log\" && [ \$(pg_query \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") = 0 ]"

# the held call plays its two seconds of audio (100 packets) to its end; the new call plays two
# more, and ends when the test has seen all of them arrive
sandbox_wait 600 sip_holds audio 100 'udp src port 40010' ||
  echo "the held call's audio: $(sip_captured audio 'udp src port 40010') packets"
start_sipp replacing call_replaces_held.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 600 \
  -timeout_error -cid_str 'replacing-%u@%s' -set ext 2001 -set replaces "$(replaces_of held)" 192.0.2.10:5060
replacing=$sipp_pid
sandbox_wait 600 sip_holds audio 100 'udp src port 40020' ||
  echo "the replacing call's audio: $(sip_captured audio 'udp src port 40020') packets"
sip_info 5074 replacing-1@192.0.2.20
wait $held
check "the replaced call got ZELK's BYE" "[ \$? = 0 ]"
wait $replacing
check "the replacing call was answered" "[ \$? = 0 ] && grep -qF ACCEPTED $work/replacing.log"
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_recfile where r_ext_num='2001'\") -ge 1 ]"
log=$(print_log | tr -d '\r')
held_id=$(replaces_of held | cut -d';' -f1)
check "INVITE REPLACES FOUND OK" "grep -qF 'INVITE REPLACES FOUND OK' <<<\"\$log\""
check "the transfer carries the recording on" "grep -qF 'replaces CallID[$held_id]: the recording goes on' <<<\"\$log\""
# (events are written by their own worker, apart from the row: wait for the stop's)
ev2001() { pg_query "select count(*) from sm_log_info where r_log_type='$1' and r_log_ext='2001'"; }
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") -ge 1 ]"
starts=$(ev2001 1001); stops=$(ev2001 1011)
check "one recording on 2001: one start, one stop ($starts, $stops)" "[ $starts = 1 ] && [ $stops = 1 ]"
row=$(pg_query "select r_call_id1||'|'||r_rec_date||'|'||r_rec_rtime||'|'||r_v_filename from sm_recfile where r_ext_num='2001'")
IFS='|' read -r row_id rdate rhour vname <<<"$row"
check "one row, named by the new call's Call-ID" "[ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2001'\") = 1 ] && [ -n '$row_id' ] && [ '$row_id' != '$held_id' ]"
check "stopped by the new call's BYE, on its port pair" "grep -qF 'CH[1] RECORDING STOP EXT[2001] CID[3001] CALLTYPE[Z] SPORT[6300] DPORT[40020]' <<<\"\$log\""
final=/var/REC/Sonmar_Data/$rdate/$(printf %02d $((10#$rhour)))/$vname
secs=$(sox --i -D "$final" 2>/dev/null)
check "one file holding both calls' audio (${secs:-no file} s)" "[ -n '$secs' ] && awk 'BEGIN { exit !($secs >= 3.9 && $secs <= 4.1) }'"

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
