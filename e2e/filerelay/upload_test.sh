#!/usr/bin/env bash
# FileRelay against a real FTP server (pyftpdlib on loopback in a private network namespace)
# and a throwaway PostgreSQL cluster, with its clock set to Sunday 19 May 2024 14:30 UTC and
# turns every 2 s. Checks: due recordings of the right system land byte-identical in
# YYYYMMDD/hh/ and are marked; other systems', marked and too recent rows stay; M, W and D
# schedules and the term decide which destinations are served; a server that is down, a wrong
# password, a missing file and a refused name leave rows pending; shell characters in a
# password and in file names run nothing; the event rows are written; no password is logged.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
sandbox_mountns "$@"
source "$top/e2e/filerelay/lib.sh"

work=$(mktemp -d "$TALVERO_FSROOT/relay.XXXXXX")
errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

pg_start
netns_add ftp

# ---------------------------------------------------------------- FTP server
ftproot=$work/ftp
mkdir -p "$ftproot"
# Both would run under a shell that takes them between double quotes, as the relay's old
# command lines did.
odd_pw='$(touch PW)`id`\"'
printf 'rec\tsecret1\nodd\t%s\n' "$odd_pw" >"$work/users"
fr_ftpd ftp "$ftproot" "$work/users"

# ---------------------------------------------------------------- destinations and recordings
shell_name='s $(touch FN);x`touch FN`'"'"'&|<>.wav'
glob_name='g{1,2}[a] "b%20c".wav'

fr_dest 0001 rec secret1 2121 D '' '' '' '' 14 1
fr_rec 0001 20240519 120102 a.wav                          # hour 12: two hours old
fr_rec 0001 20240518 230001 b.wav                          # yesterday 23:00
fr_rec 0001 20240519 130000 c.wav                          # hour 13: too recent
fr_rec 0001 20240519 110000 d.wav FTP_UP                   # already uploaded
fr_rec 0001 20240519 100000 e.wav ''                       # empty mark: pending
fr_rec 0001 20240519 090000 missing.wav NULL nofile        # no local file
fr_rec 0001 20240519 090000 ../../etc/passwd NULL nofile   # refused name
fr_rec 0001 20240519 080000 "$shell_name"
fr_rec 0001 20240519 080000 "$glob_name"
fr_rec 0009 20240519 100000 other.wav                      # a system without a destination

fr_dest ODD odd "$odd_pw" 2121 D '' '' '' '' 14 1
fr_rec ODD 20240519 100000 odd.wav
fr_dest WRONG rec bad 2121 D '' '' '' '' 14 1
fr_rec WRONG 20240519 100000 wrong.wav
fr_dest DOWN rec secret1 2199 D '' '' '' '' 14 1
fr_rec DOWN 20240519 100000 down.wav

# schedules: Sunday (0) 19 May, hour 14
fr_dest M19 rec secret1 2121 M 19 14 '' '' '' 1
fr_rec M19 20240519 100000 m19.wav
fr_dest M18 rec secret1 2121 M 18 14 '' '' '' 1
fr_rec M18 20240519 100000 m18.wav
fr_dest M19H13 rec secret1 2121 M 19 13 '' '' '' 1
fr_rec M19H13 20240519 100000 m19h13.wav
fr_dest W0 rec secret1 2121 W '' '' 0 14 '' 1
fr_rec W0 20240519 100000 w0.wav
fr_dest W1 rec secret1 2121 W '' '' 1 14 '' 1
fr_rec W1 20240519 100000 w1.wav
fr_dest D13 rec secret1 2121 D '' '' '' '' 13 1
fr_rec D13 20240519 100000 d13.wav
fr_dest X rec secret1 2121 X '' '' '' '' 14 1
fr_rec X 20240519 100000 x.wav
fr_dest T3 rec secret1 2121 D '' '' '' '' 14 3
fr_rec T3 20240519 100000 t3.wav

# ---------------------------------------------------------------- run the relay
fr_relay ftp "$work"
grep -q 'Good Bye!!! \[fork parent\]' "$work/stdout" || fail "parent did not end through the exit routine"
pid=$FR_PID

# T3 is served at its third turn, after everything else has had two turns.
done_t3() { [ "$(pg_query "select count(*) from sm_log_info where r_sys_id = 'T3' and r_log_contents = '[FTP] FTP Backup End'")" -ge 1 ]; }
sandbox_wait 900 done_t3 || fail "T3 was never served"
# The log queue writes the turn's lines later, in order (the relay is ended by a signal, which
# leaves what is queued unwritten): its last judged line, T3's transfer, waited for.
sandbox_wait 600 grep -qF 'FTP transfer check. SYS_ID[T3]' /usr/talvero/log/ftp/20240519/PRINT/PRINT_14.log ||
  fail "T3's transfer not in the log"
fr_relay_stop

# ---------------------------------------------------------------- check
mark() {
  psql -X -A -t -v ON_ERROR_STOP=1 -v sys="$1" -v n="$2" <<'SQL'
SELECT coalesce(r_buffer1, 'NULL') FROM sm_recfile WHERE r_v_sys_code = :'sys' AND r_v_filename = :'n';
SQL
}
uploaded() { # SYS USER DATE HOUR NAME
  local local_file="/var/REC/Sonmar_Data/$3/$4/$5" remote="$ftproot/$2/$3/$4/$5"
  [ "$(mark "$1" "$5")" = FTP_UP ] || fail "$1 $5 not marked: [$(mark "$1" "$5")]"
  cmp -s "$local_file" "$remote" || fail "$1 $5 not on the server byte-identical"
}
left() { # SYS NAME EXPECTED-MARK
  [ "$(mark "$1" "$2")" = "$3" ] || fail "$1 $2 marked [$(mark "$1" "$2")], expected [$3]"
  [ -z "$(find "$ftproot" -name "$(basename -- "$2")" -print -quit)" ] || fail "$1 $2 reached the server"
}

