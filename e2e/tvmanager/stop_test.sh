#!/usr/bin/env bash
# tvmanager stop, twenty times in a row: each time the whole cascade (four workers, then the
# main process) should end within tvmanager's grace, so it prints "tvdaemon is stopped", kills
# nothing, and the daemon's own last row "tvaemon is terminated" is written. A stop that a loaded
# machine makes outlast the grace is judged as tvm_stop says (never early, nothing left), and
# at most FORCED_MOST (below) of the twenty may be such: more is a cascade that hangs. In
# every fifth round the stop comes once the monitor's checks have begun. Prints how long each
# stop took.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox "recording check=3" "ftp check=3" "system check=3"
tvm_standins ZELK FileRelay
TVM_SHOW=("$out/stop")
terminated() { pg_query "select count(*) from sm_log_info where r_log_contents = '[TVDAEMON] tvaemon is terminated'"; }

starts() { { wc -l <"/usr/talvero/log/ZELK.starts"; } 2>/dev/null || echo 0; }

# How many of the twenty may be forced. Measured as tvmanager's run time (its first look comes
# at 500 ms), this test alone or at -j8 with the other process manager tests: 570-770 ms on 8
# cores shared with other builds; 580-1450 ms pinned to 2 cores beside stress-ng --cpu 4 or 8
# (0.35-1.6 s of cascade where first measured); none of 320 stops was forced. A forced stop
# takes a cascade 3.4 times the slowest seen: two are allowed for a spike of load beyond those,
# while a cascade that hangs in half the stops passes with a chance of 2e-4 (in three of four:
# 2e-9).
FORCED_MOST=2
times=() orderly=0
for i in $(seq 1 20); do
  rm -f /usr/talvero/pid/tvdaemon.pid
  tvm_run "$out/daemon$i" netns_exec rec "$bin/tvdaemon" "talvero daemon"
  tvm_wait_for 1200 tvm_pidfile_complete
  tvm_wait_for 600 grep -qF "[tvdaemon started]" "$out/daemon$i"
  if ((i % 5 == 0)); then
    # the watchdog's check has run: it started the recorder's stand-in again
    zelk=$(tvm_watched_pid ZELK) && kill "$zelk" 2>/dev/null || true
    rm -f /usr/talvero/pid/ZELK.pid
    n=$(starts)
    tvm_wait_for 1200 eval '[ "$(starts)" -gt '"$n"' ]'
  fi
  if tvm_stop "$out/stop" true; then
    orderly=$((orderly + 1))
  fi
  times+=("$TVM_STOP_MS")
done
echo "tvmanager stop, ms: ${times[*]}; $orderly of 20 orderly"
((20 - orderly <= FORCED_MOST)) || tvm_fail "$((20 - orderly)) of 20 stops outlasted tvmanager's grace (at most $FORCED_MOST may)"
# every orderly stop wrote the daemon's last row (a forced one may have, just before the kill)
((orderly <= $(terminated))) && (($(terminated) <= 20)) || tvm_fail "$(terminated) end rows for $orderly orderly stops"
echo ok
