# Shared set-up of the recording engine's end-to-end tests: sourced after sandbox_mountns.
# A cluster with the schema and the demo rows, capture on zeth0, and the recorder's network
# namespace "rec" (192.0.2.10) linked to the module's "mod" (192.0.2.20).
build=${TALVERO_BUILD:-$top/build}
ZELK=$build/zelk/ZELK
PROBE=$build/zelk/recording/tests/recording_probe
RTPSEND=$build/tools/rtpsend/rtpsend
PY=/usr/bin/python3
fail=0

check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }

rec_sandbox() {
  pg_start
  pg_load "$top/db/seed-demo.sql"
  pg_query "update sm_etc_config set r_config_value='zeth0' where r_group_key='SYSTEM' and r_config_key='LEN'" >/dev/null
  netns_add rec
  netns_add mod
  netns_link rec zeth0 192.0.2.10/24 mod zeth0 192.0.2.20/24
}

# Little-endian 16- or 32-bit value at a byte offset of a file.
le16() { od -An -tu2 -j "$2" -N2 --endian=little "$1" | tr -d ' '; }
le32() { od -An -tu4 -j "$2" -N4 --endian=little "$1" | tr -d ' '; }

# Relative error of the audio of $2 against $1 (any files sox reads; raw G.711 as .ul/.al):
# both decoded to 16-bit samples, compared over the reference's length.
audio_error() {
  local a=$TALVERO_FSROOT/cmp_a.raw b=$TALVERO_FSROOT/cmp_b.raw
  sox -V1 "$1" -t raw -e signed-integer -b 16 -r 8000 -c 1 "$a" || return 1
  sox -V1 "$2" -t raw -e signed-integer -b 16 -r 8000 -c 1 "$b" || return 1
  "$PY" - "$a" "$b" <<'PYEOF'
import array, math, sys
a = array.array('h'); a.frombytes(open(sys.argv[1], 'rb').read())
b = array.array('h'); b.frombytes(open(sys.argv[2], 'rb').read())
if len(b) < len(a):
    print(9.99); sys.exit()
ee = sum((x - y) ** 2 for x, y in zip(a, b)); aa = sum(x * x for x in a)
print("%.3f" % math.sqrt(ee / aa) if aa else 9.99)
PYEOF
}
