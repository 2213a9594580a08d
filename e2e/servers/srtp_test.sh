#!/usr/bin/env bash
# Live listening of SRTP calls, end to end: baresip as the module calls 2001 with SDES
# AES_CM_128_HMAC_SHA1_80 and a file as its audio; srtpsend (tools/) plays the module with
# AES_CM_128_HMAC_SHA1_80 on 2003 and with ARIA_CM_128_HMAC_SHA1_80 on 2002 (signalling by
# sipp), changing its key with a re-INVITE while it is listened to. Listeners on a third host
# must get every packet of the call from their request on, with the header as captured and
# the payload in the clear: byte for byte what srtpsend encrypted, and baresip's audio with at
# most a tenth of each packet's bytes otherwise (its encoder and audio path change a few
# samples by a step; a wrong decryption would change nearly all of them); the
# recordings are stored as captured with their keys in the catalogue rows. Every stream and call
# lasts until the test ends it: the steps take what time a busy machine gives them.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/servers/common.sh"
set -e
SRTPSEND=$build/tools/srtpsend/srtpsend
servers_sandbox
t_start=$(date +%s)

# The audio: mu-law for srtpsend; baresip plays the same as 16-bit linear and encodes it again.
# G.711's decoded values encode back to the same codes, except the smallest (exponent 0),
# where baresip's encoder rounds differently: they are left out of the audio.
# 300 s of it, longer than the test may run: no stream ends before the test ends it.
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio0.ulaw" synth 300 sine 440 sine 660 remix - gain -3
/usr/bin/python3 -c "import sys; d = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(bytes((b & 0x80) | 0x6F if (b & 0x70) == 0x70 else b for b in d))" \
  "$work/audio0.ulaw" "$work/audio.ulaw"
sox -t raw -r 8000 -c 1 -e mu-law "$work/audio.ulaw" -e signed-integer -b 16 "$work/audio.wav"
sox "$work/audio.wav" -t raw -e mu-law "$work/baresip.ulaw"

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }
check "the SRTP libraries set up at start" "! log_has 'error: srtp init failed' && grep -qF 'driver (on)' $TALVERO_FSROOT/zelk.out"

capture rtp 'dst portrange 6300-6320'
for a in 41 42 43 44; do start_listener 192.0.2.$a; done

# (1) AES from baresip on 2001, its audio until the test hangs up (ctrl_tcp).
mkdir -p "$work/baresip"
cat >"$work/baresip/config" <<CFG
poll_method epoll
sip_listen 192.0.2.20:5090
rtp_ports 41000-41001
audio_player aubridge,nil
audio_alert aubridge,nil
audio_source aufile,$work/audio.wav
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module aubridge.so
module srtp.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 192.0.2.20:4444
CFG
echo '"0212345678" <sip:3001@192.0.2.20>;regint=0;mediaenc=srtp;audio_codecs=PCMU;ptime=20' >"$work/baresip/accounts"
: >"$work/baresip/contacts"
netns_exec mod baresip -f "$work/baresip" -e "/dial sip:2001@192.0.2.10" >"$work/baresip.out" 2>&1 &
baresip_pid=$!
sandbox_defer "kill -KILL $baresip_pid"

# (2) ARIA from srtpsend on 2002, (3) AES from srtpsend on 2003: each call sends its re-INVITE
# and its BYE when the test tells it (an INFO), so no step depends on how fast the machine is.
key1=QVJJQSBrZXkgb25lIGZvciB0aGUgbGlzdGVuIHRl
key2=c2Vjb25kIEFSSUEga2V5IGFmdGVyIHJlLUlOVklU
start_sipp aria call_srtp_suite.xml -i 192.0.2.20 -p 5072 -m 1 -timeout 600 -timeout_error -cid_str 'aria-%u@%s' \
  -set ext 2002 -set suite ARIA_CM_128_HMAC_SHA1_80 -set mport 41010 \
  -set key1 $key1 -set key2 $key2 192.0.2.10:5060
