#!/usr/bin/env bash
# The SonmarRMX controls on Linux (rmx_listen, playing into WAV files) against ZELK with a call
# from sipp, the control on a third host: SonmarRMXOrvanta with both channels playing (ZELK's
# forwarding on 5800, an A-law stream from the recorder's address on 5801) and with one
# (ListenFlag 1: the second port keeps its packets unplayed); each played WAV is sox's decoding
# of what reached the port. SonmarRMXTdmGsm asks ZELK, which does not speak its protocol: no
# reply, 0 after the bounded wait, nothing forwarded. No thread or socket is left behind.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/controls/common.sh"
LISTEN=$build/SonmarRMX/rmx_listen
SEND=$top/e2e/controls/rmx_send.py
set -e
controls_start
set +e
# tones under noise: no 10-ms piece repeats
sox -R -n -r 8000 -c 1 -e a-law -t raw "$work/second.alaw" synth 3 sine 500 sine 700 whitenoise remix - gain -4
sox -t al -r 8000 -c 1 "$work/second.alaw" -t raw -e signed -b 16 -L "$work/second.s16"

# udp_bound PORT: the control's port is open in "cli"
udp_bound() { netns_exec cli ss -Hlun "sport = :$1" | grep -q .; }
# rmx_played NAME OUT.wav: the WAV is sox's decoding of the packets of capture NAME
rmx_played() {
  "$AUDIO" expect "$work/$1.pcap" "$work/$1.ulaw" --rmx >&2 &&
    sox -t ul -r 8000 -c 1 "$work/$1.ulaw" -t raw -e signed -b 16 -L "$work/$1.s16" &&
    "$AUDIO" pieces "$2" "$work/$1.s16" "$3" >&2 &&
    "$AUDIO" slice "$work/audio.ulaw" "$work/$1.ulaw" | sed 's/^slice \([0-9]*\) ms found$/\1/'
}
dropped() { sed -n 's/^played [0-9]* [0-9]* dropped \([0-9]*\) .*/\1/p' <<<"$1"; }

# The control listens until the test's go-ahead (await), which comes once ZELK has taken its stop
# request (so forwards it nothing more), the captures hold all that was sent to its ports and it
# has read all it plays; the control then plays out what it was given.
stop_line='Realtime send stop. Extension[2001] RequestIP[192.0.2.41]'
# Both channels: ZELK's copy of call A on 5800, the recorder's second stream on 5801.
capture_live A
capture_live A2 5801
call A 2001 5070  # until the test ends it
callA=$call_pid
stops=$(log_count "$stop_line")
(sandbox_wait 1200 udp_bound 5801; netns_exec rec "$SEND" rtp 192.0.2.10 192.0.2.41 5801 8 "$work/second.alaw") &
sender=$!
ip netns exec "$(netns_name cli)" "$LISTEN" orvanta "$work/A1.wav" "$work/A2.wav" init 192.0.2.10 10050 \
  start 2001 audio 1 2000 60 stop 2001 await "$work/A.go" 600 >"$work/listener_A.out" &
listener=$!
# (the sender's own bounds: 120 s for the port, 3 s of audio; a control's end once it has played
# out what it was given, at most 60 s a device: 120 s allowed; a call's end within sipp's own
# bound of 600 s; none past the deadline)
sandbox_reap 3000 "$sender" "the second stream's sender to end"
sandbox_wait 3000 eval "grep -q '^MonStop(2001)' '$work/listener_A.out' || ! kill -0 $listener"
check "ZELK took the control's stop request" "zelk_stopped 2001 192.0.2.41 $((stops + 1))"
stop_capture A
stop_capture A2 5801
sandbox_wait 600 eval "udp_read 5800 && udp_read 5801" || echo "the control did not read all that reached its ports"
touch "$work/A.go"
sandbox_reap 1200 "$listener" "the control of call A to end"
out=$(cat "$work/listener_A.out")
echo "$out"
check "both channels: MonStart 1, no thread or socket left" \
  "grep -qx 'MonStart(2001) = 1' <<<\"\$out\" && grep -qx 'await: ok' <<<\"\$out\" && grep -qE '^played [0-9]+ [0-9]+ dropped [0-9]+ threads 1 sockets 0$' <<<\"\$out\""
msA=$(rmx_played A "$work/A1.wav" "$(dropped "$out")")
check "channel 1 played sox's decoding of ZELK's packets (${msA:-?} ms of the call)" "[ -n '$msA' ] && [ '$msA' -ge 2000 ]"
check "channel 2 played sox's decoding of the second stream" "'$AUDIO' pieces '$work/A2.wav' '$work/second.s16' $(dropped "$out")"

