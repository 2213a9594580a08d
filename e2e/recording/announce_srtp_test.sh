#!/usr/bin/env bash
# Announce mode (ANNOUNCE_RECORDING_YN on) with listeners, ZELK against sipp as the module and
# listeners on a third host. A plain call on 2001: far-end frames and frames of the recorder's own
# stream in lockstep (announce_send.py); its listener must get every 172-byte packet of both
# directions as captured, and the recording the mix of both. An ARIA SRTP call on 2002
# (srtpsend) beside datagrams of a stream from the channel's port towards the far end: the call
# is recorded as in normal mode, its captured packets back to back and nothing of that other
# stream; its listener gets every packet of the far end from its request on, in the clear, and
# nothing else.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/servers/common.sh"
set -e
SRTPSEND=$build/tools/srtpsend/srtpsend
HELP=$top/e2e/recording/announce_listen.py
servers_sandbox
pg_query "update sm_etc_config set r_config_value='Y' where r_group_key='ZELK' and r_config_key='ANNOUNCE_RECORDING_YN';
  update sm_etc_config set r_config_value='-e mu-law' where r_group_key='ZELK' and r_config_key='SOX_OPTION'" >/dev/null
# sipp's own media on the plain call: one frame at its start
head -c 160 /dev/zero | tr '\0' '\377' >"$work/audio.ulaw"
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/tone.ulaw" synth 4 sine 440 sine 660 remix - gain -3

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }
check "announce mode on" "log_has 'ANNOUNCE RECORDING : [Yes(1)]'"

capture rtp 'portrange 6300-6303'
for a in 41 42; do start_listener 192.0.2.$a; done
# listen ADDR EXT: asks until granted (a call is listened to once 1001 bytes are recorded), for
# at most 120 s; the last reply on standard output.
listen() {
  local r end=$(($(date +%s) + 120))
  while :; do
    r=$(req --expect 29 --quiet 20000 --src "$1" 10050 "$(listen_req "$2" S)")
    [ "$r" = "$(printf '/SONMAR/%14s/R/S/1/' "$2")" ] || [ "$(date +%s)" -ge $end ] && break
    sandbox_deadline_check "a listener's grant on $2"
    sleep 0.2
  done
  echo "$r"
}
set +e

# (1) The plain call on 2001 (channel 1, port 6300), held until the test tells it to end.
start_sipp plain call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 41000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'plain-%u@%s' -set ext 2001 192.0.2.10:5060
plain=$sipp_pid
wait_for_log "CH[1] RECORDING START" 120 || { print_log; exit 1; }
# sipp's own frame first (it comes in before the blocks, so ZELK takes it first), then four
# blocks: 1280 bytes recorded, enough to be listened to
sandbox_wait 600 sip_holds rtp 1 'udp dst port 6300' || echo "sipp's frame did not come"
/usr/bin/python3 "$top/e2e/recording/announce_send.py" "$(netns_name mod)" "$(netns_name rec)" 4 "$work/first.ulaw"
r=$(listen 192.0.2.41 2001)
check "plain call 2001: listener 192.0.2.41 granted ($r)" "[ '$r' = '/SONMAR/          2001/R/S/1/' ]"
/usr/bin/python3 "$top/e2e/recording/announce_send.py" "$(netns_name mod)" "$(netns_name rec)" 40 "$work/want.ulaw"
# every frame sent has reached the listener before the call ends (80 of each direction)
sandbox_wait 600 eval '[ $(received 192.0.2.41) -ge 160 ]' || echo "the listener got only $(received 192.0.2.41) of them"
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5070 plain-1@192.0.2.20
wait $plain
rc=$?
check "sipp (plain call) ended well" "[ $rc = 0 ] || { cat $work/plain.out; false; }"

# (2) The ARIA call on 2002 (channel 2, port 6302): 150 packets from the far end, 20 of them
# before the listen request (a call is listened to once 1001 bytes are recorded); meanwhile 50
# datagrams of another stream from the channel's port towards the far end.
key=QVJJQSBrZXkgZm9yIGFubm91bmNlIG1vZGUgdGVz
start_sipp aria call_srtp_suite.xml -i 192.0.2.20 -p 5072 -m 1 -timeout 600 -timeout_error -cid_str 'aria-%u@%s' \
  -set ext 2002 -set suite ARIA_CM_128_HMAC_SHA1_80 -set mport 41010 -set key1 $key -set key2 $key 192.0.2.10:5060
