#!/usr/bin/env bash
# A module over TLS (kamailio's tls module as registrar on 5061 and as the proxy of the module's
# calls): at set-up ZELK creates the module's transport connection object, which reports ready,
# connects (connecting, TCP connected) and carries the registration; a call the proxy relays
# over that same connection is answered and recorded. A request over a TLS connection the
# module opens whose Via advertises an alias: ZELK logs the alias and the remote address and
# enables the connection for reuse, unless the alias names another host. When the module goes
# away the object's connection is closed and the object terminated.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
pg_query "update sm_sip_registration set r_server_tls=1" >/dev/null
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 2 sine 440

kdir=$TALVERO_FSROOT/kamailio
mkdir -p "$kdir"
o() { openssl "$@" >>"$kdir/openssl.log" 2>&1; }
o req -x509 -newkey rsa:2048 -nodes -keyout "$kdir/ca.key" -out "$kdir/ca.crt" -days 2 -subj "/CN=ca test CA"
cert() {  # name address
  o req -newkey rsa:2048 -nodes -keyout "$kdir/$1.key" -out "$kdir/$1.csr" -subj "/CN=$2" -addext "subjectAltName=IP:$2"
  o x509 -req -in "$kdir/$1.csr" -CA "$kdir/ca.crt" -CAkey "$kdir/ca.key" -CAcreateserial -out "$kdir/$1.crt" \
    -days 2 -copy_extensions copy
}
cert server 192.0.2.20
cert zelk 192.0.2.10
cp "$kdir/zelk.key" /usr/talvero/bin/lhkey.pem
cp "$kdir/zelk.crt" /usr/talvero/bin/lhcert.pem
cp "$kdir/ca.crt" /usr/talvero/bin/sacert.pem
cp "$kdir/ca.crt" /usr/talvero/bin/cacert.pem

sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls-reuse.cfg" >"$kdir/kamailio.cfg"
sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls.cfg" >"$kdir/tls.cfg"
rm -f "$kdir/kamailio.ctl"
ip netns exec "$(netns_name mod)" kamailio -f "$kdir/kamailio.cfg" -DD -E -Y "$kdir" -P "$kdir/kamailio.pid" \
  -m 64 -M 8 >>"$kdir/kamailio.log" 2>&1 &
kamailio=$!
sandbox_defer "kill -KILL $kamailio"
sandbox_wait 1200 test -S "$kdir/kamailio.ctl" || { cat "$kdir/kamailio.log"; exit 1; }

start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; cat "$kdir/kamailio.log"; exit 1; }
set +e
log=$(print_log | tr -d '\r')
first_line() { grep -nF -- "$1" <<<"$log" | head -1 | cut -d: -f1; }
ready=$(first_line "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_READY")
connecting=$(first_line "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CONNECTING")
connected=$(first_line "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TCP_CONNECTED")
registering=$(first_line "Registering to: [sip:192.0.2.20]")
echo "lines: ready $ready, connecting $connecting, TCP connected $connected, first REGISTER $registering"
check "object states in order, all before the first REGISTER" \
  "[ -n '$ready' ] && [ -n '$registering' ] && [ $ready -lt $connecting ] && [ $connecting -lt $connected ] && [ $connected -lt $registering ]"
check "no object left uncreated" "! grep -qF 'Failed to create a connection object' <<<\"\$log\""
check "connected at once: no insertion failure" "! grep -qF 'AppConnStateChangedEv()(' <<<\"\$log\""
check "one connection of ZELK's carries every REGISTER" "[ \$(grep -c 'handshake ready(1)' <<<\"\$log\") = 1 ]"

# Call 1 (sipp from 5070): the proxy relays it over the connection ZELK registered over. Its
# audio starts once ZELK records; the call ends once the audio (2 s) has reached ZELK.
sip_capture one 'udp and src port 40000 and dst port 6300'
start_sipp one call_tls.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'one-%u@%s' -set ext 2001 192.0.2.20:5060
call=$sipp_pid
wait_for_log "CH[1] RECORDING START" 60 || echo "no recording on channel 1"
sip_info 5070 one-1@192.0.2.20 1
sandbox_wait 600 sip_holds one 100 ||
  echo "the capture holds $(sip_captured one) packets of the call"
