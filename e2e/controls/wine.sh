# Wine for the controls' tests, sourced after the sandbox's common.sh: a prefix of the test's own
# on the null display driver, WinMM through ALSA into $work/winmm.wav, one wine server in "cli".
# CONTROLS_ARCH picks the build: "win" (64-bit, default) or "win32" (32-bit; skipped, status 77,
# where this machine cannot run 32-bit programs or wine32 is not installed). Sets WIN_ARCH, SYS
# (folder of the system programs of that word size, named with ".exe": wine finds no program in
# syswow64 by its bare name), TLB_WORD (the type library's platform key) and CLSID_KEY (where
# the registry holds that word size's classes: a 32-bit control's are in the 32-bit view).
WIN_ARCH=${CONTROLS_ARCH:-win}
wine32_runs() { [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1; }
if [ "$WIN_ARCH" = win32 ]; then
  if ! wine32_runs; then
    echo "skipped: no 32-bit wine that runs here (wine32 not installed, or 32-bit programs refused by the kernel)"
    exit 77
  fi
  SYS='C:\windows\syswow64\'
  TLB_WORD=win32
  CLSID_KEY='Classes\Wow6432Node\CLSID'
else
  SYS='C:\windows\system32\'
  TLB_WORD=win64
  CLSID_KEY='Classes\CLSID'
fi

# wine_setup: the environment, and "wine" always the 64-bit loader. Debian's wine takes the
# 32-bit one whenever wine32 is installed: its "reg" sees only the registry's 32-bit view, where
# a 64-bit control's class is not, and where the kernel refuses 32-bit programs it does not
# start at all. A 32-bit program (SYS of win32, a 32-bit client) is still run by the 32-bit
# loader, which the 64-bit one starts for it (WINELOADER with its "64" dropped).
wine_setup() {
  export WINEPREFIX=$TALVERO_FSROOT/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" HOME=$work/home
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$HOME" "$work/bin"
  printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' >"$work/bin/wine"
  chmod +x "$work/bin/wine"
  export PATH=$work/bin:$PATH
  cat >"$HOME/.asoundrc" <<ASOUND
pcm.!default { type file slave.pcm "null" file "$work/winmm.wav" format "wav" }
ASOUND
}

winpath() { echo "Z:${1//\//\\}"; }

# classes NAME: the keys below HKLM\Software\Classes in both views (64-bit "reg"), one a line,
# into $work/NAME.keys.
classes() {
  netns_exec cli wine reg export 'HKLM\Software\Classes' "$(winpath "$work/$1.reg")" /y >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/$1.reg" | tr -d '\r' | grep '^\[' | sort >"$work/$1.keys"
}

# wine_boot: the prefix (the slow part of wine's first start) in the background; its wine server
# ends before anything runs in "cli". wine_booted waits for it and starts the one server of "cli".
wine_boot() {
  (wine wineboot -i && wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f && wineserver -w) \
    >"$work/wineboot.log" 2>&1 &
  boot_pid=$!
  sandbox_defer "wineserver -k"
}
wine_booted() {
  wait "$boot_pid"
  check "wine prefix set up" "[ $? = 0 ] || { cat $work/wineboot.log; false; }"
  # one wine server for the whole test: a cold start of wine's own services takes seconds
  netns_exec cli wineserver -p
}
