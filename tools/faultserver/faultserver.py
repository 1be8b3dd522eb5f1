#!/usr/bin/env python3
"""A small HTTP/1.1 server that misbehaves on request, for the transfer tests.

Usage: faultserver.py PORT [PORT_FILE]

PORT 0 lets the system choose a free port. The port listened on is printed
and, when PORT_FILE is given, written to it (atomically, once listening), so
that a test learns the port of its own server instead of guessing a free one.

Every answer body is the deterministic byte pattern i % 251 (i = offset),
so a test can tell what arrived. Paths (GET and HEAD):
  /file/SIZE               200, Content-Length SIZE, SIZE bytes
  /stall/N/SIZE            200, Content-Length SIZE, N bytes, then nothing
                           until the client goes away
  /close/N/SIZE            200, Content-Length SIZE, N bytes, then close
  /lower/SIZE              200 with the header spelled "content-length"
  /upper/SIZE              200 with the header spelled "CONTENT-LENGTH"
  /nolength/SIZE           200 without a Content-Length: SIZE bytes, then
                           close (HEAD: the head alone)
  /zero                    200, Content-Length 0
  /redirect/PATH...        302 to /PATH...
  /status/CODE             CODE with a small error page as the body
  /slow/MS/SIZE            waits MS milliseconds before answering /file/SIZE
  /trickle/MS/SIZE         sends SIZE bytes one KiB every MS milliseconds
  /silent                  never answers (HEAD or GET); holds the connection
                           until the client goes away
  /silentget/SIZE          HEAD: 200, Content-Length SIZE; GET: never answers
  /endless/SIZE            HEAD: 200, Content-Length SIZE; GET: 200 without
                           a length, then body bytes (about 6 MB/s) until
                           the client goes away
  /grow/SIZE/REAL          HEAD: 200, Content-Length SIZE; GET: 200,
                           Content-Length REAL and REAL bytes
  /connections             the number of connections accepted so far, not
                           counting those that asked only /connections or
                           /stalls (text)
  /stalls                  the number of /stall answers that have sent their
                           N bytes and hold the connection (text)
  /res/MODE/NAME/CUT/SIZE  a file that can change and be resumed: 200 with
                           Content-Length SIZE and ETag "NAME-GEN"; byte i
                           of the file is (i + GEN) % 251, GEN 0 until
                           /setgen changes it. MODE "ranges" honours
                           "Range: bytes=N-" (206 with Content-Range) unless
                           an If-Range differs from the ETag (then the whole
                           file); a Range without If-Range is honoured
                           whatever the file's generation, as RFC 9110 has
                           it (a client that resumes without a validator
                           gets the bytes of whatever the file is now).
                           "noranges" always sends the whole file.
                           "ranges-shifted" answers a range with a 206 whose
                           Content-Range (and body) starts SHIFT bytes
                           before the byte asked for (at 0 when that is
                           less), a part no client may splice onto what it
                           kept.
                           The first GET of NAME sends CUT bytes of its
                           answer's body and then closes the connection, or,
                           with MODE ending in "-hold", holds it silent
                           until the client goes away (CUT 0: never cut).
  /setgen/NAME/GEN         makes GEN the generation of NAME (text "ok")
  /requests                one line per request so far, not counting those
                           to /connections, /stalls, /requests or /setgen:
                           "METHOD PATH RANGE IF-RANGE STATUS BYTES": RANGE
                           and IF-RANGE as asked ("-" when not; spaces in
                           them as "_"), the status answered (0 before the
                           head went out) and the body bytes sent so far
A query ("?...") is ignored, so that several files may share one path.
Connections are kept alive, as most servers do.
"""
import os
import socketserver
import sys
import threading
import time

CHUNK = 64 * 1024
CONNECTIONS = [0]
STALLS = [0]
LOCK = threading.Lock()
COUNTERS = {"connections": CONNECTIONS, "stalls": STALLS}
UNLOGGED = ("connections", "stalls", "requests", "setgen")
REQUESTS = []
GENERATIONS = {}
CUT_DONE = set()
SPELLINGS = {"lower": "content-length", "upper": "CONTENT-LENGTH"}
PATTERN = bytes(i % 251 for i in range(251 * 1024))
SHIFT = 1000


