#!/usr/bin/env bash
# tvmanager stop, twenty times in a row: each time the whole cascade (four workers, then the
# main process) ends before tvmanager lists again, so it prints "tvdaemon is stopped", kills
# nothing, and the daemon's own last row "tvaemon is terminated" is written. The monitor runs
# its watchdog and system check every few seconds meanwhile. Prints how long each stop took.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox "recording check=3" "ftp check=3" "system check=3"
tvm_standins ZELK FileRelay
TVM_SHOW=("$out/stop")
terminated() { pg_query "select count(*) from sm_log_info where r_log_contents = '[TVDAEMON] tvaemon is terminated'"; }

times=()
for i in $(seq 1 20); do
  rm -f /usr/talvero/pid/tvdaemon.pid
  tvm_run "$out/daemon$i" netns_exec rec "$bin/tvdaemon" "talvero daemon"
  tvm_wait_for 600 tvm_pidfile_complete
  tvm_wait_for 600 grep -qF "[tvdaemon started]" "$out/daemon$i"
  # in some rounds the monitor's checks have begun as well
  ((i % 5)) || sleep 3.5
  t0=$(date +%s%N)
  tvm_run "$out/stop" netns_exec rec "$bin/tvmanager" stop
  times+=("$((($(date +%s%N) - t0) / 1000000))")
  tvm_expect_in "$out/stop" $'\ntvdaemon is stoppedtvdaemon: [TVMANAGER] [tvdaemon is stopped]\n\n'
  grep -q "kill:" "$out/stop" && tvm_fail "round $i: tvmanager killed a process"
  tvm_no_daemon || tvm_fail "round $i: processes left"
done
[ "$(terminated)" = 20 ] || tvm_fail "$(terminated) end rows for 20 stops"
echo "tvmanager stop, ms: ${times[*]}"
echo ok
