# Helpers of the process-manager tests. Source after scripts/sandbox/lib.sh.
#
#   tvm_enter "$@"      private mount namespace (fixed paths over temporary folders) and a
#                       private pid namespace, so ps sees only this test's daemons
#   tvm_install         copies tvdaemon and tvmanager into /usr/talvero/bin
#   tvm_conf KEY=VALUE  writes tvdaemon.conf from the complete default (its check intervals of
#                       an hour keep the monitor's duties out of the way), changed or
#                       (with an empty value) without the given keys
#   tvm_faultcodes      writes faultcode.conf with a code for every target
#   tvm_sandbox [KEY=VALUE ...]   the usual set-up of a daemon test (below)
#   tvm_wait_for TENTHS CMD...    waits for a command (below): every wait of a test shares one
#                       deadline (SANDBOX_DEADLINE_SECONDS)

TVM_BUILD=${TALVERO_BUILD:?TALVERO_BUILD is not set}

# Every wait of a test shares one deadline (SANDBOX_DEADLINE_SECONDS, set in CMakeLists.txt;
# scripts/sandbox/lib.sh): a machine too slow for the test fails the wait it is in, with that
# wait's name, and never meets ctest's limit, which lies past the deadline by the teardown and
# the cluster starts (pg_start's own bound) that may straddle it. Kept across the re-runs in the
# namespaces (exported).
SANDBOX_FAIL=tvm_fail

tvm_enter() {
  sandbox_mountns "$@"
  if [ "${TVM_IN_PIDNS:-}" != 1 ]; then
    TVM_IN_PIDNS=1 exec unshare --pid --fork --mount-proc -- "$BASH" "$0" "$@"
  fi
}

tvm_install() {
  cp "$TVM_BUILD/tvmanager/daemon/tvdaemon" "$TVM_BUILD/tvmanager/manager/tvmanager" /usr/talvero/bin/
}

# The complete configuration, one "section|key|value" per line (the database of pg_start).
tvm_conf_default() {
  TVM_CONF_DEFAULT=(
  "DATABASE|host|${PGHOST:-localhost}"
  "DATABASE|port|${PGPORT:-5432}"
  "DATABASE|account|postgres"
  "DATABASE|password|secret"
  "DATABASE|database|sonmar"
  "BACKUP|src mount|/var/REC"
  "BACKUP|dst mount|/backup"
  "MONITOR|recording process|ZELK"
  "MONITOR|recording pid|ZELK.pid"
  "MONITOR|ftp process|FileRelay"
  "MONITOR|ftp pid|FileRelay.pid"
  "MONITOR|recording check|3600"
  "MONITOR|ftp check|3600"
  "MONITOR|system check|3600"
  )
}

