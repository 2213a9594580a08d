#!/usr/bin/python3
"""Helpers of announce_srtp_test.sh (run with /usr/bin/python3).

  own REC_NETNS SPORT DST DPORT COUNT SEQ0   COUNT 182-byte datagrams of the recorder's own stream,
                                             from 192.0.2.10:SPORT to DST:DPORT, 20 ms apart
                                             (a raw socket in the recorder's namespace, so no port
                                             is taken from ZELK); sequence numbers from SEQ0
  both PCAP PORT GOT                         a listener of a plain call in announce mode got every
                                             172-byte packet of both directions of the channel's
                                             port PORT, as captured, in capture order, from its
                                             first one to the last captured
  stored REC PCAP DPORT COUNT                an SRTP recording is the COUNT captured packets to DPORT
                                             back to back, as captured, and nothing else
"""
import ctypes
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from client import read_got, read_pcap  # noqa: E402

CLONE_NEWNET = 0x40000000


def cmd_own(netns, sport, dst, dport, count, seq0):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for k in range(count):
        seq = (seq0 + k) & 0xFFFF
        # An RTP header, then 170 bytes that look like an encrypted payload and its tag.
        rtp = struct.pack("!BBHII", 0x80, 0, seq, seq * 160, 0x0D0E0F00) + bytes((seq + i) & 0xFF for i in range(170))
        udp = struct.pack("!HHHH", sport, dport, 8 + len(rtp), 0) + rtp
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), seq, 0, 64, 17, 0,
                         socket.inet_aton("192.0.2.10"), socket.inet_aton(dst))
        s.sendto(ip + udp, (dst, 0))
        time.sleep(0.02)


def read_pcap_port(pcap, port):
    """Datagrams to or from the port, in capture order."""
    to = read_pcap(pcap, None, port)
    frm = read_pcap(pcap, port, None)
    return sorted(to + frm, key=lambda tp: tp[0])


def cmd_both(pcap, port, got_path):
    cap = [p for _, p in read_pcap_port(pcap, port) if len(p) == 172]
    got = [p for _, p in read_got(got_path)]
    into = sum(1 for _, p in read_pcap(pcap, None, port) if len(p) == 172)
    print("captured %d (%d to the channel, %d from it), listener got %d"
          % (len(cap), into, len(cap) - into, len(got)))
    if not got:
        print("FAIL nothing received")
        return 1
    starts = [k for k, p in enumerate(cap) if p == got[0]]
    if not starts:
        print("FAIL the first datagram received is no captured packet of the call")
        return 1
    # (a stream sent twice has its packets twice in the capture: any start that fits)
    i = next((k for k in starts if cap[k:] == got), starts[-1])
    want = cap[i:]
    if got != want:
        n = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
        print("FAIL from capture index %d on, %d wanted, %d received; first difference at %d" % (i, len(want), len(got), n))
        return 1
    print("every packet from capture index %d on" % i)
    return 0


def cmd_stored(rec_path, pcap, dport, count):
    rec = open(rec_path, "rb").read()
    cap = [p for _, p in read_pcap(pcap, None, dport)]
    print("recording %d bytes, %d packets captured to port %d" % (len(rec), len(cap), dport))
    if len(cap) != count:
        print("FAIL the capture holds %d packets, %d were sent" % (len(cap), count))
        return 1
    if rec != b"".join(cap):
        print("FAIL the recording is not the captured packets back to back")
        return 1
    return 0


def main():
    cmd = sys.argv[1]
    a = sys.argv[2:]
    if cmd == "own":
        cmd_own(a[0], int(a[1]), a[2], int(a[3]), int(a[4]), int(a[5]))
        return 0
    if cmd == "both":
        return cmd_both(a[0], int(a[1]), a[2])
    if cmd == "stored":
        return cmd_stored(a[0], a[1], int(a[2]), int(a[3]))
    print(__doc__)
    return 2


sys.exit(main())
