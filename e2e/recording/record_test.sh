#!/usr/bin/env bash
# Recordings made by the engine from real RTP: the test driver loads the demo directory, runs
# the real capture thread on the recorder's interface and starts and stops channels through
# the engine's entry points while a sender in the module's namespace plays audio to each
# channel's port pair. Four calls at once: a mu-law call kept by its channel, an A-law call,
# a short call (no catalogue row) and a call on an on-demand channel that is never marked
# (its file is deleted); stray packets from another port and from the recorder's own address
# hit the first channel's port pair; the driver is held up as the audio begins, until the short
# streams have ended or for 1 s (the audio meanwhile waits for it in the kernel). Then the
# conversion workers make GSM 6.10 files, and only then are the catalogue rows written.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/recording/common.sh"
set -e
zelk_sandbox
pg_query "update sm_etc_config set r_config_value='BAC' where r_config_key='FILENAME_PATTERN'" >/dev/null
sox -n -r 8000 -c 1 -t raw -e mu-law "$work/tone.ul" synth 3 sine 300-3000 vol 0.5
sox -n -r 8000 -c 1 -t raw -e a-law "$work/tone.al" synth 3 sine 3000-300 vol 0.5
head -c 8000 /dev/urandom >"$work/noise"

mkfifo "$work/cmd"
netns_exec rec "$PROBE" "$work/plog" <"$work/cmd" >"$work/probe.out" 2>"$work/probe.err" &
probe=$!
sandbox_defer "kill -KILL $probe"
exec 3>"$work/cmd"
send() { printf '%s\n' "$1" >&3; }
reply() { sandbox_wait 600 grep -q "$1" "$work/probe.out" && grep "$1" "$work/probe.out" | tail -1; }
sandbox_wait 1200 eval "log_has 'START pcap_loop <-- got_packet' '$work/plog'"

# channel  ext   own   far    kind  phone        payload
# 1        2001  6300  40000  I     02'555/1     mu-law, 150 packets (kept: ACR)
# 3        2003  6304  40004  O     -            A-law, 150 packets (kept: ACR)
# 2        2002  6302  40002  -     -            mu-law, 40 packets = 6400 bytes (kept, short)
# 7        2007  6312  40012  -     -            mu-law, 150 packets (on demand, not marked)
setup() { send "set	$1	PortNo	$2"; send "set	$1	RemotePortNo	$3"; }
setup 1 6300 40000
send "set	1	CUST_PHONE1	02'555/1"
send "set	1	CALL_KIND1	I"
send "set	1	CALL_ID1	call-1@192.0.2.20"
setup 3 6304 40004
send "set	3	CALL_KIND1	O"
setup 2 6302 40002
setup 7 6312 40012
t_start=$(date +%s%3N)
for ch in 1 3 2 7; do send "start	$ch"; done
reply '^start 7 ' >/dev/null
t_started=$(date +%s%3N)
set +e
for ch in 1 3 2 7; do
  check "channel $ch started" "grep -q '^start $ch 1 /var/REC/Sonmar_Data_Temp/' $work/probe.out"
done
temp() { grep "^start $1 1 " "$work/probe.out" | cut -d' ' -f4; }
t1=$(temp 1); t2=$(temp 2); t3=$(temp 3); t7=$(temp 7)
f1=${t1/_Temp/}; f2=${t2/_Temp/}; f3=${t3/_Temp/}; f7=${t7/_Temp/}
n1=$(basename "$t1")

