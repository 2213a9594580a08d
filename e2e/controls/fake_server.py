#!/usr/bin/python3
"""A live-listen server for the controls' tests: HOST PORT LOG. It answers each request as its
extension (bytes 8-21, blanks trimmed) asks:
  2001 digit 1   2002 digit 2   2003 digit 3   2004 digit 4   2009 digit 9
  2005 no reply (stays silent until the client closes)   2006 a reply of 28 bytes
  2007 closes without a reply                           2008 the reply in two pieces
A client's close is waited for (at most 120 s): 2008's second piece goes only once the client
has closed after the first, so the client's one read gets the first piece alone whatever the
scheduling. Every request's bytes go to LOG, one line each (hex). "ready" on standard output
once listening."""
import socket
import sys


def closed(c):
    """Waits until the client has closed its end (at most 120 s)."""
    c.settimeout(120)
    while c.recv(16):
        pass


def main():
    host, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(8)
    print("ready", flush=True)
    while True:
        c, _ = srv.accept()
        # the request follows the connection at once, but a busy machine may hold the client
        c.settimeout(120)
        try:
            req = c.recv(256)
        except OSError:
            req = b""
        with open(log, "a") as f:
            f.write(req.hex() + "\n")
        ext = req[8:22].decode("latin-1").strip()
        digit = {"2001": "1", "2002": "2", "2003": "3", "2004": "4", "2009": "9"}.get(ext, "1")
        reply = ("/SONMAR/%14s/R/S/%s/" % (ext, digit)).encode("latin-1")
        try:
            if req[22:25] == b"/R/E":
                pass
            elif ext == "2006":
                c.sendall(reply[:28])
            elif ext == "2008":
                c.sendall(reply[:10])
                closed(c)
                c.sendall(reply[10:])
            elif ext not in ("2005", "2007"):
                c.sendall(reply)
            if ext != "2007":
                closed(c)
        except OSError:
            pass
        c.close()


if __name__ == "__main__":
    main()
