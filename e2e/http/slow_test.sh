#!/usr/bin/env bash
# 200 clients that send their HTTP request head one byte every 2 s (from the module's host) hold
# none of ZELK's command-server threads: an ordinary command is answered while they all still
# send (well before their 10-s deadline), each of them is answered 408 and closed at that
# deadline, and the server serves on.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
set -e
zelk_sandbox
out=$TALVERO_FSROOT/zelk.out
# ip netns exec execs the program, so $! is ZELK itself
ip netns exec "$(netns_name rec)" "$ZELK" nodaemon >"$out" 2>&1 &
pid=$!
sandbox_defer "kill -KILL $pid"
wait_for_log "HTTP SERVER START" 120 || { print_log; exit 1; }
wait_for_log "Capture complete." 120 || { print_log; exit 1; }
set +e

netns_exec mod /usr/bin/python3 "$top/e2e/http/slow.py" slow 192.0.2.10 3838 200 >"$work/slow" 2>&1
cat "$work/slow"
field() { awk -v k="$1" -v n="$2" '$1 == k { print $n }' "$work/slow"; }
# Asked 3 s after the slow clients began (6 s after the first at most): held threads would
# answer it only once a slow client's deadline freed one, which comes 10 s after that client's
# connect began at the earliest. Answered before the first such deadline, then, it held none;
# a busy machine has the 4 s left at least.
check "an ordinary command among 200 slow clients: 200 before their deadline ($(field normal 3) ms, $(field normal 4) ms before it)" \
  "[ \"\$(field normal 2)\" = 200 ] && [ \"\$(field normal 4)\" -gt 0 ]"
check "every slow client closed by the server, each answered 408" \
  "[ \"\$(field closed 2)\" = 200 ] && [ \"\$(field closed 4)\" = 200 ]"
# Never early: the deadline runs from the accept, after the connect began. Late by 15 s at
# most, which no busy machine takes for a wake-up; a deadline counted again from each byte
# would hold them past the clients' 60 s.
check "closed at the 10-s deadline ($(field held 2)..$(field held 3) ms)" \
  "[ \"\$(field held 2)\" -ge 10000 ] && [ \"\$(field held 3)\" -lt 25000 ]"
check "served on afterwards" "[ \"\$(field after 2)\" = 200 ]"
# (the log queue writes the last ones after the clients saw their close: waited for)
refusals() { print_log | grep -c 'Request head not complete in 10000 ms, refused. From\[192.0.2.20\]'; }
sandbox_wait 600 eval '[ "$(refusals)" -ge 200 ]'
check "each refusal logged" "[ \$(refusals) = 200 ]"
check "ZELK still runs" "kill -0 $pid"
kill -INT $pid
wait $pid
check "SIGINT: exit status 0" "[ $? = 0 ]"
exit $fail
