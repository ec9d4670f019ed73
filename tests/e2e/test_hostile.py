"""Hostile clients: a thousand keep-alive connections and five hundred that send their
header byte by byte and never finish, while a normal client's checkouts keep being
answered; a 100 MB body cut at the 1 MiB limit; malformed HTTP answered with 400; and no
descriptor left open afterwards. Then the bounds on what one client may hold: idle
sockets filling the descriptor limit, endless chunk extensions and trailers, headers of
a million tiny fields, transfer codings other than chunked, and targets without a path.
Deadlines are generous: outcomes are asserted, never speed."""
import json
import os
import resource
import socket
import threading
import time
import unittest

from harness import Server, sanitized_build, wait_for, write_license
import shutil
import tempfile

KEEPALIVE = 1000
SLOW = 500


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= need


def read_reply(sock):
    """Reads one HTTP reply with a Content-Length; returns (status, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before the reply: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest[:length]


def flood(c, head, filler, total):
    """Sends head, then filler until total bytes or until the server closes, while a
    thread reads the reply; returns the reply (status, body), or the error reading it,
    and the bytes of filler sent."""
    result = {}

    def reader():
        try:
            result["reply"] = read_reply(c)
        except Exception as e:  # noqa: BLE001 - the caller asserts
            result["error"] = e

    t = threading.Thread(target=reader)
    t.start()
    sent = 0
    try:
        c.sendall(head)
        while sent < total:
            c.sendall(filler)
            sent += len(filler)
    except OSError:
        pass  # the server closed the connection after its reply
    t.join(timeout=120)
    return result.get("reply") or result.get("error"), sent


def checkout_body(machine):
    return json.dumps({"product": "Design", "user": "alice", "machine_id": machine, "pid": "1",
                       "client_time": "2025-06-30T10:00:00Z"})


class HostileClients(unittest.TestCase):
    def setUp(self):
        if not raise_fd_limit(KEEPALIVE + SLOW + 200):
            self.skipTest("descriptor limit too low for this test")
        d = tempfile.mkdtemp(prefix="calvorent-hostile-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "design.lic", id="F1", product="Design", type="floating", seats=1000,
                      expires="2099-12-31")
        self.server = Server(licenses_dir=d)
        self.addCleanup(self.server.close)
        self.socks = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        self.socks.append(s)
        return s

    def server_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))

    def settled_fds(self):
        """The server's descriptor count once connections of earlier requests are closed."""
        def settled():
            before = self.server_fds()
            time.sleep(0.3)
            after = self.server_fds()
            return after if after == before else None
        return wait_for(settled, timeout=30, what="descriptor count to settle")

    def normal_checkout(self, machine):
        status, body = self.server.post_json("/v1/checkout", json.loads(checkout_body(machine)))
        self.assertEqual(status, 200, body)
        return body["lease_id"]

    def test_connection_flood_and_slow_headers(self):
        s = self.server
        self.normal_checkout("warm-up")
        baseline = self.settled_fds()

        keepalive = []
        for i in range(KEEPALIVE):
            c = self.connect()
            c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n")
            keepalive.append(c)
        for c in keepalive:
            self.assertEqual(read_reply(c)[0], 200)

        slow = [self.connect() for _ in range(SLOW)]
        header = b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nX-Trickle: " + b"a" * 10000
        stop = threading.Event()

        def trickle():
            pos = 0
            while not stop.is_set() and pos < len(header):
                for c in slow:
                    try:
                        c.send(header[pos:pos + 1])
                    except OSError:
                        pass
                pos += 1
                stop.wait(0.05)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            # A normal client keeps being answered through the flood.
            for i in range(30):
                lease = self.normal_checkout("normal-%d" % i)
                status, _ = s.post_json("/v1/heartbeat", {"lease_id": lease, "pid": "1"})
                self.assertEqual(status, 200)
                status, _ = s.post_json("/v1/checkin", {"lease_id": lease, "pid": "1"})
                self.assertEqual(status, 200)
            # Every keep-alive connection is still served.
            for c in keepalive:
                c.sendall(b"GET /v1/version HTTP/1.1\r\nHost: t\r\n\r\n")
            for c in keepalive:
                self.assertEqual(read_reply(c)[0], 200)
            # All of them are open in the server at once (the last may still be queued).
            held = wait_for(lambda: max(self.server_fds() - baseline, 0) >= KEEPALIVE + SLOW and
                            self.server_fds() - baseline, timeout=60, what="every connection accepted")
        finally:
            stop.set()
            t.join()
        print("hostile test: %d connections held open at once" % held)
        self.close_all()
        # Every connection's descriptor is given back.
        wait_for(lambda: self.server_fds() <= baseline, timeout=60, what="server descriptors back to %d" % baseline)

    def test_huge_body_is_cut_at_the_limit(self):
        baseline = self.settled_fds()
        c = self.connect()
        total = 100 * 1024 * 1024
        reply, sent = flood(c, b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n" % total, b'{"product":"' + b"a" * (1024 * 1024), total)
        self.assertIsInstance(reply, tuple, reply)
        status, body = reply
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid request body"}))
        self.assertLess(sent, total, "the server read the whole 100 MB body")
        c.close()
        self.socks.remove(c)
        self.normal_checkout("after-huge-body")
        wait_for(lambda: self.server_fds() <= baseline, timeout=60, what="server descriptors back")

    def test_malformed_http_gets_400(self):
        baseline = self.settled_fds()
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET /v1/health HTTP/1.1\r\nNo colon here\r\n\r\n",
            b"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
            b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
            b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
            b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            b"GET /v1/health HTTP/1.1\r\nHost: t\r\n\x00\x01\x02: x\r\n\r\n",
            b"GET /v1/health HTTP/1.1\r\n" + b"X-Long: " + b"a" * (2 * 1024 * 1024) + b"\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw[:60]):
                c = self.connect()
                try:
                    c.sendall(raw)
                except OSError:
                    pass
                status, _ = read_reply(c)
                self.assertIn(status, (400, 431))
                c.close()
                self.socks.remove(c)
        self.assertIsNone(self.server.proc.poll())
        self.normal_checkout("after-malformed")
        wait_for(lambda: self.server_fds() <= baseline, timeout=60, what="server descriptors back")


def memory_kb(pid, field):
    """A figure from /proc/PID/status in kB: VmRSS (resident now) or VmHWM (peak)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


MB = 1024 * 1024


SANITIZED = sanitized_build()


class BoundedClients(unittest.TestCase):
    """What one client can make the server hold: connections, memory, and requests the
    server cannot read safely."""

    def start(self, **kwargs):
        d = tempfile.mkdtemp(prefix="calvorent-bounded-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "design.lic", id="F1", product="Design", type="floating", seats=10,
                      expires="2099-12-31")
        self.server = Server(licenses_dir=d, **kwargs)
        self.addCleanup(self.server.close)
        self.socks = []
        self.addCleanup(self.close_all)
        return self.server

    def close_all(self):
        for c in self.socks:
            c.close()
        self.socks = []

    def connect(self, timeout=60):
        c = socket.create_connection(("127.0.0.1", self.server.port), timeout=timeout)
        self.socks.append(c)
        return c

    def test_idle_sockets_at_the_descriptor_limit_never_lock_out_a_client(self):
        idle = 2000
        if not raise_fd_limit(idle + 200):
            self.skipTest("descriptor limit too low for this test")

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (512, 512))

        s = self.start(preexec_fn=limit_descriptors)
        for _ in range(idle):
            self.connect()
        # Without room made for it, this request would wait behind sockets that never send
        # a byte; the read timeout stays far below their own 60 s deadline.
        c = self.connect(timeout=10)
        started = time.monotonic()
        c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n")
        status, body = read_reply(c)
        print("health answered in %.3f s behind %d idle sockets" % (time.monotonic() - started, idle))
        self.assertEqual((status, json.loads(body)["status"]), (200, "ok"))
        status, body = s.post_json("/v1/checkout", json.loads(checkout_body("after-flood")))
        self.assertEqual(status, 200, body)
        self.assertIsNone(s.proc.poll())

    def test_endless_chunk_extension_or_trailer_is_refused_in_bounded_memory(self):
        s = self.start()
        pid = s.proc.pid
        before = memory_kb(pid, "VmRSS")
        total = 256 * MB
        head = b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        for name, start, filler in [("chunk extension", b"1;ext=", b"e" * MB),
                                    ("trailer", b"1\r\na\r\n0\r\nX-Trailer: ", b"t" * MB)]:
            with self.subTest(name):
                reply, sent = flood(self.connect(), head + start, filler, total)
                self.assertEqual(reply, (431, b"431 Request Header Fields Too Large"))
                self.assertLess(sent, total, "the server read all 256 MiB")
        peak = memory_kb(pid, "VmHWM")
        print("endless chunk lines: resident %d kB before, peak %d kB" % (before, peak))
        if not SANITIZED:
            self.assertLess((peak - before) * 1024, 16 * MB)
        self.assertEqual(s.get_json("/v1/health")[0], 200)

    def test_a_million_tiny_header_fields_on_thirty_connections(self):
        s = self.start()
        pid = s.proc.pid
        before = memory_kb(pid, "VmRSS")
        fields = b"a:b\r\n" * (MB // 5 - 100)
        conns = []
        for _ in range(30):
            c = self.connect()
            c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\n" + fields + b"\r\n")
            conns.append(c)
        for c in conns:
            self.assertEqual(read_reply(c), (431, b"431 Request Header Fields Too Large"))
        peak = memory_kb(pid, "VmHWM")
        print("30 x 1 MiB of tiny fields: resident %d kB before, peak %d kB" % (before, peak))
        if not SANITIZED:
            self.assertLess((peak - before) * 1024, 64 * MB)
        # A hundred fields are still fine.
        many = "".join("X-F%d: v\r\n" % i for i in range(99)).encode()
        c = self.connect()
        c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\n" + many + b"\r\n")
        self.assertEqual(read_reply(c)[0], 200)

    def test_transfer_codings_other_than_chunked_are_refused(self):
        s = self.start()
        smuggled = b"GET /v1/version HTTP/1.1\r\nHost: t\r\n\r\n"
        body = checkout_body("te").encode()
        chunked_body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        for coding in [b"chunked, identity", b"identity", b"gzip, chunked", b"gzip"]:
            with self.subTest(coding):
                c = self.connect()
                c.sendall(b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                          b"Transfer-Encoding: " + coding + b"\r\n\r\n" + chunked_body + smuggled)
                self.assertEqual(read_reply(c), (400, b"400 Bad Request"))
                # The connection is closed: nothing after the header was read as a request.
                self.assertEqual(c.recv(65536), b"")
        self.assertEqual(s.get_json("/v1/status/Design")[1]["leases"], [])
        c = self.connect()
        c.sendall(b"POST /v1/checkout HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + chunked_body)
        self.assertEqual(read_reply(c)[0], 200)

    def test_absolute_target_without_a_path_meets_the_catch_all(self):
        self.start()
        for method, status in [(b"GET", 200), (b"HEAD", 200), (b"POST", 405), (b"DELETE", 405)]:
            with self.subTest(method):
                c = self.connect()
                c.sendall(method + b" foo:bar HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n")
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(65536)
                    self.assertTrue(chunk, "connection closed before the reply")
                    data += chunk
                head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").lower()
                self.assertTrue(head.startswith("http/1.1 %d " % status), head)
                if status == 200:
                    self.assertIn("content-type: text/html; charset=utf-8", head)
                else:
                    self.assertIn("allow: get, head", head)


if __name__ == "__main__":
    unittest.main()
