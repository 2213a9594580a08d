#!/usr/bin/env bash
# FileRelay across a restart of its database. Eight due recordings; the FTP server holds the
# relay once the first one has reached it until the database is down, so the relay uploads the
# other seven (and marks them) while the database is down; it is started again once all eight
# are there. Checks: the relay reconnects and its turns resume; every due recording is on
# the server exactly once, byte-identical, and marked; the turn's start and end rows are both
# written.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
sandbox_mountns "$@"
source "$top/e2e/filerelay/lib.sh"

work=$(mktemp -d "$TALVERO_FSROOT/relay.XXXXXX")
pg_start
netns_add ftp
ftproot=$work/ftp
received=$work/received
mkdir -p "$ftproot"
: >"$received"
printf 'rec\tsecret1\n' >"$work/users"
fr_ftpd ftp "$ftproot" "$work/users" "$received" "$work/release"

names=()
for n in 1 2 3 4 5 6 7 8; do
  names+=("r$n.wav")
  fr_rec R1 20240519 10000$n "r$n.wav"
done
fr_dest R1 rec secret1 2121 D '' '' '' '' 14 1

log=/usr/talvero/log/ftp/20240519/PRINT/PRINT_14.log
fail() {
  echo "--- received"; cat "$received"
  echo "--- log"; tail -80 "$log" 2>/dev/null
  echo "FAIL: $*" >&2
  exit 1
}
pg_ctl_run() { runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -w -t "$PG_WAIT_SECONDS" "$@" >/dev/null; }
lines() { wc -l <"$received"; }

fr_relay ftp "$work"
sandbox_wait 600 eval '[ "$(lines)" -ge 1 ]' || fail "no upload began"
pg_ctl_run -m fast stop
touch "$work/release"
sandbox_wait 600 eval '[ "$(lines)" -ge 8 ]' || fail "the uploads stopped with the database"
# a turn or two finds no database
sandbox_wait 600 grep -q 'Sonmar_GetDBFTPSetting(): exec query fail' "$log" || fail "no turn without the database"
pg_ctl_run -l "$TALVERO_PG_DIR/server.log" \
  -o "-p $PGPORT -k $TALVERO_PG_DIR/sock -c listen_addresses='' -c fsync=off -c full_page_writes=off" start

pending() { pg_query "select count(*) from sm_recfile where r_buffer1 is distinct from 'FTP_UP'"; }
sandbox_wait 600 eval '[ "$(pending)" = 0 ]' || fail "$(pending) recordings not marked after the restart"
# two more turns that find nothing left
empty_turns() { grep -c 'Sonmar_Handler_FileRelay(): Select count\[0\]' "$log" || true; }
sandbox_wait 600 eval '[ "$(empty_turns)" -ge 2 ]' || fail "the turns did not resume"
event() { pg_query "select count(*) from sm_log_info where r_sys_id = 'R1' and r_log_contents = '[FTP] $1'"; }
# (the statement queue writes the turn's end row after its marks)
sandbox_wait 600 eval '[ "$(event "FTP Backup End")" -ge 1 ]' || fail "no end row"
fr_relay_stop

for name in "${names[@]}"; do
  n=$(grep -cx "rec/20240519/10/$name" "$received" || true)
  [ "$n" = 1 ] || fail "$name reached the server $n times"
  cmp -s "/var/REC/Sonmar_Data/20240519/10/$name" "$ftproot/rec/20240519/10/$name" || fail "$name differs"
done
[ "$(event 'FTP Backup Start. Backup file count[8]')" = 1 ] || fail "start rows: $(event 'FTP Backup Start. Backup file count[8]')"
[ "$(pg_query "select count(*) from sm_log_info where r_log_contents like '[FTP] FTP Backup Start%'")" = 1 ] ||
  fail "a second transfer started"
[ "$(event 'FTP Backup End')" = 1 ] || fail "end rows: $(event 'FTP Backup End')"
echo ok
