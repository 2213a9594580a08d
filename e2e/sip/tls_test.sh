#!/usr/bin/env bash
# A module reached over TLS (kamailio's tls module as registrar on 5061 and as the proxy that
# relays the module's call): ZELK builds its TLS engines from the PEM files in /usr/talvero/bin,
# writes the client CA list file, registers over TLS (the location table shows the sips
# contact), answers and records a call that arrives over a TLS connection of the module's, and
# logs each connection's life (remote address, handshake, connected, terminated). A TLS
# connection from an address that is no module's is refused, and so is a registrar whose
# certificate no trusted CA signed.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
pg_query "update sm_sip_registration set r_server_tls=1" >/dev/null
# mu-law output, so that the recording can be compared byte for byte with what was sent
pg_query "update sm_etc_config set r_config_value='-e mu-law' where r_config_key='SOX_OPTION'" >/dev/null
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 3 sine 440 sine 660 remix - gain -3

kdir=$TALVERO_FSROOT/kamailio
mkdir -p "$kdir"
o() { openssl "$@" >>"$kdir/openssl.log" 2>&1; }
# two CAs; the registrar's certificate and ZELK's are signed by the first
for ca in ca other; do
  o req -x509 -newkey rsa:2048 -nodes -keyout "$kdir/$ca.key" -out "$kdir/$ca.crt" -days 2 -subj "/CN=$ca test CA"
done
cert() {  # name address ca
  o req -newkey rsa:2048 -nodes -keyout "$kdir/$1.key" -out "$kdir/$1.csr" -subj "/CN=$2" -addext "subjectAltName=IP:$2"
  o x509 -req -in "$kdir/$1.csr" -CA "$kdir/$3.crt" -CAkey "$kdir/$3.key" -CAcreateserial -out "$kdir/$1.crt" \
    -days 2 -copy_extensions copy
}
cert server 192.0.2.20 ca
cert zelk 192.0.2.10 ca
cp "$kdir/zelk.key" /usr/talvero/bin/lhkey.pem
cp "$kdir/zelk.crt" /usr/talvero/bin/lhcert.pem
cp "$kdir/other.crt" /usr/talvero/bin/sacert.pem
cp "$kdir/ca.crt" /usr/talvero/bin/cacert.pem

sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls-module.cfg" >"$kdir/kamailio.cfg"
sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls.cfg" >"$kdir/tls.cfg"
start_kamailio() {
  rm -f "$kdir/kamailio.ctl"
  # ip execs kamailio: $! is kamailio's own pid
  ip netns exec "$(netns_name mod)" kamailio -f "$kdir/kamailio.cfg" -DD -E -Y "$kdir" -P "$kdir/kamailio.pid" \
    -m 64 -M 8 >>"$kdir/kamailio.log" 2>&1 &
  kamailio=$!
  sandbox_defer "kill -KILL $kamailio"
  sandbox_wait 1200 test -S "$kdir/kamailio.ctl" || { cat "$kdir/kamailio.log"; exit 1; }
}
start_kamailio

start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; cat "$kdir/kamailio.log"; exit 1; }

# The module calls extension 2001 (a channel that keeps every call) through its proxy, which
# opens a TLS connection to ZELK's 5061. Its audio starts once ZELK records, and the call ends
# once all of the audio (3 s, 150 packets) has reached ZELK's interface.
sip_capture tls 'udp and src port 40000 and dst port 6300'
start_sipp tls call_tls.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'tls-%u@%s' -set ext 2001 192.0.2.20:5060
call=$sipp_pid
set +e
wait_for_log "CH[1] RECORDING START" 60 || echo "no recording on channel 1"
sip_info 5070 tls-1@192.0.2.20 1
sandbox_wait 600 sip_holds tls 150 ||
  echo "the capture holds $(sip_captured tls) packets of the call"
