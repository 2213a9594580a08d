#!/usr/bin/env bash
# The module (sipp) calls ZELK's extensions; ZELK answers with the channel's RTP port, records
# what it captures from the ACK to the BYE, converts the recording and writes its events and
# its SM_RECFILE row; a call without ACK is ended after 4 s and records nothing; a re-INVITE
# with a new SRTP key changes only the latest key; a caller that is not a module gets 403, an
# INVITE without an offer 488, and ZELK goes on.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
# mu-law output, so that the recording can be compared byte for byte with what was sent
pg_query "update sm_etc_config set r_config_value='-e mu-law' where r_config_key='SOX_OPTION'" >/dev/null
# a caller that is not a module
ip -n "$(netns_name mod)" addr add 192.0.2.30/24 dev zeth0
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 3 sine 440 sine 660 remix - gain -3

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }

# (2) a plain call on 2001 (a channel that keeps every call), ended by the test once all of its
# audio has reached ZELK's interface
sip_capture plain 'udp and src port 40000 and dst port 6300'
start_sipp plain call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'plain-%u@%s' -set ext 2001 192.0.2.10:5060
plain=$sipp_pid
# (3) a call on 2002 that is never acknowledged
start_sipp noack call_no_ack.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 120 -timeout_error \
  -cid_str 'noack-%u@%s' -set ext 2002 192.0.2.10:5060
noack=$sipp_pid
# (4) an SRTP call on 2003 whose re-INVITE brings a new key
key1=WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz
key2=c2Vjb25kIGtleSBmb3IgdGhlIHJlLUlOVklURSBv
start_sipp srtp call_srtp_held.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 600 -timeout_error \
  -cid_str 'srtp-%u@%s' -set ext 2003 -set key1 $key1 -set key2 $key2 192.0.2.10:5060
srtp=$sipp_pid
# a caller at another address
start_sipp stranger call_refused.xml -i 192.0.2.30 -p 5076 -mi 192.0.2.30 -mp 40030 -m 1 -timeout 120 \
  -timeout_error -set ext 2004 192.0.2.10:5060
stranger=$sipp_pid
# the module's INVITE without an offer
start_sipp nosdp call_no_sdp.xml -i 192.0.2.20 -p 5078 -m 1 -timeout 120 -timeout_error -set ext 2005 \
  192.0.2.10:5060
nosdp=$sipp_pid

set +e
# The unacknowledged caller stays until ZELK's ACK watchdog has ended its call (a caller gone
# before is not the case judged), and no longer: 32 s after its 200, libre would send it a BYE
# that the scenario does not expect. So this one first.
wait_for_log 'CH[2] RvSipCallLegTerminate Succ' 60 || echo "the ACK watchdog did not end the call on 2002"
sip_info 5072 noack-1@192.0.2.20
# 3 s of audio: 150 packets
sandbox_wait 600 sip_holds plain 150 ||
  echo "the capture holds $(sip_captured plain) packets of the plain call"
sip_info 5070 plain-1@192.0.2.20
# The SRTP call changes its key once its recording (whole packets: 172 bytes, 160 of them
# audio) holds the 8001 bytes of audio that its row needs: 60 packets.
srtp_bytes() { stat -c %s /var/REC/Sonmar_Data_Temp/*/*/*-2003*.wav 2>/dev/null | head -1; }
sandbox_wait 600 eval '[ "$(srtp_bytes)" -ge $((60 * 172)) ]' ||
  echo "the SRTP call's recording holds $(srtp_bytes) bytes"
sip_info 5074 srtp-1@192.0.2.20
for p in plain noack srtp stranger nosdp; do
  wait ${!p}
  rc=$?
  check "sipp $p ended well" "[ $rc = 0 ] || { cat $work/$p.out; false; }"
done
# the SQL worker stores the rows, the conversion thread writes the final files, the event
# worker the plain call's stop
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 2 ]"
sandbox_wait 600 sh -c "ls /var/REC/Sonmar_Data/*/*/*-2001*.wav"
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='1011' and r_log_ext='2001'\") -ge 1 ]"

log=$(print_log | tr -d '\r')
check "answer names channel 1's port" "grep -qF 'ANSWER PORT 6300' $work/plain.log"
check "SRTP answer: channel 3's port and ZELK's key" "grep -qF 'ANSWER PORT 6304 KEY Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E' $work/srtp.log"

