#!/usr/bin/env bash
# The system check against a real cluster: thresholds of 0 raise the CPU, memory and disk
# alerts as event rows (7310, 7320, 7330), as one mail per recipient to the form handler
# (a sink on port 80 of the recorder's namespace) and as notices to 127.0.0.1:6443 (a sink
# in the same namespace), the bytes checked; the monitoring rows hold figures that agree with
# /proc and statvfs; one sm_tuse_monitoring row a day; the backup mounts' sm_etc_config rows.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox "system check=3"
day0=$(date +%Y%m%d)  # the rows are dated this day or, past midnight, the next
tvm_standins ZELK FileRelay
sink=$TALVERO_FSROOT/sink
mkdir -p /usr/talvero/backup2
TVM_SHOW=("$out/daemon")
tvm_sinks rec "$sink"
pg_query "insert into sm_fault_threshold values ('0', '0', '0')" >/dev/null
pg_query "insert into sm_fault_user values (1, 'Ops', 'ops@example.org'), (2, 'Night', 'night@example.org')" >/dev/null
pg_query "insert into sm_sys_info_zelk (r_sys_ip, r_sys_id, r_sys_name, r_backup_mount_path)
          values ('192.0.2.10', 'SYS01', 'rec one', '/var/REC|/usr/talvero/backup2')" >/dev/null
# some user time for the CPU alert, bounded
timeout 300 sh -c 'while :; do :; done' &
sandbox_defer "kill $!"

count() { pg_query "select count(*) from $1"; }
tvm_run "$out/daemon" netns_exec rec "$bin/tvdaemon" "talvero daemon"
# The first check measures the CPU only as a base: the second raises its alert. Each alert's
# row comes before its mails and notice: stopped once all of them have come (memory, CPU and
# three disks; mails to both recipients).
tvm_wait_for 900 eval '[ "$(count "sm_log_info where r_log_type = '"'7310'"'")" -ge 1 ]'
in_sink() { ls "$sink" | grep -c "^$1-" || true; }
tvm_wait_for 900 eval '[ "$(in_sink http)" -ge 10 ] && [ "$(in_sink tcp)" -ge 5 ]'
kill -TERM "$(tvm_pid TVDAEMON)"
tvm_wait_for 600 tvm_no_daemon

# ---- event rows with the alert codes and a literal '%'
rows() { pg_query "select r_log_contents from sm_log_info where r_log_type = '$1' order by ctid"; }
rows 7320 | grep -Eqx '\[MONITOR\] total Memory = [0-9]+ kb, Free Memory = [0-9]+ kb, Used Memory Percentage = [ 0-9]{2,3}\.[0-9]{2}%' ||
  tvm_fail "memory row: $(rows 7320)"
rows 7310 | grep -Eqx '\[MONITOR\] CPU usage : user = [ 0-9]{2,3}\.[0-9]{2}%, system = [ 0-9]{2,3}\.[0-9]{2}%, waiting = [ 0-9]{2,3}\.[0-9]{2}%' ||
  tvm_fail "CPU row: $(rows 7310)"
for p in /var/REC/Sonmar_Data /var/REC /usr/talvero/backup2; do
  rows 7330 | grep -Eq "^\[MONITOR\] disk usage percent = [0-9]+% at \[$p\] mount position\. total space = [0-9]+ kb, available space = [0-9]+ kb$" ||
    tvm_fail "disk row of $p: $(rows 7330)"
done

# ---- mails: each alert kind once (the alert rate is 600 s), to both recipients
mails=$(for f in "$sink"/http-*; do cat "$f"; echo; done)
for kind in "Memory+alert&memo=total+Memory+%3D+" "CPU+alert&memo=CPU+usage+%3A+user+%3D+" \
  "Disk+alert&memo=disk+usage+percent+%3D+"; do
  for to in ops night; do
    [ "$(grep -c "to=$to%40example.org&subject=$kind" <<<"$mails")" = "$([ "${kind:0:4}" = Disk ] && echo 3 || echo 1)" ] ||
      tvm_fail "mails of $kind to $to: $(grep -c "to=$to%40example.org&subject=$kind" <<<"$mails")"
  done
done
grep -q 'Used+Memory+Percentage+%3D+[+0-9]*\.[0-9][0-9]%25&type=mail2$' <<<"$mails" || tvm_fail "memory mail text"
grep -q 'subject=Disk+alert&memo=disk+usage+percent+%3D+[0-9]*%25+at+%5B%2Fusr%2Ftalvero%2Fbackup2%5D.*&type=mail2&pathno=2$' \
  <<<"$mails" || tvm_fail "backup mount 2 mail"
