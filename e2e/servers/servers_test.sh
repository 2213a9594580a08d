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
# first (call_held_pause.xml) and the call once every listener got all of it
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 300 sine 440 sine 660 remix - gain -3

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }
set +e

policy='<cross-domain-policy><allow-access-from domain="*" to-ports="*" /></cross-domain-policy>'
# (10050 keeps a connection open: its 88 bytes are waited for; 15000 and 20000 close theirs once
# they answered, so all they sent is there)
policy_reply() {
  if [ "$1" = 10050 ]; then req --expect 88 --quiet 20000 10050 '<policy-file-request/>'; else served "$1" '<policy-file-request/>'; fi
}
for port in 10050 15000 20000; do
  check "policy answer on $port: exactly the 88 bytes" "[ \"\$(policy_reply $port | wc -c)\" = 88 ] && [ \"\$(policy_reply $port)\" = '$policy' ]"
done

# The capture of the module's RTP towards the channels, and six listeners on the third host.
capture rtp 'dst portrange 6300-6320'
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
for ch in 1 7 8; do wait_for_log "CH[$ch] RECORDING START" 120 || echo "no recording on channel $ch"; done
recA=$(date +%s%3N)  # call A's recording began before this

# Live listen: five listeners, a sixth refused, an unknown extension, an extension without a call.
# (the reply comes at once; the long quiet time only bounds a loaded machine's wait)
reply() { req --expect 29 --quiet 20000 "$@"; }
# the first asks until ZELK has recorded the bytes a listener needs (reply 3 until then)
r=$(grant 192.0.2.41 2001)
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
# (no reply: the server closes the connection once it has set the mark; each request's event row
# is queued before its mark, and written by another thread)
served 15000 "$(ondemand_req S 2007)" >/dev/null
served 15000 "$(ondemand_req S 2008)" >/dev/null
served 15000 "$(ondemand_req E 2008)" >/dev/null
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='3201'\") -ge 3 ]"

# Agent reload while 2001 is recorded: agent03 now at 2003, 2009 keeps every call, a channel 2013.
pg_query "update sm_ruser_info set r_ext_no='2003' where r_user_id='agent03';
  update sm_ch_info set r_auto_yn='ACR' where r_ext_num='2009';
  insert into sm_ch_info values (13, 'GW001', '2013', '', '', '192.0.2.113', 'ACR', 'Y', 'Y')" >/dev/null
# (the server closes the connection once the reload, users and sockets included, is done)
served 20000 "/SONMAR/C/2001" >/dev/null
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
sandbox_wait 600 sh -c "[ \"\$(psql -X -A -t -c \"select r_ext_no from sm_ruser_info where r_user_id='agent03'\")\" = 2004 ]"

# Status, kinds A, B, M, S, T.
status() { req --expect 40960 --quiet 20000 19000 "$1" >"$work/status.$2"; /usr/bin/python3 "$CLIENT" status "$work/status.$2"; }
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
# (its start follows on the same connection once ZELK has taken the stop: a reply to the stop
# would come before the start's)
r=$(reply --src 192.0.2.46 --then "$(listen_req 2001 S)" --then-after 'Realtime send stop. Extension[2001] RequestIP[192.0.2.46]' \
  10050 "$(listen_req 2001 E)")
check "stop from an address without a slot: no reply; the sixth listener then: result 1 ($r)" "[ '$r' = '/SONMAR/          2001/R/S/1/' ]"

# The calls end. Call A's audio first: once the capture holds a mark sent after sipp took the
# INFO that ends the audio, and every listener got the last packet captured before the mark, ZELK
# has taken all of the audio; then the calls.
sandbox_wait 600 eval '[ $(received 192.0.2.46) -ge 50 ]' || echo "the sixth listener got less than 50 packets"
sip_info 5070 callA-1@192.0.2.20 1
sandbox_wait 600 grep -q '^INFO ' "$work/callA.msgs" || echo "sipp did not take the INFO"
capture_sync rtp
lastA=$(/usr/bin/python3 "$CLIENT" lastpkt "$work/rtp.pcap" 40000 --before $MARK_PORT)
for a in 41 43 44 45 46; do
  sandbox_wait 600 grep -q "${lastA:-none}" "$work/got.192.0.2.$a" || echo "listener 192.0.2.$a lacks call A's last packet"
done
endA_req=$(date +%s%3N)
sip_info 5070 callA-1@192.0.2.20 2
sip_info 5072 callC-1@192.0.2.20
sip_info 5074 callD-1@192.0.2.20
for c in callA callC callD; do
  wait ${!c}
  rc=$?
  check "sipp $c ended well" "[ $rc = 0 ] || { cat $work/$c.out; false; }"