aria_sipp=$sipp_pid
# a command to baresip (a netstring of JSON on its control port): hangup, quit
baresip_cmd() {
  netns_exec mod /usr/bin/python3 -c '
import json, socket, sys
m = json.dumps({"command": sys.argv[1], "params": "", "token": "t"}).encode()
s = socket.create_connection(("192.0.2.20", 4444), 60)
s.sendall(b"%d:%s," % (len(m), m))
s.settimeout(60)
s.recv(4096)' "$1"
}

# (3) AES from srtpsend on 2003 (the re-INVITE keeps the key).
keyA=QUVTIGtleSBmb3IgdGhlIGxpc3RlbiB0ZXN0IG9m
start_sipp aes call_srtp_suite.xml -i 192.0.2.20 -p 5074 -m 1 -timeout 600 -timeout_error -cid_str 'aes-%u@%s' \
  -set ext 2003 -set suite AES_CM_128_HMAC_SHA1_80 -set mport 41020 \
  -set key1 $keyA -set key2 $keyA 192.0.2.10:5060
aes_sipp=$sipp_pid

wait_for_log "CH[2] RECORDING START" 120 || { print_log; exit 1; }
# the first key until the test has seen both listeners get 50 of its packets (SIGUSR2), a pause
# until ZELK has the re-INVITE's key, then the new key until the test stops it; the sequence
# numbers wrap after 16 packets
ip netns exec "$(netns_name mod)" "$SRTPSEND" 192.0.2.10 6302 "$work/audio.ulaw" --suite aria --key $key1 --key2 $key2 \
  --pause-at usr2 --from-port 41010 --seq 65520 --ssrc 0x0A51A002 >"$work/srtpsend.out" 2>&1 &
send_pid=$!
sandbox_defer "kill -KILL $send_pid"
wait_for_log "CH[3] RECORDING START" 120 || { print_log; exit 1; }
ip netns exec "$(netns_name mod)" "$SRTPSEND" 192.0.2.10 6304 "$work/audio.ulaw" --suite aes --key $keyA \
  --from-port 41020 --seq 65530 --ssrc 0x0AE50003 >"$work/srtpsend_aes.out" 2>&1 &
send_aes=$!
sandbox_defer "kill -KILL $send_aes"
wait_for_log "CH[1] RECORDING START" 120 || { print_log; cat "$work/baresip.out"; exit 1; }
# 2002's listeners ask once its stream is past its sequence wrap: their contexts must start at
# the sender's roll-over counter
sandbox_wait 600 sip_holds rtp 30 'udp dst port 6302' || echo "the capture has only $(sip_captured rtp 'udp dst port 6302') packets of 2002"

set +e
check "AES call 2001: listener 192.0.2.41 granted" "[ \"\$(grant 192.0.2.41 2001)\" = '/SONMAR/          2001/R/S/1/' ]"
check "ARIA call 2002: listener 192.0.2.42 granted" "[ \"\$(grant 192.0.2.42 2002)\" = '/SONMAR/          2002/R/S/1/' ]"
check "ARIA call 2002: listener 192.0.2.43 granted" "[ \"\$(grant 192.0.2.43 2002)\" = '/SONMAR/          2002/R/S/1/' ]"
check "AES call 2003: listener 192.0.2.44 granted" "[ \"\$(grant 192.0.2.44 2003)\" = '/SONMAR/          2003/R/S/1/' ]"

# The first key's phase ends once both ARIA listeners got a good part of it.
for a in 42 43; do
  sandbox_wait 1200 eval "[ \$(received 192.0.2.$a) -ge 50 ]" ||
    echo "listener 192.0.2.$a got only $(received 192.0.2.$a) datagrams of the first key"
done
kill -USR2 $send_pid

