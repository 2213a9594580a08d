#!/usr/bin/env bash
# The monitor's watchdog and the listener, with stand-ins for the recorder and the relay:
# tvdaemon (started by tvmanager) starts both when they are missing, starts them again within
# their check interval when they are killed by hand, with a clean signal mask, and mails the
# recorder's restart to the form handler (a sink on port 80 of the recorder's namespace). A
# request on TCP 9999 is answered and stops the recorder (SIGTERM; SIGKILL 2 s later when it
# ignores SIGTERM), and the watchdog starts it again; invalid, split and half-sent requests;
# a stop with a silent connection open.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
source "$top/e2e/tvmanager/lib.sh"
tvm_enter "$@"

tvm_sandbox "recording check=3" "ftp check=3"
tvm_standins ZELK FileRelay
sink=$TALVERO_FSROOT/sink
TVM_SHOW=("$out/start" "$out/stop")
tvm_sinks rec "$sink"
pg_query "insert into sm_etc_config values ('xprocess', 'alert_rate', '1')" >/dev/null
pg_query "insert into sm_fault_user values (1, 'Ops', 'ops@example.org')" >/dev/null

row_exists() { [ "$(pg_query "select count(*) from sm_log_info where r_log_contents = \$\$$1\$\$")" != 0 ]; }
rows_like() { pg_query "select count(*) from sm_log_info where r_log_contents like \$\$$1\$\$"; }
request() { netns_exec rec "$TVM_PY" "$TVM_PEERS" request 9999 "$@"; }
# the request and its reply, on the wire
REQ=0001020220000000
REPLY=0001000f00000000

tvm_run "$out/start" netns_exec rec "$bin/tvmanager" start
tvm_wait_for 1200 tvm_pidfile_complete

# ---- both programs are missing: started without a mail (the checks begin after 3 + 3 s)
tvm_wait_for 1200 tvm_watched_pid ZELK
tvm_wait_for 1200 tvm_watched_pid FileRelay
for n in ZELK FileRelay; do
  tvm_wait_for 600 row_exists "[MONITOR] $n process does not exist. It will be loaded now."
  [ "$(cut -d' ' -f2 "/usr/talvero/log/$n.starts")" = 0000000000000000 ] ||
    tvm_fail "$n started with blocked signals: $(cat "/usr/talvero/log/$n.starts")"
done
grep -q "ZELK START!!!!" "$out/start" && tvm_fail "a missing pid file was treated as a crash"

# ---- killed by hand: started again within the check interval, the recorder's restart mailed
zelk=$(tvm_watched_pid ZELK) relay=$(tvm_watched_pid FileRelay)
t0=$(date +%s%N)
kill -KILL "$zelk" "$relay"
tvm_wait_for 1200 eval '[ -n "$(tvm_watched_pid ZELK)" ] && [ -n "$(tvm_watched_pid FileRelay)" ]'
ms=$((($(date +%s%N) - t0) / 1000000))
# a check runs when more than 3 s have passed, seen at 3-s alarms: every 6 s; an hour's check
# interval (the default) would not restart them at all within the wait. The bound is the suite's
# for a program's start on a loaded machine (the same checks also run the system check).
((ms < 120000)) || tvm_fail "restarts took $ms ms"
[ "$(tvm_watched_pid ZELK)" != "$zelk" ] && [ "$(tvm_watched_pid FileRelay)" != "$relay" ] || tvm_fail "same pids"
tvm_expect_in "$out/start" "ZELK START!!!!"
# On a busy machine the system check (run with every program check) may mail a CPU alert to the
# same sink: the mails are told apart by their subjects.
alerts='subject=(CPU|Memory|Disk)\+alert&'
mails() { grep -LE "$alerts" "$sink"/http-* 2>/dev/null; }
tvm_wait_for 600 eval '[ -n "$(mails)" ]'
mail=$(cat $(mails))
for part in $'POST http://192.0.2.10/work/interface/ProcSendControl.php HTTP/1.1\r' $'Host: 192.0.2.10\r' \
  "from=administrator%40localhost&to=ops%40example.org&subject=ZELK&memo=ZELK+START&type=mail2"; do
  grep -qxF -- "$part" <<<"$mail" || tvm_fail "mail lacks '$part': $mail"
