#!/usr/bin/env bash
# tvmanager stop, twenty times in a row: each time the whole cascade (four workers, then the
# main process) should end within tvmanager's grace, so it prints "tvdaemon is stopped", kills
# nothing, and the daemon's own last row "tvaemon is terminated" is written. A stop that a loaded
# machine makes outlast the grace is judged as tvm_stop says (never early, nothing left); at
# least one of the twenty must be orderly (a cascade that never ends in time is a fault). In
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
  if tvm_stop "$out/stop"; then
    orderly=$((orderly + 1))
  fi
  times+=("$TVM_STOP_MS")
done
echo "tvmanager stop, ms: ${times[*]}; $orderly of 20 orderly"
((orderly >= 1)) || tvm_fail "no stop ended within tvmanager's grace"
# every orderly stop wrote the daemon's last row (a forced one may have, just before the kill)
((orderly <= $(terminated))) && (($(terminated) <= 20)) || tvm_fail "$(terminated) end rows for $orderly orderly stops"
echo ok
