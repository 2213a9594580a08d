#!/usr/bin/env bash
# Where tvdaemon's event rows go: without DB_INFO.ini to the database of tvdaemon.conf, with
# a DB_INFO.ini that names DB_IP to that host (carrying SYS_ID), and back to the local one
# when DB_IP is missing. Two clusters: A on a local socket, B on TCP in its own namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

netns_add rec
netns_add db
netns_link rec zeth0 192.0.2.10/24 db zeth0 192.0.2.20/24

pg_start
A_HOST=$PGHOST
PG_NETNS=db PG_LISTEN=192.0.2.20 PG_PORT=5432 pg_start
B_HOST=$PGHOST B_DIR=$TALVERO_PG_DIR
echo "host all all 192.0.2.0/24 trust" >>"$B_DIR/data/pg_hba.conf"
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$B_DIR/data" reload >/dev/null
[ "$A_HOST" != "$B_HOST" ] || tvm_fail "one cluster"

export PGHOST=$A_HOST  # tvdaemon.conf names cluster A
tvm_install
tvm_conf "port=5432"
tvm_faultcodes
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
mkdir -p "$out"

qa() { PGHOST=$A_HOST pg_query "$1"; }
qb() { PGHOST=$B_HOST pg_query "$1"; }
# sys id|contents of every row of a cluster, in insert order
# (without the scheduler's once-a-minute count, which may fall anywhere)
rows_a() { qa "select coalesce(r_sys_id, '-') || '|' || r_log_contents from sm_log_info where r_log_contents not like '[SCHEDULER] Enrolled%' order by ctid"; }
rows_b() { qb "select coalesce(r_sys_id, '-') || '|' || r_log_contents from sm_log_info where r_log_contents not like '[SCHEDULER] Enrolled%' order by ctid"; }

# Starts the daemon, lets it come up, stops it with SIGTERM to its main process. The start rows
# of the daemon are compared as a set: each process writes on its own connection, so under
# load a worker's first row may even follow a SIGTERM row of another.
run_daemon() {
  rm -f /usr/talvero/pid/tvdaemon.pid
  tvm_run "$out/$1" netns_exec rec "$bin/tvdaemon" "talvero daemon"
  [ "$TVM_RC" = 0 ] || tvm_fail "tvdaemon exited with $TVM_RC: $(cat "$out/$1")"
  tvm_wait_for 1200 tvm_pidfile_complete
  tvm_wait_for 600 grep -qF "[tvdaemon started]" "$out/$1"
  kill -TERM "$(tvm_pid TVDAEMON)"
  tvm_wait_for 600 tvm_no_daemon
}
expect() { [ "$2" = "$3" ] || { echo "--- expected"; echo "$3"; echo "--- got"; echo "$2"; tvm_fail "$1"; }; }
one_run() {
  printf '%s|[SCHEDULER] Scheduler started\n' "$1"
  printf '%s|[EXECUTER] Executer started\n' "$1"
  printf '%s|[MONITOR] Monitor started\n' "$1"
  printf '%s|[LISTENER] Listener started\n' "$1"
  printf '%s|[TVDAEMON] tvdaemon started\n' "$1"
}

# ---- no DB_INFO.ini: the database of tvdaemon.conf, no system id
run_daemon plain
expect "cluster A rows" "$(rows_a | grep ' started$' | sort)" "$(one_run - | sort)"
expect "cluster A last row" "$(rows_a | tail -1)" "-|[TVDAEMON] tvaemon is terminated"
expect "cluster B rows" "$(qb 'select count(*) from sm_log_info')" 0
count_a=$(qa 'select count(*) from sm_log_info')

# ---- DB_INFO.ini with DB_IP: every row goes to that host and names the system
printf '[INFO]\nSYS_ID = SYS'"'"'01\nDB_IP = 192.0.2.20\n' >/var/www/html/work/conf/DB_INFO.ini
run_daemon multi
expect "cluster B rows" "$(rows_b | grep ' started$' | sort)" "$(one_run "SYS'01" | sort)"
expect "cluster B last row" "$(rows_b | tail -1)" "SYS'01|[TVDAEMON] tvaemon is terminated"
expect "cluster A untouched" "$(qa 'select count(*) from sm_log_info')" "$count_a"
[ -z "$(ls /usr/talvero/log)" ] || tvm_fail "fall-back files: $(ls /usr/talvero/log)"

# ---- DB_INFO.ini without DB_IP: said so, and the rows stay local
qa "truncate sm_log_info" >/dev/null
count_b=$(qb 'select count(*) from sm_log_info')
printf '[INFO]\nSYS_ID = SYS02\n' >/var/www/html/work/conf/DB_INFO.ini
run_daemon nohost
tvm_expect_in "$out/nohost" $'\nno host in configuration'
expect "cluster A rows" "$(rows_a | grep ' started$' | sort)" "$(one_run - | sort)"
expect "cluster B untouched" "$(qb 'select count(*) from sm_log_info')" "$count_b"
echo ok
