#!/usr/bin/python3
"""Test client of ZELK's "/SONMAR/" servers.

  req HOST PORT DATA [--src ADDR] [--expect N] [--quiet MS] [--then DATA2 --then-after TEXT]
                                                              one request; the reply on stdout
  listen ADDR OUT                                             UDP ADDR:5800, one line per datagram
                                                              ("mark" for the mark datagram)
  mark HOST PORT [--src ADDR] [--sport N]                     the mark datagram
  status FILE                                                 the entries of a status reply
  stream PCAP SPORT GOT [--until-end [--settled PORT]] [--stopped-between T0 T1 --witness GOT2]
                                                              what a listener got, against a capture
  lastpkt PCAP SPORT --before PORT [--dport N]               the last packet from SPORT (any: 0; to
                                                              N only) captured before the first
                                                              datagram to PORT (hex)
  fds PID PORT...                                             descriptor of each listening TCP port
  info HOST PORT CALLID [--cseq N]                            a SIP INFO on a call of sipp (call_held.xml,
                                                              call_srtp_suite.xml)
  clear PCAP DPORT GOT AUDIO [--seq0 N] [--tag N] [--got-before-end SEQ] [--near] [--key-change SEQ --each N]
                                                              what a listener of an SRTP call got:
                                                              the captured headers, the clear audio
                                                              (and N packets of each key at least)
"""
import argparse
import glob
import os
import signal
import socket
import struct
import sys
import time


# The datagram that marks the end of what a test judges (a listener writes "mark" for it).
MARK = b"end of what the test judges"
LOG_GLOB = "/usr/talvero/log/*/PRINT/PRINT_*.log"


def logged(text):
    for path in glob.glob(LOG_GLOB):
        with open(path, "rb") as f:
            if text.encode("latin-1") in f.read():
                return True
    return False


def cmd_req(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if a.src:
        s.bind((a.src, 0))
    s.settimeout(60)
    s.connect((a.host, a.port))
    s.sendall(a.data.encode("latin-1"))
    if a.then is not None:
        # A second request on the same connection, once ZELK has read the first (its log line):
        # whatever the first was answered with comes before the second's reply.
        end = time.time() + 60
        while a.then_after and not logged(a.then_after) and time.time() < end:
            time.sleep(0.1)
        s.sendall(a.then.encode("latin-1"))
    got = b""
    # Until the expected bytes came, the server closed, or it stayed quiet.
    s.settimeout(a.quiet / 1000.0)
    while a.expect is None or len(got) < a.expect:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    s.close()
    sys.stdout.buffer.write(got)


def cmd_listen(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.addr, 5800))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(a.out, "w") as out:
        out.write("ready\n")
        out.flush()
        while True:
            data = s.recv(65536)
            if data == MARK:
                out.write("mark\n")
            else:
                out.write("%.6f %s\n" % (time.time(), data.hex()))
            out.flush()


def cmd_mark(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.src or "", a.sport))
    s.sendto(MARK, (a.host, a.port))
    s.close()


def cmd_status(a):
    data = open(a.file, "rb").read()
    z = data.find(b"\0")
    text = data[:z] if z >= 0 else data
    print("size %d" % len(data))
    print("zeros %s" % ("yes" if z >= 0 and data[z:].strip(b"\0") == b"" else "no"))
    t = text.decode("latin-1")
    if not t.startswith("/SONMAR/M"):
        print("head %r" % t[:20])
        return
    for e in t[len("/SONMAR/M"):].split("|/")[1:]:
        print("|".join(f.strip() for f in e.rstrip("/").split("/")))


def read_pcap_udp(path):
    """Every UDP datagram of a capture, in capture order: (time, source port, destination port,
    payload)."""
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    off = 24
    out = []
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        ts = sec + frac / (1e9 if nano else 1e6)
        ip = 14 if linktype == 1 else 16  # Ethernet or Linux cooked capture
        if len(frame) < ip + 28 or frame[ip] >> 4 != 4 or frame[ip + 9] != 17:
            continue
        ihl = (frame[ip] & 0x0F) * 4
        udp = ip + ihl
        sp, dp, ulen = struct.unpack(">HHH", frame[udp:udp + 6])
        out.append((ts, sp, dp, frame[udp + 8:udp + ulen]))
    return out


