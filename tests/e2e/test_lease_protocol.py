"""The lease protocol and the routing rules against the real executable: checkout,
heartbeat and checkin with their log records, refusals, the 1 MiB body limit, 405 with
Allow, and unknown GET paths answered by the dashboard."""
import json
import re
import shutil
import socket
import tempfile
import unittest

from harness import Server, write_license

LEASE_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def checkout(product, machine, pid="100", user="alice"):
    return {"product": product, "user": user, "machine_id": machine, "pid": pid,
            "client_time": "2025-06-30T10:00:00Z"}


class LeaseProtocol(unittest.TestCase):
    def setUp(self):
        d = tempfile.mkdtemp(prefix="calvorent-lease-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=1,
                      expires="2099-12-31")
        write_license(d, "node.lic", id="N1", product="Design", type="node_locked",
                      machines=["WS-1"], expires="2099-12-31")
        self.server = Server(licenses_dir=d)
        self.addCleanup(self.server.close)

    def test_checkout_heartbeat_checkin(self):
        s = self.server
        status, headers, body = s.request("POST", "/v1/checkout", body=checkout("Design", "A"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(body.endswith(b"}\n") and not body.endswith(b"\n\n"))
        reply = json.loads(body)
        self.assertEqual(list(reply), ["lease_id", "product", "lease_type", "heartbeat_interval_seconds",
                                       "existing", "earliest_expiry", "days_until_earliest_expiry"])
        self.assertRegex(reply["lease_id"], LEASE_ID)
        self.assertEqual(reply["lease_type"], "floating")
        self.assertEqual(reply["heartbeat_interval_seconds"], 120)
        self.assertEqual(reply["earliest_expiry"], "2099-12-31")
        self.assertIs(reply["existing"], False)
        lease = reply["lease_id"]
        record = s.wait_record("checkout (floating)")
        self.assertEqual(list(record)[3:], ["lease_id", "product", "user", "machine_id"])
        self.assertEqual(record["lease_id"], lease)

        # The one floating seat is taken; the listed workstation still gets its own.
        self.assertEqual(s.post_json("/v1/checkout", checkout("Design", "B")),
                         (409, {"error": "no floating seats available"}))
        denied = s.wait_record("checkout denied: no floating seats available")
        self.assertEqual(denied["level"], "WARN")
        self.assertEqual(denied["seats"], 1)
        status, node = s.post_json("/v1/checkout", checkout("Design", "WS-1"))
        self.assertEqual((status, node["lease_type"]), (200, "node_locked"))
        s.wait_record("checkout (node-locked)")

        status, again = s.post_json("/v1/checkout", checkout("Design", "A", pid="101"))
        self.assertEqual((status, again["lease_id"], again["existing"]), (200, lease, True))
        s.wait_record("checkout (existing lease returned)")

        self.assertEqual(s.post_json("/v1/heartbeat", {"lease_id": lease, "pid": "100"}),
                         (200, {"status": "ok"}))
        for pid in ("100", "101"):
            self.assertEqual(s.post_json("/v1/checkin", {"lease_id": lease, "pid": pid}),
                             (200, {"status": "released"}))
        self.assertEqual(s.post_json("/v1/heartbeat", {"lease_id": lease, "pid": "100"}),
                         (404, {"error": "lease %s not found" % lease}))
        checkins = s.find("checkin")
        self.assertEqual([r["pid"] for r in checkins], ["100", "101"])
        self.assertEqual(list(checkins[0])[3:], ["lease_id", "pid"])
        # The seat is free again.
        self.assertEqual(s.post_json("/v1/checkout", checkout("Design", "B"))[0], 200)

    def test_refusals(self):
        s = self.server
        cases = [
            (b"", 400, "invalid request body"),
            (b"[]", 400, "invalid request body"),
            (b"{}", 400, "product, user, machine_id, pid, and client_time are required"),
            (json.dumps(dict(checkout("Design", "A"), client_time="2025-06-30")).encode(), 400,
             "client_time must be a valid RFC 3339 timestamp"),
            (json.dumps(checkout("Nope", "A")).encode(), 404, "unknown product: Nope"),
            # A broken UTF-16 escape reads as U+FFFD; the body stays readable.
            (json.dumps(checkout("No\ud800pe", "A")).encode(), 404, "unknown product: No\ufffdpe"),
        ]
        for raw, status, msg in cases:
            with self.subTest(raw=raw):
                got, _, body = s.request("POST", "/v1/checkout", raw_body=raw)
                self.assertEqual((got, json.loads(body)), (status, {"error": msg}))

    def test_body_limit(self):
        s = self.server
        unfinished = b'{"product":"' + b"x" * (2 << 20)
        status, _, body = s.request("POST", "/v1/checkout", raw_body=unfinished)
        self.assertEqual((status, json.loads(body)), (400, {"error": "invalid request body"}))
        # A complete first value within the limit decodes; what follows is not read.
        first = json.dumps(checkout("Design", "A")).encode()
        status, _, body = s.request("POST", "/v1/checkout", raw_body=first + b" " * (2 << 20))
        self.assertEqual(status, 200, body)
        self.assertEqual(s.get_json("/v1/health")[0], 200)

    def test_routing(self):
        s = self.server
        _, _, dashboard = s.request("GET", "/")
        for path in ("/v1/checkout", "/no/such/page", "/v1/status/"):
            with self.subTest(path=path):
                status, _, body = s.request("GET", path)
                self.assertEqual((status, body), (200, dashboard))
        for method, path, allow in (("POST", "/v1/status", "GET, HEAD"),
                                    ("POST", "/no/such/page", "GET, HEAD"),
                                    ("DELETE", "/v1/checkout", "GET, HEAD, POST")):
            with self.subTest(method=method, path=path):
                status, headers, body = s.request(method, path)
                self.assertEqual((status, headers.get("allow")), (405, allow))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertEqual(body, b"Method Not Allowed\n")
        status, headers, body = s.request("HEAD", "/v1/version")
        self.assertEqual((status, body), (200, b""))
        self.assertNotEqual(headers["content-length"], "0")

    def test_keep_alive_and_malformed(self):
        s = self.server
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
            data = b""
            while data.count(b"HTTP/1.1 200 OK") < 2:
                chunk = c.recv(65536)
                self.assertTrue(chunk, "connection closed early")
                data += chunk
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(b"BROKEN\r\n\r\n")
            data = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data)
        self.assertEqual(s.get_json("/v1/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
