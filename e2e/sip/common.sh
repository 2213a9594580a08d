# Shared set-up of the SIP end-to-end tests, sourced first (it sources e2e/zelk/common.sh): ZELK
# in "rec" (192.0.2.10), the module's peers (sipp, kamailio) in "mod" (192.0.2.20).
source "$top/e2e/zelk/common.sh"
scenarios=$top/e2e/sip/scenarios
# KEEP_LOG=file keeps ZELK's PRINT log of the run there (for a look after a failure).
[ -n "${KEEP_LOG:-}" ] && sandbox_defer "print_log > '$KEEP_LOG'"

# start_zelk: ZELK in the foreground in "rec", the 60-s registration check shortened to 2 s.
start_zelk() {
  ZELK_SIP_CHECK_SECONDS=${ZELK_SIP_CHECK_SECONDS:-2} ip netns exec "$(netns_name rec)" "$ZELK" nodaemon \
    >"$TALVERO_FSROOT/zelk.out" 2>&1 &
  zelk_pid=$!
  sandbox_defer "kill -KILL $zelk_pid"
  wait_for_log "Capture complete." 30 || { print_log; return 1; }
}

stop_zelk() {
  kill -INT "$zelk_pid" 2>/dev/null
  wait "$zelk_pid"
}

# start_sipp name scenario [sipp options...]: sipp in "mod" as the module, working in $work
# (where audio.ulaw lies), its messages in $work/name.msgs and its <log> lines in $work/name.log.
# Sets sipp_pid.
start_sipp() {
  local name=$1 sf=$2; shift 2
  (cd "$work" && exec ip netns exec "$(netns_name mod)" sipp -sf "$scenarios/$sf" -nostdin -trace_msg \
    -message_file "$work/$name.msgs" -trace_logs -log_file "$work/$name.log" "$@" >"$work/$name.out" 2>&1) &
  sipp_pid=$!
  sandbox_defer "kill -KILL $sipp_pid"
}

# Milliseconds of the day of the first PRINT line that holds the text (the Nth with $2).
log_ms() {
  print_log | tr -d '\r' | grep -F -- "$1" | sed -n "${2:-1}p" |
    awk -F'[:-]' '{ printf "%d\n", (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

# The values of one header of every message sipp received, in order ("REGISTER" messages only
# with $3 = REGISTER).
sipp_received_header() {
  awk -v h="$2" -v m="${3:-}" '
    /message received/ { inmsg = 1; first = 1; next }
    /message sent/ || /^-+ *$/ { inmsg = 0 }
    inmsg && first && NF { want = (m == "" || index($0, m " ") == 1); first = 0; n = 0 }
    inmsg && want && index($0, h ":") == 1 { sub("\r$", ""); v = substr($0, length(h) + 2); sub(/^ /, "", v); printf "%s ", v }
    inmsg && want && /^\r?$/ { printf "| "; want = 0 }
  ' "$1"
}
