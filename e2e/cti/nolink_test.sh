#!/usr/bin/env bash
# ZELK whose CTI link cannot start (fs.mqueue.msg_max left at 10 in the sandbox's IPC namespace):
# its own log says why, once, though the login check tries the start again every 1.5 s here; the
# module still registers through the periodic SIP check (every 5 s here).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
check "msg_max below the link's queue depths" "[ \$(cat /proc/sys/fs/mqueue/msg_max) -lt 80 ]"
start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
ZELK_SIP_CHECK_SECONDS=5 ZELK_CTI_PERIOD_DIVISOR=20 start_zelk
set +e
line="CTI link module start fail: "
wait_for_log "$line" 60
check "ZELK's log gives the reason at error level" \
  "print_log | grep -F \"\$line\" | grep -F '[E]' | grep -q 'fs.mqueue.msg_max'"
# the login check reopens the link of module 0 (system 1), which tries the start again; once the
# next reopen is logged, all the log of that try is in
retried() { [ "$(cat /usr/talvero/log/*/PRINT/PRINT_*.log | grep -c 'CASE 2')" -ge 3 ]; }
check "tried again, said once" "sandbox_wait 600 retried && [ \$(print_log | grep -cF \"\$line\") = 1 ]"
wait_for_log "Second registration succeeded" 300
check "the module registers all the same" "log_has 'Second registration succeeded'"
exit $fail
