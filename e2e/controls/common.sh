# Shared set-up of the controls' end-to-end tests, sourced first (after $top is set): the
# servers' sandbox (e2e/servers/common.sh): ZELK in "rec" (192.0.2.10), sipp as the module in
# "mod" (192.0.2.20), the control in "cli" (192.0.2.41), and other listeners in "oth"
# (192.0.2.52 .. 56), whose audio must not reach the control's port.
source "$top/e2e/servers/common.sh"
AUDIO=$top/e2e/controls/audio.py
FAKE_SERVER=$top/e2e/controls/fake_server.py

# controls_start: ZELK with sipp as its registrar, PCMU for the calls: two tones under noise, so
# that no 10-ms piece of it repeats and a played piece has one place in the call.
controls_start() {
  servers_sandbox
  local a
  netns_add oth
  ip link add zeth0 netns "$(netns_name oth)" type veth peer name soth netns "$(netns_name sw)"
  ip -n "$(netns_name sw)" link set soth master br0
  ip -n "$(netns_name sw)" link set soth up
  ip -n "$(netns_name oth)" link set zeth0 up
  for a in 52 53 54 55 56; do ip -n "$(netns_name oth)" addr add 192.0.2.$a/24 dev zeth0; done
  # 600 s: longer than the test may run, so a held call's audio lasts until the test ends it
  sox -R -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 600 sine 440 sine 660 whitenoise remix - gain -3
  start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
  start_zelk
  wait_for_log "Second registration succeeded" 60 || { print_log; return 1; }
}

# log_count TEXT: how many lines of ZELK's log hold TEXT.
log_count() { print_log | grep -cF -- "$1"; }

# zelk_stopped EXT ADDR N: ZELK has handled ADDR's Nth stop request for EXT and forwards ADDR
# nothing more of the call: the request's Nth log line, then the answer to a later request, which
# the same server thread handles only once it is done with the stop.
zelk_stopped() {
  sandbox_wait 600 eval "[ \$(log_count 'Realtime send stop. Extension[$1] RequestIP[$2]') -ge $3 ]" &&
    [ -n "$(oth_request 9999 S 192.0.2.56)" ]
}

# zelk_ended N: ZELK has ended a recording N times in all; a call's end clears its listeners,
# under the channel's lock, before that line, so the ended call is forwarded no more.
zelk_ended() { sandbox_wait 600 eval "[ \$(log_count '] OUT. Called[') -ge $1 ]"; }

# zelk_read ADDR BYTES: ZELK's live-listen server has got at least BYTES bytes on its open
# connection from ADDR and read them all (nothing waits in the socket).
zelk_read() {
  netns_exec rec ss -Htni state established "( sport = :10050 and dst $1 )" | awk -v want="$2" '
    $3 ~ /:10050$/ { waiting += $1 }
    match($0, /bytes_received:[0-9]+/) { got += substr($0, RSTART + 15, RLENGTH - 15) }
    END { exit !(got >= want && waiting == 0) }'
}

# udp_read PORT: the control has read every datagram queued at its UDP PORT in "cli".
udp_read() { [ "$(netns_exec cli ss -Hlun "sport = :$1" | awk '{q += $2} END {print q + 0}')" = 0 ]; }

# oth_request EXT START|STOP ADDR: a listen request from ADDR in "oth"; the reply. Its own bound
# (60 s to connect, 60 s for the reply) ends at the test's deadline (CMakeLists.txt) too.
oth_request() {
  sandbox_run "ZELK's reply to $3's listen request for $1" ip netns exec "$(netns_name oth)" \
    /usr/bin/python3 "$CLIENT" req 192.0.2.10 10050 "$(listen_req "$1" "$2")" --src "$3" --expect 29 --quiet 60000
}
# other_listener START|STOP ADDR: a listen request for 2001 from ADDR in "oth".
other_listener() { oth_request 2001 "$1" "$2" >/dev/null; }

