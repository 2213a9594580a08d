# Shared set-up of the ZELK end-to-end tests (e2e/zelk, and through their own common.sh e2e/recording,
# e2e/sip and e2e/servers), sourced first by each script once it has set $top: it enters the
# sandbox (the script runs again in a private mount namespace) and gives the programs, $work,
# check and the log readers. zelk_sandbox makes a cluster with the schema and the demo rows and the
# recorder's network namespace "rec" (192.0.2.10 on zeth0, linked to "mod" at 192.0.2.20) so that
# ZELK finds its own row.
source "$top/scripts/sandbox/lib.sh"
sandbox_mountns "$@"
build=${TALVERO_BUILD:-$top/build}
ZELK=$build/zelk/ZELK
PROBE=$build/zelk/core/tests/zelk_probe
work=$TALVERO_FSROOT/work
mkdir -p "$work"
fail=0

check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

# The demo cluster, capture on zeth0.
zelk_db() {
  pg_start
  pg_load "$top/db/seed-demo.sql"
  pg_query "update sm_etc_config set r_config_value='zeth0' where r_group_key='SYSTEM' and r_config_key='LEN'" >/dev/null
}

zelk_sandbox() {
  zelk_db
  netns_add rec
  netns_add mod
  netns_link rec zeth0 192.0.2.10/24 mod zeth0 192.0.2.20/24
}

# The ordinary log lines ZELK wrote so far (every PRINT file below the log root).
print_log() { cat "${1:-/usr/talvero/log}"/*/PRINT/PRINT_*.log 2>/dev/null; }

# log_lines_ms KIND TEXT: the time of every line of the logs of KIND (PRINT, IPKTS, ...) that holds
# TEXT, in ms from the epoch (the day from the log's folder, the time of day from the line's
# start, hh:mm:ss-mmm), one a line in order: times on both sides of midnight compare and subtract.
log_lines_ms() {
  awk -v text="$2" '
    function days(y, m, d,   era, yoe, doy) {  # days from 1970-01-01 of a civil date
      y -= (m <= 2); era = int(y / 400); yoe = y - era * 400
      doy = int((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1
      return era * 146097 + yoe * 365 + int(yoe / 4) - int(yoe / 100) + doy - 719468
    }
    FNR == 1 { n = split(FILENAME, part, "/"); day = part[n - 2]
               base = days(substr(day, 1, 4) + 0, substr(day, 5, 2) + 0, substr(day, 7, 2) + 0) * 86400000 }
    { sub(/\r$/, "") }
    index($0, text) { split($0, t, /[:-]/); printf "%.0f\n", base + ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }
  ' /usr/talvero/log/[0-9]*/"$1"/"$1"_*.log 2>/dev/null
}

# Whether the ordinary log (below $2, default /usr/talvero/log) holds the text. grep reads to the
# end: "grep -q" would leave at the first match, and the cat cut off by it fails the pipeline under
# pipefail once the log outgrows the pipe's buffer.
log_has() { print_log "${2:-}" | grep -F -- "$1" >/dev/null; }

# Waits up to $2 seconds for a text in the ordinary log (standard output is buffered).
wait_for_log() { sandbox_wait $(($2 * 10)) log_has "$1"; }

# Waits up to $2 seconds for a process (not our child) to end.
wait_gone() { sandbox_wait $(($2 * 10)) sh -c "! kill -0 $1 2>/dev/null"; }

# The test cluster down (fast shutdown) and up again on the same socket folder and port; the
# server holds none of the script's pipes open.
pg_down() {
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -m fast -w -t "$PG_WAIT_SECONDS" stop >/dev/null 3>&- 4>&- 5>&-
}
pg_up() {
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$TALVERO_PG_DIR/data" -l "$TALVERO_PG_DIR/server.log" -w -t "$PG_WAIT_SECONDS" \
    -o "-p $PGPORT -k $PGHOST -c listen_addresses='' -c fsync=off -c full_page_writes=off" start >/dev/null 3>&- 4>&- 5>&-
}
