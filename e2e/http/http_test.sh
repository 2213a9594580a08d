#!/usr/bin/env bash
# ZELK's HTTP command interface (TCP 3838, "/zelk") against the running program, with sipp as
# the module placing calls and curl posting the XML from the module's host: commands 1 to 5
# on idle channels and during calls (the listen URL and call data, the asker being the other
# party, keeping an on-demand call, pausing and resuming a recording, the HTTP stop and a
# start without SIP), what is refused (wrong URI, a query string, a content type with a
# parameter, malformed XML, an oversize body) with the server serving on, and 200 requests at
# once while calls start and stop, with no descriptor left behind.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
CLIENT=$top/e2e/http/client.py
URL=http://192.0.2.10:3838
set -e
zelk_sandbox
# Recordings stay mu-law, so the decoded recording can be compared with what was sent; the
# From display name becomes the trunk number.
pg_query "update sm_etc_config set r_config_value='-e mu-law' where r_group_key='ZELK' and r_config_key='SOX_OPTION';
  update sm_etc_config set r_config_value='Y' where r_group_key='ZELK' and r_config_key='SIP_DISPLAYNAME_TO_CO_YN'" >/dev/null
# Noise in it: no two frames of the audio are alike, so a frame's place in it is known; 300 s,
# longer than the test may run, so the calls never run out of it.
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 300 sine 440 whitenoise remix - gain -6
start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }
wait_for_log "HTTP SERVER START" 120
set +e

# ask BODY [TYPE [URI]]: one POST from the module's host; $code is the status, the body is
# in $work/reply (and $reply). Every wait of the test shares one deadline (CMakeLists.txt):
# curl's own bound of 60 s ends there too.
ask() {
  code=$(netns_exec mod curl -s -o "$work/reply" -w '%{http_code}' --max-time "$(sandbox_left 60)" -X POST \
    -H "Content-Type: ${2-text/xml}" --data-binary "$1" "$URL${3:-/zelk}")
  sandbox_deadline_check "the reply to a POST to ${3:-/zelk}"
  reply=$(cat "$work/reply")
}
cmd() { printf '<ZELK><child EXTENSION="%s" TRUNK_NO="%s" INTERFACE_TYPE="%s"/></ZELK>' "$1" "${3:-}" "$2"; }
result() { printf "<?xml version='1.0'?><child EXTENSION=\"%s\" TRUNK_NO=\"%s\" INTERFACE_TYPE=\"%s\" RESULT=\"%s\"></child>" "$1" "$2" "$3" "$4"; }
# answers EXT TYPE RESULT [TRUNK]: the command is answered 200 with exactly that reply
answers() { ask "$(cmd "$1" "$2" "${4:-}")"; [ "$code" = 200 ] && [ "$reply" = "$(result "$1" "${4:-}" "$2" "$3")" ] || { echo "got $code [$reply]"; false; }; }
# serving: a pause and a resume of 2005 are answered OK
serving() { answers 2005 4 OK && answers 2005 5 OK; }
ms() { date +%s%3N; }
fields() { /usr/bin/python3 "$CLIENT" attrs "$work/reply" | tr '\n' ' '; }
# The channel's NOW_STATUS as the status server (19000) shows it.
now_status() {
  sandbox_run "the status server's reply" ip netns exec "$(netns_name mod)" \
    /usr/bin/python3 "$top/e2e/servers/client.py" req 192.0.2.10 19000 '/SONMAR/M/A/' --expect 40960 \
    --quiet 60000 >"$work/status"
  /usr/bin/python3 "$top/e2e/servers/client.py" status "$work/status" | awk -F'|' -v e="$1" '$2 == e { print $3 }'
}

# ---------------------------------------------------------------- idle channels
t0=$(ms)
ask "$(cmd 2001 1)"
took=$(($(ms) - t0))
check "1 on 2001 without a call: empty call data after the 1-s wait for a trunk (${took} ms)" \
  "[ $code = 200 ] && [ \"\$(fields)\" = 'child EXTENSION=2001 INTERFACE_TYPE=1 FILE_URL= CLID= TRUNK_NO= DID_NO= CALL_TYPE= ' ] && [ $took -ge 1000 ]"
