#!/usr/bin/env bash
# The engine's threads inside the ZELK program: the capture thread opens the configured
# interface and ends with the program on SIGINT (status 0, within the bounded stop); a capture
# interface that does not exist ends the program with status 1.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/recording/common.sh"
set -e
zelk_sandbox
out=$TALVERO_FSROOT/zelk.out

ip netns exec "$(netns_name rec)" "$ZELK" nodaemon >"$out" 2>&1 &
pid=$!
sandbox_defer "kill -KILL $pid"
wait_for_log 'START pcap_loop <-- got_packet' 120
set +e
check "capture on the configured interface" "log_has 'Device: [zeth0]'"
check "capture loop started" "log_has 'START pcap_loop <-- got_packet'"
# RTP to a channel port while nothing records is captured and dropped.
head -c 3200 /dev/urandom >"$TALVERO_FSROOT/noise"
netns_exec mod "$RTPSEND" 192.0.2.10 6300 "$TALVERO_FSROOT/noise" --interval 0 >/dev/null 2>&1
start=$(date +%s)
kill -INT $pid
wait $pid
rc=$?
took=$(($(date +%s) - start))
# (the threads' stop is bounded at 5 s; the rest is the exit, slow on a busy machine: 60 s is far
# beyond both, and a stop that waited without bound would not end at all)
check "SIGINT: status 0 in ${took}s" "[ $rc = 0 ] && [ $took -le 60 ]"
check "capture loop ended" "log_has 'END pcap_loop <-- got_packet' && log_has 'Bye sip process thread'"
check "every waited thread ended" "! log_has 'Error Join SIP Thread' && ! log_has 'Error convertthread Thread'"
check "nothing recorded" "[ -z \"\$(find /var/REC -type f)\" ]"

rm -rf /usr/talvero/log/*
pg_query "update sm_etc_config set r_config_value='nosuch0' where r_group_key='SYSTEM' and r_config_key='LEN'" >/dev/null
ip netns exec "$(netns_name rec)" "$ZELK" nodaemon >"$out" 2>&1 &
pid=$!
sandbox_defer "kill -KILL $pid"
sandbox_wait 1200 sh -c "! kill -0 $pid 2>/dev/null"
wait $pid
rc=$?
check "interface missing: status 1" "[ $rc = 1 ]"
check "interface missing: logged" "log_has 'pcap_open_live failed: [' || grep -qF 'pcap_open_live failed: [' $out"
exit $fail
