#!/usr/bin/env bash
# Helper of sandbox_test.sh: one e2e family's own set-up, run only as far as it starts its
# servers, then ends as told (fail: the family's way of failing a check; hang: waits for a
# SIGKILL from outside). What it made goes to fd 7 (a file of the caller's: this script's /tmp
# is its own): its shell's pid and namespaces, its network namespaces, its sandbox root.
# sandbox_test.sh starts every family at once: each start is given the suite's bound for a
# program's start on a busy machine (120 s).
#   family_child.sh zelk|sip|recording|servers|tvmanager|filerelay fail|hang 7>INFO
set -uo pipefail
family=$1 mode=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TALVERO_BUILD:-$top/build-test}

report() {
  local n
  {
    echo "shell=$$"
    echo "pidns=$(stat -L -c %i /proc/self/ns/pid)"
    echo "mntns=$(stat -L -c %i /proc/self/ns/mnt)"
    echo "netns=$(for n in /run/netns/*; do stat -L -c %i "$n"; done | tr '\n' ' ')"
    echo "names=$(ip netns list | awk '{ print $1 }' | tr '\n' ' ')"
    echo "root=$TALVERO_FSROOT"
    echo "servers=$(ps -e -o comm= | grep -cE "$1")"
    echo "end=1"
  } >&7
}

case $family in
  zelk)
    source "$top/e2e/zelk/common.sh"
    set -e
    zelk_sandbox
    # without arguments ZELK detaches into a session of its own
    ip netns exec "$(netns_name rec)" "$ZELK" >/dev/null 2>&1
    sandbox_wait 1200 test -s /usr/talvero/pid/ZELK.pid
    sandbox_defer "kill -KILL $(cat /usr/talvero/pid/ZELK.pid)"
    wait_for_log "Capture complete." 120
    report 'postgres|ZELK'
    ;;
  sip)
    source "$top/e2e/sip/common.sh"
    set -e
    zelk_sandbox
    kdir=$TALVERO_FSROOT/kamailio
    mkdir -p "$kdir"
    sed "s|@DIR@|$kdir|g; /^@TLS@/d" "$top/e2e/sip/kamailio.cfg" >"$kdir/kamailio.cfg"
    netns_exec mod kamailio -f "$kdir/kamailio.cfg" -DD -E -Y "$kdir" -P "$kdir/kamailio.pid" -m 64 -M 8 \
      >"$kdir/kamailio.log" 2>&1 &
    sandbox_defer "kill -KILL $!"
    sandbox_wait 1200 test -S "$kdir/kamailio.ctl"
    start_sipp caller call.xml -i 192.0.2.20 -p 5070 -m 1 -set ext 2001 -set hold 60000 192.0.2.10:5060
    start_zelk
    report 'postgres|ZELK|kamailio|sipp'
    ;;
  recording)
    source "$top/e2e/recording/common.sh"
    set -e
    zelk_sandbox
    head -c 80000 /dev/urandom >"$work/noise"
    mkfifo "$work/cmd"
    netns_exec rec "$PROBE" "$work/plog" <"$work/cmd" >"$work/probe.out" 2>"$work/probe.err" &
    sandbox_defer "kill -KILL $!"
    exec 3>"$work/cmd"
    sandbox_wait 1200 log_has 'START pcap_loop <-- got_packet' "$work/plog"
    netns_exec mod "$RTPSEND" 192.0.2.10 6300 "$work/noise" --from-port 40000 >/dev/null &
    sandbox_defer "kill $!"
    report 'postgres|recording_probe|rtpsend'
    ;;
  servers)
    source "$top/e2e/servers/common.sh"
    set -e
    servers_sandbox
    netns_exec rec tcpdump -i zeth0 -U -Z root -w "$work/rtp.pcap" udp 2>"$work/tcpdump.err" &
    sandbox_defer "kill $!"
    sandbox_wait 1200 grep -q listening "$work/tcpdump.err"
    start_listener 192.0.2.41
    start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
    start_zelk
    report 'postgres|ZELK|sipp|tcpdump|python3'
    ;;
  tvmanager)
    source "$top/scripts/sandbox/lib.sh"
    source "$top/e2e/tvmanager/lib.sh"
    tvm_enter "$@"
    set -e
    tvm_sandbox
    tvm_sinks peer "$TALVERO_FSROOT/sinks"
    tvm_run "$TALVERO_FSROOT/start" netns_exec rec /usr/talvero/bin/tvmanager start
    tvm_wait_for 1200 tvm_pidfile_complete
    report 'postgres|tvdaemon|python3'
    ;;
  filerelay)
    source "$top/scripts/sandbox/lib.sh"
    sandbox_mountns "$@"
    set -e
    pg_start
    netns_add ftp
    work=$TALVERO_FSROOT/relay
    mkdir -p "$work/ftp" "$work/cwd"
    printf 'rec\tsecret1\n' >"$work/users"
    netns_exec ftp /usr/bin/python3 "$top/e2e/filerelay/ftpd.py" 2121 "$work/ftp" "$work/users" 2>"$work/ftpd.log" &
    sandbox_defer "kill $!"
    sandbox_wait 1200 netns_exec ftp bash -c 'exec 3<>/dev/tcp/127.0.0.1/2121'
    printf '[LOG]\nLOG_FOLDER = /usr/talvero/log/ftp\nLOG_CONSOLE_PRINT_YN = N\n' >/usr/talvero/conf/FTP_config.ini
    cd "$work/cwd"
    # the first process ends at once, the relay goes on in the background
    netns_exec ftp env FILERELAY_TURN_SECONDS=2 timeout 120 "$build/FileRelay/FileRelay" >"$work/stdout" 2>&1
    sandbox_wait 1200 test -s /usr/talvero/pid/FileRelay.pid
    sandbox_defer "kill $(cat /usr/talvero/pid/FileRelay.pid)"
    report 'postgres|FileRelay|python3'
    ;;
  *)
    echo "unknown family $family" >&2
    exit 2
    ;;
esac
set +e

if [ "$mode" = hang ]; then
  sleep 300
  exit 0
fi
# each family's way of failing a check in the middle of its run
case $family in
  zelk | sip | recording | servers)
    check "a check that fails on purpose" false
    [ "$fail" = 0 ] || exit "$fail"
    ;;
  tvmanager) tvm_fail "a check that fails on purpose" ;;
  filerelay)
    echo "FAIL: a check that fails on purpose" >&2
    exit 1
    ;;
esac
exit 0
