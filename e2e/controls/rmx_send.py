#!/usr/bin/python3
"""Test senders of the SonmarRMX controls' end-to-end tests.

  [--after-bind] rtp|gsm ...        with --after-bind: first wait (up to 10 min) until a UDP socket
                                    of this network namespace is bound to PORT; rtp then sends
                                    each packet only once that socket's queue is empty (the
                                    control read the one before), pacing from then on
  rtp SRC HOST PORT PT FILE [MS]    FILE's G.711 bytes as RTP packets of 160 bytes of payload
                                    (payload type PT) from SRC to HOST:PORT, one every MS ms
                                    (default 20)
  gsm SRC HOST PORT WAV BYTES SIZES the first BYTES bytes of the GSM 6.10 data of WAV (sox's
                                    output) cut into datagrams whose sizes cycle through SIZES
                                    (comma-separated), 5 ms apart
"""
import socket
import struct
import sys
import time


def wav_data(path):
    d = open(path, "rb").read()
    off = 12
    while off + 8 <= len(d):
        tag, size = d[off:off + 4], struct.unpack("<I", d[off + 4:off + 8])[0]
        if tag == b"data":
            return d[off + 8:off + 8 + size]
        off += 8 + size + (size & 1)
    return b""


def udp_queues(port):
    """The receive queues (bytes) of this network namespace's UDP sockets bound to port."""
    queues = []
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(path).read().splitlines()[1:]
        except OSError:
            continue
        for l in lines:
            f = l.split()
            if int(f[1].rsplit(":", 1)[1], 16) == port:
                queues.append(int(f[4].split(":")[1], 16))
    return queues


def udp_bound(port):
    return bool(udp_queues(port))


def main():
    a = sys.argv[1:]
    after_bind = a[:1] == ["--after-bind"]
    end = time.monotonic() + 600
    if after_bind:
        a = a[1:]
        while not udp_bound(int(a[3])) and time.monotonic() < end:
            time.sleep(0.005)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a[1], 0))
    to = (a[2], int(a[3]))
    if a[0] == "rtp":
        pt, data = int(a[4]), open(a[5], "rb").read()
        ms = int(a[6]) if len(a) > 6 else 20
        seq, ts = 1, 0
        due = time.monotonic() + ms / 1000.0
        for i in range(0, len(data) - 159, 160):
            # A control that has not read yet (its channel still opening the device) gets no
            # backlog: its ring would take 200 ms of it at once and drop the rest.
            if after_bind and any(udp_queues(to[1])):
                while any(udp_queues(to[1])) and time.monotonic() < end:
                    time.sleep(0.002)
                due = time.monotonic() + ms / 1000.0
                time.sleep(ms / 1000.0)
            s.sendto(struct.pack("!BBHII", 0x80, pt, seq, ts, 0x1234) + data[i:i + 160], to)
            seq, ts = seq + 1, ts + 160
            due += ms / 1000.0
            time.sleep(max(0, due - time.monotonic()))
        return 0
    if a[0] == "gsm":
        data = wav_data(a[4])[:int(a[5])]
        sizes = [int(x) for x in a[6].split(",")]
        at = k = 0
        while at < len(data):
            n = sizes[k % len(sizes)]
            s.sendto(data[at:at + n], to)
            at, k = at + n, k + 1
            time.sleep(0.005)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
