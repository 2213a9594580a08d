# Shared set-up of the load and fault tests, sourced first (it sources e2e/sip/common.sh):
# ZELK in "rec" with channels 1..599 (2011 and up keep every call), sipp in "mod" as the
# module's registrar and as the caller of many short calls.
source "$top/e2e/sip/common.sh"

# Channels 11..N (default 599) on extensions 2011.., kept ("ACR"), in place of the demo's rows
# from 11 on (which do not record or keep); the demo rows 1..10 stay.
add_channels() {
  pg_query "delete from sm_ch_info where r_ch_num >= 11" >/dev/null
  pg_query "insert into sm_ch_info (r_ch_num, r_sys_code, r_ext_num, r_ext_mac, r_ext_key, r_ext_ip, r_auto_yn,
    r_rec_yn, r_log_yn) select n, 'GW001', (2000 + n)::text, '', '', '', 'ACR', 'Y', 'Y'
    from generate_series(11, ${1:-599}) n" >/dev/null
}

# The module's registrar for the whole test (a module that is not registered has its
# recordings stopped at ZELK's periodic check), then ZELK, registered.
start_registered_zelk() {
  start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
  start_zelk || return 1
  wait_for_log "Second registration succeeded" 60 || { print_log | tail -20; return 1; }
}

# start_calls name count rate hold-ms [first-ext last-ext]: sipp places count calls at rate per
# second, each playing audio.ulaw and ending hold-ms after its ACK, on the extensions in turn.
start_calls() {
  local name=$1 count=$2 rate=$3 hold=$4 first=${5:-2011} last=${6:-2599}
  { echo SEQUENTIAL; seq -f '%g;' "$first" "$last"; } >"$work/$name.csv"
  start_sipp "$name" call_load.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 \
    -inf "$work/$name.csv" -m "$count" -r "$rate" -l 1000 -timeout $((count / rate + 60)) -timeout_error \
    -set hold "$hold" 192.0.2.10:5060
}

# Successful and failed calls sipp counted (its statistics line "... Successful call ...").
sipp_calls() { grep -E "^ +Successful call|^ +Failed call" "$work/$1.out" | tail -2 | awk '{ printf "%s ", $NF }'; }

# Files below a folder (recordings, notes).
files_in() { find "$1" -type f 2>/dev/null | wc -l; }

# Waits up to $1 seconds (by the clock: each try may be slow on a busy machine) for the command.
wait_until() {
  local end=$(($(date +%s) + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.5
  done
}
