"""Crash consistency: while several clients check out, heartbeat and check in, the server
is killed with SIGKILL at random moments, many times over (CALVORENT_CRASH_KILLS, default
50). After each kill the lease file must parse, a restart on the same directory must take
the stale lock over, and every change whose reply a client received must be in the file."""
import json
import os
import random
import re
import shutil
import signal
import tempfile
import threading
import time
import http.client
import unittest

from harness import Server, write_license

KILLS = int(os.environ.get("CALVORENT_CRASH_KILLS", "50"))
CLIENTS = 4
RFC3339 = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$")


def unix_nanos(text):
    """Nanoseconds since the epoch of an RFC 3339 text with up to nine fractional digits."""
    import datetime
    m = RFC3339.match(text)
    if not m:
        raise AssertionError("not RFC 3339: %r" % text)
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.datetime.fromisoformat(m.group(1) + zone)
    frac = int((m.group(2) or "0").ljust(9, "0"))
    return int(whole.timestamp()) * 1_000_000_000 + frac


class Client:
    """One client process family: its own machines, leases and PIDs, one request at a
    time. `model` holds what the server acknowledged: lease ID -> {"machine", "pids":
    {pid: earliest heartbeat time the file may show}}. `pending` is the request in
    flight when the server died, whose effect is unknown."""

    def __init__(self, index):
        self.index = index
        self.model = {}
        self.pending = None
        self.counter = 0
        self.rng = random.Random(index * 7919 + 1)

    def machine(self):
        self.counter += 1
        return "C%d-M%d" % (self.index, self.counter)

    def step(self, conn):
        """One request; returns False when the connection failed (server gone)."""
        leases = list(self.model)
        r = self.rng.random()
        sent = time.time_ns()
        if not leases or r < 0.3:
            machine = self.machine()
            pid = str(self.rng.randint(1, 99999))
            body = {"product": "Design", "user": "u%d" % self.index, "machine_id": machine, "pid": pid,
                    "client_time": "2025-06-30T10:00:00Z"}
            self.pending = ("checkout", machine, None, pid)
            reply = self.post(conn, "/v1/checkout", body)
            if reply is None:
                return False
            status, data = reply
            if status != 200:
                raise AssertionError("checkout refused: %s %r" % (status, data))
            self.model[data["lease_id"]] = {"machine": machine, "pids": {pid: sent}}
        else:
            lease = self.rng.choice(leases)
            entry = self.model[lease]
            if r < 0.75 or len(entry["pids"]) == 0:
                # Heartbeat an existing process, or add a new one to the lease.
                pid = self.rng.choice(list(entry["pids"])) if entry["pids"] and r < 0.65 else \
                    str(self.rng.randint(1, 99999))
                self.pending = ("heartbeat", entry["machine"], lease, pid)
                reply = self.post(conn, "/v1/heartbeat", {"lease_id": lease, "pid": pid})
                if reply is None:
                    return False
                if reply[0] != 200:
                    raise AssertionError("heartbeat refused: %r" % (reply,))
                entry["pids"][pid] = sent
            else:
                pid = self.rng.choice(list(entry["pids"]))
                self.pending = ("checkin", entry["machine"], lease, pid)
                reply = self.post(conn, "/v1/checkin", {"lease_id": lease, "pid": pid})
                if reply is None:
                    return False
                if reply[0] != 200:
                    raise AssertionError("checkin refused: %r" % (reply,))
                del entry["pids"][pid]
                if not entry["pids"]:
                    del self.model[lease]
        self.pending = None
        return True

    @staticmethod
    def post(conn, path, body):
        try:
            conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            payload = resp.read()
        except (OSError, http.client.HTTPException):
            return None
        return resp.status, json.loads(payload)

    def reconcile(self, file_leases):
        """Adopts the file's state for the request whose reply never came."""
        if self.pending is None:
            return
        kind, machine, lease, _pid = self.pending
        self.pending = None
        if kind == "checkout":
            for lid, l in file_leases.items():
                if l["machine_id"] == machine:
                    self.model[lid] = {"machine": machine, "pids": {p: 0 for p in l["processes"]}}
            return
        if lease in file_leases:
            self.model[lease] = {"machine": machine, "pids": {p: 0 for p in file_leases[lease]["processes"]}}
        else:
            self.model.pop(lease, None)