done
# one recipient row for each mail sent (the row is written just before its mail goes out)
recipient_rows() { rows_like '[SENDMAIL] [idx]=1, [name]=Ops, [email]=ops@example.org'; }
sandbox_wait 600 eval '[ "$(recipient_rows)" = "$(ls "$sink" | grep -c http)" ]' ||
  tvm_fail "recipient rows: $(recipient_rows) for $(ls "$sink" | grep -c http) mails"
for n in ZELK FileRelay; do
  [ "$(tail -1 "/usr/talvero/log/$n.starts" | cut -d' ' -f2)" = 0000000000000000 ] || tvm_fail "$n: blocked signals"
done

# ---- a pid file naming another program (a reused pid) counts as not running. Its restart row
# comes in a later check than the one that restarted the killed relay: by then that check is
# over, and a mail of the relay's restart would have its recipient row; the mails are posted
# without waiting for an answer, so they are counted once every row's mail has come.
relay_starts() { rows_like '[MONITOR] FileRelay process does not exist. It will be loaded now.'; }
n=$(relay_starts)
printf '%s' $$ >/usr/talvero/pid/FileRelay.pid
tvm_wait_for 600 eval '[ "$(relay_starts)" -gt '"$n"' ]'
tvm_wait_for 600 eval '[ "$(recipient_rows)" = "$(ls "$sink" | grep -c http)" ]'
[ "$(mails | wc -l)" = 1 ] || tvm_fail "the relay's restart was mailed too"
tvm_wait_for 1200 tvm_watched_pid FileRelay

# ---- port 9999: the reply, then SIGTERM; the watchdog starts the recorder again
zelk=$(tvm_watched_pid ZELK)
read -r reply secs < <(request $REQ)
[ "$reply" = $REPLY ] || tvm_fail "reply '$reply'"
tvm_wait_for 600 eval "! kill -0 $zelk 2>/dev/null"
tvm_wait_for 600 row_exists "[LISTENER] kill -TERM $zelk"
tvm_wait_for 1200 eval '[ -n "$(tvm_watched_pid ZELK)" ] && [ "$(tvm_watched_pid ZELK)" != '"$zelk"' ]'
ended=$zelk  # the listener's look 2 s after its SIGTERM is judged below, once it is surely over
[ "$(rows_like '[LISTENER] Client = 127.0.0.1:%')" -ge 1 ] || tvm_fail "the peer is not logged"
tvm_wait_for 600 row_exists "[LISTENER] version = 0x0100, command = 0x0202, option = 0x0020, length = 0x0000"

# ---- a recorder that ignores SIGTERM gets SIGKILL after 2 s; a request in two pieces, the
# second sent once the listener has looked at the first alone (peers.py split). The request
# comes at least a watchdog interval (3 s) after the last SIGTERM, whose 2-s look is then due:
# the listener runs it before it reads this request.
touch /usr/talvero/conf/ZELK.ignore-term
zelk=$(tvm_watched_pid ZELK)
kill -KILL "$zelk"
tvm_wait_for 1200 eval '[ -n "$(tvm_watched_pid ZELK)" ] && [ "$(tvm_watched_pid ZELK)" != '"$zelk"' ]'
zelk=$(tvm_watched_pid ZELK)
rm /usr/talvero/conf/ZELK.ignore-term
t0=$(date +%s%N)  # before the request: the SIGTERM, and 2 s later the SIGKILL, come after it
read -r reply secs < <(netns_exec rec "$TVM_PY" "$TVM_PEERS" split 9999 "$(tvm_pid LISTENER)" 00010202 20000000)
[ "$reply" = $REPLY ] || tvm_fail "split request: reply '$reply'"
tvm_wait_for 600 eval "! kill -0 $zelk 2>/dev/null"
ms=$((($(date +%s%N) - t0) / 1000000))
tvm_wait_for 600 row_exists "[LISTENER] kill -TERM $zelk"
tvm_wait_for 600 row_exists "[LISTENER] kill -9 $zelk"
((ms >= 2000)) || tvm_fail "a recorder that ignores SIGTERM was killed $ms ms after the request"
# this stop began after the earlier one's look had run: that look sent no SIGKILL
[ "$(rows_like "[LISTENER] kill -9 $ended")" = 0 ] || tvm_fail "SIGKILL sent to a recorder that had ended"
tvm_wait_for 1200 tvm_watched_pid ZELK

