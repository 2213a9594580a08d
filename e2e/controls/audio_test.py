#!/usr/bin/python3
"""The wine tests' judgement of played audio (audio.py played-within) on WAV files made here: what a
live player may do to a stream (whole 10-ms pieces dropped, silence between them) passes, what it
must never do (a piece altered, repeated, moved, too many dropped) fails."""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio  # noqa: E402

PIECE = 80  # samples of one 10-ms piece


def sweep(seconds=2.0):
    """300 to 3300 Hz, 8000 samples a second: no stretch of it repeats. Every 89th sample is 0,
    as a G.711 decoding yields now and then."""
    out, phase = [], 0.0
    n = int(8000 * seconds)
    for k in range(n):
        phase += 2 * math.pi * (300 + 3000 * k / n) / 8000
        out.append(0 if k % 89 == 0 else int(round(12000 * math.sin(phase))) or 1)
    return out


def periodic(seconds=2.0):
    """440 and 660 Hz: the same 400 samples over and over."""
    return [int(round(6000 * (math.sin(2 * math.pi * 440 * k / 8000) + math.sin(2 * math.pi * 660 * k / 8000))))
            for k in range(int(8000 * seconds))]


def pieces(ref, idx):
    out = []
    for p in idx:
        out += ref[p * PIECE:(p + 1) * PIECE]
    return out


def silence(n=PIECE):
    return [0] * n


class PlayedWithin(unittest.TestCase):
    def judge(self, played, ref):
        with tempfile.TemporaryDirectory() as d:
            wav, raw = os.path.join(d, "played.wav"), os.path.join(d, "ref.s16")
            data = b"".join(s.to_bytes(2, "little", signed=True) for s in played)
            with open(wav, "wb") as f:
                f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
                        bytes.fromhex("01000100401f0000803e000002001000") + b"data" + len(data).to_bytes(4, "little") +
                        data)
            with open(raw, "wb") as f:
                f.write(b"".join(s.to_bytes(2, "little", signed=True) for s in ref))
            return audio.cmd_played_within(wav, raw, None) == 0

    def test_cases(self):
        ref = sweep()
        total = len(ref) // PIECE
        # the ring's first lap, then a backlog drained into a device that frees one slot at a
        # time: single pieces between drops; piece 22 holds a zero sample
        drained = list(range(20)) + [22] + [24] + list(range(26, total))
        self.assertTrue(any(s == 0 for s in ref[22 * PIECE:23 * PIECE]))
        altered = pieces(ref, range(total))
        altered[5000] += 8
        cases = [
            ("the whole audio with the device's silence between pieces",
             silence(3) + pieces(ref, range(0, 40)) + silence() + pieces(ref, range(40, total)) + silence(4000), True),
            ("single pieces between drops after the ring's first lap", pieces(ref, drained), True),
            ("every other piece of a stretch dropped (9 %)", pieces(ref, [p for p in range(total) if p >= 36 or p % 2 == 0]),
             True),
            ("more than 10 % dropped", pieces(ref, [p for p in range(total) if p % 8]), False),
            ("a sample altered", altered, False),
            ("a piece played twice", pieces(ref, list(range(60)) + [59] + list(range(60, total))), False),
            ("a stale piece (the slot's previous lap)", pieces(ref, list(range(60)) + [40] + list(range(61, total))),
             False),
            ("two pieces swapped", pieces(ref, list(range(60)) + [61, 60] + list(range(62, total))), False),
            ("less than 1 s", pieces(ref, range(90)), False),
        ]
        for name, played, ok in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(played, ref), ok)

    def test_repeating_reference_is_refused(self):
        # a piece of such a reference could be placed at many points: drops and repeats would
        # pass unseen
        ref = periodic()
        self.assertFalse(self.judge(pieces(ref, range(len(ref) // PIECE)), ref))


if __name__ == "__main__":
    unittest.main()
