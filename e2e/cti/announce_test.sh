#!/usr/bin/env bash
# Announcements on the module's word (CTI link): ZELK logged in by the module simulator answers
# three calls from sipp, plain, SRTP AES and SRTP ARIA; an announcement request on each plays
# its prompt towards the call's media address. What leaves ZELK is captured in the module's
# namespace and read back (decrypted with the SDP answer's key): every prompt byte in order,
# the plain one from the channel's RTP port with timestamps from 1760, the SRTP ones in 182-byte
# datagrams from another port with sequence numbers from 1. A request repeated at once plays
# once; a long prompt stops when its call ends.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export SANDBOX_LINK_QUEUES=1  # this test uses ZELK's CTI link
source "$top/e2e/servers/common.sh"
RTPREAD=$build/tools/rtpread/rtpread
set -e
servers_sandbox
key=Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E  # SRTP_KEY's default: the key of every SDP answer

# The prompts, mu-law: message 1 one second, message 2 a second and 50 bytes (the last frame is
# filled), message 3 two minutes (it plays until its call ends, however slow the machine).
mkdir -p /usr/talvero/conf
sox -n -r 8000 -c 1 -e mu-law -t raw /usr/talvero/conf/voice.au synth 1 sine 300 sine 500 remix - gain -3
sox -n -r 8000 -c 1 -e mu-law -t raw /usr/talvero/conf/voice2.au synth 1.00625 sine 700 gain -6
sox -n -r 8000 -c 1 -e mu-law -t raw /usr/talvero/conf/voice3.au synth 120 sine 900 gain -6
# the calls' audio: longer than the test may run (the calls last until the test ends them)
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 600 sine 440 gain -3
# a prompt as it goes out: whole 160-byte frames, the last one filled with 0xFF
padded() { /usr/bin/python3 -c "import sys; d = open(sys.argv[1], 'rb').read(); sys.stdout.buffer.write(d + b'\xff' * (-len(d) % 160))" "$1"; }

mkfifo "$work/sim.in"
netns_exec mod "$build/tools/ctisim/ctisim" --addr 192.0.2.20 --sysid 1 --seed $$ \
  --onreg 010f00000000 --rule 0105 0106000000000d2d00020000041800020200 \
  --rule 0109 010a000000000d2d00020000 <"$work/sim.in" >"$work/sim.out" 2>&1 &
sandbox_defer "kill $!"
exec 7>"$work/sim.in"
sim() { echo "$*" >&7; }
# announcement request: module index $1, message $2 (two digits each)
announce() { sim send "0111000000000d3a000300$(printf '%02d%02d' "$1" "$2")"; }

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
ZELK_SIP_CHECK_SECONDS=3600 start_zelk
set +e
wait_for_log "First registration succeeded" 60 || { print_log; exit 1; }

netns_exec mod tcpdump -i zeth0 -U -Z root -w "$work/out.pcap" 'udp and src host 192.0.2.10 and dst portrange 40000-41030' \
  2>"$work/tcpdump.err" &
tcpdump_pid=$!
sandbox_defer "kill $tcpdump_pid"
sandbox_wait 600 grep -q listening "$work/tcpdump.err"
# packets of the capture to the port $1
captured() { tcpdump -r "$work/out.pcap" "dst port $1" 2>/dev/null | wc -l; }

# Calls until told (an INFO): plain on 2001 (channel 1), AES on 2002, ARIA on 2003.
start_sipp plain call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'plain-%u@%s' -set ext 2001 192.0.2.10:5060
plain_sipp=$sipp_pid
start_sipp aes call_srtp_suite.xml -i 192.0.2.20 -p 5072 -m 1 -timeout 600 -timeout_error -cid_str 'aes-%u@%s' \
  -set ext 2002 -set suite AES_CM_128_HMAC_SHA1_80 -set mport 41010 -set key1 "$key" -set key2 "$key" 192.0.2.10:5060
aes_sipp=$sipp_pid
start_sipp aria call_srtp_suite.xml -i 192.0.2.20 -p 5074 -m 1 -timeout 600 -timeout_error -cid_str 'aria-%u@%s' \
  -set ext 2003 -set suite ARIA_CM_128_HMAC_SHA1_80 -set mport 41020 -set key1 "$key" -set key2 "$key" 192.0.2.10:5060
aria_sipp=$sipp_pid
for ch in 1 2 3; do wait_for_log "CH[$ch] RECORDING START" 60 || { print_log; exit 1; }; done

announce 1 1
announce 2 2
announce 3 1
sim sync 1
sandbox_wait 600 grep -q '^SYNC 1' "$work/sim.out"
for ch in 1 2 3; do
  check "CH[$ch]: the announcement played to its end" "wait_for_log 'CH[$ch] Announce End' 60"
done
check "plain call: to the offer's media address" "log_has 'RemoteIP[192.0.2.20:40000]'"

