#!/usr/bin/python3
"""Test peers of the process-manager tests.

  peers.py http PORT DIR        the web application's form handler: every request, whole,
                                into DIR/http-N (200 OK back)
  peers.py tcp ADDR PORT DIR    the notification service: each connection's bytes into DIR/tcp-N
  peers.py request PORT HEX     one client of the listener on 127.0.0.1:PORT: sends HEX, prints
                                the reply in hex ('-' when the listener closed without one,
                                'timeout' when it sent nothing for 100 s) and the seconds it took
  peers.py split PORT PID HEX HEX  the same with the request in two pieces: the second goes
                                once the listener (process PID) has looked at the first alone
                                ('unwitnessed' instead of a reply when that is never seen)
  peers.py hold PORT HEX SECS   sends HEX and keeps the connection open SECS seconds
Each sink writes a file under a temporary name and renames it, so a reader sees whole files.
A client waits no longer than the test's deadline (SANDBOX_DEADLINE, seconds since boot).
"""
import os
import socket
import socketserver
import sys
import threading
import time

counter = 0
lock = threading.Lock()


def store(folder, prefix, data):
    global counter
    with lock:
        counter += 1
        n = counter
    tmp = os.path.join(folder, '.%s-%d' % (prefix, n))
    with open(tmp, 'wb') as f:
        f.write(data)
    os.rename(tmp, os.path.join(folder, '%s-%d' % (prefix, n)))


class Http(socketserver.StreamRequestHandler):
    def handle(self):
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            head += chunk
        top, _, body = head.partition(b'\r\n\r\n')
        length = 0
        for line in top.split(b'\r\n'):
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length':
                length = int(value.strip())
        while len(body) < length:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            body += chunk
        store(self.server.folder, 'http', top + b'\r\n\r\n' + body)
        try:
            self.request.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        except OSError:
            pass


class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        data = b''
        while True:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        store(self.server.folder, 'tcp', data)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(handler, addr, port, folder):
    srv = Server((addr, port), handler)
    srv.folder = folder
    srv.serve_forever()


def now():
    with open('/proc/uptime') as f:
        return float(f.read().split()[0])


def left(most):
    """Seconds to wait: at most MOST, never past the test's deadline (at least one)."""
    deadline = os.environ.get('SANDBOX_DEADLINE')
    return most if not deadline else max(1.0, min(most, int(deadline) - now()))


def until(check, most=100):
    """Polls CHECK every 10 ms until it returns something true, which it returns (else None)."""
    end = now() + left(most)
    while now() < end:
        got = check()
        if got:
            return got
        time.sleep(0.01)
    return None


def proc(pid, name):
    with open('/proc/%d/%s' % (pid, name)) as f:
        return f.read()


def counters(pid):
    """Voluntary context switches (one each time it goes to sleep) and nanoseconds on a CPU."""
    status = dict(line.split(':', 1) for line in proc(pid, 'status').splitlines())
    return int(status['voluntary_ctxt_switches']), int(proc(pid, 'schedstat').split()[0])


def in_loop(pid):
    """The process sleeps in a poll of two descriptors or more: the listener's loop, which
    waits on its signals and the connection (its database client polls one socket)."""
    call = proc(pid, 'syscall').split()
    return call[0] != 'running' and 'poll' in proc(pid, 'wchan') and int(call[2], 16) >= 2


def asleep_in_loop(pid):
    """The counters, taken while the process sleeps in its loop throughout (else None)."""
    before = counters(pid)
    if in_loop(pid) and counters(pid)[0] == before[0]:
        return before
    return None


def accepted(s):
    """The listener has accepted this connection: its end has a socket (an inode) of its own."""
    here = '%08X:%04X' % (0x0100007F, s.getsockname()[1])
    with open('/proc/net/tcp') as f:
        for line in f.readlines()[1:]:
            field = line.split()
            if field[2] == here and field[1].endswith(':%04X' % s.getpeername()[1]):
                return field[9] != '0'
    return False


def looked(pid, base):
    """The listener has looked at what came since BASE, taken while it slept in its loop with
    the connection, where only that piece can wake it. It reads a request only once all 8
    bytes are there, so after a short piece it either sleeps in its loop again or, polling the
    readable connection again at once, keeps running: 10 ms on a CPU are hundreds of rounds."""
    vol, ran = counters(pid)
    return ran >= base[1] + 10000000 or (vol > base[0] and in_loop(pid))


def request(port, pieces, hold=0.0, pid=0):
    t0 = time.monotonic()
    s = socket.create_connection(('127.0.0.1', port), timeout=left(100))
    if pid:
        # two pieces: the second goes once the listener has looked at the first alone
        base = until(lambda: accepted(s) and asleep_in_loop(pid))
        if base:
            s.sendall(bytes.fromhex(pieces[0]))
            pieces = pieces[1:]
        if not base or not until(lambda: looked(pid, base)):
            print('unwitnessed', '%.2f' % (time.monotonic() - t0))
            return
    try:
        for piece in pieces:
            s.sendall(bytes.fromhex(piece))
    except OSError:
        pass  # the listener closed the connection: no reply, as read below
    if hold:
        time.sleep(hold)
        s.close()
        return
    reply = b''
    s.settimeout(left(100))
    try:
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        reply = reply or None
    except OSError:
        pass
    print('timeout' if reply is None else reply.hex() or '-', '%.2f' % (time.monotonic() - t0))


if __name__ == '__main__':
    kind = sys.argv[1]
    if kind == 'http':
        serve(Http, '0.0.0.0', int(sys.argv[2]), sys.argv[3])
    elif kind == 'tcp':
        serve(Tcp, sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif kind == 'request':
        request(int(sys.argv[2]), sys.argv[3:4])
    elif kind == 'split':
        request(int(sys.argv[2]), sys.argv[4:6], pid=int(sys.argv[3]))
    elif kind == 'hold':
        request(int(sys.argv[2]), [sys.argv[3]], float(sys.argv[4]))
