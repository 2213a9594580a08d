#!/usr/bin/env bash
# Port 9999 taken before tvdaemon starts: the listener cannot bind it, logs why, stops the
# scheduler, the executer and the monitor and ends; the main process collects the four ends
# and ends too. Nothing of the daemon is left, no shared-memory segment either.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

netns_add rec
netns_add peer
netns_link rec zeth0 192.0.2.10/24 peer zeth0 192.0.2.20/24
tvm_install
tvm_conf
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
mkdir -p "$out"
TVM_SHOW=("$out/d")

# The port's holder listens on every address of the recorder's namespace.
netns_exec rec "$TVM_PY" -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 9999))
s.listen(1)
open(sys.argv[1], "w").close()
time.sleep(600)' "$out/held" &
holder=$!
sandbox_defer "kill $holder"
tvm_wait_for 1200 test -e "$out/held"

tvm_run "$out/d" netns_exec rec "$bin/tvdaemon" "talvero daemon"
[ "$TVM_RC" = 0 ] || tvm_fail "tvdaemon exited with $TVM_RC"
tvm_wait_for 600 grep -qF "[TVDAEMON] [tvaemon is terminated]" "$out/d"
tvm_wait_for 600 tvm_no_daemon
tvm_expect_in "$out/d" "tvdaemon: [LISTENER] [Listener socket error : bind 9999, Address already in use]"
for w in Scheduler Executer Monitor; do
  tvm_expect_in "$out/d" "tvdaemon: [${w^^}] [Process$w : SIGTERM]"
  tvm_expect_in "$out/d" "tvdaemon: [${w^^}] [$w is terminated]"
done
[ "$(grep -c "Process\] is terminated. status = 0," "$out/d")" = 4 ] || tvm_fail "the main process did not collect four workers"
grep -q "Listener started" "$out/d" && tvm_fail "a listener was started"
kill -0 "$holder" || tvm_fail "the port's holder is gone"
[ -z "$(tvm_own_segments)" ] || tvm_fail "segments left: $(tvm_own_segments)"
echo ok
