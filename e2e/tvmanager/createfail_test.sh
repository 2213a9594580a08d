#!/usr/bin/env bash
# A worker that cannot be created: tvdaemon runs in a pids cgroup that has room for its main
# process and three workers only, so the listener's fork fails. The main process logs
# "Listener is not created", stops the three workers it made and ends; nothing is left,
# no shared-memory segment either.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
# The pids controller: cgroup v1's pids hierarchy, or cgroup v2 (a standard host's only
# hierarchy) with the controller handed to the root's children. Neither: ctest reports a skip.
cgroot=
if [ -w /sys/fs/cgroup/pids/cgroup.procs ]; then
  cgroot=/sys/fs/cgroup/pids
else
  v2=$(findmnt -rn -t cgroup2 -o TARGET | head -n 1)
  if [ -n "$v2" ] && grep -qw pids "$v2/cgroup.controllers" 2>/dev/null; then
    grep -qw pids "$v2/cgroup.subtree_control" || echo +pids >"$v2/cgroup.subtree_control" 2>/dev/null
    grep -qw pids "$v2/cgroup.subtree_control" && cgroot=$v2
  fi
fi
if [ -z "$cgroot" ]; then
  echo "SKIP: no pids cgroup controller this test can use (cgroup v1 pids or v2 with pids)"
  exit 77
fi
echo "pids cgroup below $cgroot"
tvm_enter "$@"

netns_add rec
netns_add peer
netns_link rec zeth0 192.0.2.10/24 peer zeth0 192.0.2.20/24
tvm_install
tvm_conf
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
mkdir -p "$out"

# A cgroup is the one thing a run killed with SIGKILL leaves behind (no trap runs): empty ones of
# earlier runs, older than this test's time-out, go first.
find "$cgroot" -maxdepth 1 -name 'tvm_tv*' -type d -mmin +10 -exec rmdir {} \; 2>/dev/null || true
cg=$cgroot/tvm_$SANDBOX_ID
mkdir "$cg"
sandbox_defer "rmdir '$cg'"
echo 4 >"$cg/pids.max"

# The cgroup file is opened here: inside the network namespace /sys is a different mount.
# Leak checks at exit need a task of their own, for which the cgroup has no room.
exec 9>"$cg/cgroup.procs"
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  tvm_run "$out/d" netns_exec rec bash -c 'echo $$ >&9; exec 9>&-; exec "$0" "talvero daemon"' "$bin/tvdaemon"
exec 9>&-
[ "$TVM_RC" = 0 ] || tvm_fail "tvdaemon exited with $TVM_RC: $(cat "$out/d")"

tvm_wait_for 600 grep -qF "tvdaemon: [TVDAEMON] [Listener is not created]" "$out/d"
tvm_wait_for 600 tvm_no_daemon
for w in Scheduler Executer Monitor; do
  tvm_expect_in "$out/d" "tvdaemon: [${w^^}] [Process$w : SIGTERM]"
  tvm_expect_in "$out/d" "tvdaemon: [${w^^}] [$w is terminated]"
done
grep -q "Listener started" "$out/d" && tvm_fail "a listener was started"
grep -q "tvdaemon started" "$out/d" && tvm_fail "the main process went on"
[ -z "$(tvm_own_segments)" ] || tvm_fail "segments left: $(tvm_own_segments)"
echo ok
