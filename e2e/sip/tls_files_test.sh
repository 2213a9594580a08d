#!/usr/bin/env bash
# ZELK's TLS engines when a PEM file in /usr/talvero/bin is missing or unreadable (lhkey.pem
# missing or not a key; sacert.pem missing or a folder): each set-up of the module logs the
# failed step of both engines, the module's TLS connections (ZELK's own to the registrar and
# one the module opens to ZELK) are refused, nothing registers, and ZELK keeps running through
# the repeated set-ups (every 2 s here) and ends normally at SIGINT.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
pg_query "update sm_sip_registration set r_server_tls=1" >/dev/null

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
sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls-module.cfg" >"$kdir/kamailio.cfg"
sed "s|@DIR@|$kdir|g" "$top/e2e/sip/kamailio-tls.cfg" >"$kdir/tls.cfg"
ip netns exec "$(netns_name mod)" kamailio -f "$kdir/kamailio.cfg" -DD -E -Y "$kdir" -P "$kdir/kamailio.pid" \
  -m 64 -M 8 >>"$kdir/kamailio.log" 2>&1 &
kamailio=$!
sandbox_defer "kill -KILL $kamailio"
sandbox_wait 1200 test -S "$kdir/kamailio.ctl" || { cat "$kdir/kamailio.log"; exit 1; }

# name, what is done to the files, the step both engines must report
cases=(
  "key-missing|rm -f /usr/talvero/bin/lhkey.pem|Can not load key"
  "key-garbage|echo 'not a key' >/usr/talvero/bin/lhkey.pem|Can not load key"
  "sa-missing|rm -f /usr/talvero/bin/sacert.pem|Can not load SA certificate"
  "sa-folder|rm -f /usr/talvero/bin/sacert.pem; mkdir /usr/talvero/bin/sacert.pem|Can not load SA certificate"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name spoil step <<<"$c"
  echo "== $name"
  set -e
  rm -rf /usr/talvero/log/* /usr/talvero/bin/*.pem
  cp "$kdir/zelk.key" /usr/talvero/bin/lhkey.pem
  cp "$kdir/zelk.crt" /usr/talvero/bin/lhcert.pem
  cp "$kdir/ca.crt" /usr/talvero/bin/sacert.pem
  cp "$kdir/ca.crt" /usr/talvero/bin/cacert.pem
  eval "$spoil"
  start_zelk
  set +e
  # the registration check sets the module up again every 2 s: three set-ups at least, and
  # the refusal of ZELK's own connection and the end of its object
  sandbox_wait 600 sh -c "[ \$(cat /usr/talvero/log/*/PRINT/PRINT_*.log | grep -cF '[SipInitTlsServerSecurity] $step') -ge 3 ]"
  wait_for_log 'Client Handshake error' 60
  wait_for_log '[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CLOSED' 60
  log=$(print_log | tr -d '\r')
  client=$(grep -cF "[SipInitTlsClientSecurity] $step" <<<"$log")
  server=$(grep -cF "[SipInitTlsServerSecurity] $step" <<<"$log")
  echo "set-ups that logged the step: client $client, server $server"
  check "$name: every set-up logs the failed step of both engines" "[ $server -ge 3 ] && [ $client -ge $server ]"
  check "$name: no engine left unbuilt for want of room" "! grep -qF 'failed to construct TLS' <<<\"\$log\""
  check "$name: no TLS INIT OK" "! grep -qF 'TLS INIT OK' <<<\"\$log\""
  check "$name: ZELK's own connection refused" \
    "grep -qF 'Client Handshake error' <<<\"\$log\" && ! grep -qF 'Client Handshake success' <<<\"\$log\" && ! grep -qF 'TLS State changed to TLS Connected' <<<\"\$log\""
  check "$name: the object's connection ended" "grep -qF '[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CLOSED' <<<\"\$log\""

  # the module opens a TLS connection to ZELK: refused, no cipher agreed
  netns_exec mod timeout 60 openssl s_client -connect 192.0.2.10:5061 -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' \
    </dev/null >"$work/$name.client" 2>&1
  rc=$?
  check "$name: the module's connection refused" \
    "[ $rc != 0 ] && grep -qF 'Cipher is (NONE)' $work/$name.client || { cat $work/$name.client; false; }"
  wait_for_log "Server Handshake error" 60
  check "$name: server handshake error logged" "[ \$? = 0 ]"
  check "$name: never registered" "! log_has 'First registration succeeded'"
  check "$name: ZELK still running" "kill -0 $zelk_pid"
  stop_zelk
  check "$name: SIGINT: exit status 0" "[ \$? = 0 ]"
  rm -rf /usr/talvero/bin/sacert.pem
done
exit $fail
