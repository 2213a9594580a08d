#!/usr/bin/env bash
# The system check (every 3 s) when its databases are not the usual single one. The recording
# disk is a small tmpfs filled to about 90 %, above the default threshold of 70.
#  1. Database down: the check still measures with the default thresholds and writes its
#     disk rows to the fall-back file at every check, but no mail goes out and the notices
#     keep their own clock: one per kind within the alert rate, not one per check.
#  2. Several databases (DB_INFO.ini names DB_IP, cluster B): thresholds, alert rate and mail
#     recipients come from the database of tvdaemon.conf (cluster A), the server's row and the
#     monitoring rows from B, the backup rows of sm_etc_config go to A, the event rows to B.
#  3. DB_IP unreachable: the check ends before measuring: no alert, no mail, no notice.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

netns_add rec
netns_add db
netns_link rec zeth0 192.0.2.10/24 db zeth0 192.0.2.20/24
tvm_install
tvm_faultcodes
bin=/usr/talvero/bin
out=$TALVERO_FSROOT/out
sink=$TALVERO_FSROOT/sink
mkdir -p "$out" /usr/talvero/backup2
tvm_sinks rec "$sink"
mount -t tmpfs -o size=2m tmpfs /var/REC/Sonmar_Data
head -c 1800k /dev/zero >/var/REC/Sonmar_Data/fill

run_daemon() {  # NAME: starts the daemon, output into $out/NAME
  TVM_SHOW=("$out/$1")
  rm -f /usr/talvero/pid/tvdaemon.pid
  tvm_run "$out/$1" netns_exec rec "$bin/tvdaemon" "talvero daemon"
  [ "$TVM_RC" = 0 ] || tvm_fail "tvdaemon exited with $TVM_RC"
  tvm_wait_for 1200 tvm_pidfile_complete
}
stop_daemon() {
  kill -TERM "$(tvm_pid TVDAEMON)"
  tvm_wait_for 600 tvm_no_daemon
}
# notice titles received, one a line
notices() { for f in "$sink"/tcp-*; do [ -e "$f" ] && tail -c +9 "$f" | sed 's/|content:.*//; s/^title://' && echo; done | sed '/^$/d'; }
fallback() { cat /usr/talvero/log/log*.txt 2>/dev/null || true; }
count_in() { grep -cF -- "$2" "$1" || true; }

# ---- 1. database down: tvdaemon.conf names a socket folder without a server
mkdir -p "$TALVERO_FSROOT/nodb"
PGHOST=$TALVERO_FSROOT/nodb tvm_conf "system check=3"
run_daemon nodb
disk_rows() { fallback | grep -cF "'7330', '[MONITOR] disk usage percent = " || true; }
tvm_wait_for 600 eval '[ "$(disk_rows)" -ge 4 ]'
stop_daemon
fallback | grep -qE "\[MONITOR\] disk usage percent = (8[5-9]|9[0-9])% at \[/var/REC/Sonmar_Data\]" ||
  tvm_fail "recording disk row: $(fallback | grep 7330 | head -3)"
[ -z "$(ls "$sink" | grep http- || true)" ] || tvm_fail "a mail went out without the database"
titles=$(notices)
[ "$(grep -cx 'Disk alert' <<<"$titles")" = 1 ] ||
  tvm_fail "$(disk_rows) checks gave $(grep -cx 'Disk alert' <<<"$titles") disk notices: $titles"
# memory and CPU may alert too on a busy machine: each at most once
[ -z "$(sort <<<"$titles" | uniq -d)" ] || tvm_fail "a notice kind repeated within the alert rate: $titles"
rm -f "$sink"/http-* "$sink"/tcp-* /usr/talvero/log/log*.txt

# ---- 2. several databases: A (local socket, tvdaemon.conf), B (192.0.2.20, DB_IP)
pg_start
A_HOST=$PGHOST
PG_NETNS=db PG_LISTEN=192.0.2.20 PG_PORT=5432 pg_start
B_HOST=$PGHOST B_DIR=$TALVERO_PG_DIR
echo "host all all 192.0.2.0/24 trust" >>"$B_DIR/data/pg_hba.conf"
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$B_DIR/data" reload >/dev/null
qa() { PGHOST=$A_HOST pg_query "$1"; }
qb() { PGHOST=$B_HOST pg_query "$1"; }
PGHOST=$A_HOST tvm_conf "port=5432" "system check=3"
printf '[INFO]\nSYS_ID = SYSB\nDB_IP = 192.0.2.20\n' >/var/www/html/work/conf/DB_INFO.ini

