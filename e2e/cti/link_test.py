"""CTI link end to end: ctiapp (the link module's API) against ctisim (the PBX side).

Run by link_test.sh, which makes the two network namespaces and passes the commands
that start each side. Every wait is bounded, by a minute unless said otherwise (what a loaded
machine may take; a wait only ends early when its line came); both programs end with this script.
"""
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

FLOOD = int(os.environ.get("CTI_FLOOD_COUNT", "1000"))
FLOOD_DROP = os.environ.get("CTI_FLOOD_DROP", "5")
T0 = time.monotonic()


def log(msg):
    print(f"[{time.monotonic() - T0:6.2f}s] {msg}", flush=True)


class Side:
    def __init__(self, name, cmd):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.p = subprocess.Popen(cmd, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, bufsize=1, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def sync(self):
        """Waits until the program has taken every command sent so far."""
        self.syncs = getattr(self, "syncs", 0) + 1
        self.send(f"sync {self.syncs}")
        self.expect(r"^@?SYNC %d$" % self.syncs)

    def expect(self, pattern, timeout=60.0):
        """The first new line matching pattern; lines before it are kept in seen."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no line matching {pattern!r} within {timeout}s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"{self.name}: ended while waiting for {pattern!r}")
            self.seen.append(line)
            if "FLOODERR" in line:
                raise AssertionError(f"{self.name}: {line}")
            m = rx.search(line)
            if m:
                return m

    def quiet(self, pattern, seconds):
        """No line matching pattern arrives within the given time."""
        rx = re.compile(pattern)
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return
            if line is None:
                return
            self.seen.append(line)
            if rx.search(line):
                raise AssertionError(f"{self.name}: unexpected {line!r}")

    def drain(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is None:
                return
            self.seen.append(line)

    def stop(self):
        try:
            os.killpg(self.p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.p.wait(timeout=10)


def app_roundtrip(app, sim, payload):
    sim.send("send " + payload)
    app.expect(r"^@APP sysid=1 " + payload + "$")


def main():
    sim = Side("sim", os.environ["CTI_SIM_CMD"])
    app = None
    try:
        sim.expect(r"^READY")
        app = Side("app", os.environ["CTI_APP_CMD"])
        app.expect(r"^@READY")

        # Registration: the module's registration, our call-ID set, its status.
        m = sim.expect(r"^REG sysid=1 mac=([0-9a-f]{12}) ip=(\S+) from=(\S+)")
        assert m.group(2) == os.environ["CTI_APP_ADDR"] and m.group(3) == m.group(2), m.group(0)
        sim.expect(r"^STATUS sysid=1 callid=44332211$")
        log("registration answered")

        # Application messages both ways, the longest payload, and a refused one.
        app_roundtrip(app, sim, "0106000000000418000201f4")
        app.send("send 0105000000000e010006")
        app.expect(r"^@SENDRESULT 0$")
        sim.expect(r"^APP 0105000000000e010006$")
        app.send("sendlen 900")
        app.expect(r"^@SENDRESULT 0$")
        sim.expect(r"^APP (78){900}$")
        app.send("sendlen 901")
        app.expect(r"^@SENDRESULT -1$")
        log("messages both ways")

        # Polls: answered for our system, not for one that is not at the sender's address.
        sim.send("poll 1")
        sim.expect(r"^POLLREPLY sysid=1 body=7801010000$")
        sim.send("poll 3")
        sim.quiet(r"^POLLREPLY", 0.5)
        log("polls")

        # Retransmission schedule, measured by the receiving kernel's timestamps.
        sim.send("verbose 1")
        sim.send("ack drop")
        sim.sync()
        app.send("send 0109000000000000")
        times, seq = [], None
        while len(times) < 5:
            m = sim.expect(r"^RX t=(\d+) seq=(\d+) type=22 flags=(\S+) len=(\d+) check=0$")
            if seq is None:
                seq = m.group(2)
            if m.group(2) == seq:
                times.append(int(m.group(1)))
        sim.quiet(r"^RX .* seq=" + seq + r" ", 0.6)  # dropped at 1100 ms: no sixth
        steps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
        log(f"retransmission steps (ms): {[round(s, 1) for s in steps]}")
        # Never early (a sending is never more than 40 ms before its time); late only by less than
        # the step after it, so no sending was skipped: a loaded machine's timers fire late.
        schedule = [300, 170, 190, 210, 230]
        for got, want, after in zip(steps, schedule, schedule[1:]):
            assert want - 40 <= got < want + after, f"step {got} ms, want {want} (-40, +{after})"
        # Delivered once, however often it came.
        assert sim.seen.count("APP 0109000000000000") == 1, "not delivered exactly once"
        sim.send("ack normal")
        sim.send("verbose 0")
        sim.sync()

        # A NAK brings the packet again at once.
        sim.send("ack nak 1")
        sim.send("verbose 1")
        sim.sync()
        app.send("send 010a")
        m1 = sim.expect(r"^RX t=(\d+) seq=(\d+) type=22 .*check=0$")
        m2 = sim.expect(r"^RX t=(\d+) seq=" + m1.group(2) + r" type=22 .*check=0$")
        gap = (int(m2.group(1)) - int(m1.group(1))) / 1000
        log(f"resend after NAK: {gap:.1f} ms")
        assert gap < 260, f"resent {gap} ms after the NAK, not before its timer (300 ms, -40)"
        sim.send("verbose 0")
        sim.expect(r"^APP 010a$")

        # A repeat inside the duplicate window is acknowledged but delivered once.
        sim.send("send 0d0e0f")
        app.expect(r"^@APP sysid=1 0d0e0f$")
        sim.expect(r"^ACK seq=(\d+)")
        sim.send("dup")
        sim.expect(r"^ACK seq=(\d+)")
        app.quiet(r"^@APP", 0.5)
        # The same number with other contents is a new packet.
        sim.send("fault seqrepeat")
        app_roundtrip(app, sim, "0d0e10")
        log("duplicates")

        # Corrupted and forged packets: a NAK or no answer, and nothing delivered.
        for fault, answer in [("checksum", "NAK"), ("mac", "NAK"), ("length", "NAK"), ("short", None),
                              ("oversize", None), ("sndrtype", "ACK"), ("fromalt", "ACK")]:
            sim.sync()
            sim.send("fault " + fault)
            sim.send("send 0e" + fault.encode().hex())
            if answer:
                sim.expect(r"^" + answer + r" seq=")
            if answer != "ACK":
                sim.expect(r"^GAVEUP seq=")
            else:
                sim.quiet(r"^NAK", 0.3)
            app.quiet(r"^@APP", 0.3)
            log(f"{fault}: {answer or 'no answer'}, nothing delivered")
        app_roundtrip(app, sim, "0f01")  # and the link still works

        # A bundle of nine messages arrives as nine, in order.
        sim.send("bundle 9")
        for i in range(9):
            app.expect(r"^@APP sysid=1 42%s$" % (b"%02d" % i).hex())
        log("bundle split")

        # Multicast call-ID sets: ours is answered, another station's is not.
        sim.send("mcallid 020000000099")
        sim.quiet(r"^STATUS", 0.5)
        sim.send("mcallid peer")
        sim.expect(r"^STATUS sysid=1")
        log("multicast ownership")

        # Echo and device-management requests are answered by the link itself.
        sim.send("echo 000102030405060708090a0b0c0d0e0f10111213")
        sim.expect(r"^ECHO 000102030405060708090a0b0c0d0e0f10111213$")
        sim.send("param 17")
        sim.expect(r"^PARAM code=20 result=0 session=0 reliable=1$")
        sim.send("param 33 5")
        sim.expect(r"^PARAM code=36 result=0 session=5 reliable=1$")
        sim.send("param 66 5")
        sim.quiet(r"^PARAM", 0.3)  # a value-get from the session peer gets no answer
        sim.send("param 34 5")
        sim.expect(r"^PARAM code=40 result=0 session=5 reliable=1$")
        log("echo and sub-control")

        # A stalled application: the full queue withholds ACKs, nothing is lost.
        mark = len(sim.seen)
        app.send("hold")
        app.send("expect 150")
        app.sync()
        sim.send("flood 150")
        end = time.monotonic() + 120
        while True:  # until a packet found the queue full
            app.send("stats")
            m = app.expect(r"^@STATS sent=(\d+) retx=(\d+) dropped=(\d+) appfull=(\d+)")
            if int(m.group(4)) > 0:
                break
            assert time.monotonic() < end, "the application queue never filled"
            time.sleep(0.05)
        app.send("release")
        app.expect(r"^@FLOODRX count=150$", timeout=120)
        sim.expect(r"^FLOODDONE")
        assert not any(l.startswith("GAVEUP") for l in sim.seen[mark:]), "a packet was given up"
        log(f"held application: {m.group(0)}, all 150 delivered in order")

        # Reliable delivery both ways with datagrams dropped by the simulator.
        sim.send("stats")
        base = sim.expect(r"^STATS retx=(\d+)")
        app.send("stats")
        abase = app.expect(r"^@STATS sent=(\d+) retx=(\d+)")
        mark = len(sim.seen)
        sim.send("drop " + FLOOD_DROP)
        app.send("resetflood")
        sim.send("resetflood")
        app.send(f"expect {FLOOD}")
        sim.send(f"expect {FLOOD}")
        app.sync()  # each side counts from 0 before the other's first message can arrive
        sim.sync()
        start = time.monotonic()
        app.send(f"flood {FLOOD}")
        sim.send(f"flood {FLOOD}")
        limit = 60 + FLOOD * 0.05
        app.expect(r"^@FLOODRX count=%d$" % FLOOD, timeout=limit)
        sim.expect(r"^FLOODRX count=%d$" % FLOOD, timeout=limit)
        sim.expect(r"^FLOODDONE", timeout=limit)
        elapsed = time.monotonic() - start
        sim.send("drop 0")
        sim.send("stats")
        st = sim.expect(r"^STATS retx=(\d+) dropped=(\d+)")
        app.send("stats")
        ast = app.expect(r"^@STATS sent=(\d+) retx=(\d+)")
        log(f"{FLOOD} messages each way with {FLOOD_DROP}% dropped: {elapsed:.1f} s, "
            f"{2 * FLOOD / elapsed:.0f} messages/s; retransmissions: module "
            f"{int(ast.group(2)) - int(abase.group(2))}, simulator {int(st.group(1)) - int(base.group(1))}; "
            f"datagrams dropped {st.group(2)}")
        assert not any(l.startswith("GAVEUP") for l in sim.seen[mark:]), "a packet was given up"
        print("PASS")
    except AssertionError as e:
        print(f"FAIL: {e}")
        for side in (sim, app):
            if side:
                side.drain()
                print(f"--- last lines of {side.name}:")
                print("\n".join(side.seen[-40:]))
        return 1
    finally:
        for side in (app, sim):
            if side:
                side.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
