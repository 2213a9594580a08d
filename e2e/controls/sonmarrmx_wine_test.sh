#!/usr/bin/env bash
# SonmarRMXOrvanta.ocx and SonmarRMXTdmGsm.ocx under wine, headless, in a wine prefix and a
# network namespace ("cli", loopback only) of the test's own, against the fake live-listen
# server on 127.0.0.1:10050: registration of both side by side, the COM surface and the form's
# events from a C++ container (rmxclient checks), the method tables from a script (cscript) and
# from C++, the requests the server got, audio through WinMM into ALSA's file output (G.711 on
# the first channel; GSM 6.10 decoded by wine's codec through the wave mapper, compared with
# sox's decoding), "bind fail" on a taken UDP 5800, and unregistration. CONTROLS_ARCH "win"
# (64-bit, the default) or "win32" picks the build (wine.sh).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/controls/common.sh"
source "$top/e2e/controls/wine.sh"
SEND=$top/e2e/controls/rmx_send.py
windir=$build/SonmarRMX/$WIN_ARCH
[ -f "$windir/SonmarRMXOrvanta.ocx" ] && [ -f "$windir/SonmarRMXTdmGsm.ocx" ] || { echo "the .ocx files are not built"; exit 1; }

wine_setup
mkdir -p "$work/win"
cp "$windir"/*.ocx "$windir"/rmxclient_*.exe "$top/e2e/controls/rmxtable.js" "$work/win/"
win() { netns_exec cli "$@"; }
W=$(winpath "$work/win")
hexof() { printf "$@" | od -An -tx1 | tr -d ' \n'; }

wine_boot
netns_add cli
# a sweep: no stretch of it repeats, so the audio check places each run of what plays at one point
sox -n -r 8000 -c 1 -e mu-law -t raw "$work/audio.ulaw" synth 2 sine 300-3300 gain -3
sox -n -r 8000 -c 1 -e gsm-full-rate -t wav "$work/gsm.wav" synth 5 sine 300-1200 gain -3
wine_booted
win /usr/bin/python3 "$top/e2e/controls/rmx_fake_server.py" 127.0.0.1 10050 "$work/fake.log" >"$work/fake.out" 2>&1 &
sandbox_defer "kill $!"
sandbox_wait 1200 grep -q ready "$work/fake.out"

classes before
win wine "${SYS}regsvr32.exe" /s "$W\\SonmarRMXOrvanta.ocx" && win wine "${SYS}regsvr32.exe" /s "$W\\SonmarRMXTdmGsm.ocx"
check "regsvr32 registers both controls" "[ $? = 0 ]"
classes registered
comm -13 "$work/before.keys" "$work/registered.keys" >"$work/added.keys"
key() { grep -qiF "$1" "$work/added.keys"; }
check "SonmarRMXOrvanta: its class, ProgID, type library and interfaces" \
  "key '$CLSID_KEY\\{42ABBA96-0660-4206-97E3-7D8FC8C67A32}\\InprocServer32]' && key '\\SonmarRM.SonmarRMX\\CLSID]' &&
   key 'TypeLib\\{F87567F8-B22C-4B1C-9F7E-0BBAA3BBB689}\\1.0\\409\\$TLB_WORD]' && key 'Interface\\{A06CDEEF-1161-434D-96B7-5B9BF7B402EC}]' &&
   key 'Interface\\{43E0BE28-0F08-481D-9592-532470264B0F}]'"
check "SonmarRMXTdmGsm beside it, with its own identifiers" \
  "key '$CLSID_KEY\\{3B071C22-2EF3-405A-81B0-2E1FCD27AA60}\\InprocServer32]' && key '\\SonmarRMXTdmGsm.SonmarRMX\\CLSID]' &&
   key 'TypeLib\\{C230C8EE-FB5F-473E-ADA7-DA9E8F201342}\\1.0\\409\\$TLB_WORD]' && key 'Interface\\{FFA8F91E-D14F-4191-B38D-20F22DAA6EAD}]'"

for e in SonmarRMXOrvanta SonmarRMXTdmGsm; do
  out=$(cd "$work/win" && win wine "rmxclient_$e.exe" checks 2>&1 | tr -d '\r')
  echo "$out"
  check "$e: the COM surface and the form's events from a C++ container" \
    "[ -n \"\$(grep '^ok' <<<\"\$out\")\" ] && ! grep -q '^FAIL' <<<\"\$out\""
done

# The method tables.
js=$(cd "$work/win" && win wine "${SYS}cscript.exe" //nologo rmxtable.js SonmarRM.SonmarRMX caption flag 1 init 127.0.0.1 x \
  init 127.0.0.1 10050 start 2001 start 2002 flag 0 stop 2002 final 2>/dev/null | tr -d '\r')
echo "$js"
check "SonmarRMXOrvanta from a script" "[ \"\$js\" = \$'Caption = SonmarRMX\nListenFlag = 1\nMonInit(127.0.0.1,x) = ok\nMonInit(127.0.0.1,10050) = ok\nMonStart(2001) = 1\nMonStart(2002) = 1\nListenFlag = 0\nMonStop(2002) = ok\nMonFinal() = ok' ]"
js=$(cd "$work/win" && win wine "${SYS}cscript.exe" //nologo rmxtable.js SonmarRMXTdmGsm.SonmarRMX caption \
  init 127.0.0.1 10050 start 2001 start 2003 start 2004 stop 2004 start 123456 final 2>/dev/null | tr -d '\r')
echo "$js"
check "SonmarRMXTdmGsm from a script: reply digits, a long extension 0" "[ \"\$js\" = \$'Caption = SonmarRMX\nMonInit(127.0.0.1,10050) = ok\nMonStart(2001) = 1\nMonStart(2003) = 3\nMonStart(2004) = 4\nMonStop(2004) = ok\nMonStart(123456) = 0\nMonFinal() = ok' ]"
cpp=$(cd "$work/win" && win wine rmxclient_SonmarRMXTdmGsm.exe run init 127.0.0.1 10050 start 2001 start 2005 vstart 2002 \
  stop 2002 final 2>/dev/null | tr -d '\r')
echo "$cpp"
check "SonmarRMXTdmGsm from C++: no reply gives 0 (bounded wait), the vtable call gives the digit" \
  "[ \"\$cpp\" = \$'MonInit(127.0.0.1,10050) = ok\nMonStart(2001) = 1\nMonStart(2005) = 0\nMonStart(2002) = 2\nMonStop(2002) = ok\nMonFinal() = ok\ncontrol threads 0 then 0, ports free' ]"

# Orvanta from C++, playing what the "recorder" (127.0.0.1) sends to 5800; only the first channel.
# The sender, started first, sends the moment the control's port is bound (wine starts slowly on
# a busy machine) and each later packet once the one before was read, so no backlog piles up
# while the channel opens its device. Once the sender has sent the audio's 2 s and the control
# has read them all, the client gets its go-ahead and waits until its device has played out all
# it was given.
rm -f "$work/winmm.wav" "$work/orvanta.go"
win "$SEND" --after-bind rtp 127.0.0.1 127.0.0.1 5800 0 "$work/audio.ulaw" 20 &
sender=$!
(cd "$work/win" && win wine rmxclient_SonmarRMXOrvanta.exe run init 127.0.0.1 10050 vstart 2001 flag 1 start 2002 \
  await "$(winpath "$work/orvanta.go")" 600 drained 120 stop 2002 >"$work/orvanta.out" 2>/dev/null) &
client=$!
wait $sender
sandbox_wait 600 udp_read 5800 || echo "the control did not read all that reached UDP 5800"
touch "$work/orvanta.go"
wait $client
cpp=$(tr -d '\r' <"$work/orvanta.out")
echo "$cpp"
check "SonmarRMXOrvanta from C++: 1 and 1, its threads and ports end with it" \
  "grep -qx 'MonStart(2001) = 1' <<<\"\$cpp\" && grep -qx 'MonStart(2002) = 1' <<<\"\$cpp\" && grep -qx 'control threads 2 then 0, ports free' <<<\"\$cpp\""
check "SonmarRMXOrvanta's device played out all it was given" \
  "grep -qx 'await: ok' <<<\"\$cpp\" && grep -q '^drained: ok' <<<\"\$cpp\""
sox -t ul -r 8000 -c 1 "$work/audio.ulaw" -t raw -e signed -b 16 -L "$work/audio.s16"
check "WinMM played the G.711 as sox decodes it" "'$AUDIO' played-within '$work/winmm.wav' '$work/audio.s16'"
cp "$work/winmm.wav" "$work/orvanta.wav"

# TdmGsm: one 6500-byte piece and a part of the next, in datagrams that split blocks, sent the
# moment the control's port is bound; the client listens until its device has played the
# piece's 4 s.
rm -f "$work/winmm.wav"
sox "$work/gsm.wav" -t raw -e signed -b 16 -L "$work/gsm.s16"
win "$SEND" --after-bind gsm 127.0.0.1 127.0.0.1 5800 "$work/gsm.wav" 7000 65,130,100,7,650,1333 &
sender=$!
cpp=$(cd "$work/win" && win wine rmxclient_SonmarRMXTdmGsm.exe run init 127.0.0.1 10050 start 2001 played 4000 120 \
  2>/dev/null | tr -d '\r')
wait $sender
echo "$cpp"
check "SonmarRMXTdmGsm from C++ while GSM arrives (through its socket message, no thread of its own)" \
  "grep -qx 'MonStart(2001) = 1' <<<\"\$cpp\" && grep -qx 'played 4000: ok' <<<\"\$cpp\" && grep -qx 'control threads 1 then 0, ports free' <<<\"\$cpp\""
check "WinMM played the first 4 s of GSM 6.10 as sox decodes them" "'$AUDIO' played-within '$work/winmm.wav' '$work/gsm.s16' 64000"

# ACMC's settings on wine's GSM 6.10 codec: sox's blocks converted a second at a time give sox's
# decoding.
/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import rmx_send; d = rmx_send.wav_data(sys.argv[2]); open(sys.argv[3], "wb").write(d[:len(d) // 1625 * 1625])' \
  "$top/e2e/controls" "$work/gsm.wav" "$work/win/gsm.blocks"
acm=$(cd "$work/win" && win wine rmxclient_SonmarRMXTdmGsm.exe acm gsm.blocks acm.pcm 2>/dev/null | tr -d '\r')
echo "$acm"
check "ACMC on the system's codec: input 1625, output 16000, what it converts is sox's decoding" \
  "grep -qx 'ACMC active: input 1625 output 16000' <<<\"\$acm\" && [ -s $work/win/acm.pcm ] &&
   cmp -s $work/win/acm.pcm <(head -c \$(stat -c %s $work/win/acm.pcm) $work/gsm.s16)"

# UDP 5800 taken by another program (which still holds it at the end): MonInit shows "bind fail"
# and succeeds.
win /usr/bin/python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("0.0.0.0",5800)); print("bound",flush=True); time.sleep(600)' \
  >"$work/taker.out" 2>&1 &
taker=$!
sandbox_defer "kill $taker"
sandbox_wait 1200 grep -q bound "$work/taker.out"
cpp=$(cd "$work/win" && win wine rmxclient_SonmarRMXTdmGsm.exe run init 127.0.0.1 10050 final 2>/dev/null | tr -d '\r')
kill $taker
echo "$cpp"
check "SonmarRMXTdmGsm on a taken UDP 5800: \"bind fail\", and MonInit succeeds" \
  "[ \"\$cpp\" = \$'MonInit(127.0.0.1,10050) = ok\\nmessage: bind fail\\nMonFinal() = ok\\ncontrol threads 0 then 0, ports taken' ]"

# Each request waits for the reply to the one before, or 300 ms. The tolerance taken: the
# server, which replies as soon as it has read, waits less than 300 ms for a CPU once a request
# has come; one kept waiting longer may read the next request with it.
start_o=$(hexof '/SONMAR/%-14s/R/S/' 2001); stop_o=$(hexof '/SONMAR/%-14s/R/E/' 2002)
start_g=$(hexof '/SONMAR/%5s/R/S/' 2001)
check "the server got each request as one read" \
  "[ \$(grep -cx $start_o $work/fake.log) = 2 ] && [ \$(grep -cx $stop_o $work/fake.log) = 2 ] && [ \$(grep -cx $start_g $work/fake.log) = 3 ] && ! grep -q 2f534f4e4d41522f.*2f534f4e4d41522f $work/fake.log"

win wine "${SYS}regsvr32.exe" /s /u "$W\\SonmarRMXOrvanta.ocx" && win wine "${SYS}regsvr32.exe" /s /u "$W\\SonmarRMXTdmGsm.ocx"
check "regsvr32 /u unregisters both" "[ $? = 0 ]"
classes unregistered
comm -12 "$work/added.keys" "$work/unregistered.keys" >"$work/left.keys"
cat "$work/left.keys"
check "unregistration removes what registration wrote" "[ ! -s $work/left.keys ]"
exit $fail
