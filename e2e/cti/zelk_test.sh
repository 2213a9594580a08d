#!/usr/bin/env bash
# ZELK on the CTI link against the module simulator (ctisim, dropping 5 % of what it receives)
# and sipp as the module's registrar and caller, ZELK on real PostgreSQL: the login payload with
# the module's account, the extension pages of 51 channels (50 + 1), presence, the first REGISTER
# soon after the login answer, again after an agent reload; record-key and secret requests during calls; a restart request;
# a module that stops answering pings (periods shortened by ZELK_CTI_PERIOD_DIVISOR) and comes
# back; the SIP password in no log line.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export SANDBOX_LINK_QUEUES=1  # this test uses ZELK's CTI link
source "$top/e2e/servers/common.sh"
CHECK=$top/e2e/cti/zelk_check.py
set -e
servers_sandbox
ip -n "$(netns_name rec)" route add 224.0.0.0/4 dev zeth0
ip -n "$(netns_name mod)" route add 224.0.0.0/4 dev zeth0
# Keep-alive on; recordings kept as mu-law (the secret stretch stays 0xFF byte for byte); channels 13..51 on the module too (odd ones keep on demand only).
pg_query "update sm_etc_config set r_config_value='Y' where r_group_key='SYSTEM' and r_config_key='IPKTS_KEEP_ALIVE_CHECK';
  update sm_etc_config set r_config_value='-e mu-law' where r_group_key='ZELK' and r_config_key='SOX_OPTION';
  insert into sm_ch_info (r_ch_num, r_sys_code, r_ext_num, r_ext_mac, r_ext_key, r_ext_ip, r_auto_yn, r_rec_yn, r_log_yn)
  select n, 'GW001', (2000 + n)::text, '', '', '192.0.2.' || (100 + n), case when n % 2 = 0 then 'ACR' else 'N' end, 'Y', 'Y'
  from generate_series(13, 51) n" >/dev/null
# 600 s: longer than the test may run (the calls last until the test ends them)
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 600 sine 440 sine 660 remix - gain -3

# The module: login answer (result 0000, 512 channels) to ZELK's registration payload, ping answers.
mkfifo "$work/sim.in"
netns_exec mod "$build/tools/ctisim/ctisim" --addr 192.0.2.20 --sysid 1 --drop 5 --seed $$ \
  --onreg 010f00000000 --rule 0105 0106000000000d2d00020000041800020200 \
  --rule 0109 010a000000000d2d00020000 <"$work/sim.in" >"$work/sim.out" 2>&1 &
sandbox_defer "kill $!"
exec 7>"$work/sim.in"
sim() { echo "$*" >&7; }
simcount() { grep -c "$1" "$work/sim.out" || true; }

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
# The 60-s registration check far away: the REGISTER must come from the link login.
ZELK_SIP_CHECK_SECONDS=3600 ZELK_CTI_PERIOD_DIVISOR=20 start_zelk
set +e

sandbox_wait 600 grep -q '^APP 0308' "$work/sim.out"
check "login: presence start after the login answer" "grep -q '^APP 030800000000' $work/sim.out"
mac=$(ip -n "$(netns_name rec)" -br link show zeth0 | awk '{print $3}' | tr -d :)
check "login payload: hardware address, own address, the module's account, 512, version" \
  "/usr/bin/python3 $CHECK reg $work/sim.out $mac c000020a 2000 secret 1.0.0"
pg_query "select r_ch_num - 0, r_ext_num, case when r_auto_yn = 'ACR' then 0 else 1 end from sm_ch_info
  where r_sys_code = 'GW001' order by r_ch_num" | awk -F'|' '{ print NR, $2, $3 }' >"$work/pages.want"