# (the log queue writes the lines after the reply: the ten waited for)
waits() { print_log | grep -cF 'CH[1] Ext[2001] Wait trunk info ['; }
sandbox_wait 600 eval '[ "$(waits)" -ge 10 ]'
check "1 waited ten times" "[ \$(waits) = 10 ]"
ask "$(cmd 9999 1)"
check "1 for a number without a channel: an empty body" "[ $code = 200 ] && [ -z \"\$reply\" ]"
ask '<ZELK><child INTERFACE_TYPE="1"/></ZELK>'
check "1 without an extension: an empty body" "[ $code = 200 ] && [ -z \"\$reply\" ]"
check "2 on 2001 (keeps every call) without a call: NOK" "answers 2001 2 NOK 7"
check "2 on 2007 (on demand) idle: NOK" "answers 2007 2 NOK"
check "3 on 2001 with nothing recording: NOK" "answers 2001 3 NOK"
check "3 on 2007 idle: NOK, status 4" "answers 2007 3 NOK && [ \"\$(now_status 2007)\" = 4 ]"
check "4 and 5 on an unknown extension: NOK" "answers 9999 4 NOK && answers 9999 5 NOK"
ask "$(cmd 2005 7)"
check "an INTERFACE_TYPE outside 1..5: an empty body" "[ $code = 200 ] && [ -z \"\$reply\" ]"
ask '<ZELK><child INTERFACE_TYPE="4"/><child EXTENSION="2005"/></ZELK>'
check "INTERFACE_TYPE before EXTENSION: the command runs without it" "[ \"\$reply\" = \"\$(result '' '' 4 NOK)\" ]"

# ---------------------------------------------------------------- refused, the server goes on
ask "$(cmd 2005 4)" text/xml "/zelk?id=1"
check "a query string after /zelk: no handler (501)" "[ $code = 501 ] && [ -z \"\$reply\" ] && serving"
ask "$(cmd 2005 4)" text/xml "/zelk/"
check "another URI: no handler (501)" "[ $code = 501 ] && serving"
ask "$(cmd 2005 4)" "text/xml; charset=utf-8"
check "a content type with a parameter: ignored (415, no body)" "[ $code = 415 ] && [ -z \"\$reply\" ] && serving"
ask '<ZELK><child EXTENSION="2005" INTERFACE_TYPE="4"></ZELK>'
check "malformed XML: 400, no body, logged" "[ $code = 400 ] && [ -z \"\$reply\" ] && wait_for_log 'catch exception. Msg[getXMLStream: throw exception. Msg[' 60 && serving"
head -c 100000 /dev/zero | tr '\0' x >"$work/big"
code=$(netns_exec mod curl -s -o /dev/null -w '%{http_code}' --max-time "$(sandbox_left 60)" -X POST -H 'Content-Type: text/xml' \
  --data-binary @"$work/big" "$URL/zelk")
sandbox_deadline_check "the reply to a body of 100000 bytes"
check "a body of 100000 bytes: 413" "[ $code = 413 ] && serving"

# ---------------------------------------------------------------- during calls
# A on 2001 (keeps every call) from 3001, B on 2007 (on demand) from 30&'7.
# Both last until the test ends them (an INFO), so the steps take what time the machine gives them.
start_sipp callA ../../http/call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 \
  -timeout_error -cid_str 'callA-%u@%s' -set ext 2001 -set caller 3001 192.0.2.10:5060
callA=$sipp_pid
start_sipp callB ../../http/call_held.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 600 \
  -timeout_error -cid_str 'callB-%u@%s' -set ext 2007 -set caller "30&'7" 192.0.2.10:5060