# The re-INVITE: once srtpsend waits and ZELK took the new key, the stream goes on with it.
sandbox_wait 600 grep -q paused "$work/srtpsend.out"
key_change=$(sed -n 's/^paused at seq \([0-9]*\)$/\1/p' "$work/srtpsend.out")
# (both ARIA listeners have the first key's last packet: what they get from here on is the new key's)
declare -A n_first
for a in 42 43; do
  sandbox_wait 600 got_seq 192.0.2.$a $(((${key_change:-0} + 65535) % 65536)) ||
    echo "listener 192.0.2.$a lacks the first key's last packet"
  n_first[$a]=$(received 192.0.2.$a)
done
# the calls' INFO number $1: the re-INVITEs, then the BYEs
tell_calls() {
  netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5072 aria-1@192.0.2.20 --cseq "$1"
  netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5074 aes-1@192.0.2.20 --cseq "$1"
}
tell_calls 1
sandbox_wait 600 sh -c "[ \$(cat /usr/talvero/log/*/PRINT/PRINT_*.log | grep -cF 'CH[2] EXT[2002] REMOTE PORT=') -ge 2 ]"
check "the re-INVITE reached ZELK while srtpsend waited" "[ \$(print_log | grep -cF 'CH[2] EXT[2002] REMOTE PORT=') -ge 2 ]"
kill -USR1 $send_pid

# Every listener hears a good part of its call (the ARIA listeners after the key change) before
# the streams and calls end.
for want in "192.0.2.42 $((n_first[42] + 100))" "192.0.2.43 $((n_first[43] + 100))" "192.0.2.44 100" "192.0.2.41 100"; do
  set -- $want
  sandbox_wait 1200 eval "[ \$(received $1) -ge $2 ]" || echo "listener $1 got only $(received $1) datagrams"
done
kill -TERM $send_pid $send_aes
wait $send_pid
rc=$?
check "srtpsend (ARIA) ended its stream well" "[ $rc = 0 ] && grep -q '^resumed' $work/srtpsend.out || { cat $work/srtpsend.out; false; }"
wait $send_aes
rc=$?
check "srtpsend (AES) ended its stream well" "[ $rc = 0 ] || { cat $work/srtpsend_aes.out; false; }"
sent_aria=$(sed -n 's/^sent \([0-9]*\) packets$/\1/p' "$work/srtpsend.out")
sent_aes=$(sed -n 's/^sent \([0-9]*\) packets$/\1/p' "$work/srtpsend_aes.out")
# The calls end once ZELK has taken the streams' last packets (their listeners have them);
# baresip's call while its audio goes on: what its listener got until then is judged whole.
for want in "192.0.2.42 $(((65520 + ${sent_aria:-1} - 1) % 65536))" "192.0.2.43 $(((65520 + ${sent_aria:-1} - 1) % 65536))" \
  "192.0.2.44 $(((65530 + ${sent_aes:-1} - 1) % 65536))"; do
  set -- $want
  sandbox_wait 600 got_seq $1 $2 || echo "listener $1 lacks its stream's last packet (seq $2)"
