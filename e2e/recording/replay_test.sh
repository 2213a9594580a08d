#!/usr/bin/env bash
# Buffer replay of a real call: the module (sipp) calls ZELK's extension 2001, and its RTP
# (4 s of audio from the module's namespace, across a sequence-number wrap, 5 % of the packets
# arriving after the packet behind them) is captured on the recorder's interface. The frames go
# through channel 1's packet buffer, its dump and the replay into a recording (replay_probe),
# which must be the audio in its sent order, mixed as the replay mixes a plain call with one
# direction (doubled against mu-law silence), byte for byte. ZELK's own recording takes the
# packets as they arrive.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/sip/common.sh"
set -e
zelk_sandbox
# mu-law output, so that ZELK's own recording can be set beside what was sent
pg_query "update sm_etc_config set r_config_value='-e mu-law' where r_config_key='SOX_OPTION'" >/dev/null
RTPSEND=$build/tools/rtpsend/rtpsend
REPLAY=$build/zelk/recording/tests/replay_probe
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 4 sine 440 sine 660 remix - gain -3

start_sipp registrar registrar.xml -i 192.0.2.20 -p 5060 -set expires 3600
start_zelk
wait_for_log "Second registration succeeded" 60 || { print_log; exit 1; }

# What reaches the channel's port, captured beside ZELK.
ip netns exec "$(netns_name rec)" tcpdump -i zeth0 -U -Z root -w "$work/call.pcap" 'udp and dst port 6300' \
  2>"$work/tcpdump.err" &
dump_pid=$!
sandbox_defer "kill -KILL $dump_pid"
sandbox_wait 1200 grep -q "listening on" "$work/tcpdump.err"

start_sipp far call_far_media.xml -i 192.0.2.20 -p 5070 -mp 42000 -m 1 -timeout 120 -timeout_error \
  -set ext 2001 -set hold 7000 -set rtpport 40000 192.0.2.10:5060
far=$sipp_pid
wait_for_log "CH[1] RECORDING START FROM EXT[2001]" 120 || { print_log; exit 1; }
sent=$(ip netns exec "$(netns_name mod)" "$RTPSEND" 192.0.2.10 6300 "$work/audio.ulaw" --from-port 40000 \
  --seq 65500 --reorder 5 --seed $$)
echo "rtpsend: $sent"
set +e
wait $far
check "sipp call ended well" "[ $? = 0 ] || { cat $work/far.out; false; }"
# tcpdump reads the packets from the kernel later than the sender ends on a busy machine
sandbox_wait 600 sh -c "[ \$(tcpdump -r $work/call.pcap 2>/dev/null | wc -l) -ge 200 ]"
kill -INT $dump_pid
wait $dump_pid

out=$("$REPLAY" "$work/call.pcap" 6300 40000 "$work/replay" | grep '^REPLAY ')
echo "replay_probe: $out"
read -r _ path _ frames _ late _ fed _ bytes <<<"$out"
check "every packet captured and buffered" "[ '$frames' = 200 ]"
check "packets arrived out of order" "[ '$late' -gt 0 ] && grep -q ', [1-9][0-9]* late' <<<'$sent'"
check "every record fed back" "[ '$fed' = 200 ] && [ '$bytes' = 32000 ]"
check "the dump is removed" "[ ! -e '$work/replay/ch1.pkt' ]"
tail -c +45 "$path" >"$work/replayed.ulaw"
/usr/bin/python3 - "$work/audio.ulaw" "$work/mixed.ulaw" <<'PYEOF'
import sys
def ulaw2lin(u):
    u = ~u & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return 0x84 - t if u & 0x80 else t - 0x84
def lin2ulaw(pcm):
    v = pcm >> 2
    mask = 0xFF
    if v < 0:
        v, mask = -v, 0x7F
    v = min(v, 8159) + 33
    for seg, end in enumerate((0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF)):
        if v <= end:
            return ((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask
    return 0x7F ^ mask
table = bytes(lin2ulaw(max(-32768, min(32767, 2 * ulaw2lin(b)))) for b in range(256))
open(sys.argv[2], 'wb').write(open(sys.argv[1], 'rb').read().translate(table))
PYEOF
check "the replay is the sent audio in order, mixed" "cmp '$work/mixed.ulaw' '$work/replayed.ulaw'"

sandbox_wait 600 sh -c "ls /var/REC/Sonmar_Data/*/*/*-2001*.wav" >/dev/null
direct=$(ls /var/REC/Sonmar_Data/*/*/*-2001*.wav 2>/dev/null | head -1)
if [ -n "$direct" ]; then
  sox "$direct" -t raw "$work/direct.ulaw"
  cmp -s "$work/audio.ulaw" "$work/direct.ulaw" && order="in order" || order="in arrival order"
  echo "ZELK's own recording: $(stat -c %s "$work/direct.ulaw") bytes, $order"
fi
stop_zelk
check "SIGINT: exit status 0" "[ \$? = 0 ]"
exit $fail