netns_exec mod "$RTPSEND" 192.0.2.10 6300 "$work/tone.ul" --from-port 40000 >/dev/null &
s1=$!
netns_exec mod "$RTPSEND" 192.0.2.10 6304 "$work/tone.al" --from-port 40004 --pt 8 >/dev/null &
s3=$!
netns_exec mod "$RTPSEND" 192.0.2.10 6302 "$work/tone.ul" --from-port 40002 --count 40 >/dev/null &
s2=$!
netns_exec mod "$RTPSEND" 192.0.2.10 6312 "$work/tone.ul" --from-port 40012 >/dev/null &
s7=$!
# Strays: the first channel's own port from another far port, and its port pair from the
# recorder's own address (seen on the way out).
netns_exec mod "$RTPSEND" 192.0.2.10 6300 "$work/noise" --from-port 40010 --count 40 >/dev/null &
x1=$!
netns_exec rec "$RTPSEND" 192.0.2.20 6300 "$work/noise" --from-port 40000 --count 40 >/dev/null &
x2=$!
# The driver held up as the audio begins, as a busy machine holds up a capture thread: the
# kernel's capture buffer keeps every packet until it reads again. Held until the short streams
# have ended, or for 1 s by the clock (a starved loop's rounds take longer than their sleeps):
# the buffer is 128 blocks, each closed 20 ms after its first packet, so it holds about 2.5 s.
held=$(pgrep -f "^$PROBE $work/plog")
kill -STOP $held
t_held=$(date +%s%3N)
running() { local p; for p; do kill -0 $p 2>/dev/null && return 0; done; return 1; }
while running $s2 $x1 $x2 && [ $(($(date +%s%3N) - t_held)) -lt 1000 ]; do sleep 0.05; done
kill -CONT $held
wait $s1 $s3 $s2 $s7 $x1 $x2
# The capture thread works through what the kernel kept for it after the senders ended: the
# counts are asked for again until every channel's is complete (or the deadline).
want='kcnt 1 24000 kcnt 3 24000 kcnt 2 6400 kcnt 7 24000 '
counts() {
  local n
  n=$(grep -c '^kcnt 7 ' "$work/probe.out")
  for ch in 1 3 2 7; do send "kcnt	$ch"; done
  sandbox_wait 600 eval "[ \$(grep -c '^kcnt 7 ' $work/probe.out) -gt $n ]"
  grep '^kcnt' "$work/probe.out" | tail -4 | tr '\n' ' '
}
end=$(($(date +%s) + 60))
while got=$(counts); [ "$got" != "$want" ] && [ "$(date +%s)" -lt $end ]; do sleep 0.2; done
check "bytes counted per channel ($got)" "[ '$got' = '$want' ]"
# (the calls last 3 s at least, whenever the audio came: see their duration below)
while [ $(($(date +%s%3N) - t_started)) -lt 3000 ]; do sleep 0.05; done
for ch in 1 3 2 7; do send "stop	$ch"; done
reply '^stop 7 ' >/dev/null
t_stop=$(date +%s%3N)
check "four stops" "[ \$(grep -c '^stop [1237] 1\$' $work/probe.out) = 4 ]"

# Before conversion: the temporary files with their final headers.
check "mu-law file: final header" "[ \"\$(le32 $t1 4) \$(le16 $t1 20) \$(le32 $t1 40)\" = '24036 7 24000' ]"
check "mu-law file: the audio as sent, byte for byte" "tail -c +45 $t1 | cmp -s - $work/tone.ul"
check "A-law file: A-law header" "[ \"\$(le32 $t3 4) \$(le16 $t3 20) \$(le32 $t3 40)\" = '24036 6 24000' ]"
check "A-law file: the audio as sent" "tail -c +45 $t3 | cmp -s - $work/tone.al"
check "short call kept with its header" "[ \"\$(le32 $t2 40)\" = 6400 ]"
check "unmarked on-demand call: file deleted" "[ ! -e $t7 ] && [ ! -e $f7 ]"
check "file name: pattern BAC, safe caller number" "[[ $n1 == *-2001-Incoming-02_555_1-agent01.wav ]]"

send "wait"
reply '^idle' >/dev/null
# (the driver's "idle" allows the workers a fixed moment after their rings emptied: on a busy
# machine wait for the rows themselves)
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(*) from sm_log_info where r_log_type='1011'\") -ge 4 ]"
check "no catalogue row while the files are not in place" "[ \$(pg_query 'select count(*) from sm_recfile') = 0 ]"
ev() { pg_query "select r_log_ext||'|'||r_log_contents from sm_log_info where r_log_type='$1' order by r_log_ext"; }
check "events 1001: start of each call, final path" "[ \"\$(ev 1001 | tr '\n' ' ')\" = \"2001|$f1 2002|$f2 2003|$f3 2007|$f7 \" ]"
check "events 1011: stop of each call, final path" "[ \"\$(ev 1011 | tr '\n' ' ')\" = \"2001|$f1 2002|$f2 2003|$f3 2007|$f7 \" ]"
check "event 1210 for the short call only" "[ \"\$(ev 1210)\" = \"2002|[2002]-FileName: \$(basename $t2)\" ]"