# (2) the plain call's recording, events and row
row=$(pg_query "select r_ch_num, r_ext_num, r_cust_phone1, r_call_kind1, r_did_num, r_srtp, r_key, f_key,
  r_v_filename, r_listen_url, r_rec_date, r_rec_rtime from sm_recfile where r_ext_num='2001'")
echo "row 2001: $row"
IFS='|' read -r ch ext cust kind did srtpflag rkey fkey vname url rdate rhour <<<"$row"
check "row: channel, extension, caller, direction, DID" "[ '$ch|$ext|$cust|$kind|$did' = '1|2001|3001|O|1234' ]"
check "row: plain call, no keys" "[ '$srtpflag|$rkey|$fkey' = '0||' ]"
rhour=$(printf %02d $((10#$rhour)))  # the row holds the hour as a number
final=/var/REC/Sonmar_Data/$rdate/$rhour/$vname
check "converted recording in the final folder" "[ -s '$final' ]"
check "listen URL names it" "[ '$url' = 'http://192.0.2.10/REC/Sonmar_Data/$rdate/$rhour/$vname' ]"
check "nothing left in the temporary folder" "[ -z \"\$(find /var/REC/Sonmar_Data_Temp -name '*2001*' -type f)\" ]"
events=$(pg_query "select r_log_type||'|'||r_log_ext||'|'||r_log_contents from sm_log_info where r_log_ext='2001' order by r_log_type")
check "events 1001 and 1011 with the final path" "[ \"\$events\" = \"1001|2001|$final
1011|2001|$final\" ]"
# What was recorded is what was sent.
sox "$final" -t raw "$work/recorded.ulaw"
sent=$(stat -c %s "$work/audio.ulaw")
got=$(stat -c %s "$work/recorded.ulaw")
echo "sent $sent bytes, recorded $got bytes"
check "recorded audio equals the sent audio" "cmp -s '$work/audio.ulaw' '$work/recorded.ulaw'"
check "recording started at the ACK, stopped at the BYE" "grep -qF 'CH[1] RECORDING START FROM EXT[2001] SPORT[6300] DPORT[40000]' <<<\"\$log\" && grep -qF 'CH[1] RECORDING STOP EXT[2001] CID[3001] CALLTYPE[O] SPORT[6300] DPORT[40000]' <<<\"\$log\""

# (3) no ACK: the call is ended, nothing recorded
check "no ACK: the call leg is terminated after 4 s" "grep -qF 'CH[2] RvSipCallLegTerminate Excute!' <<<\"\$log\" && grep -qF 'CH[2] RvSipCallLegTerminate Succ' <<<\"\$log\""
check "no ACK: no recording, no event, no row" "[ -z \"\$(find /var/REC -name '*-2002*' -type f)\" ] && [ \$(pg_query \"select count(*) from sm_log_info where r_log_ext='2002'\") = 0 ] && [ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2002'\") = 0 ]"

# (4) the SRTP call: the first key stays, the latest is the re-INVITE's
row=$(pg_query "select r_srtp, r_key, f_key, r_v_filename, r_rec_date, r_rec_rtime from sm_recfile where r_ext_num='2003'")
IFS='|' read -r srtpflag rkey fkey vname rdate rhour <<<"$row"
check "SRTP row: suite 1, first key, latest key" "[ '$srtpflag|$rkey|$fkey' = '1|$key1|$key2' ]"
check "SRTP recording kept as captured" "[ -s /var/REC/Sonmar_Data/$rdate/$(printf %02d $((10#$rhour)))/$vname ]"

# a caller that is not a module
check "caller at another address refused with 403" "grep -qF 'INVITE from [192.0.2.30:5076] refused [403]' <<<\"\$log\""
check "nothing recorded for it" "[ \$(pg_query \"select count(*) from sm_log_info where r_log_ext='2004'\") = 0 ]"
check "INVITE without an offer refused with 488, nothing recorded" "grep -qF 'INVITE without a usable SDP offer refused [488]' <<<\"\$log\" && [ \$(pg_query \"select count(*) from sm_log_info where r_log_ext='2005'\") = 0 ]"
check "no SRTP key in any log" "! grep -rqE '$key1|$key2|Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E' /usr/talvero/log"

stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