grep -q 'subject=Disk+alert&memo=.*%5B%2Fvar%2FREC%2FSonmar_Data%5D.*&type=mail2$' <<<"$mails" || tvm_fail "recording disk mail"

# ---- notices: header 01 00 01 00 00 00, the text length low byte first, then the text
"$TVM_PY" - "$sink" <<'PY' || tvm_fail "notices"
import glob, re, sys
seen = []
for name in sorted(glob.glob(sys.argv[1] + '/tcp-*')):
    data = open(name, 'rb').read()
    assert data[:6] == b'\x01\x00\x01\x00\x00\x00', data[:8]
    size = data[6] | data[7] << 8
    text = data[8:].decode()
    assert size == len(data) - 8 and 0 < size <= 1023, (size, len(data))
    m = re.fullmatch(r'title:(Momory alert|CPU alert|Disk alert)\|content:(.*)', text)
    assert m, text
    seen.append(m.group(1))
    if m.group(1) == 'CPU alert':
        assert re.fullmatch(r'CPU usage : user = [ 0-9.]+%, system = [ 0-9.]+%, waiting = [ 0-9.]+%', m.group(2)), text
assert sorted(seen) == ['CPU alert', 'Disk alert', 'Disk alert', 'Disk alert', 'Momory alert'], seen
PY

# ---- monitoring rows against /proc and statvfs
IFS='|' read -r hdd hdd2 free size used cpu date time <<<"$(pg_query "select r_hdd_use, r_hdd2_use, r_memory_free,
  r_memory_size, r_memory_used, r_cpu_used, r_sys_date, r_sys_time from sm_sys_monitoring
  where r_sys_id = 'SYS01' and r_sys_name = 'rec one'")"
[ "$(count sm_sys_monitoring)" = 1 ] || tvm_fail "one row per server: $(count sm_sys_monitoring)"
"$TVM_PY" - "$hdd" "$hdd2" "$free" "$size" "$used" "$cpu" "$date" "$day0" <<'PY' || tvm_fail "monitoring row: $hdd|$hdd2|$free|$size|$used|$cpu|$date"
import os, sys, time
hdd, hdd2, free, size, used, cpu, date, day0 = sys.argv[1:]
mem = {l.split(':')[0]: int(l.split()[1]) for l in open('/proc/meminfo')}
assert int(size) == mem['MemTotal'], (size, mem['MemTotal'])
assert int(free) + int(used) == int(size)
now_used = mem['MemTotal'] - mem['MemFree'] - mem['Buffers'] - mem['Cached']
assert abs(int(used) - now_used) < mem['MemTotal'] * 0.2, (used, now_used)
def pct(path):
    s = os.statvfs(path)
    u = s.f_blocks - s.f_bfree
    return -(-u * 100 // (u + s.f_bavail))
assert abs(int(hdd) - pct('/var/REC/Sonmar_Data')) <= 2, (hdd, pct('/var/REC/Sonmar_Data'))
assert abs(int(hdd2) - pct('/var/REC')) <= 2, (hdd2, pct('/var/REC'))
assert 0 < float(cpu) <= 100, cpu
assert date in (day0, time.strftime('%Y%m%d')), date
PY
# one daily row for each day the checks ran: the last check's day (the monitoring row's) and,
# for a run that spans midnight, the day before, its row written at the first check
days=$(pg_query "select r_date from sm_tuse_monitoring order by r_date" | tr '\n' ' ')
[ "$days" = "$date " ] || { [ "$day0" != "$date" ] && [ "$days" = "$day0 $date " ]; } || tvm_fail "daily rows: $days"
IFS='|' read -r id tdate hour per tsize <<<"$(pg_query "select * from sm_tuse_monitoring where r_date = '$date'")"
[ "$id|$per" = "SYS01|$hdd" ] && [ "$tdate" = "$date" ] && [ ${#hour} = 2 ] || tvm_fail "daily row $id|$tdate|$hour|$per"
for n in 1 2; do
  p=$([ $n = 1 ] && echo /var/REC || echo /usr/talvero/backup2)
  v=$(pg_query "select r_config_value from sm_etc_config where r_group_key = 'sys_monitoring' and r_config_key = 'backup_$n'")
  "$TVM_PY" -c "
import os, sys
s = os.statvfs('$p'); used, total = '$v'.split('|')
assert int(total) == s.f_blocks * s.f_frsize // 1024, (total, s.f_blocks * s.f_frsize // 1024)
assert abs(int(used) - (s.f_blocks - s.f_bfree) * s.f_frsize // 1024) < int(total) // 50 + 1024
" || tvm_fail "backup_$n row: $v"
done
[ "$(count "sm_etc_config where r_config_key = 'backup_3'")" = 0 ] || tvm_fail "a backup_3 row"
echo ok
