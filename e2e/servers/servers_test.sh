#!/usr/bin/env bash
# ZELK's "/SONMAR/" servers with calls in progress from the module (sipp, PCMU RTP), asked by a
# client on a third host: live-listen replies 1, 2, 3, 4 and the stop reply, every captured RTP
# packet of the call on UDP 5800 of each listener byte for byte until its stop or the BYE; the
# status server's 40960 bytes for kinds A, B, M, S, T; call signals, on-demand marks and an agent
# reload during a recorded call; the policy answer; a restart request ending ZELK with status 0.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/servers/common.sh"
set -e
servers_sandbox
# 300 s of audio, longer than the test may run (a busy machine took more than 60 s for the steps
# during the calls); the calls last until the test ends them (call_held.xml), call A's audio
# first (call_held_pause.xml) and the call once all of its audio was captured, so every packet
# of it can reach a listener
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 300 sine 440 sine 660 remix - gain -3

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }
set +e

policy='<cross-domain-policy><allow-access-from domain="*" to-ports="*" /></cross-domain-policy>'
for port in 10050 15000 20000; do
  check "policy answer on $port: exactly the 88 bytes" "[ \"\$(req --quiet 500 $port '<policy-file-request/>' | wc -c)\" = 88 ] && [ \"\$(req --quiet 500 $port '<policy-file-request/>')\" = '$policy' ]"
done