def read_pcap(path, sport=None, dport=None):
    """UDP payloads (with capture times) from source port sport and to destination port dport
    (any: None), in capture order."""
    return [(ts, p) for ts, sp, dp, p in read_pcap_udp(path)
            if (sport is None or sp == sport) and (dport is None or dp == dport)]


def before_mark(path, sport, mark_port, dport=None):
    """The payloads from sport (any: 0) to dport (any: None) captured before the first datagram
    to mark_port, and the number captured after it."""
    before, after, marked = [], 0, False
    for _, sp, dp, p in read_pcap_udp(path):
        if dp == mark_port:
            marked = True
        elif sport in (0, sp) and dport in (None, dp):
            if marked:
                after += 1
            else:
                before.append(p)
    return before, after


def read_got(path):
    got = []
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            got.append((float(parts[0]), bytes.fromhex(parts[1])))
    return got


def cmd_stream(a):
    cap = read_pcap(a.pcap, a.sport)
    got = read_got(a.got)
    fail = []
    capb = [p for _, p in cap]
    capset = set(capb)
    gotb = [p for _, p in got if p in capset]
    print("captured %d, listener got %d (%d of this call)" % (len(cap), len(got), len(gotb)))
    if a.until_end or a.stopped_between is not None:
        if not gotb:
            fail.append("nothing of this call received")
        else:
            i = capb.index(gotb[0])
            if capb[i:i + len(gotb)] != gotb:
                gotset = set(gotb)
                lost = [k for k in range(i, min(len(capb), i + len(gotb) + 1)) if capb[k] not in gotset]
                fail.append("not every captured packet from the first one received, in order and byte for byte"
                            " (not received: capture index %s)" % ",".join(map(str, lost[:10])))
            if len(gotb) != len(got):
                fail.append("%d datagrams that are no packet of this call" % (len(got) - len(gotb)))
            end = i + len(gotb)
            print("first at capture index %d, last %d of %d" % (i, end - 1, len(cap)))
            if a.until_end:
                # Packets captured after the settling mark (sent once the test saw the audio
                # stopped) may be missing at the end: the sender may have sent one as it stopped,
                # and ZELK may take it after the call's end.
                late = before_mark(a.pcap, a.sport, a.settled)[1] if a.settled else 0
                if len(cap) - end > late:
                    fail.append("missing the last %d packets of the call (%d captured after the mark)"
                                % (len(cap) - end, late))
            if a.stopped_between is not None:
                # Judged by what must come first, not by how long it may take: ZELK sends each
                # packet to every listener of the channel in one pass under the channel's lock,
                # and the stop takes a listener off under the same lock.
                t0, t1 = a.stopped_between
                if end >= len(cap):
                    fail.append("received until the call's end despite the stop")
                else:
                    # Never early: the first packet withheld from this listener went to the
                    # witness (a listener to the end) after the stop, so after the request was sent.
                    seen = {}
                    for t, p in read_got(a.witness):
                        seen.setdefault(p, t)
                    t = seen.get(capb[end])
                    if t is None:
                        fail.append("the first packet not received (capture index %d) never reached the witness" % end)
                    elif t < t0:
                        fail.append("stopped before the stop request: the witness got the next packet %.3f s before it"
                                    % (t0 - t))
                # Never late: the last packet received went out before the stop was answered, so
                # the kernel took it in before the reply came (by the capture's clock, taken as the
                # packet came in; 10 ms for the order in which the kernel gives it to the captures).
                if cap[end - 1][0] > t1 + 0.01:
                    fail.append("received a packet captured %.3f s after the stop reply" % (cap[end - 1][0] - t1))
    for f in fail:
        print("FAIL " + f)
    sys.exit(1 if fail else 0)