qa "insert into sm_fault_threshold values ('99', '0', '0')" >/dev/null
qb "insert into sm_fault_threshold values ('99', '99', '99')" >/dev/null
qa "insert into sm_fault_user values (1, 'A', 'a@example.org')" >/dev/null
qb "insert into sm_fault_user values (2, 'B', 'b@example.org')" >/dev/null
qa "insert into sm_sys_info_zelk (r_sys_ip, r_sys_id, r_sys_name, r_backup_mount_path)
    values ('192.0.2.10', 'SYSA', 'rec a', '/var/REC')" >/dev/null
qb "insert into sm_sys_info_zelk (r_sys_ip, r_sys_id, r_sys_name, r_backup_mount_path)
    values ('192.0.2.10', 'SYSB', 'rec b', '/usr/talvero/backup2')" >/dev/null

run_daemon multi
monitored() { [ "$(qb "select count(*) from sm_sys_monitoring")" = 1 ] && [ "$(qa "select count(*) from sm_etc_config where r_config_key = 'backup_1'")" = 1 ]; }
tvm_wait_for 600 monitored
memory_mail_a() { grep -qs 'to=a%40example.org&subject=Memory+alert' "$sink"/http-*; }
tvm_wait_for 600 memory_mail_a
stop_daemon

[ "$(qb "select r_sys_id || '|' || r_sys_name from sm_sys_monitoring")" = "SYSB|rec b" ] || tvm_fail "monitoring row in B"
# (one daily row a day: two for a run that spans midnight)
[ "$(qb "select string_agg(distinct r_sys_id, ',') || '|' || (count(*) = count(distinct r_date)) from sm_tuse_monitoring")" = 'SYSB|true' ] ||
  tvm_fail "daily rows in B: $(qb "select r_sys_id || '|' || r_date from sm_tuse_monitoring" | tr '\n' ' ')"
[ "$(qa "select count(*) from sm_sys_monitoring") $(qa "select count(*) from sm_tuse_monitoring")" = "0 0" ] ||
  tvm_fail "monitoring rows in A"
# backup mount 1 is B's path; its row goes to A
used_total=$(qa "select r_config_value from sm_etc_config where r_group_key = 'sys_monitoring' and r_config_key = 'backup_1'")
"$TVM_PY" -c "
import os
s = os.statvfs('/usr/talvero/backup2'); used, total = '$used_total'.split('|')
assert int(total) == s.f_blocks * s.f_frsize // 1024, (total, s.f_blocks * s.f_frsize // 1024)
" || tvm_fail "backup_1 row in A: $used_total"
[ "$(qb "select count(*) from sm_etc_config where r_group_key = 'sys_monitoring'")" = 0 ] || tvm_fail "backup rows in B"
# A's thresholds (memory and disk 0; B's 99 would raise neither): the alert rows go to B with
# the system id
rows_b() { qb "select count(*) from sm_log_info where r_sys_id = 'SYSB' and r_log_type = '$1'"; }
[ "$(rows_b 7320)" -ge 1 ] && [ "$(rows_b 7330)" -ge 2 ] ||
  tvm_fail "alert rows in B: memory $(rows_b 7320), disk $(rows_b 7330)"
[ "$(qa "select count(*) from sm_log_info")" = 0 ] || tvm_fail "event rows in A"
mails=$(cat "$sink"/http-*)
memory_mail_a || tvm_fail "memory mail to A's recipient"
! grep -q 'b%40example.org' <<<"$mails" || tvm_fail "a mail to B's recipient"
rm -f "$sink"/http-* "$sink"/tcp-*

# ---- 3. DB_IP unreachable: B stopped
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$B_DIR/data" -m fast -w -t "$PG_WAIT_SECONDS" stop >/dev/null
run_daemon nob
tvm_wait_for 600 eval '[ "$(count_in "$out/nob" "[MONITOR] [host = 192.0.2.20, port = 5432")" -ge 3 ]'
stop_daemon
for text in "disk usage percent" "Memory =" "CPU usage"; do
  ! grep -qF "$text" "$out/nob" || tvm_fail "measured although B is unreachable: $text"
done
[ -z "$(ls "$sink")" ] || tvm_fail "alerts went out although B is unreachable: $(ls "$sink")"
echo ok
