#!/usr/bin/env bash
# SonmarRM.ocx under wine, headless, in a wine prefix of the test's own: registration with
# regsvr32, the COM surface from a C++ container (rmclient checks), the method table from a
# script (cscript) and from C++ against a fake server, listening to a ZELK call through wine's
# WinSock with the audio reaching WinMM (ALSA's file output), and unregistration removing what
# registration wrote; also the engine's UDP socket woken from another thread (rmclient
# interrupts). Every wine program after the prefix's set-up runs in "cli", so the wine server,
# which makes the sockets, is there too. The Windows user is José: under a UTF-8 locale wine
# keeps the name, so the ANSI code page (1252) gives the user's folders as "Jos\xe9", which is
# no UTF-8. CONTROLS_ARCH "win" (64-bit, the default) or "win32" picks the build (wine.sh).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/controls/common.sh"
source "$top/e2e/controls/wine.sh"
windir=$build/SonmarRM/$WIN_ARCH
[ -f "$windir/SonmarRM.ocx" ] || { echo "SonmarRM.ocx is not built"; exit 1; }

wine_setup
# wine names the profile folder after USER and sets LOCALAPPDATA itself
export USER=José LC_ALL=C.UTF-8
mkdir -p "$work/win"
cp "$windir/SonmarRM.ocx" "$windir/rmclient.exe" "$top/e2e/controls/table.js" "$work/win/"
win() { netns_exec cli "$@"; }
W=$(winpath "$work/win")

# The prefix while ZELK starts.
wine_boot
set -e
controls_start
set +e
wine_booted

classes before
win wine "${SYS}regsvr32.exe" /s "$W\\SonmarRM.ocx"
check "regsvr32 registers SonmarRM.ocx" "[ $? = 0 ]"
classes registered
comm -13 "$work/before.keys" "$work/registered.keys" >"$work/added.keys"
cat "$work/added.keys"
check "registration: the control's class, ProgID, type library, interfaces and property page" \
  "grep -qiF '$CLSID_KEY\\{CA9C480E-38FE-44B9-BA9E-045A1DE93001}\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}]' $work/added.keys &&
   grep -qiF '$CLSID_KEY\\{CA9C480E-38FE-44B9-BA9E-045A1DE93001}\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}]' $work/added.keys &&
   grep -qiF '\\SONMARRM.SonmarRMCtrl.1\\CLSID]' $work/added.keys &&
   grep -qiF '\\SONMARRM.SonmarRMPropPage.1\\CLSID]' $work/added.keys &&
   grep -qiF 'TypeLib\\{098F9B7B-490D-4791-B07B-A3E413F26131}\\1.0\\409\\$TLB_WORD]' $work/added.keys &&
   grep -qiF 'Interface\\{E52F8587-A257-4D40-A13D-75686EF12729}]' $work/added.keys &&
   grep -qiF '$CLSID_KEY\\{DDE69C5C-DEB8-493B-9286-3317E0C0DF6B}\\InprocServer32]' $work/added.keys"

out=$(cd "$work/win" && win wine rmclient.exe checks 2>&1)
echo "$out"
check "the COM surface from a C++ container" "[ -n \"\$(grep '^ok' <<<\"\$out\")\" ] && ! grep -q '^FAIL' <<<\"\$out\""
check "the control was made for José, with its log folder in his local application data" \
  "[ -d '$WINEPREFIX/drive_c/users/José/AppData/Local/SonmarRM/Log' ]"

out=$(cd "$work/win" && win wine rmclient.exe interrupts 120 2>&1)
echo "$out"
check "the engine's UDP socket: Interrupt ends its receiving thread wherever it stands" \
  "[ \$(grep -c '^ok' <<<\"\$out\") = 2 ] && ! grep -q '^FAIL' <<<\"\$out\""

# The method table against the fake server, from a script and from C++.
netns_exec cli /usr/bin/python3 "$FAKE_SERVER" 127.0.0.1 10050 "$work/fake.log" >"$work/fake.out" 2>&1 &
sandbox_defer "kill $!"
sandbox_wait 1200 grep -q ready "$work/fake.out"
steps=(start 2001 stop 2001 init 127.0.0.1 0 start 2001 init 127.0.0.1 10050 start 2001 start 2002 start 2003
  start 2004 start 2009 start 2005 start 2006 start 2007 start 2008 start 123456789012345 stop 2001 final
  init 127.0.0.1 40000 start 2001)
