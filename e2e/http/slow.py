#!/usr/bin/python3
"""Slow clients of the HTTP command test.

slow HOST PORT N: opens N connections that send a request head one byte every 2 s (never its
  end), asks one ordinary command 3 s later (at most 6 s after the first connection began)
  while they all still send, and keeps sending until the server has closed every slow
  connection or 60 s have passed. Prints "normal STATUS MS LEFT" (the ordinary command's
  status and time, and the ms left from its answer until the first slow connection's deadline,
  DEADLINE s after that connection began), "closed C answered408 A", "held MIN MAX" (ms from
  the start of each connect to the server's close, over the closed ones) and "after STATUS"
  (one more ordinary command at the end).
"""
import http.client
import select
import socket
import sys
import time

HEAD = b"POST /zelk HTTP/1.1\r\nHost: slow\r\nContent-Type: text/xml\r\n"
COMMAND = '<ZELK><child EXTENSION="2001" INTERFACE_TYPE="4"/></ZELK>'
DEADLINE = 10  # the server's for a request head, from its accept


def ask(host, port):
    t0 = time.monotonic()
    try:
        c = http.client.HTTPConnection(host, port, timeout=60)
        c.request("POST", "/zelk", COMMAND, {"Content-Type": "text/xml"})
        r = c.getresponse()
        r.read()
        c.close()
        status = r.status
    except Exception as e:  # noqa: BLE001 - any failure is the answer
        status = "error:" + type(e).__name__
    return status, int((time.monotonic() - t0) * 1000)


def slow(host, port, n):
    conns = []
    for _ in range(n):
        # the server's deadline runs from its accept, which follows the connect's start
        t0 = time.monotonic()
        s = socket.create_connection((host, port), timeout=60)
        s.setblocking(False)
        s.send(HEAD[:1])
        conns.append({"s": s, "sent": 1, "t0": t0, "end": None, "got": b""})
    start = time.monotonic()
    first_deadline = conns[0]["t0"] + DEADLINE
    ask_at = max(start, min(start + 3, conns[0]["t0"] + 6))
    next_byte = start + 2
    normal = None
    while time.monotonic() - start < 60:
        now = time.monotonic()
        if normal is None and now >= ask_at:
            status, ms = ask(host, port)
            normal = status
            left = int((first_deadline - time.monotonic()) * 1000)
            print("normal %s %d %d" % (status, ms, left), flush=True)
        open_ = [c for c in conns if c["end"] is None]
        if not open_:
            break
        if now >= next_byte:
            next_byte += 2
            for c in open_:
                if c["sent"] < len(HEAD):
                    try:
                        c["s"].send(HEAD[c["sent"]:c["sent"] + 1])
                        c["sent"] += 1
                    except OSError:
                        pass  # the server closed it: seen below
        ready, _, _ = select.select([c["s"] for c in open_], [], [], 0.2)
        for c in open_:
            if c["s"] not in ready:
                continue
            try:
                data = c["s"].recv(4096)
            except OSError:
                data = b""
            if data:
                c["got"] += data
            if not data:
                c["end"] = time.monotonic()
    closed = [c for c in conns if c["end"] is not None]
    answered = [c for c in closed if c["got"].startswith(b"HTTP/1.1 408")]
    print("closed %d answered408 %d" % (len(closed), len(answered)))
    held = [int((c["end"] - c["t0"]) * 1000) for c in closed]
    print("held %d %d" % (min(held) if held else -1, max(held) if held else -1))
    for c in conns:
        c["s"].close()
    print("after %s %d" % ask(host, port))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "slow":
        slow(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