# (every page may come later than the presence start, after a retransmission: waited for)
pages_of() { /usr/bin/python3 "$CHECK" pages "$work/sim.out" "$1" <"$work/pages.want"; }
sandbox_wait 600 pages_of 1
check "extension pages: sm_ch_info's channels, pages of 50 and 1" "pages_of 1"
sandbox_wait 600 grep -q '^REGISTER ' "$work/registrar.msgs"
login=$(log_ms "CallbackFuncCR] LOGIN" 2>/dev/null)
[ -z "$login" ] && login=$(log_ms "-LOGIN")
delay=$(/usr/bin/python3 "$CHECK" regtime "$work/registrar.msgs" "$login")
# (only the login can have caused it: the periodic check is an hour away; 60 s, a registration's bound)
check "first REGISTER within 60 s of the login answer (${delay} ms)" "[ -n '$delay' ] && [ '$delay' -ge 0 ] && [ '$delay' -lt 60000 ]"
wait_for_log "First registration succeeded" 60
events_stored() { sandbox_wait 600 sh -c "[ \$(psql -X -A -t -c \"select count(distinct r_log_type) from sm_log_info where r_log_type in ($1)\") = $2 ]"; }
check "events 1111, 1110, 1121, 1130 stored" "events_stored \"'1111','1110','1121','1130'\" 4"

# Calls: A on 2001 (keeps every call), C on 2007 (keeps on demand only, index 7 of the module),
# each until the test ends it (an INFO).
start_sipp callA call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 40000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callA-%u@%s' -set ext 2001 192.0.2.10:5060
callA=$sipp_pid
start_sipp callC call_held.xml -i 192.0.2.20 -p 5072 -mi 192.0.2.20 -mp 40010 -m 1 -timeout 600 -timeout_error \
  -cid_str 'callC-%u@%s' -set ext 2007 192.0.2.10:5060
callC=$sipp_pid
wait_for_log "CH[1] RECORDING START" 60
wait_for_log "CH[7] RECORDING START" 60
# The bytes of extension $1's recording so far: a 44-byte header, then 8000 a second, written
# through a stdio buffer (what it holds is recorded but not yet in the file) of at most 8 KB or
# the file's block size.
recorded() { local n; n=$(stat -c %s /var/REC/Sonmar_Data_Temp/*/*/*-"$1"*.wav 2>/dev/null | head -1); echo "${n:-0}"; }
# A wait until extension $2's recording holds $1 bytes.
recorded_to() { sandbox_wait 600 eval "[ \$(recorded $2) -ge $1 ]" || echo "$2's recording did not reach $1 bytes"; }
# 3 s of call A before its secret stretch: a stretch blanked from the call's start shows.
recorded_to 24000 2001
buffered=$(stat -c %o /var/REC/Sonmar_Data_Temp/*/*/*-2001*.wav 2>/dev/null | head -1)
buffered=$((${buffered:-0} > 8192 ? ${buffered:-0} : 8192))
before_on=$(recorded 2001)
sim send 010d000000000d380003000701     # record key on 2007
sim send 0110000000000d390003000101     # 2001 secret from now
wait_for_log "SECRET [2001] CODE=1" 60
on_at=$(recorded 2001)
wait_for_log "ODR[2007] AUTO=0, BLOCK=1" 60
sA=$(req --expect 40960 --quiet 20000 19000 '/SONMAR/M/A/' >"$work/status.A"; /usr/bin/python3 "$CLIENT" status "$work/status.A")
check "status: 2007 kept on demand (7) during its call" "grep -qE '\|2007\|7\|' <<<\"\$sA\""
# A recording is catalogued from 8001 bytes (just over a second) on: call C lasts that long,
# however fast the steps above went.
recorded_to $((44 + 8001)) 2007
sip_info 5072 callC-1@192.0.2.20
# the secret for 3 s of call A's recording, then 3 s more of the call after it
recorded_to $((on_at + 24000)) 2001
before_off=$(recorded 2001)
sim send 0110000000000d390003000100     # and no longer
wait_for_log "SECRET [2001] CODE=0" 60
after_off=$(recorded 2001)
recorded_to $((after_off + 24000)) 2001
before_end=$(recorded 2001)
sip_info 5070 callA-1@192.0.2.20
for c in callA callC; do
  wait ${!c}
  rc=$?
  check "sipp $c ended well" "[ $rc = 0 ] || { cat $work/$c.out; false; }"
