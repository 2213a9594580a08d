#!/usr/bin/env bash
# TalveroHA end to end with two servers. Network namespaces s1 and s2 are the servers (each
# agent also in a pid and a mount namespace of its own, so its process scan, kills and files are
# its own); "lan" is the service LAN (a bridge) whose address 192.0.2.1 is the gateway; a direct
# veth pair is the heartbeat link. Interfaces are named eth0 (service) and eth1 (heartbeat)
# inside the namespaces, where the agent reads their carriers. The virtual address 192.0.2.100 is
# sampled on both servers every 200 ms from start to end and must never be on both.
#
# Scenarios, in order: start (s1 configured master takes the address and runs its two programs,
# s2 stays idle); a supervised program killed on the master; the master's service-LAN carrier
# lost; the gateway falling silent toward the master; the heartbeat link cut (nothing moves);
# forged beats from a third address (nothing changes); a program stopped on the master three
# times, both agents asking (one of them takes over each time); both agents configured as master
# (one of them takes the role, the lower heartbeat address unless it is a beat late). The
# time from each fault to the address answering on the other server is printed at the end.
set -u
top=${TALVERO_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$top/scripts/sandbox/lib.sh"
sandbox_mountns "$@"
build=${TALVERO_BUILD:-$top/build}
HA=$build/TalveroHA/TalveroHA
# one second of countdown before each start of the virtual address instead of five
export TALVEROHA_VIP_COUNTDOWN=0
work=$TALVERO_FSROOT/ha
mkdir -p "$work"
fail=0
# each line ends with the seconds since the start, to see where a slow run spent its time
check() {
  local at="(at $((($(date +%s%N) - ${T0:-$(date +%s%N)}) / 1000000000)) s)"
  if eval "$2"; then echo "ok   $1 $at"; else echo "FAIL $1 $at"; fail=1; fi
}
# a failed run leaves its logs in the build folder
keep_logs() { [ $fail = 0 ] || { rm -rf "$build/e2e-ha-logs"; cp -r "$work" "$build/e2e-ha-logs"; }; }
# Every wait shares one deadline (SANDBOX_DEADLINE_SECONDS, CMakeLists.txt); a run that meets it
# keeps its logs too.
deadline_fail() { echo "FAIL $*"; fail=1; keep_logs; }
SANDBOX_FAIL=deadline_fail

VIP=192.0.2.100
PORT=7701

# ---------------------------------------------------------------- networks
netns_add s1
netns_add s2
netns_add lan
ns1=$(netns_name s1)
ns2=$(netns_name s2)
nsl=$(netns_name lan)
set -e
ip -n "$nsl" link add br0 type bridge
ip -n "$nsl" addr add 192.0.2.1/24 dev br0
ip -n "$nsl" link set br0 up
for i in 1 2; do
  ns=$(netns_name s$i)
  ip link add eth0 netns "$ns" type veth peer name p$i netns "$nsl"
  ip -n "$nsl" link set p$i master br0
  ip -n "$nsl" link set p$i up
  ip -n "$ns" addr add 192.0.2.1$i/24 dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 192.0.2.1
done
ip link add eth1 netns "$ns1" type veth peer name eth1 netns "$ns2"
ip -n "$ns1" addr add 198.51.100.1/24 dev eth1
ip -n "$ns2" addr add 198.51.100.2/24 dev eth1
ip -n "$ns1" link set eth1 up
ip -n "$ns2" link set eth1 up
# the third address reaches each heartbeat receiver through that server's service address
ip -n "$nsl" route add 198.51.100.1/32 via 192.0.2.11
ip -n "$nsl" route add 198.51.100.2/32 via 192.0.2.12
set +e

# ---------------------------------------------------------------- the two servers' trees
# node_tree N MODE: config.ini, the two supervised programs and the folders of server N.
# A beat every second; a receiver's wait for one lasts 3 s. The receiver listens only while it
# waits and the sender tries again 0.5 s after a refused connection, so a beat comes within
# the first second of a wait on an idle machine; the other 2 s are a busy machine's, and a
# partner counts as silent only after three such waits in a row.
node_tree() {
  local d=$work/node$1/talvero p
  mkdir -p "$d"/bin/ini "$d"/bin/log "$d"/bin/svc "$d"/pid "$d"/log
  for p in tvsvca tvsvcb; do
    # each start notes which files and sockets the program holds
    printf '#!/bin/sh\nls -l /proc/$$/fd >>/usr/talvero/log/%s.fds 2>&1\nwhile :; do sleep 1; done\n' $p >"$d/bin/svc/$p"
    chmod 755 "$d/bin/svc/$p"
  done
  cat >"$d/bin/ini/config.ini" <<INI
; server $1 of the pair
[AGENT]
MODE = $2
THIS_SERVER_IP = 198.51.100.$1
HEART_BEAT_RECEIVE_PORT = $PORT
PARTNER_IP = 198.51.100.$((3 - $1))
PARTNER_HEART_BEAT_RECEIVE_PORT = $PORT
HEART_BEAT_INTERVAL = 1
MAX_HEART_BEAT_RECEIING_TIME = 3
GATEWAY_IP = 192.0.2.1
VIRTUAL_IP = $VIP
VIRTUAL_IP_START_COMMAND = ip addr add $VIP/24 dev eth0 label eth0:0 && arping -q -U -c 1 -I eth0 $VIP
VIRTUAL_IP_STOP_COMMAND = ip addr del $VIP/24 dev eth0
WAITING_TIME_BEFORE_PROCESS_RUN = 1
IGNORE_TIME = 10
RELATED_PROCESS =
LAN_CARD_CHECK_PURGEAGE = 10

[PROCESS_CHECK]
PROCESS_NUM = 2
PROCESS_PATH1 = /usr/talvero/bin/svc/tvsvca
PROCESS_PATH2 = /usr/talvero/bin/svc/tvsvcb
PROCESS_CHECK_CYCLE = 1
OBSERVATION_MODE = 2

[ADVENCE]
PROCESS_KILL_COMMAND = pkill -KILL -x
KEYWORD = tvsvc

[LOG]
PATH = /usr/talvero/log/TalveroHA.log
PURGEAGE = 7 days
INI
}
node_tree 1 1
node_tree 2 2
# server 1 has a run-information file written without blanks; server 2 has none
printf '[TRACE]\nLAST_RUN_TIME=0\n' >"$work/node1/talvero/bin/log/runinfo.txt"

declare -A UNSHARE
# node_start N: the agent of server N in its namespaces (process 1 there is node.sh).
node_start() {
  ip netns exec "$(netns_name s$1)" unshare --pid --fork --mount-proc --mount --propagation private -- \
    bash "$top/e2e/ha/node.sh" "$work/node$1/talvero" "$HA" >>"$work/node$1/console.log" 2>&1 &
  UNSHARE[$1]=$!
}
node_init() { local c; read -r c <"/proc/${UNSHARE[$1]}/task/${UNSHARE[$1]}/children"; echo "$c"; }
node_stop() {
  local p
  p=$(node_init "$1")
  [ -n "$p" ] && kill -KILL $p
  sandbox_reap 600 "${UNSHARE[$1]}" "server $1's namespace to end" 2>/dev/null
}
# The agent log of server N (grep the file itself: a pipe into grep -q may lose its writer).
logf() { echo "$work/node$1/talvero/log/TalveroHA.log"; }
in_log() { grep -qE -- "$2" "$(logf "$1")"; }
in_logF() { grep -qF -- "$2" "$(logf "$1")"; }
nlines() { grep -cF -- "$2" "$(logf "$1")"; }

# Host pids of the live (not zombie) processes named $2 in server $1.
node_procs() { pgrep -r SRDT -x "$2" --ns "${WITNESS[$1]}" --nslist net | tr '\n' ' '; }
runs() { [ -n "$(node_procs "$1" "$2")" ]; }
runs_none() { ! runs "$1" tvsvca && ! runs "$1" tvsvcb; }
# Server N holds the address: its local routing table has it (read without starting a program,
# so that the 200-ms sampling keeps its pace on a busy machine).
holds() {
  local t
  read -r -d '' t <"/proc/${WITNESS[$1]}/net/fib_trie"
  [[ $t =~ "|-- $VIP"[[:space:]]+"/32 host LOCAL" ]]
}
# A ping from the gateway is answered, and the gateway reaches the address at server N's interface.
answers_from() {
  local mac
  ip netns exec "$nsl" ping -c1 -W2 -q "$VIP" >/dev/null 2>&1 || return 1
  mac=$(ip -n "$(netns_name s$1)" -o link show eth0 2>/dev/null | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
  ip -n "$nsl" neigh show "$VIP" | grep -qF "lladdr $mac"
}
# Server N is the master: it alone holds the address and runs both programs.
is_master() { holds "$1" && ! holds $((3 - $1)) && runs "$1" tvsvca && runs "$1" tvsvcb; }
# Server N holds no address and runs neither program.
idle() { ! holds "$1" && runs_none "$1"; }
# No program ever started on server N: each start notes its files in the server's log folder.
started_none() { ! compgen -G "$work/node$1/talvero/log/tvsvc*.fds" >/dev/null; }

# a process that stays in each server's network namespace, whose /proc shows that namespace
declare -A WITNESS
for i in 1 2; do
  ip netns exec "$(netns_name s$i)" sleep 100000 &
  WITNESS[$i]=$!
  sandbox_defer "kill ${WITNESS[$i]}"
  sandbox_wait 1200 grep -qx sleep "/proc/${WITNESS[$i]}/comm" || { echo "no witness in s$i"; exit 1; }
done
T0=$(date +%s%N)
now_ms() { echo $((($(date +%s%N) - T0) / 1000000)); }
mkfifo "$work/tick"
sampler() {
  local a b t0=${EPOCHREALTIME/./} now
  exec 7<>"$work/tick"
  while :; do
    holds 1 && a=1 || a=0
    holds 2 && b=1 || b=0
    now=${EPOCHREALTIME/./}
    echo "$(((now - t0) / 1000 + ${T0_MS_OFFSET:-0})) $a $b"
    read -r -t 0.2 -u 7
  done
}
T0_MS_OFFSET=$(now_ms) sampler >"$work/samples" &
sampler_pid=$!
sandbox_defer "kill $sampler_pid"

# both_seen FROM_MS: samples since then that saw the address on both servers.
both_seen() { awk -v t="$1" '$1 >= t && $2 == 1 && $3 == 1' "$work/samples" | wc -l; }
# gap FROM TO: samples in the window with the address on neither server (the move's gap).
none_seen() { awk -v t="$1" -v u="$2" '$1 >= t && $1 <= u && $2 == 0 && $3 == 0' "$work/samples" | wc -l; }

# move N LIMIT NAME: from now (the fault) until server N answers for the address (ms into
# MOVE_MS), then until it is the settled master. N may list both servers ("1 2"): the first that
# answers is the one (left in MOVED).
declare -A MOVE_MS SETTLE_MS
move() {
  local limit=$2 name=$3 start end c
  MOVED=${1%% *}
  start=$(date +%s%N)
  end=$(($(date +%s) + limit))
  MOVE_MS[$name]=-
  while [ "$(date +%s)" -lt $end ] && [ "${MOVE_MS[$name]}" = - ]; do
    sandbox_deadline_check "the address to answer from s${1// / or s} ($name)"
    for c in $1; do
      if holds "$c" && answers_from "$c"; then
        MOVE_MS[$name]=$((($(date +%s%N) - start) / 1000000))
        MOVED=$c
        break
      fi
    done
    sleep 0.1
  done
  sandbox_wait $(((end - $(date +%s)) * 10)) is_master "$MOVED"
  SETTLE_MS[$name]=$((($(date +%s%N) - start) / 1000000))
  check "$name: address answers from s$MOVED [${MOVE_MS[$name]} ms]" "[ '${MOVE_MS[$name]}' != - ]"
  check "$name: s$MOVED is master with both programs [${SETTLE_MS[$name]} ms]" "is_master $MOVED"
}

# ---------------------------------------------------------------- start
node_start 1
node_start 2
sandbox_wait 1200 is_master 1
check "start: s1 (configured master) holds the address and runs both programs" "is_master 1"
check "start: s1 answers for the address" "answers_from 1"
# each program notes its files as it starts: judged once both have written theirs
sandbox_wait 600 eval "[ -s $work/node1/talvero/log/tvsvca.fds ] && [ -s $work/node1/talvero/log/tvsvcb.fds ]"
check "start: the programs hold none of the agent's files or sockets" "grep -q /dev/null $work/node1/talvero/log/tvsvca.fds && ! grep -qE 'TalveroHA|socket:' $work/node1/talvero/log/tvsvc[ab].fds"
# s2 logs its slave lines on its own, however far s1 has come; from then on it stays idle, judged
# here, after the phase's later waits and at its end
sandbox_wait 600 eval "in_logF 2 'this is slave. stop virtual ip' && in_logF 2 'Slave CAgent()'"
check "start: s2 (configured slave) is idle once it has decided" "idle 2"
check "start: agent lines" "in_logF 1 'Master CAgent()' && in_logF 2 'Slave CAgent()' && in_logF 2 'this is slave. stop virtual ip'"
check "start: log line layout" "in_log 1 '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{1,2} \[[0-9]+:[0-9]+\]\[CHeartReciver\.cpp:[0-9]+\] <D> Reciver while start\$'"
check "start: console echoes" "grep -qF 'Good Bye!!! [fork parent]' $work/node1/console.log && grep -qF '**DEBUG**(CHeartSender.cpp:' $work/node1/console.log && grep -qF 'virtual ip starting..: 0' $work/node1/console.log"
# the first beat with the new mode follows the switch by up to one beat interval
sandbox_wait 600 eval "in_log 2 'received message: /process/1/1/[0-9]{14}/0/\$' && in_log 1 'received message: /process/0/2/[0-9]{14}/0/\$'"
check "start: beats carry mode and start time" "in_log 2 'received message: /process/1/1/[0-9]{14}/0/\$' && in_log 1 'received message: /process/0/2/[0-9]{14}/0/\$'"
check "start: s2 still idle after the first beats" "idle 2"
check "start: run-information files" "grep -qxE 'LAST_RUN_TIME = [0-9]{14}' $work/node1/talvero/bin/log/runinfo.txt && grep -qxE 'LAST_RUN_TIME = [0-9]{14}' $work/node2/talvero/bin/log/runinfo.txt && [ \"\$(head -1 $work/node2/talvero/bin/log/runinfo.txt)\" = '[TRACE]' ]"
check "start: start script" "[ \"\$(cat $work/node1/talvero/bin/ini/processList.sh)\" = \"\$(printf 'cd /usr/talvero/bin/svc/\n/usr/talvero/bin/svc/tvsvca &\ncd /usr/talvero/bin/svc/\n/usr/talvero/bin/svc/tvsvcb &')\" ]"
pidfile=$(cat "$work/node1/talvero/pid/TalveroHA.pid")
out=$(sandbox_run "a second agent on s1 to end" nsenter -t "$(node_init 1)" -n -m -p -- "$HA" 2>&1)
rc=$?
check "start: a second agent on a server is refused (status $rc: $out)" "[ $rc = 1 ] && grep -qF 'another agent runs' <<<\"\$out\" && [ \"\$(cat $work/node1/talvero/pid/TalveroHA.pid)\" = '$pidfile' ]"
# The phase's end: s2 idle still, and at no moment of the phase between the check points (a
# configured slave takes the address and starts a program only once it takes over): no sample up
# to now saw the address on it (judged once a sample from now on is in), no program of it started.
end_ms=$(now_ms)
sandbox_wait 600 eval "awk -v t=$end_ms '\$1 >= t { f = 1 } END { exit !f }' $work/samples"
check "start: s2 idle to the phase's end, never held the address nor started a program in it" \
  "idle 2 && [ \$(awk -v u=$end_ms '\$1 <= u && \$3 == 1' $work/samples | wc -l) = 0 ] && started_none 2"

# ---------------------------------------------------------------- a supervised program dies
t=$(now_ms)
kill -KILL $(node_procs 1 tvsvca)
move 2 120 "program killed on s1"
check "program killed: s1 stepped down asking, its other program left running" "in_logF 1 'processStatus : ERROR' && in_logF 1 'stop virtual IP' && runs 1 tvsvcb && ! holds 1"
check "program killed: s2 took over on the ask" "in_log 2 'szTmp\[1\] specialAsk\[1\]' && in_logF 2 'special ask: slave -> master'"
check "program killed: never on both servers" "[ \$(both_seen $t) = 0 ]"

# ---------------------------------------------------------------- the master's carrier
t=$(now_ms)
ip -n "$nsl" link set p2 down
move 1 120 "service-LAN carrier lost on s2"
# s2's kills may end after s1 has taken over. The carrier may go while s2's pass pings the
# gateway, after it read the carrier: the gateway's silence is then what it steps down on.
sandbox_wait 600 runs_none 2
check "carrier lost: s2 stepped down, killed its programs" \
  "{ in_logF 2 'my service IP is not OK (3)' || in_logF 2 'my comunication IP is not OK (1)'; } && runs_none 2 && ! holds 2"
check "carrier lost: never on both servers" "[ \$(both_seen $t) = 0 ]"
ip -n "$nsl" link set p2 up

# ---------------------------------------------------------------- the gateway falls silent toward the master
# s2, which is to take over, needs its service LAN back
sandbox_wait 600 ip netns exec "$nsl" ping -c1 -W1 -q 192.0.2.12
t=$(now_ms)
ip -n "$nsl" route add blackhole 192.0.2.11/32
move 2 120 "gateway silent to s1"
sandbox_wait 600 runs_none 1
check "gateway silent: s1 stepped down, killed its programs, stays slave" "in_logF 1 'my comunication IP is not OK (1)' && runs_none 1 && ! holds 1"
check "gateway silent: never on both servers" "[ \$(both_seen $t) = 0 ]"
ip -n "$nsl" route del blackhole 192.0.2.11/32

# ---------------------------------------------------------------- the heartbeat link
sandbox_wait 600 ip netns exec "$nsl" ping -c1 -W1 -q 192.0.2.11
t=$(now_ms)
n=$(nlines 1 'COMUNICATION LAN CARD ERROR')
# s2's earlier phases have failed beats of their own: the cut's are those after this count
ns=$(nlines 2 'Sender ')
ip -n "$ns2" link set eth1 down
# judged once s1 has waited in vain four times (three counted waits would have made it take over)
# and s2 has logged a failed beat
sandbox_wait 1200 eval "[ \$(nlines 1 'COMUNICATION LAN CARD ERROR') -ge $((n + 4)) ] && [ \$(nlines 2 'Sender ') -gt $ns ]"
check "heartbeat cut: nothing moves, s2 still master" "is_master 2 && answers_from 2"
check "heartbeat cut: s1 sees its heartbeat carrier down and does not count" "in_logF 1 'COMUNICATION LAN CARD ERROR' && ! in_logF 1 'Reciver : no received message'"
check "heartbeat cut: s2 retries its beats" "[ \$(nlines 2 'Sender ') -gt $ns ]"
ip -n "$ns2" link set eth1 up
n=$(nlines 2 'myStatus: 0 MY:MASTER PARTNER:SLAVE OK')
sandbox_wait 600 eval "[ \$(nlines 2 'myStatus: 0 MY:MASTER PARTNER:SLAVE OK') -gt $n ]"
check "heartbeat back: beats flow again, s2 still master" "[ \$(nlines 2 'myStatus: 0 MY:MASTER PARTNER:SLAVE OK') -gt $n ] && is_master 2"
check "heartbeat cut: never on both servers" "[ \$(both_seen $t) = 0 ]"

# ---------------------------------------------------------------- forged beats from a third address
t=$(now_ms)
asks=$(nlines 1 'special ask: slave -> master')
pids2="$(node_procs 2 tvsvca) $(node_procs 2 tvsvcb)"
# Sends until the receiver takes the connection (its listening socket is open only while it
# waits, and the partner's own beats come first).
forge() { # server message
  local before
  before=$(nlines "$1" 'not the partner')
  for _ in $(seq 600); do
    ip netns exec "$nsl" bash -c "exec 3<>/dev/tcp/198.51.100.$1/$PORT && printf '%s' '$2' >&3" 2>/dev/null
    [ "$(nlines "$1" 'not the partner')" -gt "$before" ] && return 0
    sandbox_deadline_check "s$1 to take a forged beat"
    sleep 0.1
  done
  return 1
}
check "forged beat to the slave (a slave asking) is refused" "forge 1 /process/0/2/20200101000000/1/"
check "forged beat to the master (a master) is refused" "forge 2 /process/1/1/20200101000000/0/"
# judged once each has read three more beats of its partner
n1=$(nlines 1 'MY:SLAVE PARTNER:MASTER OK')
n2=$(nlines 2 'MY:MASTER PARTNER:SLAVE OK')
sandbox_wait 600 eval "[ \$(nlines 1 'MY:SLAVE PARTNER:MASTER OK') -ge $((n1 + 3)) ] && [ \$(nlines 2 'MY:MASTER PARTNER:SLAVE OK') -ge $((n2 + 3)) ]"
check "forged beats: nothing changed" "is_master 2 && ! holds 1 && [ \$(nlines 1 'special ask: slave -> master') = $asks ] && [ \"\$(node_procs 2 tvsvca) \$(node_procs 2 tvsvcb)\" = '$pids2' ]"
check "forged beats: the refusal names the third address" "in_logF 1 'beat from 192.0.2.1:'"
check "forged beats: never on both servers" "[ \$(both_seen $t) = 0 ]"

# ---------------------------------------------------------------- a program stopped on each master in turn
# Both agents ask now (s1 since its program stopped, s2 since its carrier went), and that stays.
# A program stopped on the master makes both slaves that ask: each counts the other's beats and
# one of them takes over (the higher heartbeat address shows itself as master for a beat before
# it does, so that the two never go on crossing beats). Three times, on each new master.
m=2
for k in 1 2 3; do
  t=$(now_ms)
  kill -KILL $(node_procs $m tvsvca)
  sandbox_wait 600 eval "! holds $m"
  move "1 2" 120 "program stopped on s$m ($k)"
  check "program stopped on s$m ($k): never on both servers" "[ \$(both_seen $t) = 0 ]"
  m=$MOVED
done

# ---------------------------------------------------------------- both configured as master
node_stop 1
node_stop 2
ip -n "$ns1" addr del "$VIP/24" dev eth0 2>/dev/null
ip -n "$ns2" addr del "$VIP/24" dev eth0 2>/dev/null
sed -i 's/^MODE = 2$/MODE = 1/' "$work/node2/talvero/bin/ini/config.ini"
mv "$work/node1/talvero/log/TalveroHA.log" "$work/node1/talvero/log/first.log"
mv "$work/node2/talvero/log/TalveroHA.log" "$work/node2/talvero/log/first.log"
t=$(now_ms)
node_start 1
node_start 2
# Neither finds the address at its first pass, so both turn slave. As slaves the higher heartbeat
# address (s2) waits one beat for the lower to go first; when s1 has not read a beat by then (a
# slow first pass on a busy machine), s2 goes. Either way one of them takes the role.
move "1 2" 120 "both started as master"
w=$MOVED
# judged once the other has read three beats of the new master
n=$(nlines $((3 - w)) 'MY:SLAVE PARTNER:MASTER OK')
sandbox_wait 600 eval "[ \$(nlines $((3 - w)) 'MY:SLAVE PARTNER:MASTER OK') -ge $((n + 3)) ]"
check "both configured master: s$w took the role, s$((3 - w)) is slave and idle" "is_master $w && ! holds $((3 - w)) && runs_none $((3 - w))"
check "both master: both started as master" "in_logF 1 'Master CAgent()' && in_logF 2 'Master CAgent()'"
check "both master: never on both servers" "[ \$(both_seen $t) = 0 ]"

# ---------------------------------------------------------------- the samples
total=$(wc -l <"$work/samples")
gap=$(awk 'NR > 1 && $1 - p > m { m = $1 - p } { p = $1 } END { print m + 0 }' "$work/samples")
check "samples: $total taken, largest gap $gap ms, never on both servers" "[ $total -gt 100 ] && [ \$(both_seen 0) = 0 ]"
echo "fault -> address answering on the other server (ms):"
for k in "program killed on s1" "service-LAN carrier lost on s2" "gateway silent to s1" "both started as master"; do
  echo "  $k: answering ${MOVE_MS[$k]}, programs running ${SETTLE_MS[$k]}"
done
keep_logs
exit $fail
