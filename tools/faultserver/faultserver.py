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
PATTERN = bytes(i % 251 for i in range(251 * 1024))


def body(offset, length):
    out = bytearray()
    while length > 0:
        start = offset % 251
        piece = PATTERN[start:start + min(length, len(PATTERN) - 251)]
        out += piece
        offset += len(piece)
        length -= len(piece)
    return bytes(out)


class Handler(socketserver.StreamRequestHandler):
    def send_head(self, code, reason, headers):
        lines = ["HTTP/1.1 %d %s" % (code, reason)] + headers
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.wfile.flush()

    def send_body(self, size, upto=None):
        upto = size if upto is None else min(upto, size)
        sent = 0
        while sent < upto:
            n = min(CHUNK, upto - sent)
            self.wfile.write(body(sent, n))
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
            while True:  # headers of the request
                h = self.rfile.readline()
                if not h or h in (b"\r\n", b"\n"):
                    break
            p = path.strip("/").split("/")
            if first and p[0] not in COUNTERS:
                with LOCK:
                    CONNECTIONS[0] += 1
            first = False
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
            if kind == "lower":
                size = int(p[1])
                self.send_head(200, "OK", ["content-length: %d" % size])
                if not head:
                    self.send_body(size)
                return True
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
                    self.wfile.write(body(sent, CHUNK))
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
                    self.wfile.write(body(sent, n))
                    self.wfile.flush()
                    sent += n
                    time.sleep(delay)
                return True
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
                    self.wfile.write(page)
                    self.wfile.flush()
                return True
        except (ValueError, IndexError):
            pass
        except OSError:
            return False
        self.send_head(404, "Not Found", ["Content-Length: 0"])
        return True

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
