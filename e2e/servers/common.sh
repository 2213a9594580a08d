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

# req [--src ADDR] [--expect N] [--quiet MS] PORT DATA: one request from "cli" to ZELK; the
# reply's bytes on standard output.
req() {
  local opts=()
  while [ "${1#--}" != "$1" ]; do opts+=("$1" "$2"); shift 2; done
  netns_exec cli /usr/bin/python3 "$CLIENT" req 192.0.2.10 "$1" "$2" "${opts[@]}"
}

# The fixed-position requests.
listen_req() { printf '/SONMAR/%14s/R/%s/' "$1" "$2"; }
# command at 21, extension at 23
ondemand_req() { printf '/SONMAR/%13s%s/%-14s/' '' "$1" "$2"; }
# extension at 8, command at 23, kind at 25, number at 27, key at 48
signal_req() { printf '/SONMAR/%-14s/%s/%s/%-20s/%-20s/' "$1" "$2" "$3" "$4" "$5"; }

# start_listener ADDR: a UDP listener on ADDR:5800 in "cli", writing to $work/got.ADDR.
start_listener() {
  netns_exec cli /usr/bin/python3 "$CLIENT" listen "$1" "$work/got.$1" &
  sandbox_defer "kill $!"
  eval "listener_$(echo "$1" | tr . _)=$!"
  sandbox_wait 50 grep -q ready "$work/got.$1"
}

now() { date +%s.%N; }