# The capture of the module's RTP towards the channels, and six listeners on the third host.
netns_exec rec tcpdump -i zeth0 -U -Z root -w "$work/rtp.pcap" 'udp and dst portrange 6300-6320' 2>"$work/tcpdump.err" &
tcpdump_pid=$!
sandbox_defer "kill $tcpdump_pid"
sandbox_wait 50 grep -q listening "$work/tcpdump.err"
for a in 41 42 43 44 45 46; do start_listener 192.0.2.$a; done
drops() { local n=0 a b; while read -r a b _; do n=$((n + 16#$b)); done </proc/net/softnet_stat; echo $n; }
drops0=$(drops)

# Call A on 2001 (keeps every call), calls C on 2007 and D on 2008 (keep on demand only), each
# held until the test ends it: the steps below take what time the machine gives them.
start_sipp callA call_held_pause.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callA-%u@%s' -set ext 2001 192.0.2.10:5060
callA=$sipp_pid
start_sipp callC call_held.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callC-%u@%s' -set ext 2007 192.0.2.10:5060
callC=$sipp_pid
start_sipp callD call_held.xml -i 192.0.2.20 -p 5074 -mi 192.0.2.20 -mp 40020 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callD-%u@%s' -set ext 2008 192.0.2.10:5060
callD=$sipp_pid
for ch in 1 7 8; do wait_for_log "CH[$ch] RECORDING START" 30 || echo "no recording on channel $ch"; done
recA=$(date +%s%3N)  # call A's recording began before this

# Live listen: five listeners, a sixth refused, an unknown extension, an extension without a call.
reply() { req --expect 29 "$@"; }
# the first asks until ZELK has recorded the bytes a listener needs (reply 3 until then)
r=/SONMAR/
for _ in $(seq 300); do
  r=$(reply --src 192.0.2.41 10050 "$(listen_req 2001 S)")
  [ "$r" = '/SONMAR/          2001/R/S/3/' ] || break
  sleep 0.2
done
check "listener 192.0.2.41: result 1 ($r)" "[ '$r' = '/SONMAR/          2001/R/S/1/' ]"
for a in 42 43 44 45; do
  check "listener 192.0.2.$a: result 1" "[ \"\$(reply --src 192.0.2.$a 10050 \"\$(listen_req 2001 S)\")\" = '/SONMAR/          2001/R/S/1/' ]"
done
check "a sixth listener: result 4" "[ \"\$(reply --src 192.0.2.46 10050 \"\$(listen_req 2001 S)\")\" = '/SONMAR/          2001/R/S/4/' ]"
check "a listener asking again keeps its slot: result 1" "[ \"\$(reply --src 192.0.2.41 10050 \"\$(listen_req 2001 S)\")\" = '/SONMAR/          2001/R/S/1/' ]"
check "unknown extension: result 2, 14 blanks" "[ \"\$(reply --src 192.0.2.41 10050 \"\$(listen_req 9999 S)\")\" = '/SONMAR/              /R/S/2/' ]"
check "extension without a call: result 3" "[ \"\$(reply --src 192.0.2.41 10050 \"\$(listen_req 2005 S)\")\" = '/SONMAR/          2005/R/S/3/' ]"
check "left-aligned extension, reply of 29 bytes" "[ \"\$(reply --src 192.0.2.41 10050 '/SONMAR/2001          /R/S/' | wc -c)\" = 29 ]"

# On-demand: 2007 marked, 2008 marked and cancelled.
req --quiet 300 15000 "$(ondemand_req S 2007)" >/dev/null
req --quiet 300 15000 "$(ondemand_req S 2008)" >/dev/null
req --quiet 300 15000 "$(ondemand_req E 2008)" >/dev/null
# (no reply: the marks are taken once the server's event rows of the three are written)
sandbox_wait 300 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='3201'\") -ge 3 ]"

# Agent reload while 2001 is recorded: agent03 now at 2003, 2009 keeps every call, a channel 2013.
pg_query "update sm_ruser_info set r_ext_no='2003' where r_user_id='agent03';
  update sm_ch_info set r_auto_yn='ACR' where r_ext_num='2009';
  insert into sm_ch_info values (13, 'GW001', '2013', '', '', '192.0.2.113', 'ACR', 'Y', 'Y')" >/dev/null
req --quiet 300 20000 "/SONMAR/C/2001" >/dev/null
wait_for_log 'TOTAL EXTENSION = [13]' 60
check "reload: the recorded call keeps its channel" "log_has 'CH[1] EXT[2001] is recording a call: settings reloaded, the call stays'"

# Call signals: call start with CTI data on 2001 (recording), end on 2002, agent status on 2005,
# call information on 2003, agent03 logging in at 2004.
req --quiet 200 10049 "$(signal_req 2001 S C 01055556666 CTIKEY123)" >/dev/null
req --quiet 200 10049 "$(signal_req 2002 E ' ' '' '')" >/dev/null
req --quiet 200 10049 "$(signal_req 2005 A 8 '' '')" >/dev/null
req --quiet 200 10049 "$(signal_req 2003 I I 0312345678 '')" >/dev/null
req --quiet 200 10049 "$(signal_req 2004 L ' ' agent03 '')" >/dev/null
# (the signals are taken in order: once the last one's row is written, all of them were)
sandbox_wait 300 sh -c "[ \"\$(psql -X -A -t -c \"select r_ext_no from sm_ruser_info where r_user_id='agent03'\")\" = 2004 ]"

# Status, kinds A, B, M, S, T.
status() { req --expect 40960 19000 "$1" >"$work/status.$2"; /usr/bin/python3 "$CLIENT" status "$work/status.$2"; }
sA=$(status '/SONMAR/M/A/' A)
echo "$sA"
check "status A: 40960 bytes, zero bytes after the text" "grep -qx 'size 40960' <<<\"\$sA\" && grep -qx 'zeros yes' <<<\"\$sA\""
check "status A: all 13 channels" "[ \$(grep -c '|20' <<<\"\$sA\") = 13 ]"
check "status A: 2001 recording, caller, direction" "grep -qE '^agent01\|2001\|5\|[0-9]+\|3001\|O$' <<<\"\$sA\""
check "status A: 2007 kept on demand (7), 2008 cancelled (5)" "grep -qE '^sales01\|2007\|7\|' <<<\"\$sA\" && grep -qE '^\|2008\|5\|' <<<\"\$sA\""
check "status A: 2002 call end (6), 2005 agent status (8)" "grep -qE '^agent02\|2002\|6\|' <<<\"\$sA\" && grep -qE '^\|2005\|8\|' <<<\"\$sA\""
check "status A: 2003 call information, agent03 from the reload" "grep -qE '^agent03\|2003\|\|[0-9]+\|0312345678\|I$' <<<\"\$sA\""
check "status A: agent03 logged in at 2004" "grep -qE '^agent03\|2004\|' <<<\"\$sA\""
sB=$(status '/SONMAR/M/B/B01' B)
check "status B B01: the channels of bound users" "[ \"\$(grep '|' <<<\"\$sB\" | cut -d'|' -f2 | tr '\n' ' ')\" = '2001 2002 2003 2004 2007 ' ]"
sM=$(status '/SONMAR/M/M/M02' M)
check "status M M02: 2007" "[ \"\$(grep '|' <<<\"\$sM\" | cut -d'|' -f2 | tr '\n' ' ')\" = '2007 ' ] && grep -qx 'size 40960' <<<\"\$sM\""
sS=$(status '/SONMAR/M/S/S02' S)
check "status S S02: agent03's channels 2003 and 2004" "[ \"\$(grep '|' <<<\"\$sS\" | cut -d'|' -f2 | tr '\n' ' ')\" = '2003 2004 ' ]"
sT=$(status '/SONMAR/M/T/' T)
check "status T: short entries, A for the channels that keep every call" "[ \"\$(grep '|' <<<\"\$sT\" | cut -d'|' -f2,3 | tr '\n' ' ')\" = '2001|A 2002|A 2003|A 2004|A 2005|A 2006|A 2007|O 2008|O 2009|A 2010|O 2011|O 2012|O 2013|A ' ]"
check "status T: 40960 bytes" "grep -qx 'size 40960' <<<\"\$sT\""

# One listener stops; one without a slot gets no reply; the sixth now gets the free slot.
stop42=$(now)
check "stop: the stop reply" "[ \"\$(reply --src 192.0.2.42 10050 \"\$(listen_req 2001 E)\")\" = '/SONMAR/          2001/R/E/1/' ]"
stop42="$stop42 $(now)"
check "stop from an address without a slot: no reply" "[ -z \"\$(req --quiet 500 --src 192.0.2.46 10050 \"\$(listen_req 2001 E)\")\" ]"
check "the sixth listener now: result 1" "[ \"\$(reply --src 192.0.2.46 10050 \"\$(listen_req 2001 S)\")\" = '/SONMAR/          2001/R/S/1/' ]"

# The calls end: call A's audio first, the call once the capture holds all of it (no packet for a second).
captured() { tcpdump -r "$work/rtp.pcap" 'udp src port 40000' 2>/dev/null | wc -l; }
sandbox_wait 300 sh -c "[ \$(grep -c . $work/got.192.0.2.46) -ge 50 ]" || echo "the sixth listener got less than 50 packets"
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5070 callA-1@192.0.2.20 --cseq 1
# (sipp ends the audio as it takes the INFO; then what it sent has reached the capture)
sandbox_wait 300 grep -q '^INFO ' "$work/callA.msgs" || echo "sipp did not take the INFO"
n0=-1
for i in $(seq 30); do n=$(captured); [ "$n" = "$n0" ] && break; n0=$n; sleep 1; done
endA_req=$(date +%s%3N)
netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 5070 callA-1@192.0.2.20 --cseq 2
for c in C:5072 D:5074; do
  netns_exec mod /usr/bin/python3 "$CLIENT" info 192.0.2.20 "${c#*:}" "call${c%:*}-1@192.0.2.20"
done
for c in callA callC callD; do
  wait ${!c}
  rc=$?
  check "sipp $c ended well" "[ $rc = 0 ] || { cat $work/$c.out; false; }"
done
endA=$(now)
sleep 0.5
# Call B on 2001: the listeners of call A hear nothing of it.
start_sipp callB call.xml -i 192.0.2.20 -p 5076 -mi 192.0.2.20 -mp 40030 -m 1 -timeout 20 -timeout_error \
  -set ext 2001 -set hold 2000 192.0.2.10:5060
wait $sipp_pid
check "sipp callB ended well" "[ $? = 0 ]"
sleep 0.5
kill $tcpdump_pid
wait $tcpdump_pid 2>/dev/null

# Datagrams the kernel dropped on this machine meanwhile (softnet backlog, all CPUs) and the UDP
# errors of the two hosts: a listener's missing packet is judged with them in view.
echo "softnet drops during the test: $(($(drops) - drops0)); UDP errors rec: $(netns_exec rec awk '/^Udp: [0-9]/ { print $4, $6, $7 }' /proc/net/snmp) cli: $(netns_exec cli awk '/^Udp: [0-9]/ { print $4, $6, $7 }' /proc/net/snmp) (in, receive buffer, send buffer)"
for a in 41 43 44 45; do
  check "listener 192.0.2.$a: every packet of call A from its request to the BYE, nothing after" \
    "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.$a --until-end --silent-after $endA"
done
check "listener 192.0.2.42: every packet until its stop request, nothing after" \
  "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.42 --stopped-between $stop42"
check "listener 192.0.2.46: every packet from its late request to the BYE" \
  "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.46 --until-end --silent-after $endA"

# What the calls left behind.
sandbox_wait 300 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 3 ]"
row=$(pg_query "select r_call_id2||'|'||r_call_kind2||'|'||r_cust_phone2 from sm_recfile where r_ext_num='2001' order by r_rec_time limit 1")
check "call A's row carries the call-start signal's data" "[ '$row' = 'CTIKEY123|C|01055556666' ]"
check "call C (marked on demand) kept: row and recording" "[ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2007'\") = 1 ] && sandbox_wait 300 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2007*.wav'"
check "call D (mark cancelled) dropped: no row, no recording" "[ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2008'\") = 0 ] && [ -z \"\$(find /var/REC -name '*-2008*' -type f)\" ]"
# (the row counts whole seconds of the call, rounded down or up)
heldA=$(((endA_req - recA) / 1000))
check "call A recorded whole across the reload (at least ${heldA} s)" "[ \$(pg_query \"select r_call_ttime from sm_recfile where r_ext_num='2001' order by r_rec_time limit 1\") -ge $heldA ]"
check "login: agent03 at 2004, the former user of 2004 cleared" "[ \"\$(pg_query \"select string_agg(r_user_id||'='||coalesce(r_ext_no,'-'), ',' order by r_user_id) from sm_ruser_info\")\" = 'agent01=2001,agent02=2002,agent03=2004,sales01=2007,sales02=-' ]"
ev() { pg_query "select count(*) from sm_log_info where r_log_type='$1' ${2:-}"; }
check "events 3004, 3009, 3301 at start" "[ \$(ev 3004) = 1 ] && [ \$(ev 3009) = 1 ] && [ \$(ev 3301) = 1 ]"
check "events 3311 and 3312 with the channel's extension" "[ \$(ev 3311 \"and r_log_ext='2001'\") -ge 8 ] && [ \$(ev 3312 \"and r_log_ext='2001'\") = 2 ] && [ \$(ev 3311 \"and r_log_ext='' and r_log_contents='Realtime send start. Extension[9999] RequestIP[192.0.2.41]'\") = 1 ]"
check "event 3201 for each on-demand request" "[ \$(ev 3201) = 3 ] && [ \$(ev 3201 \"and r_log_ext='2008'\") = 2 ]"

# Restart: event 3100, then ZELK ends with status 0 three seconds later.
t0=$(date +%s%N)
req --quiet 300 16000 "/SONMAR/S" >/dev/null
wait "$zelk_pid"
rc=$?
took=$((($(date +%s%N) - t0) / 1000000))
# (the end sequence after the 3-s pause takes what a busy machine gives it)
check "restart request: exit status 0 after 3 s (${took} ms)" "[ $rc = 0 ] && [ $took -ge 2900 ] && [ $took -lt 30000 ]"
check "restart request: event 3100 stored" "[ \"\$(pg_query \"select r_log_contents from sm_log_info where r_log_type='3100'\")\" = 'ADMIN RESTART REQUEST' ]"
check "restart request logged" "log_has 'System Command Message : [/SONMAR/S]' && log_has 'System Command close.'"
exit $fail
