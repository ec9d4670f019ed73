"""Bounded input on the lease protocol against the real executable: fields of at most
1024 bytes, at most 1000 processes on one lease, long log values cut, and the memory of a
released flood handed back to the system."""
import http.client
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Server, sanitized_build, wait_for, write_license

LIMIT = 1024
# Resident figures of a sanitizer build count its quarantine and shadow memory.
SANITIZED = sanitized_build()
TOO_MANY = {"error": "too many processes on one lease (at most 1000)"}


def checkout(machine="M", pid="100", **over):
    body = {"product": "Design", "user": "alice", "machine_id": machine, "pid": pid,
            "client_time": "2025-06-30T10:00:00Z"}
    body.update(over)
    return body


class Connection:
    """One keep-alive connection for many small requests."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def post(self, path, body):
        self.conn.request("POST", path, body=json.dumps(body).encode())
        resp = self.conn.getresponse()
        return resp.status, json.loads(resp.read())

    def close(self):
        self.conn.close()


class LeaseBounds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_license(self.dir, "float.lic", id="F1", product="Design", type="floating", seats=10,
                      expires="2099-12-31")
        self.server = Server(licenses_dir=self.dir)
        self.addCleanup(self.server.close)
        self.conn = Connection(self.server.port)
        self.addCleanup(self.conn.close)

    def leases(self):
        status, reply = self.server.get_json("/v1/status/Design")
        self.assertEqual(status, 200)
        return reply["leases"]

    def test_each_field_holds_at_most_1024_bytes(self):
        s = self.conn
        checkout_fields = ["product", "user", "machine_id", "pid", "client_time"]
        for field in checkout_fields:
            with self.subTest(field=field):
                self.assertEqual(s.post("/v1/checkout", checkout(**{field: "x" * (LIMIT + 1)})),
                                 (400, {"error": "%s must be at most 1024 bytes" % field}))
                # Bytes count, not characters: 513 two-byte characters are 1026 bytes.
                self.assertEqual(s.post("/v1/checkout", checkout(**{field: "\u00e9" * 513})),
                                 (400, {"error": "%s must be at most 1024 bytes" % field}))
        # 1024 bytes pass the bound and meet the next check.
        self.assertEqual(s.post("/v1/checkout", checkout(product="p" * LIMIT)),
                         (404, {"error": "unknown product: " + "p" * LIMIT}))
        self.assertEqual(s.post("/v1/checkout", checkout(client_time="t" * LIMIT)),
                         (400, {"error": "client_time must be a valid RFC 3339 timestamp"}))
        status, lease = s.post("/v1/checkout", checkout(machine="m" * LIMIT, pid="p" * LIMIT,
                                                        user="u" * LIMIT))
        self.assertEqual(status, 200)
        # A missing field is named as before, whatever the length of the others.
        self.assertEqual(s.post("/v1/checkout", {"product": "x" * 5000}),
                         (400, {"error": "product, user, machine_id, pid, and client_time are required"}))

        lease_id = lease["lease_id"]
        for path in ("/v1/heartbeat", "/v1/checkin"):
            for field in ("lease_id", "pid"):
                with self.subTest(path=path, field=field):
                    body = {"lease_id": lease_id, "pid": "p" * LIMIT}
                    body[field] = "x" * (LIMIT + 1)
                    self.assertEqual(s.post(path, body),
                                     (400, {"error": "%s must be at most 1024 bytes" % field}))
            self.assertEqual(s.post(path, {"lease_id": "", "pid": "x" * 5000}),
                             (400, {"error": "lease_id and pid are required"}))
        # None of the refusals changed the lease.
        [held] = self.leases()
        self.assertEqual(list(held["processes"]), ["p" * LIMIT])

    def test_pid_flood_is_refused_from_the_first_request(self):
        s = self.conn
        status, lease = s.post("/v1/checkout", checkout())
        self.assertEqual(status, 200)
        huge = "x" * 500_000
        for i in range(200):
            body = checkout(pid=str(i) + huge)
            self.assertEqual(s.post("/v1/checkout", body),
                             (400, {"error": "pid must be at most 1024 bytes"}), "request %d" % i)
            if i == 0:
                self.assertLess(os.path.getsize(os.path.join(self.dir, ".leases")), 4096)
        for i in range(20):
            self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease["lease_id"], "pid": str(i) + huge}),
                             (400, {"error": "pid must be at most 1024 bytes"}))
        [held] = self.leases()
        self.assertEqual(list(held["processes"]), ["100"])
        self.assertLess(os.path.getsize(os.path.join(self.dir, ".leases")), 4096)
        # Refusals write no log records, so the flood cannot fill the log either.
        self.assertLess(max(len(line) for line in self.server.lines), 4096)

    def test_at_most_1000_processes_on_one_lease(self):
        s = self.conn
        status, lease = s.post("/v1/checkout", checkout(pid="0"))
        self.assertEqual(status, 200)
        lease_id = lease["lease_id"]
        for pid in range(1, 1000):
            self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease_id, "pid": str(pid)}),
                             (200, {"status": "ok"}))
        size = os.path.getsize(os.path.join(self.dir, ".leases"))

        # The 1001st process is refused by heartbeat and by checkout; nothing changes.
        self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease_id, "pid": "new"}), (409, TOO_MANY))
        self.assertEqual(s.post("/v1/checkout", checkout(pid="new")), (409, TOO_MANY))
        [held] = self.leases()
        self.assertEqual(len(held["processes"]), 1000)
        self.assertNotIn("new", held["processes"])
        self.assertEqual(os.path.getsize(os.path.join(self.dir, ".leases")), size)
        # Not a seat refusal: the seat counter and its record stay untouched.
        _, _, metrics = self.server.request("GET", "/v1/metrics")
        self.assertIn(b'license_denied_total{reason="no_seats"} 0\n', metrics)
        self.assertEqual(self.server.find("checkout denied: no floating seats available"), [])

        # Processes already on the lease keep working; a checkin makes room for one more.
        self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease_id, "pid": "999"}), (200, {"status": "ok"}))
        status, again = s.post("/v1/checkout", checkout(pid="5"))
        self.assertEqual((status, again["existing"]), (200, True))
        self.assertEqual(s.post("/v1/checkin", {"lease_id": lease_id, "pid": "7"}), (200, {"status": "released"}))
        self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease_id, "pid": "new"}), (200, {"status": "ok"}))
        self.assertEqual(s.post("/v1/heartbeat", {"lease_id": lease_id, "pid": "newer"}), (409, TOO_MANY))

    def test_long_log_values_are_cut_and_marked(self):
        machine = "\u00e9" * 3000  # 6000 bytes; the cut never splits a character
        status, reply = self.server.post_json("/v1/admin/force-release", {"machine_id": machine})
        self.assertEqual((status, reply["removed"]), (200, 0))
        record = self.server.wait_record("force-release")
        self.assertEqual(record["machine_id"], "\u00e9" * 512 + "\u2026[cut, 6000 bytes in all]")
        self.assertEqual(record["removed"], 0)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class FloodMemory(unittest.TestCase):
    """The leases of a flood, once force-released, give their memory back within a few
    seconds, with no other request arriving."""

    def start(self, leases):
        d = tempfile.mkdtemp(prefix="calvorent-flood-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=100000,
                      expires="2099-12-31")
        with open(os.path.join(d, ".leases"), "w") as f:
            json.dump(leases, f)
        server = Server(licenses_dir=d, wait=False)
        self.addCleanup(server.close)
        server.wait_ready(timeout=120)
        server.wait_record("server starting", timeout=120)
        return server

    @unittest.skipIf(SANITIZED, "resident memory of a sanitizer build says nothing of the server's own")
    def test_memory_returns_after_a_released_flood(self):
        # What a flood of checkouts with long texts leaves in the lease file: thousands of
        # leases of one machine (as a hand-edited file may hold), kept across a restart.
        pad = "x" * 1000
        flood = [{"lease_id": "L%d" % i, "user": "u" + pad, "machine_id": "M", "product": "Design",
                  "lease_type": "floating", "checked_out_at": "2025-06-30T10:00:00Z",
                  "processes": {"p%d" % i + pad: {"pid": "p%d" % i + pad,
                                                  "last_heartbeat": "2099-06-30T10:00:00Z"}}}
                 for i in range(4000)]
        idle = self.start([])
        server = self.start(flood)
        time.sleep(1.5)
        baseline = rss_kib(idle.proc.pid)
        peak = rss_kib(server.proc.pid)
        self.assertGreater(peak - baseline, 16 * 1024, "the flood should hold memory (%d -> %d KiB)"
                           % (baseline, peak))

        status, reply = server.post_json("/v1/admin/force-release", {"machine_id": "M"})
        self.assertEqual((status, reply["removed"]), (200, 4000))

        def settled():
            return rss_kib(server.proc.pid) < baseline + (peak - baseline) / 4
        wait_for(settled, timeout=15, interval=0.5,
                 what="resident memory to fall back (baseline %d KiB, peak %d KiB, now %d KiB)"
                 % (baseline, peak, rss_kib(server.proc.pid)))


if __name__ == "__main__":
    unittest.main()
