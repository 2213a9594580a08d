# Helpers of the relay's end-to-end tests. Source after scripts/sandbox/lib.sh, inside the
# mount namespace, with a cluster started (pg_start).
#
#   fr_ftpd NS ROOT USERS [RECEIVED [RELEASE]]   the FTP server on 127.0.0.1:2121 in namespace NS
#   fr_dest SYS USER PASS PORT TYPE M_DAY M_TIME W_NUM W_TIME D_TIME TERM   a destination row
#   fr_rec SYS DATE TIME NAME [BUFFER1|NULL] [nofile]   a catalogue row and its recording
#   fr_relay NS OUT                    FileRelay at 2024-05-19 14:30 UTC with 2-s turns; sets FR_PID

FR_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
FR_RELAY=${TALVERO_BUILD:-$FR_TOP/build-test}/FileRelay/FileRelay
export TZ=UTC

# (the bounds of this file are a program's start on a busy machine: 120 s)
fr_ftpd() {
  netns_exec "$1" /usr/bin/python3 "$FR_TOP/e2e/filerelay/ftpd.py" 2121 "$2" "$3" ${4:+"$4"} ${5:+"$5"} 2>"$2.log" &
  sandbox_defer "kill $!"
  # shellcheck disable=SC2016
  sandbox_wait 1200 netns_exec "$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/2121' || {
    cat "$2.log" >&2
    echo "FTP server did not start" >&2
    exit 1
  }
}

fr_dest() {
  psql -X -q -v ON_ERROR_STOP=1 -v sys="$1" -v user="$2" -v pass="$3" -v port="$4" -v type="$5" \
    -v md="$6" -v mt="$7" -v wn="$8" -v wt="$9" -v dt="${10}" -v term="${11}" <<'SQL'
INSERT INTO sm_ftp_info (r_sys_id, r_ftp_ip, r_ftp_user, r_ftp_pass, r_ftp_port, r_ftp_protocol,
                         r_check_type, r_m_day, r_m_time, r_w_num, r_w_time, r_d_time, r_check_term)
VALUES (:'sys', '127.0.0.1', :'user', :'pass', :'port', 'FTP', :'type', :'md', :'mt', :'wn', :'wt', :'dt', :'term');
SQL
}

fr_rec() {
  local sys=$1 date=$2 time=$3 name=$4 buf=${5:-NULL} file=${6:-file}
  if [ "$file" = file ]; then
    mkdir -p "/var/REC/Sonmar_Data/$date/${time:0:2}"
    head -c $((9000 + RANDOM % 5000)) /dev/urandom >"/var/REC/Sonmar_Data/$date/${time:0:2}/$name"
  fi
  psql -X -q -v ON_ERROR_STOP=1 -v sys="$sys" -v d="$date" -v t="$time" -v n="$name" -v b="$buf" <<'SQL'
INSERT INTO sm_recfile (r_rec_date, r_rec_rtime, r_rec_time, r_v_filename, r_v_sys_code, r_buffer1)
VALUES (:'d', substr(:'t', 1, 2)::smallint, :'t', :'n', :'sys', nullif(:'b', 'NULL'));
SQL
}

# Its configuration file, then the relay from the folder OUT/cwd with its standard output in
# OUT/stdout. The clock starts at the given time and runs on (libfaketime directly: its wrapper
# program would wait for the daemon too).
fr_relay() {
  local rc=0 faketime_lib
  [ -x "$FR_RELAY" ] || { echo "missing $FR_RELAY" >&2; exit 1; }
  cat >/usr/talvero/conf/FTP_config.ini <<'INI'
[LOG]
LOG_FOLDER = /usr/talvero/log/ftp
LOG_DELETE_DAY = 200
LOG_CONSOLE_PRINT_YN = N
INI
  mkdir -p "$2/cwd"
  faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 | head -1)
  (cd "$2/cwd" && netns_exec "$1" env FILERELAY_TURN_SECONDS=2 LD_PRELOAD="$faketime_lib" \
    FAKETIME='@2024-05-19 14:30:00' ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    timeout 120 "$FR_RELAY" >"$2/stdout" 2>&1) || rc=$?
  [ "$rc" = 0 ] || { echo "FileRelay start returned $rc" >&2; exit 1; }
  sandbox_wait 1200 test -s /usr/talvero/pid/FileRelay.pid || { cat "$2/stdout" >&2; echo "no pid file" >&2; exit 1; }
  FR_PID=$(cat /usr/talvero/pid/FileRelay.pid)
  sandbox_defer "kill $FR_PID"
  [[ "$FR_PID" =~ ^[0-9]+$ ]] && kill -0 "$FR_PID" || { echo "FileRelay is not running [$FR_PID]" >&2; exit 1; }
}

# Stops the relay and waits for its end.
fr_relay_stop() {
  kill "$FR_PID"
  sandbox_wait 50 bash -c "! kill -0 $FR_PID" || kill -KILL "$FR_PID"
}
