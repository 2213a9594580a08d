"""CTI link end to end: ctiapp (the link module's API) against ctisim (the PBX side).

Run by link_test.sh, which makes the two network namespaces and passes the commands
that start each side. Every wait is bounded, by a minute unless said otherwise (what a loaded
machine may take; a wait only ends early when its line came), and all of them by one deadline
for the whole run (DEADLINE); both programs end with this script.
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
# The whole run's deadline, which its waits share (the sum of their own bounds is over an hour):
# 150 s and 0.05 s a flood message, about ten times the 21 s the run took on 2 cores beside
# stress-ng. The ctest limit is above it.
DEADLINE = T0 + 150 + FLOOD * 0.05


def until(seconds):
    """The end of a wait of that many seconds, or the run's deadline if that comes first."""
    return min(time.monotonic() + seconds, DEADLINE)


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
        end = until(timeout)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no line matching {pattern!r} within {timeout}s "
                                     f"or the run's deadline")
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


def app_next(app, sim, payload):
    """The simulator's next message is the next one the application gets: nothing sent before it
    was delivered. The link delivers in order, so this holds however slow the machine is."""
    sim.send("send " + payload)
    line = app.expect(r"^@APP ").string
    assert line == "@APP sysid=1 " + payload, f"{line!r} delivered before {payload}"


def next_line(side, pattern, want):
    """The next line matching pattern is want."""
    line = side.expect(pattern).string
    assert line == want, f"{side.name}: {line!r}, not {want!r}"


