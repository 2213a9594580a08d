#!/usr/bin/env bash
# The 32-bit controls as files, checked without running their code (so also where no 32-bit
# program runs): each is a 32-bit DLL exporting exactly the four self-registration and class
# functions, importing only Windows' own DLLs, and holding the same version resources and type
# library as its 64-bit build but for the platform (read by the 64-bit test clients under wine,
# which also register and unregister that type library under its win32 key).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
CONTROLS_ARCH=win
source "$top/e2e/controls/wine.sh"
objdump=i686-w64-mingw32-objdump
command -v $objdump >/dev/null || { echo "no $objdump"; exit 1; }
files=(SonmarRM/SonmarRM SonmarRMX/SonmarRMXOrvanta SonmarRMX/SonmarRMXTdmGsm)
for f in "${files[@]}"; do
  [ -f "$build/${f%%/*}/win32/${f#*/}.ocx" ] || { echo "$f.ocx (32-bit) is not built"; exit 1; }
done

wine_setup
mkdir -p "$work/win" "$work/win32"
netns_add cli
wine_boot
for f in "${files[@]}"; do
  cp "$build/${f%%/*}/win32/${f#*/}.ocx" "$work/win32/"
  cp "$build/${f%%/*}/win/${f#*/}.ocx" "$work/win/"
done
cp "$build/SonmarRM/win/rmclient.exe" "$work/"

windows_dll='^(ADVAPI32|GDI32|KERNEL32|MSACM32|OLEAUT32|USER32|WINMM|WS2_32|msvcrt|ole32)\.(dll|DLL)$'
for f in "${files[@]}"; do
  n=${f#*/}
  ocx=$work/win32/$n.ocx
  $objdump -p "$ocx" >"$work/$n.pe"
  check "$n.ocx: a 32-bit (i386) DLL" "$objdump -f '$ocx' | grep -q 'file format pei-i386' && grep -qE 'Magic[[:space:]]+010b' '$work/$n.pe'"
  awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^\t\[/{print $NF} t && /^$/{t=0}' "$work/$n.pe" | sort >"$work/$n.exports"
  check "$n.ocx exports DllCanUnloadNow, DllGetClassObject, DllRegisterServer, DllUnregisterServer" \
    "[ \"\$(tr '\n' ' ' <$work/$n.exports)\" = 'DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer ' ]"
  awk '/DLL Name:/{print $3}' "$work/$n.pe" >"$work/$n.imports"
  check "$n.ocx imports only Windows' own DLLs (no compiler run-time)" \
    "[ -s $work/$n.imports ] && ! grep -vE '$windows_dll' $work/$n.imports"
done

wine_booted
for f in "${files[@]}"; do
  n=${f#*/}
  for arch in win win32; do
    (cd "$work" && netns_exec cli wine rmclient.exe module "$(winpath "$work/$arch/$n.ocx")" 2>/dev/null | tr -d '\r') \
      >"$work/$n.$arch.dump"
  done
  cat "$work/$n.win32.dump"
  check "$n.ocx (32-bit): machine i386, its type library a win32 one that registers under its win32 key" \
    "grep -qx 'machine i386 dll 1' $work/$n.win32.dump && grep -q '^library .* syskind win32 ' $work/$n.win32.dump &&
     grep -qx 'register ok key names the file unregister ok' $work/$n.win32.dump"
  check "$n.ocx: the same version resources, types and members as the 64-bit build" \
    "[ \$(grep -c '^  func' $work/$n.win32.dump) -gt 3 ] &&
     diff <(sed 's/win32/WORD/g; s/i386/MACHINE/' $work/$n.win32.dump) <(sed 's/win64/WORD/g; s/x86_64/MACHINE/' $work/$n.win.dump)"
done
exit $fail
