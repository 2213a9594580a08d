#!/usr/bin/env bash
# Announce mode in ZELK: during a call on 2001, far-end frames to the channel's port and frames of
# the recorder's own stream from that port towards the far end are sent in lockstep
# (announce_send.py); the kept recording holds the mix of both directions with gain that the
# sender computed from the G.711 formulas.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/servers/common.sh"
set -e
SEND=$top/e2e/recording/announce_send.py
zelk_sandbox
pg_query "update sm_etc_config set r_config_value='Y' where r_group_key='ZELK' and r_config_key='ANNOUNCE_RECORDING_YN';
  update sm_etc_config set r_config_value='-e mu-law' where r_group_key='ZELK' and r_config_key='SOX_OPTION'" >/dev/null
# sipp's own media: one frame at the call's start
head -c 160 /dev/zero | tr '\0' '\377' >"$work/audio.ulaw"
start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
set +e
sip_capture far 'udp and dst port 6300'
# the call lasts until the test ends it (an INFO), once ZELK has taken both directions
start_sipp call call_held.xml -i 192.0.2.20 -p 5070 -mi 192.0.2.20 -mp 41000 -m 1 -timeout 600 -timeout_error \
  -cid_str 'annc-%u@%s' -set ext 2001 192.0.2.10:5060
call=$sipp_pid
wait_for_log "CH[1] RECORDING START" 120 || { print_log; exit 1; }
# sipp's own frame first: it comes in before the blocks, so ZELK takes it first
sandbox_wait 600 sip_holds far 1 || echo "sipp's frame did not come"
# 39 blocks; then a listener on the module's host (granted once ZELK has recorded 1001 bytes);
# then the last block: once the listener has its last frame, ZELK has taken every block.
/usr/bin/python3 "$SEND" "$(netns_name mod)" "$(netns_name rec)" 39 "$work/want.ulaw"
netns_exec mod /usr/bin/python3 "$CLIENT" listen 192.0.2.20 "$work/got" &
sandbox_defer "kill $!"
sandbox_wait 1200 grep -q ready "$work/got"
r=$(grant 192.0.2.20 2001 mod)
check "a listener granted ($r)" "[ '$r' = '/SONMAR/          2001/R/S/1/' ]"
/usr/bin/python3 "$SEND" "$(netns_name mod)" "$(netns_name rec)" 1 "$work/last.ulaw" 39
cat "$work/last.ulaw" >>"$work/want.ulaw"
# (the last frame: the recorder's own, sequence number 80)
sandbox_wait 600 awk '$2 && substr($2, 1, 8) == "80000050" && substr($2, 17, 8) == "5eed189c" { found = 1 } END { exit !found }' "$work/got" ||
  echo "the listener lacks the last frame"
sip_info 5070 annc-1@192.0.2.20
wait $call
check "sipp call ended well" "[ $? = 0 ]"
sandbox_wait 600 sh -c 'ls /var/REC/Sonmar_Data/*/*/*-2001*.wav' >/dev/null
f=$(ls /var/REC/Sonmar_Data/*/*/*-2001*.wav 2>/dev/null | head -1)
sox "$f" -t raw -e mu-law -r 8000 -c 1 "$work/got.ulaw" 2>/dev/null
echo "recorded $(stat -c %s "$work/got.ulaw" 2>/dev/null) bytes, computed $(stat -c %s "$work/want.ulaw") bytes"
# The first block may meet sipp's own frame; from the second on, every block is one exact mix.
check "the recording ends with the computed mix of both directions (39 blocks of 320 bytes)" \
  "[ -s $work/got.ulaw ] && cmp <(tail -c $((39 * 320)) $work/got.ulaw) <(tail -c $((39 * 320)) $work/want.ulaw)"
check "nothing after the mix: both directions flushed in pairs" "[ \$(stat -c %s $work/got.ulaw) -le $((40 * 320 + 640)) ]"
check "no warning that announce mode is missing" "! print_log | grep -q 'announce-mode recording is not built'"
exit $fail