class Logged:
    """One request of /requests; its status and bytes fill in as it is answered."""

    def __init__(self, method, path, headers):
        self.fields = [method, path] + [
            headers.get(h, "-").replace(" ", "_") or "-" for h in ("range", "if-range")]
        self.status = 0
        self.sent = 0

    def line(self):
        return " ".join(self.fields + [str(self.status), str(self.sent)])


def body(offset, length, shift=0):
    out = bytearray()
    offset += shift
    while length > 0:
        start = offset % 251
        piece = PATTERN[start:start + min(length, len(PATTERN) - 251)]
        out += piece
        offset += len(piece)
        length -= len(piece)
    return bytes(out)


class Handler(socketserver.StreamRequestHandler):
    logged = None

    def send_head(self, code, reason, headers):
        if self.logged:
            self.logged.status = code
        lines = ["HTTP/1.1 %d %s" % (code, reason)] + headers
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.wfile.flush()

    def write_body(self, data):
        self.wfile.write(data)
        if self.logged:
            with LOCK:
                self.logged.sent += len(data)

    def send_body(self, size, upto=None, start=0, shift=0):
        upto = size if upto is None else min(upto, size)
        sent = start
        while sent < upto:
            n = min(CHUNK, upto - sent)
            self.write_body(body(sent, n, shift))
            sent += n
        self.wfile.flush()

    def handle(self):
        first = True
        while True:
            line = self.rfile.readline()
            if not line:
                return
            parts = line.decode("latin-1").split()
            if len(parts) < 2:
                return
            method, path = parts[0], parts[1]
            self.headers = {}
            while True:  # headers of the request
                h = self.rfile.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                self.headers[name.strip().lower()] = value.strip()
            p = path.split("?")[0].strip("/").split("/")
            if first and p[0] not in COUNTERS:
                with LOCK:
                    CONNECTIONS[0] += 1
            first = False
            self.logged = None
            if p[0] not in UNLOGGED:
                self.logged = Logged(method, path, self.headers)
                with LOCK:
                    REQUESTS.append(self.logged)
            if not self.answer(method == "HEAD", p):
                return

    def answer(self, head, p):
        """Answers one request; False closes the connection."""
        kind = p[0] if p else ""
        try:
            if kind == "file":
                return self.plain(head, int(p[1]))
            if kind == "slow":
                time.sleep(int(p[1]) / 1000.0)
                return self.plain(head, int(p[2]))
            if kind == "zero":
                return self.plain(head, 0)
            if kind in SPELLINGS:
                size = int(p[1])
                self.send_head(200, "OK", ["%s: %d" % (SPELLINGS[kind], size)])
                if not head:
                    self.send_body(size)
                return True
            if kind == "nolength":
                self.send_head(200, "OK", ["Connection: close"])
                if not head:
                    self.send_body(int(p[1]))
                return False
            if kind in ("stall", "close"):
                n, size = int(p[1]), int(p[2])
                self.send_head(200, "OK", ["Content-Length: %d" % size])
                if head:
                    return True
                self.send_body(size, n)
                if kind == "close":
                    return False
                with LOCK:
                    STALLS[0] += 1
                return self.hold()
            if kind == "silent":
                return self.hold()
            if kind == "silentget":
                if head:
                    return self.plain(head, int(p[1]))
                return self.hold()
            if kind == "endless":
                if head:
                    return self.plain(head, int(p[1]))
                self.send_head(200, "OK", ["Connection: close"])
                sent = 0
                while True:  # until the client goes away (a failed write)
                    self.write_body(body(sent, CHUNK))
                    self.wfile.flush()
                    sent += CHUNK
                    time.sleep(0.01)
            if kind == "grow":
                size, real = int(p[1]), int(p[2])
                if head:
                    return self.plain(head, size)
                return self.plain(head, real)
            if kind == "trickle":
                delay, size = int(p[1]) / 1000.0, int(p[2])
                self.send_head(200, "OK", ["Content-Length: %d" % size])
                sent = 0
                while not head and sent < size:
                    n = min(1024, size - sent)
                    self.write_body(body(sent, n))
                    self.wfile.flush()
                    sent += n
                    time.sleep(delay)
                return True
            if kind == "res":
                return self.resumable(head, p[1], p[2], int(p[3]), int(p[4]))
            if kind == "setgen":
                with LOCK:
                    GENERATIONS[p[1]] = int(p[2])
                return self.text(head, b"ok")
            if kind == "requests":
                with LOCK:
                    text = "".join(r.line() + "\n" for r in REQUESTS).encode()
                return self.text(head, text)
            if kind in COUNTERS:
                with LOCK:
                    text = str(COUNTERS[kind][0]).encode()
                self.send_head(200, "OK", ["Content-Length: %d" % len(text)])
                if not head:
                    self.wfile.write(text)
                    self.wfile.flush()
                return True
            if kind == "redirect":
                target = "/" + "/".join(p[1:])
                self.send_head(302, "Found", ["Location: %s" % target, "Content-Length: 0"])
                return True
            if kind == "status":
                code = int(p[1])
                page = ("<html><body>error %d</body></html>" % code).encode()
                self.send_head(code, "Error", ["Content-Length: %d" % len(page)])
                if not head:
                    self.write_body(page)
                    self.wfile.flush()
                return True
        except (ValueError, IndexError):
            pass
        except OSError:
            return False
        self.send_head(404, "Not Found", ["Content-Length: 0"])
        return True

    def text(self, head, text):
        self.send_head(200, "OK", ["Content-Length: %d" % len(text)])
        if not head:
            self.wfile.write(text)
            self.wfile.flush()
        return True

    def resumable(self, head, mode, name, cut, size):
        with LOCK:
            gen = GENERATIONS.get(name, 0)
            first_get = not head and cut > 0 and name not in CUT_DONE
            if first_get:
                CUT_DONE.add(name)
        etag = '"%s-%d"' % (name, gen)
        start = 0
        asked = self.headers.get("range", "")
        if mode.startswith("ranges") and asked.startswith("bytes=") and asked.endswith("-"):
            # No If-Range: the range holds unconditionally.
            if self.headers.get("if-range", etag) == etag:
                start = int(asked[len("bytes="):-1])
                if mode == "ranges-shifted" and start > 0:
                    start = max(0, start - SHIFT)
        if start >= size:
            self.send_head(416, "Range Not Satisfiable",
                           ["Content-Range: bytes */%d" % size, "Content-Length: 0"])
            return True
        headers = ["ETag: %s" % etag, "Content-Length: %d" % (size - start)]
        if start > 0 or (mode == "ranges-shifted" and asked):
            headers.append("Content-Range: bytes %d-%d/%d" % (start, size - 1, size))
            self.send_head(206, "Partial Content", headers)
        else:
            self.send_head(200, "OK", headers)
        if head:
            return True
        if not first_get:
            self.send_body(size, start=start, shift=gen)
            return True
        self.send_body(size, upto=start + cut, start=start, shift=gen)
        if mode.endswith("-hold"):
            return self.hold()
        return False

    def hold(self):
        """Keeps the connection open, silent, until the client leaves."""
        self.connection.settimeout(0.2)
        while True:
            try:
                if not self.connection.recv(1):
                    return False
            except OSError as e:
                if "timed out" not in str(e):
                    return False

    def plain(self, head, size):
        self.send_head(200, "OK", ["Content-Length: %d" % size])
        if not head:
            self.send_body(size)
        return True


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def announce(port, port_file):
    print("listening on 127.0.0.1:%d" % port, flush=True)
    if port_file:
        with open(port_file + ".part", "w") as out:
            out.write("%d\n" % port)
        os.replace(port_file + ".part", port_file)


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        announce(server.server_address[1], sys.argv[2] if len(sys.argv) > 2 else None)
        server.serve_forever()