sip_info 5070 tls-1@192.0.2.20 2
wait $call
rc=$?
check "sipp call ended well" "[ $rc = 0 ] || { cat $work/tls.out; tail -50 $kdir/kamailio.log; false; }"
sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c 'select count(*) from sm_recfile') -ge 1 ]"
row=$(pg_query "select r_v_filename, r_rec_date, r_rec_rtime from sm_recfile where r_ext_num='2001'")
IFS='|' read -r vname rdate rhour <<<"$row"
rhour=$(printf %02d $((10#$rhour)))  # the row holds the hour as a number
final=/var/REC/Sonmar_Data/$rdate/$rhour/$vname
sandbox_wait 600 test -s "$final"
check "recording of 2001 converted" "[ -n '$vname' ] && [ -s '$final' ]"
sox "$final" -t raw "$work/recorded.ulaw" 2>/dev/null
echo "sent $(stat -c %s "$work/audio.ulaw") bytes, recorded $(stat -c %s "$work/recorded.ulaw" 2>/dev/null) bytes"
check "recorded audio equals the sent audio" "cmp -s '$work/audio.ulaw' '$work/recorded.ulaw'"
check "answer names channel 1's port" "grep -qF 'ANSWER PORT 6300' $work/tls.log"

log=$(print_log | tr -d '\r')
# ZELK's own connection to the registrar (client side) and the proxy's connection to ZELK
# (server side), each known by its handle in the log
conn_of() { grep -F -- "$1" <<<"$log" | sed -n '1s/.*connection \[\([^]]*\)\].*/\1/p'; }
client=$(conn_of "TLS State changed to handshake ready(1)")
server=$(conn_of "TLS State changed to handshake ready(2)")
echo "client connection [$client], server connection [$server]"
for line in "TLS : [Yes]" "SET : Contact[Contact:<sips:2000@192.0.2.10>]" "[CLIENT] CIPHER LIST = [AES128-SHA:@SECLEVEL=0]" \
    "TLS INIT OK (0)" "[SERVER] CIPHER LIST = [AES128-SHA:@SECLEVEL=0]" "TLS REMOTE IP = [192.0.2.20:5061]" \
    "Client Handshake success" "Server Handshake success" "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TCP_CONNECTED" \
    "connection [$client] - TLS State changed to handshake completed" "connection [$client] - TLS State changed to TLS Connected" \
    "connection [$server] - TLS State changed to handshake completed" "connection [$server] - TLS State changed to TLS Connected" \
    "AppTransportVerifyCertificateEventHandler(): [Cert Analysis - issued to:/CN=192.0.2.20"; do
  check "log: $line" "grep -qF -- \"\$line\" <<<\"\$log\""
done
check "the proxy's connection comes from the module's address" \
  "grep -qE 'TLS REMOTE IP = \[192\.0\.2\.20:[0-9]+\]' <<<\"\$(grep -v ':5061]' <<<\"\$log\")\""
check "the call came over TLS" "grep -qF 'SIP/2.0/TLS' <<<\"\$(cat /usr/talvero/log/*/SIP/SIP_*.log)\""
check "no CA list problem" "! grep -qF 'Can not set client CA list' <<<\"\$log\""
check "client CA list file: the two CAs and ZELK's certificate" "[ \$(grep -c 'BEGIN CERTIFICATE' /usr/talvero/bin/csacert.pem) = 3 ]"
dump=$(netns_exec mod kamcmd -s "unix:$kdir/kamailio.ctl" ul.dump)
check "location holds ZELK's sips contact" "grep -qF 'sips:2000@192.0.2.10:5061;transport=tls' <<<\"\$dump\""

# A TLS client at an address that is no module's is refused before its handshake.
ip -n "$(netns_name mod)" addr add 192.0.2.30/24 dev zeth0
netns_exec mod timeout 60 openssl s_client -bind 192.0.2.30:0 -connect 192.0.2.10:5061 -tls1 \
  -cipher 'AES128-SHA:@SECLEVEL=0' </dev/null >"$work/stranger.log" 2>&1
rc=$?
check "stranger's handshake refused (access denied, no cipher)" \
  "[ $rc != 0 ] && grep -qF 'alert access denied' $work/stranger.log && grep -qF 'Cipher is (NONE)' $work/stranger.log || { cat $work/stranger.log; false; }"
wait_for_log "refused: not a module's address" 60
stranger=$(print_log | tr -d '\r' | grep -F "refused: not a module's address" | sed -n '1s/.*connection \[\([^]]*\)\].*/\1/p')
# (the connection's end is logged after the refusal)
wait_for_log "connection [$stranger] - TLS State changed to terminated(" 60
log=$(print_log | tr -d '\r')
check "stranger's address logged and refused" "grep -qE 'TLS connection from \[192\.0\.2\.30:[0-9]+\] refused' <<<\"\$log\""
check "stranger's connection: handshake failed, terminated" \
  "grep -qF 'connection [$stranger] - TLS State changed to handshake failed (3)' <<<\"\$log\" && grep -qF 'connection [$stranger] - TLS State changed to terminated(' <<<\"\$log\""
check "still registered: no new handshake with the stranger" "[ \$(grep -c 'Server Handshake success' <<<\"\$log\") = 1 ]"

# The module goes away: both of its connections end.
kill -TERM $kamailio
(sleep 10; kill -KILL $kamailio 2>/dev/null) &
stopper=$!
wait $kamailio
kill $stopper 2>/dev/null
for c in "$client" "$server"; do
  wait_for_log "connection [$c] - TLS State changed to terminated(" 60
  check "connection [$c] terminated" "[ \$? = 0 ]"
done
check "TCP connection closed" "wait_for_log '[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CLOSED' 60"
stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"

# ZELK no longer trusts the registrar's CA: the handshake fails and nothing registers.
set -e
cp "$kdir/other.crt" /usr/talvero/bin/cacert.pem
rm -rf /usr/talvero/log/*
start_kamailio
start_zelk
set +e
wait_for_log "certificate refused" 60
check "untrusted registrar refused" "[ \$? = 0 ]"
wait_for_log "TLS State changed to terminated(" 60
log=$(print_log | tr -d '\r')
for line in "TLS REMOTE IP = [192.0.2.20:5061]" "Client Handshake success" \
    "AppTransportVerifyCertificateEventHandler() certificate problem: [" "TLS State changed to handshake failed (4)" \
    "TLS State changed to terminated(4)"; do
  check "log: $line" "grep -qF -- \"\$line\" <<<\"\$log\""
done
check "never connected" "! grep -qF 'TLS State changed to TLS Connected' <<<\"\$log\""
# judged once the next connection check (2 s here) has been refused too
sandbox_wait 600 eval '[ "$(print_log | grep -cF "certificate refused")" -ge 2 ]'
check "refused again at the next connection check" "[ \$(print_log | grep -cF 'certificate refused') -ge 2 ]"
check "not registered" "! log_has 'First registration succeeded'"
check "key files still there, no key in the log" "[ -s /usr/talvero/bin/lhkey.pem ] && ! grep -rq 'PRIVATE KEY' /usr/talvero/log"
stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