send "convert"
sandbox_wait 600 sh -c "[ -s $f1 ] && [ -s $f2 ] && [ -s $f3 ] && [ -z \"\$(find /var/REC/Sonmar_Data_Temp -type f)\" ]"
check "converted into the dated recording folders, temporary tree empty" "[ -s $f1 ] && [ -s $f2 ] && [ -s $f3 ] && [ -z \"\$(find /var/REC/Sonmar_Data_Temp -type f)\" ]"
check "GSM 6.10 WAV files" "[ \"\$(sox --i -e $f1) \$(sox --i -e $f3)\" = 'GSM GSM' ] && [ \$(le16 $f1 20) = 49 ]"
e1=$(audio_error "$work/tone.ul" "$f1")
e3=$(audio_error "$work/tone.al" "$f3")
check "mu-law call: decoded audio matches what was sent (error $e1)" "$PY -c 'import sys; sys.exit(0 if float(\"$e1\") < 0.4 else 1)'"
check "A-law call: decoded audio matches what was sent (error $e3)" "$PY -c 'import sys; sys.exit(0 if float(\"$e3\") < 0.4 else 1)'"
check "no file of the unmarked call anywhere" "[ -z \"\$(find /var/REC -name '*-2007*')\" ]"
send "wait"
reply '^idle' >/dev/null
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 2 ]"
check "one row each for the two long kept calls" "[ \"\$(pg_query 'select r_ext_num from sm_recfile order by r_ext_num' | tr '\n' ' ')\" = '2001 2003 ' ]"
row=$(pg_query "select r_rec_date||'|'||r_rec_rtime||'|'||r_rec_time||'|'||r_user_id||'|'||r_user_name||'|'||r_bg_code||'|'||r_ch_num||'|'||r_call_id1||'|'||r_cust_phone1||'|'||r_call_kind1||'|'||r_v_sys_code||'|'||r_listen_url||'|'||r_v_filename||'|'||r_s_sys_code||'|'||r_srtp||'|'||r_ssrc||'|'||r_rec_memo||'|'||r_player_kind from sm_recfile where r_ext_num='2001'")
date=$(basename "$(dirname "$(dirname "$t1")")"); hour=$(basename "$(dirname "$t1")")
want="$date|$((10#$hour))|${n1:8:6}|agent01|Mina Park|B01|1|call-1@192.0.2.20|02'555/1|I|0001|http://192.0.2.10/REC/Sonmar_Data/$date/$hour/$n1|$n1|GW001|0|0||"
check "row values" "[ \"\$row\" = \"\$want\" ] || { echo \"  got  \$row\"; echo \"  want \$want\"; false; }"
ttime=$(pg_query "select r_call_ttime from sm_recfile where r_ext_num='2001'")
# At least 3 s (the stops were asked for 3 s after the starts' answer at the earliest), at most
# the time from the start request to the stop's answer (the stops come once the senders ended: on
# a busy machine that is later than 3 s). The row counts whole seconds from a start tick's
# millisecond part, so a call of d ms gives d/1000 rounded down or up.
apart=$((t_stop - t_start))
check "call duration about 3 s ($ttime, requests $apart ms apart)" "[ $ttime -ge 3 ] && [ $ttime -le $(((apart + 999) / 1000)) ]"
check "row of the A-law call: kind O" "[ \"\$(pg_query \"select r_call_kind1||r_cust_phone1 from sm_recfile where r_ext_num='2003'\")\" = O ]"

exec 3>&-
wait $probe
check "driver stopped its threads" "[ $? = 0 ]"
check "capture thread ended on the stop" "log_has 'Bye sip process thread' '$work/plog'"
[ $fail = 0 ] || { tail -n 30 "$work/probe.err"; }
exit $fail
