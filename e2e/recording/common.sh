# Shared set-up of the recording engine's end-to-end tests, sourced first: e2e/zelk/common.sh
# (zelk_sandbox: the demo cluster, capture on zeth0, "rec" at 192.0.2.10 linked to the module's
# "mod" at 192.0.2.20), with the engine's test driver as PROBE.
source "$top/e2e/zelk/common.sh"
PROBE=$build/zelk/recording/tests/recording_probe
RTPSEND=$build/tools/rtpsend/rtpsend
PY=/usr/bin/python3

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