uploaded 0001 rec 20240519 12 a.wav
uploaded 0001 rec 20240518 23 b.wav
uploaded 0001 rec 20240519 10 e.wav
uploaded 0001 rec 20240519 08 "$shell_name"
uploaded 0001 rec 20240519 08 "$glob_name"
left 0001 c.wav NULL
left 0001 d.wav FTP_UP
left 0001 missing.wav NULL
left 0001 ../../etc/passwd NULL
left 0009 other.wav NULL
uploaded ODD odd 20240519 10 odd.wav
left WRONG wrong.wav NULL
left DOWN down.wav NULL
uploaded M19 rec 20240519 10 m19.wav
uploaded W0 rec 20240519 10 w0.wav
uploaded T3 rec 20240519 10 t3.wav
for s in M18 M19H13 W1 D13 X; do
  left "$s" "$(echo "$s" | tr 'A-Z' 'a-z').wav" NULL
done

# nothing that a shell would have run
for m in PW FN; do
  [ ! -e "$work/cwd/$m" ] && [ ! -e "/$m" ] || fail "marker $m exists: a shell ran"
done

# event rows
event() { # SYS TEXT -> count
  psql -X -A -t -v ON_ERROR_STOP=1 -v sys="$1" -v txt="$2" <<'SQL'
SELECT count(*) FROM sm_log_info WHERE r_sys_id = :'sys' AND r_log_type = '8000' AND r_log_contents = :'txt'
  AND r_log_date = '20240519' AND r_log_time ~ '^14[0-5][0-9][0-5][0-9]$';
SQL
}
[ "$(event 0001 '[FTP] FTP Backup Start. Backup file count[7]')" = 1 ] || fail "no start row with count 7 for 0001"
[ "$(event 0001 '[FTP] FTP Backup Start. Backup file count[2]')" -ge 1 ] || fail "no later start row with count 2 for 0001"
[ "$(event 0001 '[FTP] FTP Backup End')" -ge 2 ] || fail "no end rows for 0001"
for s in ODD WRONG DOWN M19 W0 T3; do
  [ "$(event "$s" '[FTP] FTP Backup Start. Backup file count[1]')" -ge 1 ] || fail "no start row for $s"
  [ "$(event "$s" '[FTP] FTP Backup End')" -ge 1 ] || fail "no end row for $s"
done
[ "$(pg_query "select count(*) from sm_log_info where r_sys_id in ('M18', 'M19H13', 'W1', 'D13', 'X', '0009')")" = 0 ] ||
  fail "a destination that was not due was served"

# the log: term order, failures with curl's status, refusals, no password
logs=(/usr/talvero/log/ftp/20240519/PRINT/PRINT_14.log)
[ -s "${logs[0]}" ] || { fail "no log file"; exit 1; }
seq_t3=$(grep -oE 'Check term\. SYS_ID\[T3\] Set\[3\] Now\[[0-9]+\]|FTP transfer check\. SYS_ID\[T3\]' "${logs[0]}" |
  sed -E 's/.*Now\[([0-9]+)\]/\1/; s/FTP transfer check.*/T/' | tr -d '\n')
[[ "$seq_t3" =~ ^123T(123T)*1?2?$ ]] || fail "T3 turn order [$seq_t3]"
seq_1=$(grep -oE 'Check term\. SYS_ID\[0001\] Set\[1\] Now\[[0-9]+\]|FTP transfer check\. SYS_ID\[0001\]' "${logs[0]}" |
  sed -E 's/.*Now\[([0-9]+)\]/\1/; s/FTP transfer check.*/T/' | tr -d '\n')
# (as for T3: the relay may be ended inside a later turn)
[[ "$seq_1" =~ ^(1T){3,}1?$ ]] || fail "0001 turn order [$seq_1]"
grep -q 'curl fail. Exit status\[67\]' "${logs[0]}" || fail "wrong password not logged with curl's status"
grep -q 'curl fail. Exit status\[7\]' "${logs[0]}" || fail "server down not logged with curl's status"
grep -q 'curl fail. Exit status\[26\]' "${logs[0]}" || fail "missing file not logged with curl's status"
grep -qF 'Refused. SYS_ID[0001] Date[20240519] Time[090000] File[../../etc/passwd]' "${logs[0]}" ||
  fail "refused name not logged"
grep -qF 'FTP[127.0.0.1][rec][****][2121][FTP]' "${logs[0]}" || fail "destination line without masked password"
for secret in secret1 "$odd_pw" "PW)"; do
  if grep -rqF -- "$secret" /usr/talvero/log "$work/stdout"; then
    fail "a password reached the logs"
  fi
done

if ((errors)); then
  echo "--- stdout" >&2; tail -50 "$work/stdout" >&2
  echo "--- log" >&2; tail -80 "${logs[0]}" >&2
  exit 1
fi
echo ok
