#!/usr/bin/python3
"""Both directions of one announce-mode call, in lockstep: far-end frames from the module's
namespace to the channel's port, and frames of the recorder's own stream from the channel's port
towards the far end, sent from the recorder's namespace (raw sockets, so no port is taken from
the programs). Writes the mix of every block the recorder must write, computed from the G.711
formulas: block = far, own, far, own -> one 320-byte mix.

  announce_send.py MOD_NETNS REC_NETNS BLOCKS OUT [FIRST]

FIRST (default 0): the number of the first block, so that a call's blocks may be sent in parts
(its frames and sequence numbers go on where the part before ended).
"""
import ctypes
import math
import os
import socket
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)


def raw_socket_in(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)
    return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)


def packet(src, sport, dst, dport, seq, payload):
    rtp = struct.pack("!BBHII", 0x80, 0, seq, seq * 160, 0x5EED0000 + sport) + payload
    udp = struct.pack("!HHHH", sport, dport, 8 + len(rtp), 0) + rtp
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), seq, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def ulaw_dec(u):
    u = ~u & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return 0x84 - t if u & 0x80 else t - 0x84


def ulaw_enc(pcm):
    pcm >>= 2
    mask = 0xFF
    if pcm < 0:
        pcm, mask = -pcm, 0x7F
    pcm = min(pcm, 8159) + 33
    seg = (pcm >> 6).bit_length()
    if seg >= 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((pcm >> (seg + 1)) & 0x0F)) ^ mask


def tone(freq, n):
    return bytes(ulaw_enc(int(12000 * math.sin(2 * math.pi * freq * (n * 160 + i) / 8000))) for i in range(160))


def mix(a, b):
    return bytes(ulaw_enc(max(-32768, min(32767, 2 * (ulaw_dec(x) + ulaw_dec(y))))) for x, y in zip(a, b))


def main():
    mod, rec, blocks, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    first = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    far = raw_socket_in(mod)
    own = raw_socket_in(rec)
    want = b""
    seq = 2 * first + 1
    for b in range(first, first + blocks):
        r = [tone(440, 2 * b), tone(440, 2 * b + 1)]
        t = [tone(1000, 2 * b), tone(1000, 2 * b + 1)]
        for k in range(2):
            far.sendto(packet("192.0.2.20", 41000, "192.0.2.10", 6300, seq, r[k]), ("192.0.2.10", 0))
            time.sleep(0.005)
            own.sendto(packet("192.0.2.10", 6300, "192.0.2.20", 41000, seq, t[k]), ("192.0.2.20", 0))
            time.sleep(0.005)
            seq += 1
        want += mix(r[0] + r[1], t[0] + t[1])
    open(out, "wb").write(want)


main()