def cmd_lastpkt(a):
    before, _ = before_mark(a.pcap, a.sport, a.before, a.dport)
    if before:
        print(before[-1].hex())


def near(p, q):
    """Nearly the same audio: at most a tenth of the bytes differ (an encoder that rounds some
    samples otherwise); a wrong decryption leaves almost every byte different."""
    return len(p) == len(q) and sum(1 for x, y in zip(p, q) if x != y) * 10 <= len(p)


def cmd_clear(a):
    """Every datagram a listener of an SRTP call got is a captured packet of the call without its
    tag and with its payload in the clear: the header as captured, the payload the bytes of the
    audio the sender encrypted (at SEQ0's offset, or found in the audio by the first packet).
    From the first packet received on, every captured packet reached the listener."""
    cap = [p for _, p in read_pcap(a.pcap, None, a.dport)]
    got = [p for _, p in read_got(a.got)]
    audio = open(a.audio, "rb").read()
    seq = lambda p: struct.unpack(">H", p[2:4])[0]
    fail = []
    hdr = {seq(p): p for p in cap}
    print("captured %d, listener got %d" % (len(cap), len(got)))
    if not got:
        fail.append("nothing received")
    base = None  # offset in the audio of sequence number s0
    s0 = a.seq0
    for i, g in enumerate(got):
        s = seq(g)
        c = hdr.get(s)
        if c is None:
            fail.append("datagram %d (seq %d) is no captured packet" % (i, s))
            continue
        if len(g) != len(c) - a.tag or g[:12] != c[:12]:
            fail.append("datagram %d (seq %d): %d bytes, header %s; captured %d bytes, header %s"
                        % (i, s, len(g), g[:12].hex(), len(c), c[:12].hex()))
            continue
        payload = g[12:]
        if base is None:
            if s0 is not None:
                base = 0
            else:
                base = audio.find(payload)
                if base < 0 and a.near:
                    base = next((k for k in range(len(audio) - len(payload) + 1)
                                 if near(payload, audio[k:k + len(payload)])), -1)
                s0 = s
                if base < 0:
                    fail.append("the first payload (seq %d) is not in the audio" % s)
                    break
        at = base + ((s - s0) & 0xFFFF) * len(payload)
        want = audio[at:at + len(payload)]
        if a.near and near(payload, want):
            continue
        if want != payload:
            diff = [k for k in range(len(payload)) if k >= len(want) or want[k] != payload[k]]
            fail.append("datagram %d (seq %d): payload is not the audio sent (%d bytes differ, first at %d: %s for %s)"
                        % (i, s, len(diff), diff[0], payload[diff[0]:diff[0] + 4].hex(), want[diff[0]:diff[0] + 4].hex()))
    if got:
        capseq = [seq(p) for p in cap]
        first = seq(got[0])
        want = capseq[capseq.index(first):] if first in capseq else []
        have = set(seq(g) for g in got)
        # packets after the last one received may have come after the call's end
        last = max(i for i, s in enumerate(want) if s in have) if want else -1
        missing = [s for s in want[:last + 1] if s not in have]
        tail = len(want) - last - 1
        print("from seq %d: %d captured, %d missing, %d after the last received" % (first, len(want), len(missing), tail))
        if missing:
            fail.append("%d captured packets never reached the listener (first seq %d)" % (len(missing), missing[0]))
        # Packets captured after SEQ (the last one captured before a mark sent while the call
        # went on) may be missing at the end: ZELK may take them after the call's end.
        held = want.index(a.got_before_end) if a.got_before_end in want else len(want) - 1
        if last < held:
            fail.append("the last %d captured packets never reached the listener" % tail)
    if a.key_change is not None:
        # the sequence numbers may wrap: compared as offsets from SEQ0
        off = lambda s: (s - a.seq0) & 0xFFFF
        first_key = sum(1 for g in got if off(seq(g)) < off(a.key_change))
        print("%d datagrams of the first key, %d of the second" % (first_key, len(got) - first_key))
        if first_key < a.each or len(got) - first_key < a.each:
            fail.append("fewer than %d datagrams of each key (%d before seq %d, %d from it)"
                        % (a.each, first_key, a.key_change, len(got) - first_key))
    for f in fail[:10]:
        print("FAIL " + f)
    sys.exit(1 if fail else 0)