# tvm_conf [key=value ...] ["-SECTION"]: a key given with an empty value is left out, a
# section given as -NAME is left out with all its keys.
tvm_conf() {
  local line sec key val cur="" out=/usr/talvero/conf/tvdaemon.conf arg skip
  tvm_conf_default
  : >"$out"
  for line in "${TVM_CONF_DEFAULT[@]}"; do
    IFS='|' read -r sec key val <<<"$line"
    skip=0
    for arg in "$@"; do
      [ "$arg" = "-$sec" ] && skip=1
      if [ "${arg%%=*}" = "$key" ]; then
        val=${arg#*=}
        [ -z "$val" ] && skip=1
      fi
    done
    ((skip)) && continue
    if [ "$sec" != "$cur" ]; then
      echo "[$sec]" >>"$out"
      cur=$sec
    fi
    echo "$key = $val" >>"$out"
  done
  # a section whose keys were all left out still has its header unless it was removed
  for sec in DATABASE BACKUP MONITOR; do
    grep -q "^\[$sec\]" "$out" || [[ " $* " == *" -$sec "* ]] || echo "[$sec]" >>"$out"
  done
}

tvm_faultcodes() {
  cat >/usr/talvero/conf/faultcode.conf <<'CODES'
TVDAEMON = 7000
SCHEDULER = 7100
EXECUTER = 7200
MONITOR = 7300
LISTENER = 7400
TVMANAGER = 7900
CODES
}

# tvm_sandbox [tvm_conf arguments]: a cluster with the schema (pg_start), the recorder's network
# namespace "rec" (192.0.2.10 on zeth0, linked to "peer" at 192.0.2.20), the two programs,
# tvdaemon.conf (changed as tvm_conf is told) and faultcode.conf; sets bin (the program folder)
# and out (an empty folder for the test's outputs).
tvm_sandbox() {
  pg_start
  netns_add rec
  netns_add peer
  netns_link rec zeth0 192.0.2.10/24 peer zeth0 192.0.2.20/24
  tvm_install
  tvm_conf "$@"
  tvm_faultcodes
  bin=/usr/talvero/bin
  out=$TALVERO_FSROOT/out
  mkdir -p "$out"
}

# tvm_pid NAME: the pid of a role in tvdaemon.pid.
tvm_pid() { sed -n "s/^$1=//p" /usr/talvero/pid/tvdaemon.pid; }

# Fails the test with a message, after showing the files named in TVM_SHOW (a test's outputs).
TVM_SHOW=()
tvm_fail() {
  local f
  for f in "${TVM_SHOW[@]}"; do echo "--- $f" >&2; tail -60 "$f" >&2 2>/dev/null || true; done
  echo "FAIL: $*" >&2
  exit 1
}

# tvm_expect_in FILE TEXT: the file holds the text, a fixed string that may span lines (grep -F
# would take each line of it as a pattern of its own, and an empty one matches anything).
tvm_expect_in() {
  local all
  all=$(cat "$1" 2>/dev/null; echo x)
  [[ ${all%x} == *"$2"* ]] || { echo "--- $1"; cat "$1"; tvm_fail "missing '$2' in $1"; }
}

# Segments created by a process (by creator pid). ipcs shows creators outside this pid
# namespace as 0, so other tests' segments never match.
tvm_segments_of() { ipcs -m -p | awk -v p="$1" '$3 == p { print $1 }'; }
# Every root segment whose creator belongs to this test's pid namespace.
tvm_own_segments() { ipcs -m -p | awk '$2 == "root" && $3 ~ /^[1-9]/ { print $1 }'; }

# tvm_run FILE CMD...: runs the command with its standard output (and error) into FILE and
# sets TVM_RC to its exit status. Never into a pipe: the daemon keeps its output open.
tvm_run() {
  local file=$1; shift
  TVM_RC=0
  "$@" >"$file" 2>&1 </dev/null || TVM_RC=$?
}

# tvm_expect_exact FILE TEXT RC: the file holds exactly TEXT and the last run ended with RC.
tvm_expect_exact() {
  if [ "$(cat "$1"; echo x)" != "$2x" ] || [ "$TVM_RC" != "$3" ]; then
    echo "--- expected (exit $3):"; printf '%s' "$2" | od -c | head -20
    echo "--- got (exit $TVM_RC):"; od -c "$1" | head -20
    tvm_fail "unexpected output in $1"
  fi
}

# Number of tvdaemon processes alive in this pid namespace (zombies not counted).
tvm_daemon_count() { ps -e -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == "tvdaemon"' | wc -l; }

# tvm_wait_for TENTHS CMD...: waits for the command to succeed or fails the test.
tvm_wait_for() { sandbox_wait "$@" || tvm_fail "timed out waiting for: ${*:2}"; }

tvm_no_daemon() { [ "$(tvm_daemon_count)" = 0 ]; }

# tvm_stop FILE STEP...: tvmanager stop of a running daemon, its output into FILE, judged.
# tvmanager signals the main process, waits half a second and, while that process still runs,
# up to 5 s in all (its grace); then it lists again and kills with -9 whatever is left, printing
# no "stopped" line. The daemon's cascade (four workers one after the other, then the main
# process) takes milliseconds on an idle machine and under 2 s on 2 cores beside stress-ng
# (figures in stop_test.sh), so the grace is the product's bound, not one that load cannot
# outlast. An orderly stop ("tvdaemon is stopped", nothing killed, nothing left)
# returns 0. A forced one must come after tvmanager's whole grace, leave nothing within 60 s, and
# have come past the step the caller judges before the kill: the command STEP, run once nothing
# is left, succeeds on what the killed processes wrote ("true" where any forced stop is
# accepted, said so by the caller). Then it returns 1. TVM_STOP_MS is how long tvmanager ran.
# A call without a step is the test's fault: an empty command would accept any forced stop.
tvm_stop() {
  local t0 file=$1
  shift
  [ -n "${1:-}" ] || tvm_fail "tvm_stop $file: no step to judge a forced stop by (\"true\" accepts any)"
  t0=$(date +%s%N)
  tvm_run "$file" netns_exec rec /usr/talvero/bin/tvmanager stop
  TVM_STOP_MS=$((($(date +%s%N) - t0) / 1000000))
  if grep -qF "[TVMANAGER] [tvdaemon is stopped]" "$file" 2>/dev/null; then
    tvm_expect_in "$file" $'\ntvdaemon is stoppedtvdaemon: [TVMANAGER] [tvdaemon is stopped]\n\n'
    ! grep -q "kill:" "$file" || tvm_fail "tvmanager killed a process after an orderly stop"
    tvm_no_daemon || tvm_fail "processes left after an orderly stop"
    return 0
  fi
  ((TVM_STOP_MS >= 5000)) || tvm_fail "tvmanager stop gave up on the main process after $TVM_STOP_MS ms"
  tvm_wait_for 600 tvm_no_daemon
  "$@" || tvm_fail "the stop cascade was killed after tvmanager's grace ($TVM_STOP_MS ms) before it came past: ${*}"
  echo "note: the cascade outlasted tvmanager's grace ($TVM_STOP_MS ms) after it came past: ${*}"
  return 1
}
tvm_pidfile_complete() { [ "$(grep -c = /usr/talvero/pid/tvdaemon.pid 2>/dev/null)" = 5 ]; }

# ---- the peers of the workers' duties (peers.py, standin.sh)
TVM_PEERS=$(dirname "${BASH_SOURCE[0]}")/peers.py
TVM_PY=/usr/bin/python3

# tvm_sinks NS DIR: in namespace NS the form handler on port 80 (requests into DIR/http-N)
# and the notification service on 127.0.0.1:6443 (connections into DIR/tcp-N).
tvm_sinks() {
  mkdir -p "$2"
  netns_exec "$1" "$TVM_PY" "$TVM_PEERS" http 80 "$2" >"$2/.http.log" 2>&1 &
  sandbox_defer "kill $!"
  netns_exec "$1" "$TVM_PY" "$TVM_PEERS" tcp 127.0.0.1 6443 "$2" >"$2/.tcp.log" 2>&1 &
  sandbox_defer "kill $!"
  # one probe connection each (a refused one leaves no file), then their files are dropped
  tvm_wait_for 1200 netns_exec "$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/80'
  tvm_wait_for 1200 netns_exec "$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/6443'
  tvm_wait_for 600 eval "[ \$(ls '$2' | wc -l) = 2 ]"
  rm -f "$2"/http-* "$2"/tcp-*
}

# tvm_standins NAME...: the stand-in program installed under each name.
tvm_standins() {
  local n
  for n in "$@"; do cp "$(dirname "${BASH_SOURCE[0]}")/standin.sh" "/usr/talvero/bin/$n"; done
}

# tvm_watched_pid NAME: the pid its pid file names when that process runs, else nothing.
tvm_watched_pid() {
  local p
  p=$(cat "/usr/talvero/pid/$1.pid" 2>/dev/null) || return 1
  [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$1" ] && echo "$p"
}