def app_counters(app):
    app.send("stats")
    m = app.expect(r"^@STATS sent=(\d+) retx=(\d+) dropped=(\d+) appfull=(\d+)")
    return [int(g) for g in m.groups()]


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

        # Polls: answered for our system, not for one that is not at the sender's address. The
        # answers go out in the order of the polls: the first one is the second poll's.
        sim.send("poll 3")
        sim.send("poll 1")
        next_line(sim, r"^POLLREPLY ", "POLLREPLY sysid=1 body=7801010000")
        # The simulator sent the reply's ACK before it printed the reply. An echo request sent
        # now follows that ACK on the same socket pair, and the link's receive task handles
        # datagrams in turn: its echo reply means the ACK was handled. Until then the link
        # queues a new reliable packet behind the reply, on a queued packet's schedule, and
        # the retransmissions measured below would not start with their 300 ms.
        sim.send("echo 706f6c6c")
        sim.expect(r"^ECHO 706f6c6c$")
        log("polls")

        # Retransmission schedule, measured by the receiving kernel's timestamps.
        dropped = app_counters(app)[2]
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
        # Given up 230 ms after the fifth sending, where a sixth would go: once the link counts it
        # dropped, all its sendings are in the simulator's socket, read before a later command.
        end = until(60)
        while app_counters(app)[2] == dropped:
            assert time.monotonic() < end, "the packet was never given up"
            time.sleep(0.05)
        sim.sync()
        sixth = [l for l in sim.seen if re.match(r"^RX t=\d+ seq=" + seq + " type=22 ", l)][5:]
        assert not sixth, f"sent again after its fifth sending: {sixth}"
        steps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
        log(f"retransmission steps (ms): {[round(s, 1) for s in steps]}")
        # Never early: the link registers a retransmission's timer after sending it, and the
        # simulator's kernel stamps a datagram inside the sender's sendto, so a retransmission
        # comes its whole step after the sending before it (1 ms for the two clocks' rounding).
        # The first step runs from the timer registered just before the first sending: a
        # preemption of the sending thread in between shortens it. Up to 60 ms of that is
        # allowed, a few scheduler slices of a busy 2-core machine; the first step stays longer
        # than every later one (230 ms at most).
        # Late by less than the step after it, so no sending was skipped (a skipped one makes a
        # step the sum of two): a busy 2-core machine wakes the timer's thread within tens of ms,
        # well inside the 170 ms or more this leaves.
        schedule = [300, 170, 190, 210, 230]
        for i, (got, want, after) in enumerate(zip(steps, schedule, schedule[1:])):
            least = want - (60 if i == 0 else 1)
            assert least <= got < want + after, f"step {got} ms, want {want} (at least {least}, below {want + after})"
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
        # The timer could resend it no sooner than 300 ms after the first sending, less the
        # preemption allowed above (60 ms): sooner than that it was the NAK. The NAK's way takes
        # two wake-ups (the simulator's, the link's receive task), milliseconds even on a busy
        # 2-core machine.
        assert gap < 240, f"resent {gap} ms after the first sending, not before its timer could (240 ms)"
        sim.send("verbose 0")
        sim.expect(r"^APP 010a$")

        # A repeat inside the duplicate window is acknowledged but delivered once.
        sim.send("send 0d0e0f")
        app.expect(r"^@APP sysid=1 0d0e0f$")
        sim.expect(r"^ACK seq=(\d+)")
        sim.send("dup")
        sim.expect(r"^ACK seq=(\d+)")
        # The same number with other contents is a new packet, and the next one delivered.
        sim.send("fault seqrepeat")
        app_next(app, sim, "0d0e10")
        sim.expect(r"^ACK seq=")  # its answer: the link's answers so far are all in
        log("duplicates")

        # Corrupted and forged packets: the answer each one gets (a NAK, none, or an ACK for a
        # packet taken but not delivered), and nothing delivered: the next message is the next
        # one the application gets, and the link's answer to it is an ACK.
        for i, (fault, answer) in enumerate([("checksum", "NAK"), ("mac", "NAK"), ("length", "NAK"),
                                             ("short", None), ("oversize", None), ("sndrtype", "ACK"),
                                             ("fromalt", "ACK")]):
            sim.sync()
            sim.send("fault " + fault)
            sim.send("send 0e" + fault.encode().hex())
            if answer:
                m = sim.expect(r"^(ACK|NAK) seq=(\d+)")
                assert m.group(1) == answer, f"{fault}: answered {m.group(1)}, not {answer}"
                seq = m.group(2)
            if answer != "ACK":
                seq = sim.expect(r"^GAVEUP seq=(\d+)").group(1)
            app_next(app, sim, "0f%02x" % i)
            # (a NAK to the damaged packet's last sending may come after the give-up)
            while (m := sim.expect(r"^(ACK|NAK) seq=(\d+)")).group(2) == seq:
                pass
            assert m.group(1) == "ACK", f"{fault}: {m.string!r} to the next message"
            log(f"{fault}: {answer or 'no answer'}, nothing delivered")

        # A bundle of nine messages arrives as nine, in order.
        sim.send("bundle 9")
        for i in range(9):
            app.expect(r"^@APP sysid=1 42%s$" % (b"%02d" % i).hex())
        log("bundle split")

        # Multicast call-ID sets: ours is answered, another station's is not. The link answers
        # in order, and a message the application sends after the answer comes after it: by then
        # an answer to the first set would be in too.
        mark = len(sim.seen)
        sim.send("mcallid 020000000099")
        sim.send("mcallid peer")
        sim.expect(r"^STATUS sysid=1")
        app.send("send 0f7f")
        app.expect(r"^@SENDRESULT 0$")
        sim.expect(r"^APP 0f7f$")
        answers = [l for l in sim.seen[mark:] if l.startswith("STATUS")]
        assert len(answers) == 1, f"answered {len(answers)} call-ID sets: {answers}"
        log("multicast ownership")

        # Echo and device-management requests are answered by the link itself.
        sim.send("echo 000102030405060708090a0b0c0d0e0f10111213")
        sim.expect(r"^ECHO 000102030405060708090a0b0c0d0e0f10111213$")
        sim.send("param 17")
        sim.expect(r"^PARAM code=20 result=0 session=0 reliable=1$")
        sim.send("param 33 5")
        sim.expect(r"^PARAM code=36 result=0 session=5 reliable=1$")
        # a value-get from the session peer gets no answer: the next one is the session end's
        sim.send("param 66 5")
        sim.send("param 34 5")
        next_line(sim, r"^PARAM ", "PARAM code=40 result=0 session=5 reliable=1")
        log("echo and sub-control")

        # A stalled application: the full queue withholds ACKs, nothing is lost. The packet that
        # found the queue full is taken only once the test has seen that and released the
        # application; the simulator's schedule would give it up 1.1 s after its first sending,
        # which a starved test may miss. So in this phase the simulator gives nothing up before
        # the run's deadline: the link must take every packet, whenever the release comes.
        sim.send("stats")
        retx0 = int(sim.expect(r"^STATS retx=(\d+)").group(1))
        mark = len(sim.seen)
        sim.send("patience %d" % ((DEADLINE - time.monotonic()) * 1000))
        app.send("hold")
        app.send("expect 150")
        app.sync()
        sim.send("flood 150")
        end = until(120)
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
        sim.send("patience 0")
        sim.send("stats")
        retx = int(sim.expect(r"^STATS retx=(\d+)").group(1)) - retx0
        assert not any(l.startswith("GAVEUP") for l in sim.seen[mark:]), "a packet was given up"
        # without its ACK, the refused packet was sent again
        assert retx > 0, "no packet sent again: the full queue's packet was acknowledged"
        log(f"held application: {m.group(0)}, all 150 delivered in order, {retx} sent again")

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
