#!/usr/bin/python3
"""Audio checks of the live-listening controls' end-to-end tests.

  expect PCAP OUT.ulaw [--rmx]
                            the G.711 a control must play from a capture of what reached its
                            UDP port 5800 (filtered by the capture): the payloads of the 172-byte
                            packets, without those whose sequence number is a multiple of 3000;
                            with --rmx (SonmarRMXOrvanta) every packet whose second byte is 0 and
                            whose payload is a multiple of 80 bytes
  pieces WAV RAW DROPPED    the WAV's samples are RAW's in 10-ms pieces, in order; exactly RAW
                            when the control reported no dropped piece (DROPPED 0), else at
                            most 10 % of the pieces missing
  slice CALL.ulaw PART.ulaw PART is one unbroken piece of CALL; prints its length in ms
  same WAV RAW [--gaps]     the WAV file's samples equal the raw 16-bit samples; with --gaps
                            silence (zero samples) the output inserted is not counted
  played-within WAV RAW [BYTES]
                            the WAV's samples, without the silence a device inserts, are the
                            first BYTES bytes of RAW (its zero samples left out too), or without
                            BYTES at least 1 s of RAW's samples in order, whole stretches dropped
                            (at most 10 %) but none altered or moved
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from client import read_pcap  # noqa: E402


def cmd_expect(pcap, out, rmx=False):
    kept = dropped = other = 0
    with open(out, "wb") as f:
        for _, pkt in read_pcap(pcap):
            if rmx:
                if len(pkt) > 12 and pkt[1] == 0 and (len(pkt) - 12) % 80 == 0:
                    f.write(pkt[12:])
                    kept += 1
                else:
                    other += 1
                continue
            if len(pkt) != 172:
                other += 1
                continue
            if ((pkt[2] << 8) | pkt[3]) % 3000 == 0:
                dropped += 1
                continue
            f.write(pkt[12:])
            kept += 1
    print("packets %d dropped %d other %d" % (kept, dropped, other))
    return 0 if kept > 0 else 1


def cmd_slice(call, part):
    c = open(call, "rb").read()
    p = open(part, "rb").read()
    ok = len(p) > 0 and c.find(p) >= 0
    print("slice %d ms %s" % (len(p) // 8, "found" if ok else "not found"))
    return 0 if ok else 1


def wav_data(path):
    d = open(path, "rb").read()
    off = 12
    while off + 8 <= len(d):
        tag, size = d[off:off + 4], int.from_bytes(d[off + 4:off + 8], "little")
        if tag == b"data":
            return d[off + 8:off + 8 + size]
        off += 8 + size + (size & 1)
    return b""


def samples(b):
    return [int.from_bytes(b[i:i + 2], "little", signed=True) for i in range(0, len(b) - 1, 2)]


def cmd_same(wav, raw, gaps):
    got, want = samples(wav_data(wav)), samples(open(raw, "rb").read())
    if gaps:
        got = [s for s in got if s != 0]
        want = [s for s in want if s != 0]
    if got == want and want:
        print("same %d samples" % len(want))
        return 0
    n = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    print("differ: got %d samples, want %d, first difference at %d" % (len(got), len(want), n))
    return 1


# Samples that place a run of played audio in the reference: half a 10-ms piece.
PROBE = 40


def cmd_played_within(wav, raw, nbytes):
    got = [s for s in samples(wav_data(wav)) if s != 0]
    whole = samples(open(raw, "rb").read())
    if nbytes is not None:
        want = [s for s in whole[:nbytes // 2] if s != 0]
        ok = got == want and len(want) > 0
        print("played %d samples, want %d: %s" % (len(got), len(want), "same" if ok else "differ"))
        return 0 if ok else 1
    want = [s for s in whole if s != 0]
    n = len(got)
    # Runs of the audio in order: a live player drops whole pieces when its device still holds
    # the buffer they were meant for (a starved machine), but never reorders or alters one. A
    # run can be a single 10-ms piece (80 samples, fewer without its zeros) between two drops,
    # so each run is placed by its first PROBE samples, which only a reference that never
    # repeats such a stretch places at one point.
    gb, wb = b"".join(x.to_bytes(2, "little", signed=True) for x in got), \
        b"".join(x.to_bytes(2, "little", signed=True) for x in want)
    seen = set()
    for j in range(0, len(wb) - 2 * PROBE + 2, 2):
        if wb[j:j + 2 * PROBE] in seen:
            print("the reference repeats a stretch of %d samples (at %d): a run could be placed at either" %
                  (PROBE, j // 2))
            return 1
        seen.add(wb[j:j + 2 * PROBE])
    i = runs = skipped = 0
    at = -1
    while n >= 8000 and i < n:
        probe = gb[2 * i:2 * min(n, i + PROBE)]
        j = wb.find(probe, 2 * max(at, 0))
        while j >= 0 and j % 2:
            j = wb.find(probe, j + 1)
        if j < 0:
            break
        j //= 2
        if at >= 0:
            skipped += j - at
        while i < n and j < len(want) and want[j] == got[i]:
            i += 1
            j += 1
        runs += 1
        at = j
    ok = n >= 8000 and i == n and skipped * 10 <= n + skipped
    if ok and runs == 1:
        what = "a piece of the audio"
    elif ok:
        what = "pieces of the audio in order (%d runs, %d samples dropped)" % (runs, skipped)
    else:
        what = "not pieces of the audio in order (%d of them matched, %d runs, %d samples skipped)" % (i, runs, skipped)
    print("played %d samples: %s" % (n, what))
    return 0 if ok else 1


def cmd_pieces(wav, raw, dropped):
    got, want = wav_data(wav), open(raw, "rb").read()
    if dropped == 0:
        ok = got == want and len(want) > 0
        print("played %d bytes, sent %d: %s" % (len(got), len(want), "same" if ok else "differ"))
        return 0 if ok else 1
    # The playout ring drops 10-ms pieces (160 bytes), not packets: a full ring may take the first
    # half of a 20-ms packet and drop the second. A piece is only looked for at piece places.
    size = 160
    at = missing = 0
    for i in range(0, len(got), size):
        piece = got[i:i + size]
        j = want.find(piece, at)
        while j >= 0 and (j - at) % size:
            j = want.find(piece, j + 1)
        if j < 0 or len(piece) < size:
            print("piece %d is not the sent audio's next" % (i // size))
            return 1
        missing += (j - at) // size
        at = j + size
    missing += (len(want) - at) // size
    ok = missing * 10 <= len(want) // size
    print("played %d pieces in order, %d missing" % (len(got) // size, missing))
    return 0 if ok else 1


def main():
    a = sys.argv[1:]
    if len(a) == 4 and a[0] == "expect" and a[3] == "--rmx":
        return cmd_expect(a[1], a[2], True)
    if len(a) == 4 and a[0] == "pieces":
        return cmd_pieces(a[1], a[2], int(a[3]))
    if len(a) in (3, 4) and a[0] == "played-within":
        return cmd_played_within(a[1], a[2], int(a[3]) if len(a) == 4 else None)
    if len(a) == 3 and a[0] == "expect":
        return cmd_expect(a[1], a[2])
    if len(a) == 3 and a[0] == "slice":
        return cmd_slice(a[1], a[2])
    if len(a) in (3, 4) and a[0] == "same":
        return cmd_same(a[1], a[2], a[3:] == ["--gaps"])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