# call NAME EXT PORT: a call from the module (sipp) until end_call NAME PORT, once ZELK records it
# and takes a listener: ZELK answers 3 until it has recorded the bytes it wants, so 192.0.2.56 in
# "oth" asks until it is no longer 3 (and stops again). Sets call_pid.
call() {
  local n r i
  n=$(print_log | grep -cF "RECORDING START")
  start_sipp "$1" call_held.xml -i 192.0.2.20 -p "$3" -mi 192.0.2.20 -mp $((($3 - 5000) * 10 + 40000)) -m 1 \
    -timeout 600 -timeout_error -cid_str "$1-%u@%s" -set ext "$2" 192.0.2.10:5060
  call_pid=$sipp_pid
  sandbox_wait 1200 eval "[ \$(print_log | grep -cF 'RECORDING START') -gt $n ]"
  for ((i = 0; i < 600; i++)); do
    sandbox_deadline_check "ZELK to take a listener of call $1"
    r=$(oth_request "$2" S 192.0.2.56)
    [ "$r" != "$(printf '/SONMAR/%14s/R/S/3/' "$2")" ] && break
    sleep 0.1
  done
  [ "$r" = "$(printf '/SONMAR/%14s/R/S/1/' "$2")" ] && oth_request "$2" E 192.0.2.56 >/dev/null
  [ "$r" = "$(printf '/SONMAR/%14s/R/S/1/' "$2")" ] || echo "call $1: ZELK's answer to a listener was '$r'"
}

end_call() { netns_exec mod /usr/bin/python3 "$top/e2e/servers/client.py" info 192.0.2.20 "$2" "$1-1@192.0.2.20"; }

# capture_live NAME [PORT]: what reaches UDP 192.0.2.41:PORT (default 5800) in "cli" from ZELK's
# address, into $work/NAME.pcap. The pid kept is tcpdump's own (ip netns exec becomes it), so
# that stop_capture ends it.
declare -A capture_pids
capture_live() {
  ip netns exec "$(netns_name cli)" tcpdump -i zeth0 -U -Z root -w "$work/$1.pcap" \
    "udp and dst port ${2:-5800} and dst host 192.0.2.41 and src host 192.0.2.10" \
    2>"$work/$1.tcpdump" &
  capture_pids[$1]=$!
  sandbox_defer "kill $!"
  sandbox_wait 1200 grep -q listening "$work/$1.tcpdump"
}
# stop_capture NAME [PORT]: once the capture holds a mark sent after what the control got
# (datagrams of one path reach it in order), the capture ends. The mark is no audio packet of
# either kind. Packets the kernel dropped before tcpdump read them are said: the capture then
# misses audio. The mark reaches the control's socket too (the kernel queues it there in the same
# pass that hands it to tcpdump), so once udp_read PORT holds, the control has read all the
# capture holds.
stop_capture() {
  local i lost
  for ((i = 0; i < 120; i++)); do
    netns_exec rec /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.10", 0)); s.sendto(b"end of capture", ("192.0.2.41", int(sys.argv[1])))' "${2:-5800}"
    sandbox_wait 10 eval "tcpdump -r '$work/$1.pcap' -A 2>/dev/null | grep -q 'end of capture'" && break
  done
  [ "$i" -lt 120 ] || echo "capture $1: the mark did not arrive"
  kill "${capture_pids[$1]}"
  wait "${capture_pids[$1]}" 2>/dev/null
  lost=$(sed -n 's/^\([1-9][0-9]*\) packets\? dropped by kernel$/\1/p' "$work/$1.tcpdump")
  [ -z "$lost" ] || echo "capture $1: $lost packets dropped by kernel"
}

# played_as_captured NAME WAV [--gaps]: the WAV holds exactly the audio of the captured packets
# (sox's decoding), and that audio is one unbroken piece of the call's; prints its length.
played_as_captured() {
  "$AUDIO" expect "$work/$1.pcap" "$work/$1.ulaw" >&2 &&
    sox -t ul -r 8000 -c 1 "$work/$1.ulaw" -t raw -e signed -b 16 -L "$work/$1.s16" &&
    "$AUDIO" same "$2" "$work/$1.s16" ${3:-} >&2 &&
    "$AUDIO" slice "$work/audio.ulaw" "$work/$1.ulaw" | sed 's/^slice \([0-9]*\) ms found$/\1/'
}