# ---- invalid requests: logged, no reply, the recorder untouched
zelk=$(tvm_watched_pid ZELK)
read -r reply secs < <(request 0001020221000000)
[ "$reply" = - ] || tvm_fail "an invalid target was answered: $reply"
read -r reply secs < <(request 0002020220000000)
[ "$reply" = - ] || tvm_fail "an invalid version was answered: $reply"
tvm_wait_for 600 row_exists "[LISTENER] Invalid target"
tvm_wait_for 600 row_exists "[LISTENER] Invalid version"

# ---- a half-sent request cannot hold the port: the next client is served after its deadline
# (5 s, never earlier), well before the silent one closes (120 s; the clients wait up to 100 s
# for a reply). The next client connects once the listener has taken the silent one; the
# deadline's row is written before the port is served again. Meanwhile the listener looks at
# the part it has now and then: it does not spin on it (well under 1 s of processor time in
# those 5 s; a spin takes most of them).
clients() { rows_like '[LISTENER] Client = 127.0.0.1:%'; }
timeouts() { rows_like '[LISTENER] request time-out: the connection is closed'; }
# cpu_ms PID: processor time the process has used, user and system, in ms
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / hz) }' "/proc/$1/stat"; }
listener=$(tvm_pid LISTENER)
cpu0=$(cpu_ms "$listener")
n=$(clients) to=$(timeouts)
t0=$(date +%s%N)
netns_exec rec "$TVM_PY" "$TVM_PEERS" hold 9999 00010202 120 &
holder=$!
sandbox_defer "kill $holder"
tvm_wait_for 600 eval '[ "$(clients)" -gt '"$n"' ]'
# the invalid requests, read before the listener took this connection, stopped nothing
[ "$(rows_like "[LISTENER] kill -TERM $zelk")" = 0 ] && [ "$(tvm_watched_pid ZELK)" = "$zelk" ] ||
  tvm_fail "an invalid request stopped the recorder"
read -r reply secs < <(request $REQ)
ms=$((($(date +%s%N) - t0) / 1000000))
[ "$reply" = $REPLY ] || tvm_fail "the client after a silent one: reply '$reply'"
[ "$(timeouts)" -gt "$to" ] || tvm_fail "the client after a silent one was served before its deadline"
((ms >= 5000)) || tvm_fail "served $ms ms after the silent one started"
cpu=$(($(cpu_ms "$listener") - cpu0))
((cpu < 1000)) || tvm_fail "the listener used $cpu ms of processor time while a part of a request waited"
tvm_wait_for 1200 eval '[ -n "$(tvm_watched_pid ZELK)" ] && [ "$(tvm_watched_pid ZELK)" != '"$zelk"' ]'

# ---- a stop while silent peers hold the listener: it ends on its SIGTERM at once, dropping
# the peer it serves. Three of them, each dropped at its 5-s deadline and followed by the next,
# hold it for 15 s, however late the cascade comes. The listener's lines (in its own order in
# the daemon's output) show that it had not dropped all three before its SIGTERM, nor dropped
# any between its SIGTERM and its end. The stop is orderly or, forced after tvmanager's whole
# grace (tvm_stop), it had come past the listener: its end row was written before the kill.
drops() {  # unanswered connections the listener dropped, in the lines of the sed range $1
  sed -n "$1p" "$out/start" | grep -oE '\[LISTENER\] \[request time-out: |ClientRequest : Signal is raised' | wc -l
}
before='1,/\[LISTENER\] \[ProcessListener : SIGTERM\]/'
after='/\[LISTENER\] \[ProcessListener : SIGTERM\]/,/\[LISTENER\] \[Listener is terminated\]/'
n=$(clients) dropped=$(drops "$before")
for h in 1 2 3; do
  netns_exec rec "$TVM_PY" "$TVM_PEERS" hold 9999 0001 120 &
  sandbox_defer "kill $!"
done
tvm_wait_for 600 eval '[ "$(clients)" -gt '"$n"' ]'
if tvm_stop "$out/stop" row_exists "[LISTENER] Listener is terminated"; then
  tvm_wait_for 600 row_exists "[LISTENER] Listener is terminated"
  tvm_wait_for 600 row_exists "[TVDAEMON] tvaemon is terminated"
fi
tvm_expect_in "$out/start" "tvdaemon: [LISTENER] [ProcessListener : SIGTERM]"
(($(drops "$before") - dropped < 3)) || tvm_fail "the listener's SIGTERM came after it had dropped the silent peers"
[ "$(drops "$after")" = 0 ] || tvm_fail "the listener dropped a silent peer after its SIGTERM before it ended"
echo ok