done
# baresip's call is judged whole up to the last of its packets the capture held before a mark
# sent while the call goes on: ZELK took that packet during the call, so its listener gets it.
capture_sync rtp
held41=$(/usr/bin/python3 "$CLIENT" lastpkt "$work/rtp.pcap" 0 --dport 6300 --before $MARK_PORT)
held41=${held41:4:4}
held41=$((16#${held41:-0}))
sandbox_wait 600 got_seq 192.0.2.41 $held41 ||
  echo "listener 192.0.2.41 lacks the last packet of 2001 captured before the hang-up (seq $held41)"
tell_calls 2
baresip_cmd hangup
wait $aria_sipp
rc=$?
check "sipp (ARIA call with re-INVITE) ended well" "[ $rc = 0 ] || { cat $work/aria.out; false; }"
wait $aes_sipp
rc=$?
check "sipp (AES call) ended well" "[ $rc = 0 ] || { cat $work/aes.out; false; }"
wait_for_log "CH[1] RECORDING STOP" 60 || echo "baresip's call did not end"
baresip_cmd quit
sandbox_wait 600 sh -c "[ ! -e /proc/$baresip_pid ] || grep -q '^State:.*Z' /proc/$baresip_pid/status" ||
  echo "baresip did not quit"
# The capture ends on a mark sent after every sender ended: it holds every packet they sent.
sandbox_wait 600 eval "sip_holds rtp ${sent_aria:-1} 'udp dst port 6302' && sip_holds rtp ${sent_aes:-1} 'udp dst port 6304'" ||
  echo "the capture lacks packets"
capture_end rtp

# (baresip's packets captured after the mark may come after ZELK ended the call, when nothing is
# forwarded any more)
check "AES (baresip): every packet from the request on, header as captured, payload = its audio" \
  "/usr/bin/python3 $CLIENT clear $work/rtp.pcap 6300 $work/got.192.0.2.41 $work/baresip.ulaw --got-before-end $held41 --near"
check "AES (srtpsend): every packet from the request on, header as captured, payload byte for byte" \
  "/usr/bin/python3 $CLIENT clear $work/rtp.pcap 6304 $work/got.192.0.2.44 $work/audio.ulaw --seq0 65530"
for a in 42 43; do
  check "ARIA: listener 192.0.2.$a got every packet, clear before and after the key change" \
    "/usr/bin/python3 $CLIENT clear $work/rtp.pcap 6302 $work/got.192.0.2.$a $work/audio.ulaw --seq0 65520 \
      --key-change ${key_change:-0} --each 50"
done
check "ARIA: packets sent after the key change reached the listener" "[ \$(received 192.0.2.42) -ge $((n_first[42] + 100)) ]"
# (log lines reach the file through the log queue: waited for; what ZELK logged of the channel's
# contexts is shown when the line never comes)
check "ZELK made a new context for the new key" "wait_for_log 'CH[2] SRTP key or SSRC changed: new context' 30 ||
  { print_log | grep -E 'CH\\[2\\]|Sonmar_CreateSRtp|Realtime send' >&2; false; }"
check "no decryption failed" "! print_log | grep -E 'srtp_unprotect\(\) fail|srtp_create\(\) fail|SRTP key is null|too few digits' >/dev/null"

# The recordings: stored as captured, with their keys and suite in the rows.
# (the three calls' rows and files, written once each recording is in place)
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 3 ] &&
  ls /var/REC/Sonmar_Data/*/*/*-2001*.wav /var/REC/Sonmar_Data/*/*/*-2002*.wav /var/REC/Sonmar_Data/*/*/*-2003*.wav"
row() { pg_query "select r_srtp||'|'||r_key||'|'||f_key||'|'||r_ssrc from sm_recfile where r_ext_num='$1'"; }
check "ARIA row: suite 2, first and latest key" "[[ \"\$(row 2002)\" == 2\|$key1\|$key2\|* ]]"
# (baresip's first CSeq is not 1, so only the latest key is kept)
check "AES row: suite 1 and baresip's key" "[[ \"\$(row 2001)\" =~ ^1\|[A-Za-z0-9+/]*\|[A-Za-z0-9+/]{40}\| ]] || { row 2001; false; }"
for ext in 2001 2002 2003; do
  f=$(ls /var/REC/Sonmar_Data/*/*/*-$ext*.wav 2>/dev/null | head -1)
  check "recording of $ext: the captured SRTP packets, back to back" \
    "[ -n '$f' ] && /usr/bin/python3 - '$f' $work/rtp.pcap $((6300 + 2 * (ext - 2001))) <<'PY'
import sys
sys.path.insert(0, '$top/e2e/servers')
from client import read_pcap
rec = open(sys.argv[1], 'rb').read()
cap = b''.join(p for _, p in read_pcap(sys.argv[2], None, int(sys.argv[3])))
sys.exit(0 if len(rec) > 182 * 50 and rec in cap and len(rec) % 182 == 0 else 1)
PY"
done
echo "took $(($(date +%s) - t_start)) s"
exit $fail
