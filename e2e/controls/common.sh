# Shared set-up of the controls' end-to-end tests, sourced first (after $top is set): the
# servers' sandbox (e2e/servers/common.sh): ZELK in "rec" (192.0.2.10), sipp as the module in
# "mod" (192.0.2.20), the control in "cli" (192.0.2.41), and other listeners in "oth"
# (192.0.2.52 .. 56), whose audio must not reach the control's port.
source "$top/e2e/servers/common.sh"
AUDIO=$top/e2e/controls/audio.py
FAKE_SERVER=$top/e2e/controls/fake_server.py

# controls_start: ZELK with sipp as its registrar, 10 s of two-tone PCMU for the calls.
controls_start() {
  servers_sandbox
  local a
  netns_add oth
  ip link add zeth0 netns "$(netns_name oth)" type veth peer name soth netns "$(netns_name sw)"
  ip -n "$(netns_name sw)" link set soth master br0
  ip -n "$(netns_name sw)" link set soth up
  ip -n "$(netns_name oth)" link set zeth0 up
  for a in 52 53 54 55 56; do ip -n "$(netns_name oth)" addr add 192.0.2.$a/24 dev zeth0; done
  # 60 s: more than a held call's steps take on a busy machine
  sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 60 sine 440 sine 660 remix - gain -3
  start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
  start_zelk
  wait_for_log "Second registration succeeded" 20 || { print_log; return 1; }
}

# other_listener START|STOP ADDR: a listen request for 2001 from ADDR in "oth".
other_listener() {
  netns_exec oth /usr/bin/python3 "$CLIENT" req 192.0.2.10 10050 "$(listen_req 2001 "$1")" --src "$2" --expect 29 >/dev/null
}

# call NAME EXT HOLD_MS PORT: a call from the module (sipp), once ZELK records it and a listener
# may join; HOLD_MS 0: until end_call NAME PORT. Sets call_pid.
call() {
  local n
  n=$(print_log | grep -cF "RECORDING START")
  if [ "$3" = 0 ]; then
    start_sipp "$1" call_held.xml -i 192.0.2.20 -p "$4" -mi 192.0.2.20 -mp $((($4 - 5000) * 10 + 40000)) -m 1 \
      -timeout 150 -timeout_error -cid_str "$1-%u@%s" -set ext "$2" 192.0.2.10:5060
  else
    start_sipp "$1" call.xml -i 192.0.2.20 -p "$4" -mi 192.0.2.20 -mp $((($4 - 5000) * 10 + 40000)) -m 1 -timeout 30 \
      -timeout_error -set ext "$2" -set hold "$3" 192.0.2.10:5060
  fi
  call_pid=$sipp_pid
  sandbox_wait 100 eval "[ \$(print_log | grep -cF 'RECORDING START') -gt $n ]"
  sleep 0.5  # past the bytes ZELK wants recorded before it takes a listener
}

end_call() { netns_exec mod /usr/bin/python3 "$top/e2e/servers/client.py" info 192.0.2.20 "$2" "$1-1@192.0.2.20"; }

# capture_live NAME: what reaches UDP 192.0.2.41:5800 in "cli" from ZELK, into $work/NAME.pcap.
capture_live() {
  netns_exec cli tcpdump -i zeth0 -U -Z root -w "$work/$1.pcap" \
    'udp and dst port 5800 and dst host 192.0.2.41 and src host 192.0.2.10' \
    2>"$work/$1.tcpdump" &
  capture_pid=$!
  sandbox_defer "kill $capture_pid"
  sandbox_wait 50 grep -q listening "$work/$1.tcpdump"
}
stop_capture() {
  sleep 0.2
  kill "$capture_pid"
  wait "$capture_pid" 2>/dev/null
}

# played_as_captured NAME WAV [--gaps]: the WAV holds exactly the audio of the captured packets
# (sox's decoding), and that audio is one unbroken piece of the call's; prints its length.
played_as_captured() {
  "$AUDIO" expect "$work/$1.pcap" "$work/$1.ulaw" >&2 &&
    sox -t ul -r 8000 -c 1 "$work/$1.ulaw" -t raw -e signed -b 16 -L "$work/$1.s16" &&
    "$AUDIO" same "$2" "$work/$1.s16" ${3:-} >&2 &&
    "$AUDIO" slice "$work/audio.ulaw" "$work/$1.ulaw" | sed 's/^slice \([0-9]*\) ms found$/\1/'
}
