"""A throwaway FTP server for the relay's end-to-end test.

Usage: ftpd.py PORT ROOT USERS_FILE [RECEIVED_FILE [RELEASE_FILE]]
USERS_FILE holds one "user<TAB>password" per line (passwords may hold any character but tab
and line ends); each user gets ROOT/<user> as its home with every right. Each file received
completely is appended to RECEIVED_FILE (its path below ROOT, one a line). With RELEASE_FILE,
the server serves nothing more once the first file is noted until that file exists, so that
the client's next steps come after the test's.
"""
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, users_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    received = sys.argv[4] if len(sys.argv) > 4 else None
    release = sys.argv[5] if len(sys.argv) > 5 else None
    authorizer = DummyAuthorizer()
    with open(users_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            user, password = line.split("\t", 1)
            home = os.path.join(root, user)
            os.makedirs(home, exist_ok=True)
            authorizer.add_user(user, password, home, perm="elradfmwMT")

    class Handler(FTPHandler):
        def on_file_received(self, file):
            nonlocal release
            if received:
                with open(received, 'a', encoding='utf-8') as f:
                    f.write(os.path.relpath(file, root) + '\n')
            if release:
                # the whole server waits here: one thread serves every connection
                while not os.path.exists(release):
                    time.sleep(0.05)
                release = None

    handler = Handler
    handler.authorizer = authorizer
    handler.passive_ports = range(30000, 30100)
    handler.auth_failed_timeout = 0  # answer a wrong password at once
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    server = FTPServer(("127.0.0.1", port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