def cmd_fds(a):
    inodes = {}
    for line in open("/proc/%d/net/tcp" % a.pid).readlines()[1:]:
        f = line.split()
        port = int(f[1].split(":")[1], 16)
        if f[3] == "0A" and port in a.ports:  # listening
            inodes["socket:[%s]" % f[9]] = port
    d = "/proc/%d/fd" % a.pid
    for fd in sorted(os.listdir(d), key=int):
        try:
            link = os.readlink(os.path.join(d, fd))
        except OSError:
            continue
        if link in inodes:
            print("%d %s" % (inodes[link], fd))


def cmd_info(a):
    msg = ("INFO sip:%s:%d SIP/2.0\r\n"
           "Via: SIP/2.0/UDP %s:5999;branch=z9hG4bK-tell-%d-%s\r\n"
           "From: <sip:test@%s>;tag=tell\r\n"
           "To: <sip:%s>\r\n"
           "Call-ID: %s\r\n"
           "CSeq: %d INFO\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n") % (a.host, a.port, a.host, a.cseq, a.callid, a.host, a.host, a.callid,
                                               a.cseq)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(msg.encode("latin-1"), (a.host, a.port))
    s.close()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("req")
    r.add_argument("host")
    r.add_argument("port", type=int)
    r.add_argument("data")
    r.add_argument("--src")
    r.add_argument("--expect", type=int)
    r.add_argument("--quiet", type=int, default=1500)
    r.add_argument("--then")
    r.add_argument("--then-after")
    r.set_defaults(fn=cmd_req)
    m = sub.add_parser("mark")
    m.add_argument("host")
    m.add_argument("port", type=int)
    m.add_argument("--src")
    m.add_argument("--sport", type=int, default=0)
    m.set_defaults(fn=cmd_mark)
    l = sub.add_parser("listen")
    l.add_argument("addr")
    l.add_argument("out")
    l.set_defaults(fn=cmd_listen)
    s = sub.add_parser("status")
    s.add_argument("file")
    s.set_defaults(fn=cmd_status)
    st = sub.add_parser("stream")
    st.add_argument("pcap")
    st.add_argument("sport", type=int)
    st.add_argument("got")
    st.add_argument("--until-end", action="store_true")
    st.add_argument("--stopped-between", type=float, nargs=2)
    st.add_argument("--settled", type=int)
    st.add_argument("--witness")
    st.set_defaults(fn=cmd_stream)
    lp = sub.add_parser("lastpkt")
    lp.add_argument("pcap")
    lp.add_argument("sport", type=int)
    lp.add_argument("--before", type=int, required=True)
    lp.add_argument("--dport", type=int)
    lp.set_defaults(fn=cmd_lastpkt)
    c = sub.add_parser("clear")
    c.add_argument("pcap")
    c.add_argument("dport", type=int)
    c.add_argument("got")
    c.add_argument("audio")
    c.add_argument("--seq0", type=int)
    c.add_argument("--tag", type=int, default=10)
    c.add_argument("--got-before-end", type=int)
    c.add_argument("--near", action="store_true")
    c.add_argument("--key-change", type=int)
    c.add_argument("--each", type=int, default=1)
    c.set_defaults(fn=cmd_clear)
    f = sub.add_parser("fds")
    f.add_argument("pid", type=int)
    f.add_argument("ports", type=int, nargs="+")
    f.set_defaults(fn=cmd_fds)
    i = sub.add_parser("info")
    i.add_argument("host")
    i.add_argument("port", type=int)
    i.add_argument("callid")
    i.add_argument("--cseq", type=int, default=1)
    i.set_defaults(fn=cmd_info)
    a = p.parse_args()
    a.fn(a)


if __name__ == "__main__":
    main()