want='MonStart(2001) = 10
MonStop(2001) = 10
MonInit(127.0.0.1,0) = 0
MonStart(2001) = 10
MonInit(127.0.0.1,10050) = 0
MonStart(2001) = 0
MonStart(2002) = 15
MonStart(2003) = 17
MonStart(2004) = 16
MonStart(2009) = 0
MonStart(2005) = 13
MonStart(2006) = 14
MonStart(2007) = 13
MonStart(2008) = 14
MonStart(123456789012345) = 15
MonStop(2001) = 0
MonFinal() = 0
MonInit(127.0.0.1,40000) = 0
MonStart(2001) = 4'
js=$(cd "$work/win" && win wine "${SYS}cscript.exe" //nologo table.js "${steps[@]}" init-null 10050 init-one 127.0.0.1 2>/dev/null | tr -d '\r')
echo "$js"
check "the script's table" "[ \"\$(head -n 19 <<<\"\$js\")\" = \"\$want\" ]"
check "a missing MonInit argument: 9" "[ \"\$(tail -n 2 <<<\"\$js\")\" = \$'MonInit(null,10050) = 9\nMonInit(127.0.0.1) = 9' ]"
cpp=$(cd "$work/win" && win wine rmclient.exe run "${steps[@]}" 2>/dev/null | tr -d '\r')
echo "$cpp"
check "the C++ client's table" "[ \"\$(head -n 19 <<<\"\$cpp\")\" = \"\$want\" ]"
check "the control's thread and socket end with it" "grep -qx 'control threads 1 then 0, port 5800 free' <<<\"\$cpp\""
start_hex=$(printf '/SONMAR/%14s/R/S/0/' 2001 | od -An -tx1 | tr -d ' \n')
stop_hex=$(printf '/SONMAR/%14s/R/E/0/' 2001 | od -An -tx1 | tr -d ' \n')
# the server takes one connection at a time and waits for each client's close: on a busy
# machine it is still working through the backlog when the clients have ended (the last stop
# request may still be on its way)
sandbox_wait 600 eval "[ \$(wc -l <$work/fake.log) -ge 20 ]"
check "the fake server got 10 requests from each client, none with a long extension" \
  "[ \$(wc -l <$work/fake.log) = 20 ] && [ \$(grep -cx $start_hex $work/fake.log) = 2 ] && [ \$(grep -cx $stop_hex $work/fake.log) = 2 ]"

# A ZELK call through wine's WinSock, played through WinMM; the call lasts until the client ended.
# The client listens until its device has played 2 s, stops, and waits for the go-ahead: once
# ZELK has handled the stop, the capture holds all ZELK sent and the control has read it all.
# Then its device plays out what it was given before the control is released.
rm -f "$work/winmm.wav" "$work/W.go"
capture_live W
call A 2001 5070
callA=$call_pid
stops=$(log_count 'Realtime send stop. Extension[2001] RequestIP[192.0.2.41]')
(cd "$work/win" && win wine rmclient.exe run init 192.0.2.10 10050 start 2001 played 2000 120 stop 2001 \
  await "$(winpath "$work/W.go")" 600 drained 120 >"$work/W.out" 2>/dev/null) &
client=$!
sandbox_wait 3000 eval "grep -q '^MonStop(2001)' '$work/W.out' || ! kill -0 $client"
check "ZELK took the control's stop request for 2001" "zelk_stopped 2001 192.0.2.41 $((stops + 1))"
stop_capture W
sandbox_wait 600 udp_read 5800 || echo "the control did not read all that reached UDP 5800"
touch "$work/W.go"
wait $client
out=$(tr -d '\r' <"$work/W.out")
echo "$out"
end_call A 5070
check "listening to the call and stopping: 0 and 0" "grep -qx 'MonStart(2001) = 0' <<<\"\$out\" && grep -qx 'MonStop(2001) = 0' <<<\"\$out\""
check "the device played 2 s, then all it was given once all had arrived" \
  "grep -qx 'played 2000: ok' <<<\"\$out\" && grep -qx 'await: ok' <<<\"\$out\" && grep -q '^drained: ok' <<<\"\$out\""
check "released: no thread of the control, port 5800 free" "grep -qx 'control threads 1 then 0, port 5800 free' <<<\"\$out\""
msW=$(played_as_captured W "$work/winmm.wav" --gaps)
check "WinMM played sox's decoding of all that arrived (${msW:-?} ms)" "[ -n '$msW' ] && [ '$msW' -ge 2000 ]"

win wine "${SYS}regsvr32.exe" /s /u "$W\\SonmarRM.ocx"
check "regsvr32 /u unregisters" "[ $? = 0 ]"
classes unregistered
comm -12 "$work/added.keys" "$work/unregistered.keys" >"$work/left.keys"
cat "$work/left.keys"
check "unregistration removes what registration wrote, but for the two categories" \
  "[ \$(wc -l <$work/left.keys) = 2 ] && [ \$(grep -ciE 'Component Categories.\\{7DD9580[12]-9882-11CF-9FA9-00AA006C42C4\\}\\]' $work/left.keys) = 2 ]"
wait "$callA"
check "sipp call A ended well" "[ $? = 0 ]"
exit $fail
