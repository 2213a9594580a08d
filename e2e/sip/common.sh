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
  wait_for_log "Capture complete." 120 || { print_log; return 1; }
}

# stop_zelk: SIGINT, then ZELK's status once it ended (a program's end on a busy machine: 120 s;
# killed after that).
stop_zelk() {
  kill -INT "$zelk_pid" 2>/dev/null
  sandbox_reap 1200 "$zelk_pid" "ZELK to end after SIGINT"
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

# sip_capture NAME FILTER: tcpdump in "rec" (ZELK's side of the link) keeps what the filter takes
# in $work/NAME.pcap until the test ends; sip_captured NAME [FILTER]: the packets it holds so far.
sip_capture() {
  netns_exec rec tcpdump -i zeth0 -U -Z root -w "$work/$1.pcap" "$2" 2>"$work/$1.tcpdump" &
  sandbox_defer "kill $!"
  sandbox_wait 1200 grep -q listening "$work/$1.tcpdump" || echo "tcpdump ($1) did not start" >&2
}
sip_captured() { tcpdump -r "$work/$1.pcap" ${2:+"$2"} 2>/dev/null | wc -l; }
# sip_holds NAME COUNT [FILTER]: the capture holds COUNT packets (to wait for with sandbox_wait).
sip_holds() { [ "$(sip_captured "$1" "${3:-}")" -ge "$2" ]; }

# sip_info PORT CALLID [CSEQ]: the INFO that tells a call of sipp (call_held.xml and the other
# scenarios that wait for one) to go on.
sip_info() {
  netns_exec mod /usr/bin/python3 "$top/e2e/servers/client.py" info 192.0.2.20 "$1" "$2" ${3:+--cseq "$3"}
}

# The path of the SIP kit's log file of ZELK's last start (ZELK_RVSTACK_GWBX_YYYYMMDD.log, named
# by the day of the start, which may be before midnight); fails when there is none.
kit_log_file() {
  local f
  f=$(ls /usr/talvero/log/ZELK_RVSTACK_GWBX_[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9].log 2>/dev/null | tail -1)
  [ -n "$f" ] && echo "$f"
}

# The time, in ms from the epoch (log_lines_ms), of the first PRINT line that holds the text (the
# Nth with $2).
log_ms() { log_lines_ms PRINT "$1" | sed -n "${2:-1}p"; }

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

# One line "Call-ID|CSeq number|Expires values" per REGISTER sipp received, a retransmission once.
sipp_registers() {
  awk '
    /message received/ { inmsg = 1; first = 1; next }
    /message sent/ || /^-+ *$/ { inmsg = 0 }
    inmsg && first && NF { want = (index($0, "REGISTER ") == 1); first = 0; cid = ""; cseq = ""; ex = "" }
    inmsg && want { v = $0; sub("\r$", "", v) }
    inmsg && want && index(v, "Call-ID:") == 1 { sub(/^Call-ID: */, "", v); cid = v }
    inmsg && want && index(v, "CSeq:") == 1 { split(v, f, " "); cseq = f[2] }
    inmsg && want && index(v, "Expires:") == 1 { sub(/^Expires: */, "", v); ex = ex v " " }
    inmsg && want && v == "" { if (!seen[cid "|" cseq]++) print cid "|" cseq "|" ex; want = 0 }
  ' "$1"
}

# The Expires values of the REGISTERs of the client that was granted expiry $2 (the first such),
# as "0 | 0 | 6 | ...". A client the connection check ended before it got there (a registration
# that outlasts the shortened check on a busy machine starts again) is left out; with $3 =
# others, the values of those clients' REGISTERs instead. Only clients that began in this
# capture (CSeq 1) count: a client ended before it keeps retransmitting its last REGISTER
# until its transaction times out, and a registrar started meanwhile sees those.
registered_client_expires() {
  sipp_registers "$1" | awk -F'|' -v e="$2 " -v others="${3:-}" '
    !($1 in began) { began[$1] = ($2 == 1) }
    !began[$1] { next }
    { n++; cid[n] = $1; ex[n] = $3; if (won == "" && $3 == e) won = $1 }
    END { for (i = 1; i <= n; i++) if ((cid[i] == won) != (others != "")) printf "%s| ", ex[i] }'
}
