#!/usr/bin/env bash
# The real recorder under the process manager: tvmanager starts tvdaemon, whose watchdog
# starts ZELK (without arguments: it detaches and writes ZELK.pid) with a clean signal mask,
# so SIGINT ends it;
# a request on TCP 9999 stops it and the watchdog starts it again; a call that the module
# (sipp) places after that restart is recorded, converted and catalogued.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

pg_start
pg_load "$top/db/seed-demo.sql"
pg_query "update sm_etc_config set r_config_value='zeth0' where r_group_key='SYSTEM' and r_config_key='LEN'" >/dev/null
netns_add rec
netns_add mod
netns_link rec zeth0 192.0.2.10/24 mod zeth0 192.0.2.20/24
tvm_install
cp "$TVM_BUILD/zelk/ZELK" /usr/talvero/bin/ZELK
tvm_standins FileRelay
tvm_conf "recording check=3"
tvm_faultcodes
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
work=$TALVERO_FSROOT/work
mkdir -p "$out" "$work"
TVM_SHOW=("$out/start" "$work/call.out")
captures() { cat /usr/talvero/log/*/PRINT/PRINT_*.log 2>/dev/null | grep -c "Capture complete." || true; }
request() { netns_exec rec "$TVM_PY" "$TVM_PEERS" request 9999 "$@"; }

# Each start of ZELK (by the watchdog) and its end are given the suite's bound for a program's
# start on a busy machine: 120 s.
tvm_run "$out/start" netns_exec rec "$bin/tvmanager" start
tvm_wait_for 1200 tvm_watched_pid ZELK
zelk=$(tvm_watched_pid ZELK)
tvm_wait_for 1200 eval '[ "$(captures)" -ge 1 ]'

# ---- a request on 9999: ZELK ends on SIGTERM and the watchdog starts it again
read -r reply secs < <(request 0001020220000000)
[ "$reply" = 0001000f00000000 ] || tvm_fail "reply '$reply'"
tvm_wait_for 1200 eval "! kill -0 $zelk 2>/dev/null"
tvm_wait_for 1200 eval '[ -n "$(tvm_watched_pid ZELK)" ] && [ "$(tvm_watched_pid ZELK)" != '"$zelk"' ]'
zelk=$(tvm_watched_pid ZELK)
tvm_wait_for 1200 eval '[ "$(captures)" -ge 2 ]'

# ---- a call after the restart is recorded: its audio lasts longer than the test may run, and
# the test ends the call (an INFO to sipp) once the recording holds the 8001 bytes of audio that
# its catalogue row needs (the file under the temporary folder has a 44-byte header)
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 300 sine 440 gain -3
(cd "$work" && exec ip netns exec "$(netns_name mod)" sipp -sf "$top/e2e/sip/scenarios/call_held.xml" -nostdin \
  -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error -cid_str 'tvm-%u@%s' \
  -set ext 2001 192.0.2.10:5060 >"$work/call.out" 2>&1) &
call=$!
recorded() { [ -n "$(find /var/REC/Sonmar_Data_Temp -type f -name '*-2001*.wav' -size +8044c 2>/dev/null)" ]; }
tvm_wait_for 1200 recorded
netns_exec mod "$TVM_PY" "$top/e2e/servers/client.py" info 192.0.2.20 5070 tvm-1@192.0.2.20
tvm_wait_for 1200 eval "! kill -0 $call 2>/dev/null"
wait $call || tvm_fail "the call failed"
tvm_wait_for 1200 sh -c "ls /var/REC/Sonmar_Data/*/*/*-2001*.wav"
tvm_wait_for 1200 eval '[ "$(pg_query "select count(*) from sm_recfile")" = 1 ]'
kill -0 "$zelk" || tvm_fail "ZELK ended"
[ -s "$(ls /var/REC/Sonmar_Data/*/*/*-2001*.wav)" ] || tvm_fail "empty recording"

# the daemon's stop, orderly or (load outlasting tvmanager's grace) forced: never early, nothing left
tvm_stop "$out/stop" true || true
kill -0 "$zelk" || tvm_fail "the daemon's stop ended ZELK"
kill -INT "$zelk"  # started with a clean mask, ZELK ends on SIGINT
tvm_wait_for 1200 eval "! kill -0 $zelk 2>/dev/null"
echo ok
