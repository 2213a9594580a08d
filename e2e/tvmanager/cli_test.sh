#!/usr/bin/env bash
# Command lines of tvdaemon and tvmanager and tvdaemon's configuration check: usage texts,
# each missing setting with its message and exit status 1, intervals below 3 s, a host
# without an own address, and a complete configuration that starts and stops on SIGTERM.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

netns_add rec
netns_add peer
netns_link rec zeth0 192.0.2.10/24 peer zeth0 192.0.2.20/24
netns_add bare  # loopback only: no own address
tvm_install
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
mkdir -p "$out"

usage=$'\nuse tvmanager program\nusage : ./tvmanager start\n'
options=$'\ncommand option : start stop status\n'
failed=$'\ntvdaemon environment ckecking error\n'

# Usage texts: no file is read (there is no configuration at all yet).
tvm_run "$out/u1" "$bin/tvdaemon"
tvm_expect_exact "$out/u1" "$usage" 0
for arg in "Talvero daemon" "talvero daemon " "talvero" ""; do
  tvm_run "$out/u2" "$bin/tvdaemon" "$arg"
  tvm_expect_exact "$out/u2" "$usage" 0
done
tvm_run "$out/u3" "$bin/tvdaemon" talvero daemon
tvm_expect_exact "$out/u3" "$usage" 0
tvm_run "$out/m1" "$bin/tvmanager"
tvm_expect_exact "$out/m1" "$options" 0
for arg in Start "start " STOP list ""; do
  tvm_run "$out/m2" "$bin/tvmanager" "$arg"
  tvm_expect_exact "$out/m2" "$options" 0
done

# Each missing setting: its own message, then the start-up failure, exit status 1.
cases=(
  "-DATABASE|no [server] section in configuration"
  "host=|no host in configuration"
  "port=|no port in configuration"
  "account=|no account in configuration"
  "password=|no passwd in configuration"
  "database=|no database in configuration"
  "-BACKUP|no [server] section in configuration"
  "src mount=|no source mount location in configuration"
  "dst mount=|no destination mount location in configuration"
  "-MONITOR|no [MONITOR] section in configuration"
  "recording process=|no recording process in configuration"
  "recording pid=|no recording pid in configuration"
  "ftp process=|no cti process in configuration"
  "ftp pid=|no cti pid in configuration"
  "recording check=|no recording checking duration in configuration"
  "ftp check=|no cti checking duration in configuration"
  "system check=|no system checking duration in configuration"
  "recording check=2|recording checking duration error in configuration. min = 3 sconds."
  "ftp check=0|cti checking duration error in configuration. min = 3 sconds."
  "system check=2|system checking duration error in configuration. min = 3 sconds."
  "system check=-5|system checking duration error in configuration. min = 3 sconds."
  "system check=abc|system checking duration error in configuration. min = 3 sconds."
)
for c in "${cases[@]}"; do
  tvm_conf "${c%%|*}"
  tvm_run "$out/c" netns_exec rec "$bin/tvdaemon" "talvero daemon"
  tvm_expect_exact "$out/c" $'\n'"${c#*|}$failed" 1
done
rm /usr/talvero/conf/tvdaemon.conf
tvm_run "$out/c" netns_exec rec "$bin/tvdaemon" "talvero daemon"
tvm_expect_exact "$out/c" $'\nno [server] section in configuration'"$failed" 1

# No address outside 127.0.0.0/8: refused before the intervals are read.
tvm_conf
tvm_run "$out/c" netns_exec bare "$bin/tvdaemon" "talvero daemon"
tvm_expect_exact "$out/c" $'\nlocalhost address error'"$failed" 1
tvm_no_daemon || tvm_fail "a refused configuration left a daemon"

# tvmanager start shows the daemon's own refusal on the same console and lists nothing.
tvm_conf "port="
tvm_run "$out/s" netns_exec rec "$bin/tvmanager" start
tvm_expect_exact "$out/s" $'\n'$'\nno port in configuration'"$failed"$'\n' 0
tvm_run "$out/st" netns_exec rec "$bin/tvmanager" status
tvm_expect_exact "$out/st" $'\n' 0

# The smallest accepted interval: the first process ends with 0 and the daemon runs until
# SIGTERM to its main process.
tvm_conf "system check=3" "recording check=3" "ftp check=3"
tvm_run "$out/d" netns_exec rec "$bin/tvdaemon" "talvero daemon"
[ "$TVM_RC" = 0 ] || tvm_fail "tvdaemon exited with $TVM_RC"
tvm_wait_for 1200 tvm_pidfile_complete
main=$(tvm_pid TVDAEMON)
[ "$(tvm_daemon_count)" = 5 ] || tvm_fail "expected 5 daemon processes, found $(tvm_daemon_count)"
kill -TERM "$main"
tvm_wait_for 600 tvm_no_daemon
tvm_expect_in "$out/d" "tvdaemon: [TVDAEMON] [tvaemon is terminated]"
echo ok
