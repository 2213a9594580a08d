#!/usr/bin/python3
"""Test peers of the process-manager tests.

  peers.py http PORT DIR        the web application's form handler: every request, whole,
                                into DIR/http-N (200 OK back)
  peers.py tcp ADDR PORT DIR    the notification service: each connection's bytes into DIR/tcp-N
  peers.py request PORT HEX...  one client of the listener on 127.0.0.1:PORT: sends each HEX
                                piece (0.3 s apart), prints the reply in hex ('-' when the
                                listener closed without one, or sent nothing for 100 s) and
                                the seconds it took
  peers.py hold PORT HEX SECS   sends HEX and keeps the connection open SECS seconds
Each sink writes a file under a temporary name and renames it, so a reader sees whole files.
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


def request(port, pieces, hold=0.0):
    t0 = time.monotonic()
    s = socket.create_connection(('127.0.0.1', port), timeout=100)
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(0.3)
        s.sendall(bytes.fromhex(piece))
    if hold:
        time.sleep(hold)
        s.close()
        return
    reply = b''
    try:
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            reply += chunk
    except OSError:
        pass
    print(reply.hex() or '-', '%.2f' % (time.monotonic() - t0))


if __name__ == '__main__':
    kind = sys.argv[1]
    if kind == 'http':
        serve(Http, '0.0.0.0', int(sys.argv[2]), sys.argv[3])
    elif kind == 'tcp':
        serve(Tcp, sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif kind == 'request':
        request(int(sys.argv[2]), sys.argv[3:])
    elif kind == 'hold':
        request(int(sys.argv[2]), [sys.argv[3]], float(sys.argv[4]))