callB=$sipp_pid
wait_for_log "CH[1] RECORDING START" 60 || echo "no recording on channel 1"
wait_for_log "CH[7] RECORDING START" 60 || echo "no recording on channel 7"
# The steps below wait for the recordings' bytes, not for time: a temporary recording is a WAV
# of a 44-byte header and 160 bytes a frame (one packet, 20 ms), written through stdio's buffer
# (at most $buf bytes: the file's size lags what was recorded by less than that).
buf=8192
tmp_rec() { ls /var/REC/Sonmar_Data_Temp/*/*/*-"$1"{-*,}.wav 2>/dev/null | sort | tail -1; }
bytes() { local n; n=$(stat -c %s "$1" 2>/dev/null); echo "${n:-0}"; }
# bytes_reach FILE N: waits until the file holds N bytes
bytes_reach() { sandbox_wait 600 eval "[ \$(bytes '$1') -ge $2 ]" || echo "$1 did not reach $2 bytes ($(bytes "$1"))"; }
rec1=$(tmp_rec 2001)
recB=$(tmp_rec 2007)

ask "$(cmd 2001 1)"
url=$(/usr/bin/python3 "$CLIENT" attrs "$work/reply" | sed -n 's/^FILE_URL=//p')
check "1 on 2001: the call's data in the Part's order" \
  "[ \"\$(fields)\" = \"child EXTENSION=2001 INTERFACE_TYPE=1 FILE_URL=$url CLID=3001 TRUNK_NO=0212345678 DID_NO=1234 CALL_TYPE=O \" ]"
check "1 on 2001: the listen URL names this call's recording" "[[ '$url' =~ ^http://192\.0\.2\.10/REC/Sonmar_Data/[0-9]{8}/[0-9]{2}/[0-9]{17}-2001-Outgoing\.wav$ ]]"
ask "$(cmd "30&amp;&apos;7" 1)"
check "1 asked by the other party of 2007's call: its side, the number escaped" \
  "[[ \"\$reply\" == *' EXTENSION=\"30&amp;&apos;7\" INTERFACE_TYPE=\"1\" '* ]] && [[ \"\$(fields)\" == *' CLID=2007 TRUNK_NO=0212345678 DID_NO=1234 CALL_TYPE=I ' ]]"
check "2 on 2007 while it records: OK, the call is kept (status 7)" "answers 2007 2 OK && [ \"\$(now_status 2007)\" = 7 ]"
ask "$(cmd 2001 15)"
check "INTERFACE_TYPE 15 runs command 1" "[ \"\$(fields)\" = \"child EXTENSION=2001 INTERFACE_TYPE=1 FILE_URL=$url CLID=3001 TRUNK_NO=0212345678 DID_NO=1234 CALL_TYPE=O \" ]"

# Pause 2001's recording once it holds 1 s of audio, for 2 s of its frames, then resume it for
# 60 frames more. The sizes around each command bound the frames it can have touched.
bytes_reach "$rec1" $((44 + 8000))
s_p1=$(bytes "$rec1"); p1=$(ms); answers 2001 4 OK 77; rc=$?; p2=$(ms); s_p2=$(bytes "$rec1")
check "4 on 2001: OK" "[ $rc = 0 ]"
bytes_reach "$rec1" $((s_p2 + buf + 16000))
s_r1=$(bytes "$rec1"); r1=$(ms); answers 2001 5 OK; rc=$?; r2=$(ms); s_r2=$(bytes "$rec1")
check "5 on 2001: OK" "[ $rc = 0 ]"
bytes_reach "$rec1" $((s_r2 + buf + 60 * 160))
check "3 on 2001 (keeps every call): OK, the recording ends, the call goes on" "answers 2001 3 OK"
check "3 again: nothing recording, NOK" "answers 2001 3 NOK"
check "2 on 2001 during the call: OK, a recording without SIP" "answers 2001 2 OK && wait_for_log 'CH[1] IN. Called[CCS_Start]' 60"
# the second recording's audio: 60 frames at least; call B's on-demand recording long enough
# to be catalogued (8001 bytes of audio)
rec2=$(ls /var/REC/Sonmar_Data_Temp/*/*/*-2001{-*,}.wav 2>/dev/null | grep -vxF "$rec1" | sort | tail -1)
bytes_reach "$rec2" $((44 + buf + 60 * 160))
bytes_reach "$recB" $((44 + 8001))
netns_exec mod /usr/bin/python3 "$top/e2e/servers/client.py" info 192.0.2.20 5070 callA-1@192.0.2.20
netns_exec mod /usr/bin/python3 "$top/e2e/servers/client.py" info 192.0.2.20 5072 callB-1@192.0.2.20
# (within sipp's own bound of 600 s)
for c in callA callB; do
  sandbox_reap 6000 "${!c}" "sipp's $c to end after its INFO"
  rc=$?
  check "sipp $c ended well" "[ $rc = 0 ] || { cat $work/$c.out; false; }"