aria=$sipp_pid
wait_for_log "CH[2] RECORDING START" 120 || { print_log; exit 1; }
ip netns exec "$(netns_name mod)" "$SRTPSEND" 192.0.2.10 6302 "$work/tone.ulaw" --suite aria --key $key \
  --count 150 --from-port 41010 --seq 1000 --ssrc 0x0A51A002 --key2 $key --pause-at 20 >"$work/srtpsend.out" 2>&1 &
send_pid=$!
sandbox_defer "kill -KILL $send_pid"
sandbox_wait 1200 grep -q paused "$work/srtpsend.out" || echo "srtpsend did not pause"
r=$(listen 192.0.2.42 2002)
check "ARIA call 2002: listener 192.0.2.42 granted ($r)" "[ '$r' = '/SONMAR/          2002/R/S/1/' ]"
/usr/bin/python3 "$HELP" own "$(netns_name rec)" 6302 192.0.2.20 41010 50 30000 &
own_pid=$!
kill -USR1 $send_pid
wait $own_pid
wait $send_pid
check "srtpsend sent its 150 packets" "grep -qx 'sent 150 packets' $work/srtpsend.out || { cat $work/srtpsend.out; false; }"
# (the last packet, sequence number 1149, has reached the listener)
sandbox_wait 600 got_seq 192.0.2.42 1149 || echo "the listener lacks the last packet"
# The first INFO brings a re-INVITE with the same key; once sipp has its answer, the second
# brings the BYE.
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5072 aria-1@192.0.2.20 --cseq 1
# (sipp waits for the second INFO once it has sent the ACK of the re-INVITE's answer)
sandbox_wait 600 grep -q 'CSeq: 2 ACK' "$work/aria.msgs" || echo "sipp did not acknowledge the re-INVITE's answer"
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5072 aria-1@192.0.2.20 --cseq 2
wait $aria
rc=$?
check "sipp (ARIA call) ended well" "[ $rc = 0 ] || { cat $work/aria.out; false; }"
# The capture ends on a mark sent after both calls ended: it holds all that was sent to them.
capture_end rtp

check "plain call: the listener got every packet of both directions, as captured" \
  "/usr/bin/python3 $HELP both $work/rtp.pcap 6300 $work/got.192.0.2.41"
check "ARIA call: the listener got the far end's packets in the clear, and nothing of the other stream" \
  "/usr/bin/python3 $CLIENT clear $work/rtp.pcap 6302 $work/got.192.0.2.42 $work/tone.ulaw --seq0 1000"
check "ARIA call: the 130 packets after the request reached the listener" \
  "[ \$(received 192.0.2.42) -ge 130 ]"

# (converted and catalogued after the calls: what a busy machine takes)
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 2 ]"
sandbox_wait 600 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2001*.wav /var/REC/Sonmar_Data/*/*/*-2002*.wav' >/dev/null
f=$(ls /var/REC/Sonmar_Data/*/*/*-2001*.wav 2>/dev/null | head -1)
sox "$f" -t raw -e mu-law -r 8000 -c 1 "$work/got.ulaw" 2>/dev/null
# The first block may meet sipp's own frame; from the second on, every block is one exact mix.
check "plain call: the recording ends with the mix of both directions, as without a listener" \
  "[ -s $work/got.ulaw ] && cmp <(tail -c $((39 * 320)) $work/got.ulaw) <(tail -c $((39 * 320)) $work/want.ulaw)"
f=$(ls /var/REC/Sonmar_Data/*/*/*-2002*.wav 2>/dev/null | head -1)
check "ARIA call: the recording is the 150 captured packets back to back, nothing of the other stream" \
  "[ -n '$f' ] && /usr/bin/python3 $HELP stored '$f' $work/rtp.pcap 6302 150"
check "ARIA call: its row has suite 2 and the key" \
  "[ \"\$(pg_query \"select r_srtp||'|'||r_key from sm_recfile where r_ext_num='2002'\")\" = '2|$key' ]"
check "no decryption failed" "! print_log | grep -E 'srtp_unprotect\(\) fail|srtp_create\(\) fail' >/dev/null"
exit $fail