sip_info 5070 one-1@192.0.2.20 2
wait $call
rc=$?
check "call over the object's connection ended well" "[ $rc = 0 ] || { cat $work/one.out; tail -30 $kdir/kamailio.log; false; }"
log=$(print_log | tr -d '\r')
check "no connection of the module's was accepted for it" "! grep -qF 'handshake ready(2)' <<<\"\$log\""
check "still one connection of ZELK's" "[ \$(grep -c 'handshake ready(1)' <<<\"\$log\") = 1 ]"
check "the call came over TLS" "grep -qF 'SIP/2.0/TLS' <<<\"\$(cat /usr/talvero/log/*/SIP/SIP_*.log)\""
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 1 ]"
check "call 1 recorded" "[ \$(pg_query 'select count(*) from sm_recfile') -ge 1 ]"

# The module opens TLS connections to ZELK and sends a request whose Via advertises an alias:
# its own address (enabled for reuse), then another host's (refused).
# (its connection stays open until the test has seen what it judges: ZELK's handling of the
# alias, which ends with "connection already", the Nth time for the Nth client, and the answer)
reuse_client() {  # name via-host N [answered]
  printf 'OPTIONS sip:2000@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/TLS %s:5061;branch=z9hG4bK%s;alias\r\nMax-Forwards: 70\r\nFrom: <sip:m@192.0.2.20>;tag=%s\r\nTo: <sip:2000@192.0.2.10>\r\nCall-ID: %s@192.0.2.20\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n' \
    "$2" "$1" "$1" "$1" >"$work/$1.req"
  # (-quiet ignores the end of its input: it runs until it is ended)
  netns_exec mod timeout 120 openssl s_client -quiet -connect 192.0.2.10:5061 -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' \
    -cert "$kdir/server.crt" -key "$kdir/server.key" <"$work/$1.req" >"$work/$1.out" 2>&1 &
  local client=$!
  sandbox_wait 600 eval "[ \$(print_log | grep -cF 'Sipm_SipEvTransportConnectionServerReuse() - connection already') -ge $3 ]"
  [ -z "${4:-}" ] || sandbox_wait 600 grep -qF 'SIP/2.0 ' "$work/$1.out"
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
}
reuse_client own 192.0.2.20 1 answered
check "the module's request was answered over its connection" "grep -qF 'SIP/2.0 ' $work/own.out || { cat $work/own.out; false; }"
log=$(print_log | tr -d '\r')
reuse=$(grep -F 'Sipm_SipEvTransportConnectionServerReuse() - ' <<<"$log" | sed 's/.*Sipm_SipEvTransportConnectionServerReuse() - //')
echo "$reuse"
check "reuse: the advertised address" "grep -qxF 'advertised-address 192.0.2.20:5061(192.0.2.20,5061)' <<<\"\$reuse\""
check "reuse: the remote address, the module's own port" \
  "grep -qE '^remote address \[192\.0\.2\.20:[0-9]+\]$' <<<\"\$reuse\" && ! grep -qxF 'remote address [192.0.2.20:5061]' <<<\"\$reuse\""
check "reuse: enabled, then done" \
  "[ \"\$(sed -E 's/\\(.*\$//; s/ \\[.*\$//' <<<\"\$reuse\" | tr '\\n' '|')\" = 'advertised-address 192.0.2.20:5061|remote address|connection enabled|connection already|' ]"
check "no insertion failure" "! grep -qF 'Insertion fail' <<<\"\$log\""
check "the module's connection was accepted" "grep -qF 'handshake ready(2)' <<<\"\$log\""

reuse_client other 192.0.2.99 2
log=$(print_log | tr -d '\r')
check "reuse: another host's alias is not inserted" \
  "grep -qF 'advertised-address 192.0.2.99:5061(192.0.2.99,5061)' <<<\"\$log\" && grep -qE 'Sipm_SipEvTransportConnectionServerReuse\(\)\(-?[0-9]+\) - Insertion fail' <<<\"\$log\""

# The module goes away: the object's connection closes, then the object ends (judged on the
# lines after the kill: the connection check may set up another object later).
ends() { print_log | grep -cF "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TERMINATED"; }
ended=$(ends)
before=$(print_log | wc -l)
kill -TERM $kamailio
(sleep 10; kill -KILL $kamailio 2>/dev/null) &
stopper=$!
wait $kamailio
kill $stopper 2>/dev/null
# (closed first, then terminated: the last of them waited for)
sandbox_wait 600 eval '[ "$(ends)" -gt "$ended" ]'
log=$(print_log | tr -d '\r' | tail -n +$((before + 1)))
closed=$(grep -nF "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CLOSED" <<<"$log" | head -1 | cut -d: -f1)
terminated=$(grep -nF "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TERMINATED" <<<"$log" | head -1 | cut -d: -f1)
check "closed, then terminated" "[ -n '$closed' ] && [ -n '$terminated' ] && [ $closed -lt $terminated ]"
stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