# A second announcement of the ARIA call goes on numbering; a long one stops with its call, and
# the same request again while it plays starts nothing.
announce 3 2
check "CH[3]: second announcement played" "sandbox_wait 600 sh -c \"[ \\\$(cat /usr/talvero/log/*/PRINT/PRINT_*.log | grep -cF 'CH[3] Announce End') -ge 2 ]\""
announce 1 3
announce 1 3
wait_for_log "Announce start. CH[1] MentNo[3]" 60
# (the second request is handled before the call ends, so while the first one plays)
sandbox_wait 600 eval '[ $(print_log | grep -cF "MentNo[3] ZELK ANNOUNCE") -ge 2 ]' ||
  echo "the repeated request was not handled"
# the call ends once the capture holds 20 packets of the long prompt (after the 50 of the first)
sandbox_wait 600 eval '[ $(captured 40000) -ge 70 ]' || echo "only $(captured 40000) packets to the plain call"
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5070 plain-1@192.0.2.20 --cseq 1
check "the long prompt stopped when its call ended" "wait_for_log 'CH[1] Announce stopped: the call ended' 60"
check "the repeated request started no second sender" "[ \$(print_log | grep -cF 'Announce start. CH[1] MentNo[3]') = 1 ]"
# SRTP calls: the first INFO sends a re-INVITE, the second (once it is answered) the BYE
for c in aes aria; do
  p=$([ $c = aes ] && echo 5072 || echo 5074)
  netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 $p $c-1@192.0.2.20 --cseq 1
  sandbox_wait 600 grep -q 'REINVITE ANSWER' "$work/$c.log" || echo "sipp $c: no answer to its re-INVITE"
  netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 $p $c-1@192.0.2.20 --cseq 2
done
for c in plain aes aria; do
  v=${c}_sipp
  wait ${!v}
  rc=$?
  check "sipp $c ended well" "[ $rc = 0 ] || { cat $work/$c.out; false; }"
done
# Every datagram ZELK sent before a mark sent after them is in the capture once the mark is.
for ((i = 0; i < 120; i++)); do
  netns_exec rec /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.10", 0)); s.sendto(b"end of capture", ("192.0.2.20", 41030))'
  sandbox_wait 10 eval '[ $(captured 41030) -ge 1 ]' && break
done
kill $tcpdump_pid
wait $tcpdump_pid 2>/dev/null

# Plain: voice.au, then voice3.au cut short, from the channel's RTP port with the kit's numbering.
"$RTPREAD" "$work/out.pcap" 40000 "$work/plain.ulaw" >"$work/plain.pkts"
padded /usr/talvero/conf/voice.au >"$work/want1"
head -c 8000 "$work/plain.ulaw" >"$work/plain1"
check "plain: the prompt byte for byte, once" "cmp $work/want1 $work/plain1"
check "plain: from port 6300, payload type 0, timestamps 1760, 1920 ..." \
  "awk 'NR <= 50 { if (\$2 != \"src=192.0.2.10:6300\" || \$3 != \"len=172\" || \$4 != \"pt=0\" || \$6 != \"ts=\" 1600 + 160 * NR) bad = 1 } END { exit bad || NR < 51 }' $work/plain.pkts"
n3=$(($(wc -l <"$work/plain.pkts") - 50))
check "plain: the long prompt stopped after its call ($n3 of 6000 packets)" "[ $n3 -ge 10 ] && [ $n3 -lt 6000 ]"
check "plain: what it sent of the long prompt is its start, timestamps going on" \
  "cmp -n $((n3 * 160)) <(tail -c +8001 $work/plain.ulaw) /usr/talvero/conf/voice3.au &&
   awk 'NR == 51 { exit \$6 != \"ts=\" (1600 + 160 * 51) }' $work/plain.pkts"

# SRTP: AES voice2.au; ARIA voice.au then voice2.au, decrypted with the answer's key.
padded /usr/talvero/conf/voice2.au >"$work/want2"
"$RTPREAD" "$work/out.pcap" 41010 "$work/aes.ulaw" --suite aes --key "$key" >"$work/aes.pkts"
rc=$?
check "AES: every packet authenticates" "[ $rc = 0 ]"
check "AES: the prompt byte for byte, last frame filled" "cmp $work/want2 $work/aes.ulaw"
"$RTPREAD" "$work/out.pcap" 41020 "$work/aria.ulaw" --suite aria --key "$key" >"$work/aria.pkts"
rc=$?
check "ARIA: every packet authenticates" "[ $rc = 0 ]"
check "ARIA: both prompts byte for byte" "cmp <(cat $work/want1 $work/want2) $work/aria.ulaw"
for c in aes aria; do
  check "$c: 182-byte datagrams from a port of their own, sequence numbers from 1, timestamps from 160" \
    "awk '{ split(\$2, s, \":\"); if (s[2] == 6302 || s[2] == 6304 || \$3 != \"len=182\" || \$5 != \"seq=\" NR || \$6 != \"ts=\" 160 * NR) bad = 1 } END { exit bad || NR < 50 }' $work/$c.pkts"
done
check "no key byte in the log" "! log_has 'ANNOUNCE : master' && ! log_has 'ANNOUNCE : salt'"
exec 7>&-
exit $fail
