#!/usr/bin/python3
"""Checks of ZELK's CTI end-to-end test on what the module simulator printed.

  reg SIMOUT MAC IPHEX ID PASS VERSION   the first registration payload (0105), element by element
  pages SIMOUT N                          the extension pages of the Nth login (from 1); the expected
                                          entries "index ext flag" come on standard input
  regtime MSGS LOGIN_MS                   ms from LOGIN_MS (log_lines_ms) to the first REGISTER sipp got
  ffrun FILE MIN MAX TAIL                 the recording's (mu-law raw) longest 0xFF run is MIN to MAX bytes
                                          long and followed by at least TAIL bytes of the recording
"""
import calendar
import re
import sys


def app_payloads(path, prefix):
    out = []
    for line in open(path, errors="replace"):
        m = re.match(r"^APP ([0-9a-f]+)", line.strip())
        if m and m.group(1).startswith(prefix):
            out.append(bytes.fromhex(m.group(1)))
    return out


def elements(b, at):
    els = []
    while at + 4 <= len(b):
        tag = b[at:at + 2].hex()
        n = int.from_bytes(b[at + 2:at + 4], "big")
        els.append((tag, b[at + 4:at + 4 + n]))
        at += 4 + n
    return els


def cmd_reg(a):
    regs = app_payloads(a[0], "0105")
    if not regs:
        print("no 0105 payload")
        return 1
    b = regs[0]
    want = [("0e01", bytes.fromhex(a[1])), ("0e02", bytes.fromhex(a[2])), ("0d36", a[3].encode()),
            ("0d06", a[3].encode()), ("0d37", a[4].encode()), ("0e06", b"512"), ("0d32", a[5].encode()[:4])]
    got = elements(b, 6)
    if b[:6] != bytes.fromhex("010500000000") or got != want:
        print("got ", b[:6].hex(), got)
        print("want", want)
        return 1
    return 0


def cmd_pages(a):
    n = int(a[1])
    pages = app_payloads(a[0], "010b")
    # a login's pages start at page number 0
    logins, cur = [], None
    for p in pages:
        if int.from_bytes(p[4:6], "big") == 0:
            cur = []
            logins.append(cur)
        cur.append(p)
    if len(logins) < n:
        print(f"{len(logins)} logins' pages, wanted the {n}th")
        return 1
    got, sizes = [], []
    for i, p in enumerate(logins[n - 1]):
        if int.from_bytes(p[4:6], "big") != i or p[6:8] != b"\x0d\x38" or int.from_bytes(p[8:10], "big") + 10 != len(p):
            print("bad page header", p[:10].hex(), len(p))
            return 1
        at, k = 10, 0
        while at < len(p):
            idx = int.from_bytes(p[at:at + 2], "big")
            ln = p[at + 2]
            ext = p[at + 3:at + 3 + ln].decode()
            flag = p[at + 3 + ln]
            got.append(f"{idx} {ext} {flag}")
            at += 4 + ln
            k += 1
        sizes.append(k)
    want = [l.strip() for l in sys.stdin if l.strip()]
    print("page sizes", sizes)
    if got != want:
        print("got ", got)
        print("want", want)
        return 1
    # 51 channels that end the table: two pages, 50 and 1 entries
    return 0 if sizes == [50, len(want) - 50] or len(want) <= 50 and sizes == [len(want)] else 1


def cmd_regtime(a):
    text = open(a[0], errors="replace").read()
    m = re.search(r"(\d{4})-(\d\d)-(\d\d)\s+(\d\d):(\d\d):(\d\d)\.(\d{3})\d*\s*\n[^\n]*message received[^\n]*\n+REGISTER ", text)
    if not m:
        print("no REGISTER received")
        return 1
    y, mo, d, h, mi, s, ms = map(int, m.groups())
    # the day and time as they stand, counted as the logs' times are (log_lines_ms)
    t = calendar.timegm((y, mo, d, h, mi, s)) * 1000 + ms
    print(t - int(a[1]))
    return 0


def cmd_ffrun(a):
    b = open(a[0], "rb").read()
    best = run = end = 0
    for i, x in enumerate(b):
        run = run + 1 if x == 0xFF else 0
        if run > best:
            best, end = run, i + 1
    print("longest 0xFF run %d bytes, %d bytes after it, of %d" % (best, len(b) - end, len(b)))
    return 0 if int(a[1]) <= best <= int(a[2]) and len(b) - end >= int(a[3]) else 1


sys.exit({"reg": cmd_reg, "pages": cmd_pages, "regtime": cmd_regtime, "ffrun": cmd_ffrun}[sys.argv[1]](sys.argv[2:]))