done

rows() { pg_query "select count(*) from sm_recfile where r_ext_num='$1'"; }
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_recfile where r_ext_num in ('2001','2007')\") -ge 3 ]"
check "2001: two recordings with their rows, 2007 kept on demand" "[ \$(rows 2001) = 2 ] && [ \$(rows 2007) = 1 ]"
recs=($(ls /var/REC/Sonmar_Data/*/*/*-2001-*.wav 2>/dev/null | sort))
check "2001's two recordings in the recording folder, the first at the listen URL's path" \
  "[ \${#recs[@]} = 2 ] && [ \"\${recs[0]}\" = \"/var\${url#http://192.0.2.10}\" ]"
sox -t raw -r 8000 -c 1 -e mu-law "$work/audio.ulaw" -t raw -e signed -b 16 "$work/audio.s16"
if [ ${#recs[@]} = 2 ]; then
  sox "${recs[0]}" -t raw -e signed -b 16 "$work/rec1.s16"
  sox "${recs[1]}" -t raw -e signed -b 16 "$work/rec2.s16"
fi
f1=$(/usr/bin/python3 "$CLIENT" frames "$work/rec1.s16" "$work/audio.s16" | tr '\n' ' ')
echo "first recording: $f1 (pause asked at $s_p1 bytes and answered at $s_p2 ($((p2 - p1)) ms), resume at $s_r1 and $s_r2 ($((r2 - r1)) ms))"
read -r _ nframes _ first last count <<<"$f1"
count=${count:-0} first=${first:-0} last=${last:-0} nframes=${nframes:-0}
check "first recording: the sent audio, one silent stretch (0xFF payload) where it was paused" \
  "[ $count -gt 0 ] && [ $first -gt 25 ] && [ $((nframes - last)) -gt 50 ]"
# Frames on file before the pause was asked are audio, and so are those recorded after the
# resume was answered; those recorded after the pause was answered and on file before the
# resume was asked are silent.
check "the silent stretch is the pause: frames $first..$last ($count), within $(((s_p1 - 44) / 160))..$(((s_r2 + buf - 44) / 160)), holding $(((s_p2 + buf - 44) / 160))..$(((s_r1 - 44) / 160 - 1))" \
  "[ $first -ge $(((s_p1 - 44) / 160)) ] && [ $last -lt $(((s_r2 + buf - 44) / 160)) ] && [ $first -le $(((s_p2 + buf - 44) / 160)) ] && [ $last -ge $(((s_r1 - 44) / 160 - 1)) ]"
f2=$(/usr/bin/python3 "$CLIENT" frames "$work/rec2.s16" "$work/audio.s16" --anywhere | tr '\n' ' ')
echo "second recording: $f2"
read -r _ off _ n2 _ _ _ c2 <<<"$f2"
check "second recording: the rest of the call's audio after the first's, nothing silent" \
  "[ '${c2:-}' = 0 ] && [ ${n2:-0} -gt 50 ] && [ ${off:-0} -ge $nframes ]"

# ---------------------------------------------------------------- 200 at once
# (log files left out: each kind's file stays open once written, and a busy run may write a kind the
# quiet one did not)
fds() { find /proc/$zelk_pid/fd -mindepth 1 -printf '%l\n' 2>/dev/null | grep -vc '^/usr/talvero/log/'; }
sandbox_wait 600 sh -c "[ -z \"\$(find /var/REC/Sonmar_Data_Temp -type f)\" ]"
base=$(fds)
i=0
for e in 2002 2003 2008; do
  start_sipp "load$e" ../../http/call.xml -i 192.0.2.20 -p $((5080 + i)) -mi 192.0.2.20 -mp $((40100 + 20 * i)) \
    -m 3 -l 1 -timeout 120 -timeout_error -set ext $e -set caller 3100 -set hold 1500 192.0.2.10:5060
  eval "load$i=\$sipp_pid"
  i=$((i + 1))
done
# the bursts while calls run
wait_for_log "RECORDING START FROM EXT[2002]" 60 || echo "no load call recorded"
b1=$(sandbox_run "the first burst's replies" ip netns exec "$(netns_name mod)" /usr/bin/python3 "$CLIENT" burst 192.0.2.10 3838 200)
rc1=$?
b2=$(sandbox_run "the second burst's replies" ip netns exec "$(netns_name mod)" /usr/bin/python3 "$CLIENT" burst 192.0.2.10 3838 200)
rc2=$?
echo "$b1" | head -3; echo "$b2" | head -3
# (within sipp's own bound of 120 s)
for i in 0 1 2; do
  eval "p=\$load$i"
  sandbox_reap 1200 "$p" "the load calls $i to end"
  check "load calls $i ended well" "[ $? = 0 ]"
done
answered() { sed -n 's/^answered \([0-9]*\) refused \([0-9]*\)$/\1 \2/p' <<<"$1"; }
# Half of each burst at least is answered however slow the machine: the pool refuses a
# connection only while 100 others wait for its threads, so 100 at least are always served.
read -r a1 f1 <<<"$(answered "$b1")"
read -r a2 f2 <<<"$(answered "$b2")"
check "200 at once, twice: every reply one element, each request answered or refused (${a1:-?}+${f1:-?}, ${a2:-?}+${f2:-?})" \
  "[ $rc1 = 0 ] && [ $rc2 = 0 ] && [ \$((a1 + f1)) = 200 ] && [ \$((a2 + f2)) = 200 ] && [ \$a1 -ge 100 ] && [ \$a2 -ge 100 ]"
check "no status but 200" "! grep -v '^status 200 ' <<<\"\$b1\$(echo)\$b2\" | grep -q '^status'"
check "ZELK still runs and serves" "kill -0 $zelk_pid && serving"
sandbox_wait 600 sh -c "[ -z \"\$(find /var/REC/Sonmar_Data_Temp -type f)\" ]"
sandbox_wait 600 sh -c "[ \$(find /proc/$zelk_pid/fd -mindepth 1 -printf '%l\\n' 2>/dev/null | grep -vc '^/usr/talvero/log/') -le $base ]"
check "no descriptor left behind ($base before, $(fds) after)" "[ \$(fds) -le $base ]"
[ "$(fds)" -le "$base" ] || find /proc/$zelk_pid/fd -mindepth 1 -printf '%f %l\n' | sort -n

stop_zelk
rc=$?
check "SIGINT: status 0, the HTTP thread waited for" "[ $rc = 0 ]"
check "no sanitizer report" "! grep -qE 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer' $TALVERO_FSROOT/zelk.out"

# Another program holds the port: ZELK ends with status 1 and says why.
netns_exec rec /usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", 3838)); s.listen(1); print("ready", flush=True); time.sleep(100000)' >"$work/holder" &
holder=$!
sandbox_defer "kill $holder"
sandbox_wait 1200 grep -q ready "$work/holder" || echo "the port holder did not start"
rm -rf /usr/talvero/log/*
ip netns exec "$(netns_name rec)" "$ZELK" nodaemon >"$TALVERO_FSROOT/zelk2.out" 2>&1 &
zelk2=$!
sandbox_defer "kill -KILL $zelk2"
# (a program's start and end on a busy machine: 120 s)
sandbox_wait 1200 sh -c "! kill -0 $zelk2 2>/dev/null" || kill -KILL $zelk2
wait $zelk2
rc=$?
check "port 3838 taken: ZELK ends with status 1, the reason logged" \
  "[ $rc = 1 ] && log_has 'HTTP SERVER START' && log_has 'catch exception. Msg[' "
exit $fail