# One channel: ListenFlag 1 after MonStart stops the second; what reaches 5801 once the flag is
# set stays there unread and unplayed, while the control still listens.
capture_live B
capture_live B2 5801
stops=$(log_count "$stop_line")
ip netns exec "$(netns_name cli)" "$LISTEN" orvanta "$work/B1.wav" "$work/B2.wav" init 192.0.2.10 10050 \
  start 2001 flag 1 audio 1 1500 60 stop 2001 await "$work/B.go" 600 >"$work/listener_B.out" &
listener=$!
sandbox_wait 1200 eval "grep -q '^ListenFlag = ' '$work/listener_B.out' || ! kill -0 $listener"
sandbox_wait 600 udp_bound 5801
sandbox_run "the second stream's sender to end" ip netns exec "$(netns_name rec)" \
  "$SEND" rtp 192.0.2.10 192.0.2.41 5801 8 "$work/second.alaw" 10 >/dev/null
stop_capture B2 5801
sandbox_wait 3000 eval "grep -q '^MonStop(2001)' '$work/listener_B.out' || ! kill -0 $listener"
check "ZELK took the control's second stop request" "zelk_stopped 2001 192.0.2.41 $((stops + 1))"
stop_capture B
sandbox_wait 600 udp_read 5800 || echo "the control did not read all that reached UDP 5800"
check "ListenFlag 1: the second stream waits unread at UDP 5801 while the control listens" "kill -0 $listener && ! udp_read 5801"
touch "$work/B.go"
sandbox_reap 1200 "$listener" "the one-channel control to end"
out=$(cat "$work/listener_B.out")
echo "$out"
check "one channel: ListenFlag 1, no thread or socket left" \
  "grep -qx 'ListenFlag = 1' <<<\"\$out\" && grep -qx 'await: ok' <<<\"\$out\" && grep -qE '^played [0-9]+ 0 dropped [0-9]+ threads 1 sockets 0$' <<<\"\$out\""
msB=$(rmx_played B "$work/B1.wav" "$(dropped "$out")")
check "channel 1 alone played sox's decoding of ZELK's packets (${msB:-?} ms)" "[ -n '$msB' ] && [ '$msB' -ge 1500 ]"

# SonmarRMXTdmGsm asks ZELK: no reply within the bounded wait, and no listener slot taken (once
# ZELK has read the control's 18-byte request, five other hosts still get one), so nothing is
# forwarded to it.
ip netns exec "$(netns_name cli)" "$LISTEN" tdmgsm "$work/G.wav" init 192.0.2.10 10050 start 2001 \
  await "$work/G.go" 600 >"$work/listener_G.out" &
listener=$!
sandbox_wait 3000 eval "grep -q '^MonStart(2001)' '$work/listener_G.out' || ! kill -0 $listener"
check "ZELK read SonmarRMXTdmGsm's request" "sandbox_wait 600 zelk_read 192.0.2.41 18"
slots=
for a in 52 53 54 55 56; do slots+=$(oth_request 2001 S 192.0.2.$a | tail -c 3); done
for a in 52 53 54 55 56; do oth_request 2001 E 192.0.2.$a >/dev/null; done
touch "$work/G.go"
sandbox_reap 1200 "$listener" "SonmarRMXTdmGsm's control to end"
out=$(cat "$work/listener_G.out")
echo "$out"
check "SonmarRMXTdmGsm: ZELK does not answer its request: 0, nothing played, nothing left" \
  "grep -qx 'MonStart(2001) = 0' <<<\"\$out\" && grep -qx 'played 0 0 dropped 0 threads 1 sockets 0' <<<\"\$out\""
check "SonmarRMXTdmGsm's request takes no listener slot at ZELK: five other hosts still get one (${slots:-none})" \
  "[ '$slots' = '/1//1//1//1//1/' ]"
end_call A 5070
sandbox_reap 6000 "$callA" "sipp's call A to end"
check "sipp call A ended well" "[ $? = 0 ]"
# (3, no call: once ZELK has ended the call's recording)
still() {
  [ "$(sandbox_run "ZELK's reply to a listen request" ip netns exec "$(netns_name cli)" /usr/bin/python3 "$CLIENT" \
    req 192.0.2.10 10050 "$(listen_req 2001 S)" --expect 29 --quiet 60000 | head -c 29)" = '/SONMAR/          2001/R/S/3/' ]
}
check "ZELK still answers SonmarRM's request shape" "sandbox_wait 600 still"
exit $fail
