# Sandbox helpers for end-to-end tests and the demo. Source this file from a bash script:
#
#   source "$TALVERO_SRC/scripts/sandbox/lib.sh"
#   sandbox_mountns "$@"        # re-runs the script under scripts/sandbox/isolate (its own pid,
#                               # mount, IPC and network namespaces) with fresh folders over
#                               # /usr/talvero, /var/REC and /var/www/html/work/conf
#   pg_start                    # throwaway PostgreSQL 15 cluster with the schema; exports PG* variables
#   netns_add rec; netns_add mod
#   netns_link rec zeth0 192.0.2.10/24 mod zeth0 192.0.2.20/24
#   netns_exec rec some-program ...
#
# Everything started here is undone by one EXIT trap, in reverse order; add your own steps with
# sandbox_defer "command". Do not replace the EXIT trap. Where no trap runs (SIGKILL), isolate's
# namespaces take everything down with the script.

SANDBOX_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SANDBOX_DEFERRED=()
SANDBOX_ID=${SANDBOX_ID:-tv$$}

sandbox_defer() { SANDBOX_DEFERRED+=("$1"); }

sandbox_cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  for ((i = ${#SANDBOX_DEFERRED[@]} - 1; i >= 0; i--)); do
    eval "${SANDBOX_DEFERRED[$i]}" >/dev/null 2>&1 || true
  done
  SANDBOX_DEFERRED=()
  exit "$rc"
}
trap sandbox_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sandbox_log() { echo "[sandbox] $*" >&2; }

# One deadline that a test's waits share: SANDBOX_DEADLINE_SECONDS (set beside the test's ctest
# limit) from the moment the test sourced this file, counted in seconds since boot (no clock
# change moves it). A wait that finds it passed says what it waited for and ends the test, so
# that a test whose waits' own bounds add up to more than any sensible limit still ends on a
# bound it states, with its message, not on the ctest limit. That limit lies above the deadline
# by what no wait here bounds (a program's end, the clean-up). SANDBOX_FAIL names the function
# that ends the test in the script itself (the test's own, to show what it keeps); it gets the
# message.
sandbox_now() { local up; read -r up _ </proc/uptime; echo "${up%.*}"; }
if [ -n "${SANDBOX_DEADLINE_SECONDS:-}" ] && [ -z "${SANDBOX_DEADLINE:-}" ]; then
  SANDBOX_DEADLINE=$(($(sandbox_now) + SANDBOX_DEADLINE_SECONDS))
  export SANDBOX_DEADLINE
fi
# sandbox_deadline_passed: the test has a deadline and it has passed.
sandbox_deadline_passed() {
  local up
  [ -n "${SANDBOX_DEADLINE:-}" ] && read -r up _ </proc/uptime && ((${up%.*} >= SANDBOX_DEADLINE))
}
# sandbox_deadline_check WHAT...: ends the test once its deadline has passed (from a subshell
# too: the script gets SIGTERM, and its EXIT trap undoes the sandbox).
sandbox_deadline_check() {
  sandbox_deadline_passed || return 0
  local msg="the test's deadline (${SANDBOX_DEADLINE_SECONDS:-?} s) passed while waiting for: $*"
  ((BASH_SUBSHELL > 0)) || [ -z "${SANDBOX_FAIL:-}" ] || "$SANDBOX_FAIL" "$msg"
  sandbox_log "$msg"
  ((BASH_SUBSHELL == 0)) || kill -TERM $$
  exit 1
}

# Tries the command up to $1 times, 0.1 s apart, until it succeeds: at least $1 tenths of a
# second, longer where each try is slow (a busy machine), which gives such a machine more time;
# never past the test's deadline.
sandbox_wait() {
  local n=$1; shift
  while ((n-- > 0)); do
    "$@" >/dev/null 2>&1 && return 0
    sandbox_deadline_check "$@"
    sleep 0.1
  done
  return 1
}

# sandbox_left MOST: the seconds a wait with a bound of its own (MOST) may take: never past the
# test's deadline, and at least 1 (0 means "no bound" to timeout and curl).
sandbox_left() {
  local up left=$1
  if [ -n "${SANDBOX_DEADLINE:-}" ]; then
    read -r up _ </proc/uptime
    left=$((SANDBOX_DEADLINE - ${up%.*}))
    ((left >= 1)) || left=1
    ((left <= $1)) || left=$1
  fi
  echo "$left"
}

# sandbox_run WHAT PROGRAM [ARG...]: runs a program (not a shell function) that bounds its own
# waits, cut at the test's deadline, which then ends the test naming WHAT; else returns the
# program's status.
sandbox_run() {
  local what=$1 rc=0
  shift
  [ -n "${SANDBOX_DEADLINE:-}" ] || { "$@"; return; }
  timeout -k 5 "$(sandbox_left 86400)" "$@" || rc=$?
  sandbox_deadline_check "$what"
  return "$rc"
}

# sandbox_ended PID: the process has ended (gone, or a zombie not yet collected).
sandbox_ended() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  s=${s##*) }
  [ "${s%% *}" = Z ]
}

# sandbox_reap TENTHS PID WHAT...: waits for a child of this shell to end, like sandbox_wait
# (never past the test's deadline, which ends the test naming WHAT), and returns its status. One
# still running after the tries is killed (status 137).
sandbox_reap() {
  local n=$1 pid=$2
  shift 2
  until sandbox_ended "$pid"; do
    sandbox_deadline_check "$@"
    if ((n-- <= 0)); then
      sandbox_log "still running, killed: $*"
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  wait "$pid"
}

# ---------------------------------------------------------------- mount namespace
# The fixed paths of the programs are bind-mounted over fresh folders below $TALVERO_FSROOT.
SANDBOX_FIXED_DIRS=(/usr/talvero /var/REC /var/www/html/work/conf)

# sandbox_mountns "$@": re-runs the script under scripts/sandbox/isolate (pid, mount, IPC and
# network namespaces of its own, /tmp a tmpfs; nothing it starts outlives it) unless it runs
# there already, then makes the sandbox root and the fixed paths. Calling it again is a no-op.
sandbox_mountns() {
  [ "${TALVERO_IN_MOUNTNS:-}" = 1 ] && return 0
  if [ "${TALVERO_ISOLATED:-}" != 1 ]; then
    exec "$SANDBOX_TOP/scripts/sandbox/isolate" "$BASH" "$0" "$@"
  fi
  TALVERO_FSROOT=$(mktemp -d /tmp/tvfs.XXXXXX)
  chmod 755 "$TALVERO_FSROOT"
  export TALVERO_IN_MOUNTNS=1 TALVERO_FSROOT SANDBOX_ID
  # undone last: clusters still running below the root, then the root
  sandbox_defer "_pg_stop_under '$TALVERO_FSROOT'; rm -rf '$TALVERO_FSROOT'"
  local d sub
  # The CTI link's queues are up to 80 deep (the IPC namespace is the sandbox's own), but their
  # memory counts against one per-user quota shared by every namespace: only a sandbox that uses
  # ZELK's link (SANDBOX_LINK_QUEUES=1) makes room for them; elsewhere ZELK's link fails to start.
  if [ "${SANDBOX_LINK_QUEUES:-}" = 1 ]; then
    echo 100 >/proc/sys/fs/mqueue/msg_max
  fi
  for d in "${SANDBOX_FIXED_DIRS[@]}"; do
    # mount points must exist; they stay empty on the host
    mkdir -p "$d"
    sub=$TALVERO_FSROOT/fs$(echo "$d" | tr '/' '_')
    mkdir -p "$sub"
    mount --bind "$sub" "$d"
  done
  mkdir -p /usr/talvero/{bin,conf,log,pid} /var/REC/Sonmar_Data /var/REC/Sonmar_Data_Temp
}

# ---------------------------------------------------------------- PostgreSQL
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
# What pg_ctl waits for a cluster's start or stop: the suite's bound for a program's start, as a
# parallel run starts a cluster in every test at once.
PG_WAIT_SECONDS=120

_pg_stop_under() {
  local d
  for d in "$1"/pg.*/data; do
    [ -f "$d/postmaster.pid" ] || continue
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$d" -m immediate -w -t 10 stop >/dev/null 2>&1 || true
  done
}

# pg_start [database]: initdb into a temporary folder, start on a private socket folder, create the
# database (default sonmar) and load db/schema.sql. PG_LISTEN=addr also listens on TCP there,
# PG_PORT (default 5432), PG_NETNS=name runs the server inside that network namespace.
# Exports PGHOST (the socket folder), PGPORT, PGUSER, PGDATABASE and TALVERO_PG_DIR.
pg_start() {
  local db=${1:-sonmar} base port=${PG_PORT:-5432} listen=${PG_LISTEN:-} wrap=()
  base=$(mktemp -d "${TALVERO_FSROOT:-/tmp}/pg.XXXXXX")
  mkdir -p "$base/data" "$base/sock"
  chown -R postgres:postgres "$base"
  chmod 755 "$base"
  [ -n "${PG_NETNS:-}" ] && wrap=(ip netns exec "$(netns_name "$PG_NETNS")")
  runuser -u postgres -- "$PG_BIN/initdb" -D "$base/data" -U postgres -A trust --no-sync -E UTF8 \
    --locale=C >"$base/initdb.log" 2>&1 || { cat "$base/initdb.log" >&2; return 1; }
  sandbox_defer "_pg_stop '$base'"
  "${wrap[@]}" runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t "$PG_WAIT_SECONDS" \
    -o "-p $port -k $base/sock -c listen_addresses='$listen' -c fsync=off -c full_page_writes=off" \
    start >/dev/null || { cat "$base/server.log" >&2; return 1; }
  export PGHOST=$base/sock PGPORT=$port PGUSER=postgres PGDATABASE=$db TALVERO_PG_DIR=$base
  unset PGPASSWORD
  psql -q -d postgres -v ON_ERROR_STOP=1 -c "CREATE DATABASE $db" >/dev/null
  if [ -f "$SANDBOX_TOP/db/schema.sql" ]; then
    pg_load "$SANDBOX_TOP/db/schema.sql"
  fi
}

_pg_stop() {
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$1/data" -m immediate -w -t 10 stop >/dev/null 2>&1
  rm -rf "$1"
}

# pg_load file.sql: runs a file against the current database, stopping at the first error.
pg_load() { psql -q -v ON_ERROR_STOP=1 -f "$1" >/dev/null; }

# pg_query "sql": prints rows unaligned, fields separated by |.
pg_query() { psql -X -A -t -v ON_ERROR_STOP=1 -c "$1"; }

# ---------------------------------------------------------------- network namespaces
# Namespaces are named after this sandbox so parallel tests never collide.
netns_name() { echo "$SANDBOX_ID-$1"; }

netns_add() {
  local ns
  ns=$(netns_name "$1")
  ip netns add "$ns"
  sandbox_defer "_netns_del '$ns'"
  ip -n "$ns" link set lo up
}

_netns_del() {
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null
    sleep 0.2
    kill -KILL $(ip netns pids "$1" 2>/dev/null) 2>/dev/null
  fi
  ip netns del "$1"
}

# netns_link ns1 if1 addr1/len ns2 if2 addr2/len: one veth pair between two namespaces.
netns_link() {
  local n1 n2
  n1=$(netns_name "$1"); n2=$(netns_name "$4")
  ip link add "$2" netns "$n1" type veth peer name "$5" netns "$n2"
  ip -n "$n1" addr add "$3" dev "$2"
  ip -n "$n2" addr add "$6" dev "$5"
  ip -n "$n1" link set "$2" up
  ip -n "$n2" link set "$5" up
}

netns_exec() {
  local ns=$1; shift
  ip netns exec "$(netns_name "$ns")" "$@"
}