done
# The catalogue rows of the extensions given (a row is written once its recording is complete),
# in one query: each try of a wait costs a client's start.
rows() { local e; e=$(printf ",'%s'" "$@"); pg_query "select count(*) from sm_recfile where r_ext_num in (${e#,})"; }
sandbox_wait 600 eval '[ "$(rows 2001 2007)" = 2 ]'
check "the on-demand mark kept call C (row and recording)" "[ \"\$(rows 2007)\" = 1 ] && sandbox_wait 600 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2007*.wav'"
sandbox_wait 600 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2001*.wav' >/dev/null
f=$(ls /var/REC/Sonmar_Data/*/*/*-2001*.wav 2>/dev/null | head -1)
sox "$f" -t raw -e mu-law -r 8000 -c 1 "$work/a.ulaw" 2>/dev/null
# The stretch, in bytes of the recording, whatever the machine's pace: the bytes recorded between
# the secret mark's log line and the request to end it at least (what the buffer held at the
# first is not counted), those from before the mark's request to after its end's log line at
# most (with what the buffer held at the second); then the call goes on for the bytes recorded
# after the end's log line, less what the buffer held.
least=$((before_off - on_at - buffered)) most=$((after_off + buffered - before_on)) tail=$((before_end - after_off - buffered))
check "the secret stretch of call A, and only it, is 0xFF ($least to $most bytes, $tail after it)" \
  "/usr/bin/python3 $CHECK ffrun $work/a.ulaw $least $most $tail"

# An agent reload naming a channel sends its module's extension pages again.
served 20000 "/SONMAR/C/2001" >/dev/null
sandbox_wait 600 pages_of 2
check "agent reload: the extension pages again" "pages_of 2"

# Restart request: the link is opened again at once and the login runs again.
regs=$(simcount '^REG ')
logins=$(simcount '^APP 0105')
sim send 010e00000000
sandbox_wait 600 sh -c "[ \$(grep -c '^APP 0105' $work/sim.out) -gt $logins ]"
check "restart: a new link registration and login" "[ \$(simcount '^REG ') -gt $regs ] && [ \$(simcount '^APP 0105') -gt $logins ] && wait_for_log 'GWBX[0] IP[192.0.2.20] RESTART FINISH' 60"

# The module stops answering: event 1180 once its last ping answer is older than the supervision
# period (6 s here, from the answer's whole second: more than 5 s after it), then the module is
# logged in again when it answers again, with a new REGISTER.
sim sync 1
sandbox_wait 600 grep -q '^SYNC 1' "$work/sim.out"
alive_fail='GWBX[0] IP[192.0.2.20] Keep alive check fail'
fails() { print_log | grep -cF "$alive_fail"; }
failed=$(fails)
sim drop 100
sandbox_wait 600 eval '[ $(fails) -gt $failed ]'
fail_ms=$(log_ms "$alive_fail" $((failed + 1)))
# (the answer's line is written before its time is taken, the failure's after the check)
answered_ms=$(log_lines_ms IPKTS '[RECV][192.0.2.20]-010a' | awk -v f="${fail_ms:-0}" '$1 <= f { last = $1 } END { print last }')
silent=$((${fail_ms:-0} - ${answered_ms:-0}))
alive_rows() { pg_query "select count(*) from sm_log_info where r_log_type='1180' and r_log_contents='$alive_fail'"; }
check "keep-alive failure: event 1180, ${silent} ms after the last ping answer" \
  "[ -n '$fail_ms' ] && [ -n '$answered_ms' ] && [ $silent -ge 5000 ] && sandbox_wait 600 eval '[ \$(alive_rows) -ge 1 ]'"
check "keep-alive failure: logged out" "wait_for_log 'GWBX[0] IP[192.0.2.20] Set disconnect <-- System Login[0], SIP Login[0]' 60"
# (the log is written in order: every earlier login's line is in it by now)
nreg=$(grep -c '^REGISTER ' "$work/registrar.msgs")
ready=$(print_log | grep -cF 'PBX[0] Ready !!!')
sim drop 5
sandbox_wait 600 sh -c "[ \$(grep -c '^REGISTER ' $work/registrar.msgs) -gt $nreg ]"
readies() { [ "$(print_log | grep -cF 'PBX[0] Ready !!!')" -gt "$ready" ]; }
check "back: logged in again and registered again" "sandbox_wait 600 readies && [ \$(grep -c '^REGISTER ' $work/registrar.msgs) -gt $nreg ]"

check "the SIP password is in no log line, not even as hex" "! grep -rqa '736563726574' /usr/talvero/log && ! grep -rqa 'secret' /usr/talvero/log/*/IPKTS && print_log | grep -q . "
check "the PRINT log has the presence start and the login payload's hex dump, masked" \
  "log_has '[SEND][192.0.2.20]-0308' && log_has '-010500000000' && log_has '0d370006************0e06'"
exec 7>&-
exit $fail