class CrashConsistency(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-crash-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_license(self.dir, "design.lic", id="F1", product="Design", type="floating", seats=100000,
                      expires="2099-12-31")

    def read_file(self):
        path = os.path.join(self.dir, ".leases")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        try:
            parsed = json.loads(data)
        except ValueError as e:
            raise AssertionError("lease file does not parse after a kill: %s\n%r" % (e, data[:500]))
        self.assertIsInstance(parsed, list)
        return {l["lease_id"]: l for l in parsed}

    def check(self, clients, file_leases, kill):
        uncertain = {c.pending[1] for c in clients if c.pending}
        for c in clients:
            for lid, entry in c.model.items():
                if c.pending and c.pending[2] == lid:
                    continue
                self.assertIn(lid, file_leases, "kill %d: acknowledged lease %s missing" % (kill, lid))
                procs = file_leases[lid]["processes"]
                self.assertEqual(set(procs), set(entry["pids"]),
                                 "kill %d: processes of lease %s differ" % (kill, lid))
                for pid, earliest in entry["pids"].items():
                    self.assertGreaterEqual(unix_nanos(procs[pid]["last_heartbeat"]), earliest,
                                            "kill %d: acknowledged heartbeat of %s/%s missing" % (kill, lid, pid))
        known = {lid for c in clients for lid in c.model}
        for lid, l in file_leases.items():
            if lid not in known:
                self.assertIn(l["machine_id"], uncertain,
                              "kill %d: lease %s in the file was never granted or was checked in" % (kill, lid))

    def test_sigkill_during_storm(self):
        clients = [Client(i) for i in range(CLIENTS)]
        rng = random.Random(42)
        restarts_with_takeover = 0
        server = None
        for kill in range(1, KILLS + 1):
            server = Server(licenses_dir=self.dir)
            try:
                if kill > 1:
                    # The killed server's PID lock file is stale and is taken over.
                    server.wait_record("acquired lock after stale cleanup")
                    restarts_with_takeover += 1
                    loaded = server.find("loaded persisted leases")
                    errors = server.find("failed to parse persistence file")
                    self.assertEqual(errors, [])
                    self.assertTrue(loaded or self.read_file() is None)
                stop = threading.Event()
                failures = []

                def run(c):
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                    try:
                        while not stop.is_set():
                            if not c.step(conn):
                                return
                    except Exception as e:  # noqa: BLE001 - reported below
                        failures.append(e)
                    finally:
                        conn.close()

                threads = [threading.Thread(target=run, args=(c,)) for c in clients]
                for t in threads:
                    t.start()
                time.sleep(rng.uniform(0.02, 0.4))
                server.proc.send_signal(signal.SIGKILL)
                server.proc.wait(timeout=30)
                stop.set()
                for t in threads:
                    t.join(timeout=60)
                self.assertEqual(failures, [])
            finally:
                server.stop()
            file_leases = self.read_file() or {}
            self.check(clients, file_leases, kill)
            for c in clients:
                c.reconcile(file_leases)

        # A last clean start on the directory sees every acknowledged lease.
        with Server(licenses_dir=self.dir) as s:
            s.wait_record("acquired lock after stale cleanup")
            status, body = s.get_json("/v1/status/Design")
            self.assertEqual(status, 200)
            file_leases = self.read_file() or {}
            self.check(clients, file_leases, KILLS + 1)
        self.assertEqual(restarts_with_takeover, KILLS - 1)
        total = sum(len(c.model) for c in clients)
        print("crash test: %d kills survived, %d leases held at the end" % (KILLS, total))


if __name__ == "__main__":
    unittest.main()
