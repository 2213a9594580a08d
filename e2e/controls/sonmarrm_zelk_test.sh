#!/usr/bin/env bash
# SonmarRM on Linux (sonmarrm_listen, playing into a WAV file) against ZELK with calls from sipp,
# the control on a third host: ZELK's refusals (15, 17, 16), listening to a call that ends while
# listening and to one stopped mid-call; what was played equals sox's decoding of the packets that
# reached port 5800, and the control leaves no thread or socket behind.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/controls/common.sh"
LISTEN=$build/SonmarRM/sonmarrm_listen
set -e
controls_start
set +e

# Calls last until the test ends them (end_call), once the control has done its steps.
# Call A on 2001, whose five listener slots other hosts take.
call A 2001 5070
callA=$call_pid
for a in 52 53 54 55 56; do other_listener S 192.0.2.$a; done
out=$(sandbox_run "the control's refused starts" ip netns exec "$(netns_name cli)" "$LISTEN" "$work/refused.wav" \
  init 192.0.2.10 10050 start 9999 start 2005 start 2001)
echo "$out"
check "ZELK does not know the extension: 15" "grep -qx 'MonStart(9999) = 15' <<<\"\$out\""
check "the extension has no call: 17" "grep -qx 'MonStart(2005) = 17' <<<\"\$out\""
check "five listeners already: 16" "grep -qx 'MonStart(2001) = 16' <<<\"\$out\""
check "refused: nothing played, no thread or socket left" "grep -qx 'played 0 writes 0 dropped 0 threads 1 sockets 0' <<<\"\$out\""

# The control listens until the test's go-ahead (await), which comes once ZELK forwards it
# nothing more, the capture holds all ZELK sent and the control has read it all; the control
# then plays out what it was given.
# Call B on 2002 ends (BYE) while the control listens, once it has played half a second.
capture_live B
call B 2002 5072
callB=$call_pid
ended=$(log_count '] OUT. Called[')
ip netns exec "$(netns_name cli)" "$LISTEN" "$work/B.wav" init 192.0.2.10 10050 start 2002 audio 500 60 \
  await "$work/B.go" 600 >"$work/listener_B.out" &
listener=$!
sandbox_wait 3000 eval "grep -q '^audio 500: ' '$work/listener_B.out' || ! kill -0 $listener"
end_call B 5072
# (a call's end within sipp's own bound of 600 s; a control's end once it has played out what it
# was given, at most 60 s: 120 s allowed; both never past the deadline)
sandbox_reap 6000 "$callB" "sipp's call B to end"
check "sipp call B ended well" "[ $? = 0 ]"
zelk_ended $((ended + 1)) || echo "ZELK did not end call B's recording"
stop_capture B
sandbox_wait 600 udp_read 5800 || echo "the control did not read all that reached UDP 5800"
touch "$work/B.go"
sandbox_reap 1200 "$listener" "the control of call B to end"
out=$(cat "$work/listener_B.out")
echo "$out"
check "listening: 0" "grep -qx 'MonStart(2002) = 0' <<<\"\$out\""
check "the call ended while listening: no thread or socket left" "grep -qx 'audio 500: ok' <<<\"\$out\" && grep -qx 'await: ok' <<<\"\$out\" && grep -qE '^played [0-9]+ writes [0-9]+ dropped 0 threads 1 sockets 0$' <<<\"\$out\""
msB=$(played_as_captured B "$work/B.wav")
check "call B: the played audio is sox's decoding of what arrived (${msB:-?} ms of the call)" "[ -n '$msB' ] && [ '$msB' -ge 500 ]"

# Call C on 2002, stopped mid-way, though the call goes on: ZELK takes the control's stop request
# (so forwards it nothing more), and what the control plays is what arrived until then.
capture_live C
call C 2002 5074
callC=$call_pid
stops=$(log_count 'Realtime send stop. Extension[2002] RequestIP[192.0.2.41]')
ip netns exec "$(netns_name cli)" "$LISTEN" "$work/C.wav" init 192.0.2.10 10050 start 2002 audio 1500 60 \
  stop 2002 await "$work/C.go" 600 >"$work/listener_C.out" &
listener=$!
sandbox_wait 3000 eval "grep -q '^MonStop(2002)' '$work/listener_C.out' || ! kill -0 $listener"
check "ZELK took the control's stop request for 2002" "zelk_stopped 2002 192.0.2.41 $((stops + 1))"
stop_capture C
sandbox_wait 600 udp_read 5800 || echo "the control did not read all that reached UDP 5800"
touch "$work/C.go"
sandbox_reap 1200 "$listener" "the control of call C to end"
out=$(cat "$work/listener_C.out")
echo "$out"
end_call C 5074
check "listening: 0, stop: 0" "grep -qx 'MonStart(2002) = 0' <<<\"\$out\" && grep -qx 'MonStop(2002) = 0' <<<\"\$out\" && grep -qx 'await: ok' <<<\"\$out\""
check "stopped mid-call: no thread or socket left" "grep -qE '^played [0-9]+ writes [0-9]+ dropped 0 threads 1 sockets 0$' <<<\"\$out\""
msC=$(played_as_captured C "$work/C.wav")
check "call C: the played audio is sox's decoding of what arrived until the stop (${msC:-?} ms)" "[ -n '$msC' ] && [ '$msC' -ge 1500 ] && [ '$msC' -lt 30000 ]"
sandbox_reap 6000 "$callC" "sipp's call C to end"
check "sipp call C ended well" "[ $? = 0 ]"
end_call A 5070
sandbox_reap 6000 "$callA" "sipp's call A to end"
check "sipp call A ended well" "[ $? = 0 ]"
exit $fail
