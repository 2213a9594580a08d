# Shared set-up of the servers' end-to-end tests, sourced first (it sources e2e/sip/common.sh and
# through it e2e/zelk/common.sh): three hosts on one bridge (namespace "sw"): ZELK in "rec"
# (192.0.2.10, capture on zeth0), the module's peers in "mod" (192.0.2.20) and the listening
# clients in "cli" (192.0.2.41 .. 192.0.2.46).
source "$top/e2e/sip/common.sh"
CLIENT=$top/e2e/servers/client.py

servers_sandbox() {
  zelk_db
  netns_add sw
  ip -n "$(netns_name sw)" link add br0 type bridge
  ip -n "$(netns_name sw)" link set br0 up
  local h addr
  for h in rec mod cli; do
    netns_add $h
    ip link add zeth0 netns "$(netns_name $h)" type veth peer name "s$h" netns "$(netns_name sw)"
    ip -n "$(netns_name sw)" link set "s$h" master br0
    ip -n "$(netns_name sw)" link set "s$h" up
    ip -n "$(netns_name $h)" link set zeth0 up
  done
  ip -n "$(netns_name rec)" addr add 192.0.2.10/24 dev zeth0
  ip -n "$(netns_name mod)" addr add 192.0.2.20/24 dev zeth0
  for addr in 41 42 43 44 45 46; do
    ip -n "$(netns_name cli)" addr add 192.0.2.$addr/24 dev zeth0
  done
}

# req [--src ADDR] [--expect N] [--quiet MS] [--then DATA2 --then-after TEXT] PORT DATA: one
# request from "cli" to ZELK; the reply's bytes on standard output. With --then, DATA2 follows on
# the same connection once ZELK has logged TEXT (it has read DATA).
req() {
  local opts=()
  while [ "${1#--}" != "$1" ]; do opts+=("$1" "$2"); shift 2; done
  netns_exec cli /usr/bin/python3 "$CLIENT" req 192.0.2.10 "$1" "$2" "${opts[@]}"
}
# served PORT DATA: a request to a server that handles one request per connection and then
# closes it (on-demand 15000, restart 16000, agent reload 20000); returns at the close, once the
# request has been handled (at most 60 s); the reply's bytes on standard output.
served() { req --quiet 60000 "$1" "$2"; }

# The fixed-position requests.
listen_req() { printf '/SONMAR/%14s/R/%s/' "$1" "$2"; }
# grant SRC EXT [NS]: a listen request from SRC (in namespace NS, "cli" unless given) until ZELK
# has recorded the bytes a listener needs (reply 3 until then, asked for up to about a minute);
# the last reply on standard output
grant() {
  local r n=300
  while r=$(netns_exec "${3:-cli}" /usr/bin/python3 "$CLIENT" req 192.0.2.10 10050 "$(listen_req "$2" S)"       --src "$1" --expect 29 --quiet 20000)
    [ "$r" = "$(printf '/SONMAR/%14s/R/S/3/' "$2")" ] && ((n-- > 0)); do
    sandbox_deadline_check "a listener's grant on $2"
    sleep 0.2
  done
  echo "$r"
}
# command at 21, extension at 23
ondemand_req() { printf '/SONMAR/%13s%s/%-14s/' '' "$1" "$2"; }
# extension at 8, command at 23, kind at 25, number at 27, key at 48
signal_req() { printf '/SONMAR/%-14s/%s/%s/%-20s/%-20s/' "$1" "$2" "$3" "$4" "$5"; }

# start_listener ADDR: a UDP listener on ADDR:5800 in "cli", writing to $work/got.ADDR.
start_listener() {
  netns_exec cli /usr/bin/python3 "$CLIENT" listen "$1" "$work/got.$1" &
  sandbox_defer "kill $!"
  eval "listener_$(echo "$1" | tr . _)=$!"
  sandbox_wait 1200 grep -q ready "$work/got.$1"
}

now() { date +%s.%N; }

# stopped CH N: ZELK has ended the Nth recording of channel CH (its listeners are gone then).
stopped() {
  print_log | awk -v stop="CH[$1] RECORDING STOP " -v out="CH[$1] OUT. Called[" -v n="$2" '
    index($0, stop) { s++ } s == n && index($0, out) { done = 1 } END { exit !done }'
}

# received ADDR: the datagrams a listener wrote so far (its "ready" and mark lines left out).
received() { grep -c ' ' "$work/got.$1"; }
# got_seq ADDR SEQ: the listener got the RTP packet with this sequence number.
got_seq() { awk -v s="$(printf %04x "$2")" '$2 && substr($2, 5, 4) == s { found = 1 } END { exit !found }' "$work/got.$1"; }
# listeners_mark ADDR...: a mark from ZELK's address to each listener, sent again each second
# until it wrote the mark (at most 120 s): then it holds every datagram ZELK sent it before
# (datagrams of one path arrive in the order sent).
listeners_mark() {
  local a i
  for a in "$@"; do
    for ((i = 0; i < 120; i++)); do
      netns_exec rec /usr/bin/python3 "$CLIENT" mark "$a" 5800 --src 192.0.2.10
      sandbox_wait 10 grep -qx mark "$work/got.$a" && break
    done
    [ "$i" -lt 120 ] || echo "listener $a: the mark did not arrive"
  done
}

# Captures of ZELK's side that end on a mark: a datagram from the module's host to MARK_PORT of
# ZELK's address (where nothing listens), sent after what the test judges. Datagrams of one path
# reach the capture in the order sent, so once it holds the mark it holds them too.
MARK_PORT=6399
declare -A capture_pids=()
# capture NAME FILTER: tcpdump in "rec" keeps the UDP datagrams the filter takes, and the marks,
# in $work/NAME.pcap (sip_captured and sip_holds count them); its pid is tcpdump's own (ip netns
# exec becomes it), so that capture_end ends it.
capture() {
  ip netns exec "$(netns_name rec)" tcpdump -i zeth0 -U -Z root -w "$work/$1.pcap" "udp and (($2) or dst port $MARK_PORT)" \
    2>"$work/$1.tcpdump" &
  capture_pids[$1]=$!
  sandbox_defer "kill $!"
  sandbox_wait 1200 grep -q listening "$work/$1.tcpdump" || echo "tcpdump ($1) did not start"
}
# capture_sync NAME: a mark from "mod", sent again each second until the capture holds it (at
# most 120 s).
capture_sync() {
  local i n
  n=$(sip_captured "$1" "udp dst port $MARK_PORT")
  for ((i = 0; i < 120; i++)); do
    netns_exec mod /usr/bin/python3 "$CLIENT" mark 192.0.2.10 $MARK_PORT --src 192.0.2.20 --sport $MARK_PORT
    sandbox_wait 10 sip_holds "$1" $((n + 1)) "udp dst port $MARK_PORT" && return 0
  done
  echo "capture $1: the mark did not arrive"
  return 1
}
# capture_end NAME: capture_sync, then the capture ends; packets the kernel dropped before
# tcpdump read them are said (the capture then misses them).
capture_end() {
  local lost
  capture_sync "$1"
  kill "${capture_pids[$1]}"
  wait "${capture_pids[$1]}" 2>/dev/null
  lost=$(sed -n 's/^\([1-9][0-9]*\) packets\? dropped by kernel$/\1/p' "$work/$1.tcpdump")
  [ -z "$lost" ] || echo "capture $1: $lost packets dropped by kernel"
}
