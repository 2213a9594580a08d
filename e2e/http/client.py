#!/usr/bin/python3
"""Helpers of the HTTP command test.

burst HOST PORT N: N requests at once (commands 1 to 5 on extensions 2001..2012 and one
  without a channel), each on its own connection; prints "answered A refused R" and the
  count of each status, and fails when a reply body is not one element "child".
attrs FILE: the reply in the file as "name=value" lines, in order, after a line "child";
  fails when it is not one well-formed element "child" without content.
frames RECORDING AUDIO [--anywhere]: both files are 16-bit signed samples (decoded by sox). Compares the
  recording with the sent audio frame by frame (160 samples, one RTP packet): each frame is
  the audio's frame at the same place or silence (a paused packet). Prints the first and
  last silent frame and their count, "paused FIRST LAST COUNT", and the frame count; fails
  when a frame is neither, the silence is not one stretch, or the recording is longer than
  the audio. With --anywhere the recording may begin at any frame of the audio (found by its
  first five frames) (a recording
  started during the call); "offset N" gives that frame.
"""
import http.client
import sys
import threading
import xml.dom.minidom


def burst(host, port, n):
    exts = ["2001", "2002", "2003", "2004", "2005", "2006", "2007", "2008", "2009", "2010", "2011", "2012", "9999"]
    statuses = {}
    bad = []
    refused = [0]
    lock = threading.Lock()
    barrier = threading.Barrier(n)

    def one(i):
        kind = "12345"[i % 5]
        ext = exts[i % len(exts)]
        body = '<ZELK><child EXTENSION="%s" TRUNK_NO="%d" INTERFACE_TYPE="%s"/></ZELK>' % (ext, i, kind)
        try:
            # (bounds for a hang only: a busy machine may keep a queued request a while)
            barrier.wait(timeout=120)
            c = http.client.HTTPConnection(host, port, timeout=120)
            c.request("POST", "/zelk", body, {"Content-Type": "text/xml"})
            r = c.getresponse()
            data = r.read()
            c.close()
        except Exception:
            with lock:
                refused[0] += 1
            return
        with lock:
            statuses[r.status] = statuses.get(r.status, 0) + 1
            if data:
                try:
                    doc = xml.dom.minidom.parseString(data)
                    if doc.documentElement.tagName != "child":
                        bad.append(data)
                except Exception:
                    bad.append(data)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("answered %d refused %d" % (sum(statuses.values()), refused[0]))
    for s in sorted(statuses):
        print("status %d %d" % (s, statuses[s]))
    for b in bad:
        print("bad reply %r" % b[:200])
    return 1 if bad else 0


def attrs(path):
    data = open(path, "rb").read()
    doc = xml.dom.minidom.parseString(data)
    e = doc.documentElement
    if e.tagName != "child" or e.childNodes:
        print("not one empty element child: %r" % data)
        return 1
    print("child")
    # minidom keeps the attributes in document order
    for i in range(e.attributes.length):
        a = e.attributes.item(i)
        print("%s=%s" % (a.name, a.value))
    return 0


def frames(rec_path, audio_path, anywhere=False):
    rec = open(rec_path, "rb").read()
    audio = open(audio_path, "rb").read()
    fb = 320  # 160 samples of 2 bytes
    nrec = len(rec) // fb
    if anywhere:
        head = rec[:5 * fb]
        offset = next((i for i in range(len(audio) // fb) if audio[i * fb:i * fb + len(head)] == head), -1)
        if offset < 0:
            print("the recording's first frames are nowhere in the audio")
            return 1
        print("offset %d" % offset)
        audio = audio[offset * fb:]
    if len(rec) > len(audio):
        print("recording longer than the audio: %d > %d" % (len(rec), len(audio)))
        return 1
    silent = []
    for i in range(nrec):
        r = rec[i * fb:(i + 1) * fb]
        if r == audio[i * fb:(i + 1) * fb]:
            continue
        if r == b"\0" * fb:
            silent.append(i)
            continue
        print("frame %d is neither the audio nor silence" % i)
        return 1
    if silent and silent[-1] - silent[0] + 1 != len(silent):
        print("silence is not one stretch: %s" % silent)
        return 1
    print("frames %d" % nrec)
    print("paused %d %d %d" % ((silent[0], silent[-1], len(silent)) if silent else (-1, -1, 0)))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "burst":
        sys.exit(burst(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    if sys.argv[1] == "attrs":
        sys.exit(attrs(sys.argv[2]))
    if sys.argv[1] == "frames":
        sys.exit(frames(sys.argv[2], sys.argv[3], "--anywhere" in sys.argv[4:]))
    sys.exit(2)