done
# Call B on 2001 once ZELK has ended call A (its listeners went with it), held until a listener
# of its own on the module's host got 60 of its packets: ZELK took them while call A's listeners
# heard nothing of them.
sandbox_wait 1200 stopped 1 1 || echo "ZELK did not end call A"
netns_exec mod /usr/bin/python3 "$CLIENT" listen 192.0.2.20 "$work/got.192.0.2.20" &
sandbox_defer "kill $!"
sandbox_wait 1200 grep -q ready "$work/got.192.0.2.20"
start_sipp callB call_held.xml -i 192.0.2.20 -p 5076 -mi 192.0.2.20 -mp 40030 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callB-%u@%s' -set ext 2001 192.0.2.10:5060
callB=$sipp_pid
# (reply 3 until ZELK records call B and has the bytes a listener needs)
r=$(grant 192.0.2.20 2001 mod)
check "call B: its own listener granted ($r)" "[ '$r' = '/SONMAR/          2001/R/S/1/' ]"
sandbox_wait 600 eval '[ $(received 192.0.2.20) -ge 60 ]'
check "call B: its own listener got its packets ($(received 192.0.2.20))" "[ $(received 192.0.2.20) -ge 60 ]"
sip_info 5076 callB-1@192.0.2.20
wait $callB
check "sipp callB ended well" "[ $? = 0 ] || { cat $work/callB.out; false; }"
# Once ZELK has ended call B, what it sent the listeners reaches them before their marks.
sandbox_wait 1200 stopped 1 2 || echo "ZELK did not end call B"
capture_end rtp
listeners_mark 192.0.2.4{1,2,3,4,5,6}

# Datagrams the kernel dropped on this machine meanwhile (softnet backlog, all CPUs) and the UDP
# errors of the two hosts: a listener's missing packet is judged with them in view.
echo "softnet drops during the test: $(($(drops) - drops0)); UDP errors rec: $(netns_exec rec awk '/^Udp: [0-9]/ { print $4, $6, $7 }' /proc/net/snmp) cli: $(netns_exec cli awk '/^Udp: [0-9]/ { print $4, $6, $7 }' /proc/net/snmp) (in, receive buffer, send buffer)"
for a in 41 43 44 45; do
  check "listener 192.0.2.$a: every packet of call A from its request to the BYE, nothing else" \
    "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.$a --until-end --settled $MARK_PORT"
done
# (192.0.2.41 listens to the end: the first packet withheld from 192.0.2.42 went to it)
check "listener 192.0.2.42: every packet until its stop request, nothing after" \
  "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.42 --stopped-between $stop42 --witness $work/got.192.0.2.41"
check "listener 192.0.2.46: every packet from its late request to the BYE, nothing else" \
  "/usr/bin/python3 $CLIENT stream $work/rtp.pcap 40000 $work/got.192.0.2.46 --until-end --settled $MARK_PORT"

# What the calls left behind.
# (converted and catalogued after the calls: what a busy machine takes)
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 3 ]"
row=$(pg_query "select r_call_id2||'|'||r_call_kind2||'|'||r_cust_phone2 from sm_recfile where r_ext_num='2001' order by r_rec_date, r_rec_time limit 1")
check "call A's row carries the call-start signal's data" "[ '$row' = 'CTIKEY123|C|01055556666' ]"
check "call C (marked on demand) kept: row and recording" "[ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2007'\") = 1 ] && sandbox_wait 600 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2007*.wav'"
check "call D (mark cancelled) dropped: no row, no recording" "[ \$(pg_query \"select count(*) from sm_recfile where r_ext_num='2008'\") = 0 ] && [ -z \"\$(find /var/REC -name '*-2008*' -type f)\" ]"
# (the row counts whole seconds of the call, rounded down or up)
heldA=$(((endA_req - recA) / 1000))
check "call A recorded whole across the reload (at least ${heldA} s)" "[ \$(pg_query \"select r_call_ttime from sm_recfile where r_ext_num='2001' order by r_rec_date, r_rec_time limit 1\") -ge $heldA ]"
check "login: agent03 at 2004, the former user of 2004 cleared" "[ \"\$(pg_query \"select string_agg(r_user_id||'='||coalesce(r_ext_no,'-'), ',' order by r_user_id) from sm_ruser_info\")\" = 'agent01=2001,agent02=2002,agent03=2004,sales01=2007,sales02=-' ]"
ev() { pg_query "select count(*) from sm_log_info where r_log_type='$1' ${2:-}"; }
check "events 3004, 3009, 3301 at start" "[ \$(ev 3004) = 1 ] && [ \$(ev 3009) = 1 ] && [ \$(ev 3301) = 1 ]"
check "events 3311 and 3312 with the channel's extension" "[ \$(ev 3311 \"and r_log_ext='2001'\") -ge 8 ] && [ \$(ev 3312 \"and r_log_ext='2001'\") = 2 ] && [ \$(ev 3311 \"and r_log_ext='' and r_log_contents='Realtime send start. Extension[9999] RequestIP[192.0.2.41]'\") = 1 ]"
check "event 3201 for each on-demand request" "[ \$(ev 3201) = 3 ] && [ \$(ev 3201 \"and r_log_ext='2008'\") = 2 ]"

# Restart: event 3100, then ZELK ends with status 0 three seconds later.
t0=$(date +%s%N)
served 16000 "/SONMAR/S" >/dev/null
wait "$zelk_pid"
rc=$?
took=$((($(date +%s%N) - t0) / 1000000))
# (the end sequence after the 3-s pause takes what a busy machine gives it: its threads' stop is
# bounded, and 60 s is far beyond it)
check "restart request: exit status 0 after 3 s (${took} ms)" "[ $rc = 0 ] && [ $took -ge 2900 ] && [ $took -lt 60000 ]"
check "restart request: event 3100 stored" "[ \"\$(pg_query \"select r_log_contents from sm_log_info where r_log_type='3100'\")\" = 'ADMIN RESTART REQUEST' ]"
check "restart request logged" "log_has 'System Command Message : [/SONMAR/S]' && log_has 'System Command close.'"
exit $fail
