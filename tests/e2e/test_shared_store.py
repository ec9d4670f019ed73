"""Several servers sharing their leases in a real PostgreSQL (started privately by the
tests): the seat limit under a storm through three servers, leases used across servers, a
server killed mid-storm, the database stopped and started, two reapers, the lease file
imported once, license sets compared."""
import http.client
import json
import os
import shutil
import select
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Server, free_port, run_cli, wait_for, write_license
from postgres import Postgres

PG = None
SEATS = 4


def setUpModule():
    global PG
    PG = Postgres()


def tearDownModule():
    if PG:
        PG.close()


def fresh_database():
    return PG.fresh_database("t")


def checkout_body(machine, pid="1", product="Design"):
    return {"product": product, "user": "u", "machine_id": machine, "pid": pid,
            "client_time": "2025-06-30T10:00:00Z"}


def post(port, path, body, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


class Nodes(unittest.TestCase):
    """Helpers: license folders holding the same files, servers on one database."""

    def licenses(self, seats=SEATS, extra=None):
        d = tempfile.mkdtemp(prefix="calvorent-node-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=seats,
                      expires="2099-12-31")
        write_license(d, "node.lic", id="N1", product="Design", type="node_locked", machines=["WS-0"],
                      expires="2099-12-31")
        if extra:
            write_license(d, "extra.lic", **extra)
        return d

    def node(self, uri, licenses_dir=None, ttl="60s", wait=True):
        s = Server(licenses_dir=licenses_dir or self.licenses(),
                   extra_args=["--store", uri, "--ttl", ttl, "--heartbeat", "1s"], env=PG.env, wait=wait)
        self.addCleanup(s.close)
        return s

    def floating_rows(self, db):
        return int(PG.psql("SELECT count(*) FROM calvorent_leases WHERE lease_type = 'floating'", db=db)[0][0])


class SharedSeats(Nodes):
    def test_storm_through_three_servers_never_exceeds_the_seats(self):
        uri, db = fresh_database()
        # Started at once against an empty database: the schema is made by one of them.
        nodes = [self.node(uri, wait=False) for _ in range(3)]
        for n in nodes:
            n.wait_ready(timeout=30)
        migrated = [[r["version"] for r in n.find("database schema migrated")] for n in nodes]
        self.assertEqual(sorted(migrated), [[], [], [1, 2, 3, 4]])

        stop = threading.Event()
        failures, lock = [], threading.Lock()
        counts = {"granted": 0, "refused": 0, "max_seen": 0, "readings": 0}

        def client(i):
            # 25 rounds each, and on (up to 200) until the watcher has taken its readings
            # while the storm runs.
            r = -1
            while True:
                r += 1
                with lock:
                    watched = counts["readings"] > 5
                if stop.is_set() or r >= 200 or (r >= 25 and watched):
                    return
                machine = "C%d-%d" % (i, r)
                a, b, c = nodes[i % 3], nodes[(i + 1) % 3], nodes[(i + 2) % 3]
                status, body = post(a.port, "/v1/checkout", checkout_body(machine))
                if status == 409:
                    with lock:
                        counts["refused"] += 1
                    continue
                if status != 200:
                    failures.append(("checkout", status, body))
                    return
                with lock:
                    counts["granted"] += 1
                # The lease lives in the database: any server heartbeats and releases it.
                status, body2 = post(b.port, "/v1/heartbeat", {"lease_id": body["lease_id"], "pid": "1"})
                if status != 200:
                    failures.append(("heartbeat", status, body2))
                status, body2 = post(c.port, "/v1/checkin", {"lease_id": body["lease_id"], "pid": "1"})
                if status != 200:
                    failures.append(("checkin", status, body2))

        def watcher():
            k = 0
            while not stop.is_set():
                n = nodes[k % 3]
                k += 1
                status, st = n.get_json("/v1/status/Design")
                in_use = st.get("floating_in_use", -1) if status == 200 else -1
                rows = self.floating_rows(db)
                with lock:
                    counts["readings"] += 1
                    counts["max_seen"] = max(counts["max_seen"], in_use, rows)
                if status != 200 or in_use > SEATS or rows > SEATS:
                    failures.append(("reading", status, in_use, rows))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(9)]
        w = threading.Thread(target=watcher)
        w.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        stop.set()
        w.join(timeout=30)
        self.assertEqual(failures, [])
        self.assertGreater(counts["refused"], 0, counts)
        self.assertEqual(counts["max_seen"], SEATS, counts)
        self.assertGreater(counts["readings"], 5, counts)
        self.assertEqual(self.floating_rows(db), 0)

    def test_lease_taken_on_one_server_is_used_on_the_others(self):
        uri, db = fresh_database()
        a, b, c = self.node(uri), self.node(uri), self.node(uri)
        status, lease = a.post_json("/v1/checkout", checkout_body("M1", pid="10"))
        self.assertEqual(status, 200, lease)
        # The same machine on another server joins the lease.
        status, joined = b.post_json("/v1/checkout", checkout_body("M1", pid="11"))
        self.assertEqual(status, 200, joined)
        self.assertEqual(joined["lease_id"], lease["lease_id"])
        self.assertTrue(joined["existing"])
        self.assertEqual(b.post_json("/v1/heartbeat", {"lease_id": lease["lease_id"], "pid": "10"}),
                         (200, {"status": "ok"}))
        for n in (a, b, c):
            status, st = n.get_json("/v1/status")
            self.assertEqual(status, 200)
            leases = st["products"][0]["leases"]
            self.assertEqual([l["lease_id"] for l in leases], [lease["lease_id"]])
            self.assertEqual(sorted(leases[0]["processes"]), ["10", "11"])
            self.assertEqual(n.get_json("/v1/health")[1]["leases"], 1)
        self.assertEqual(c.post_json("/v1/checkin", {"lease_id": lease["lease_id"], "pid": "10"}),
                         (200, {"status": "released"}))
        self.assertEqual(a.post_json("/v1/checkin", {"lease_id": lease["lease_id"], "pid": "11"}),
                         (200, {"status": "released"}))
        status, body = b.post_json("/v1/heartbeat", {"lease_id": lease["lease_id"], "pid": "11"})
        self.assertEqual(status, 404, body)
        self.assertEqual(PG.psql("SELECT count(*) FROM calvorent_leases", db=db), [["0"]])
        # The lease file is not used in database mode.
        for n in (a, b, c):
            self.assertFalse(os.path.exists(os.path.join(n.dir, ".leases")))

    def test_clients_keep_their_seats_when_a_server_is_killed(self):
        uri, db = fresh_database()
        nodes = [self.node(uri) for _ in range(3)]
        # Each client tries the servers in its list in order; the first is the one killed.
        order = [nodes[0], nodes[1], nodes[2]]
        held, lock, failures = {}, threading.Lock(), []
        acknowledged = {}
        stop = threading.Event()

        def call(path, body):
            for n in order:
                try:
                    return post(n.port, path, body, timeout=10)
                except OSError:
                    continue
            raise AssertionError("no server answered")

        def client(i):
            machine = "K%d" % i
            status, body = call("/v1/checkout", checkout_body(machine))
            if status == 409:
                return
            if status != 200:
                failures.append(("checkout", status, body))
                return
            with lock:
                held[machine] = body["lease_id"]
            while not stop.is_set():
                status, reply = call("/v1/heartbeat", {"lease_id": body["lease_id"], "pid": "1"})
                if status != 200:
                    failures.append(("heartbeat", machine, status, reply))
                    return
                with lock:
                    acknowledged[machine] = time.time()
                time.sleep(0.02)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        wait_for(lambda: len(acknowledged) == SEATS, timeout=30, what="every seat heartbeating")
        nodes[0].proc.send_signal(signal.SIGKILL)
        nodes[0].proc.wait(timeout=10)
        killed_at = time.time()
        wait_for(lambda: all(t > killed_at + 0.5 for t in acknowledged.values()), timeout=30,
                 what="heartbeats through the other servers")
        stop.set()
        for t in threads:
            t.join(timeout=30)
        self.assertEqual(failures, [])
        self.assertEqual(len(held), SEATS)
        rows = PG.psql("SELECT convert_from(machine_id, 'UTF8'), convert_from(lease_id, 'UTF8') "
                       "FROM calvorent_leases ORDER BY machine_id", db=db)
        self.assertEqual(dict((m, l) for m, l in rows), held)
        status, st = nodes[1].get_json("/v1/status/Design")
        self.assertEqual(st["floating_in_use"], SEATS)
        # The command-line client with a list: the dead server first, then a live one.
        servers = "%s/,%s" % (nodes[0].url, nodes[2].url)
        code, out, err = run_cli(["status", "--server", servers, "Design"])
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(l["lease_id"] for l in json.loads(out)["leases"]), sorted(held.values()))
        code, out, err = run_cli(["checkout", "--server", servers, "--product", "Design", "--machine-id", "WS-0"])
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)["lease_type"], "node_locked")
        code, out, err = run_cli(["health", "--server", "http://127.0.0.1:%d" % free_port()])
        self.assertNotEqual(code, 0)


class Bytes(Nodes):
    """Names, machines and processes are the client's bytes: a NUL or invalid UTF-8 gets the
    reply the file store gives, and two machines that differ only in invalid bytes stay two."""

    STEPS = [
        ("POST", "/v1/checkout", b'{"product":"Design","user":"a\\u0000b","machine_id":"M1","pid":"1",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        ("POST", "/v1/checkout", b'{"product":"Design","user":"a\xff\xfeb","machine_id":"M\xc3\x28",'
                                 b'"pid":"p\\u0000","client_time":"2025-06-30T10:00:00Z"}'),
        # The same machine, byte for byte: it joins the lease.
        ("POST", "/v1/checkout", b'{"product":"Design","user":"v","machine_id":"M\xc3\x28","pid":"q\xfe",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        # Shown the same way, but other bytes: another machine, another seat.
        ("POST", "/v1/checkout", b'{"product":"Design","user":"u","machine_id":"M\xc4\x28","pid":"1",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        ("POST", "/v1/checkout", b'{"product":"Design","user":"u","machine_id":"M\\ud800x","pid":"\\u0000",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        ("POST", "/v1/checkout", b'{"product":"Design","user":"u","machine_id":"full\\u0000","pid":"1",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        # A raw control character is not JSON.
        ("POST", "/v1/checkout", b'{"product":"Design","user":"u","machine_id":"raw\x00","pid":"1",'
                                 b'"client_time":"2025-06-30T10:00:00Z"}'),
        ("POST", "/v1/heartbeat", b'{"lease_id":"$1","pid":"p\\u0000"}'),
        ("POST", "/v1/heartbeat", b'{"lease_id":"$1","pid":"new\xfe"}'),
        ("POST", "/v1/heartbeat", b'{"lease_id":"$1\\u0000","pid":"p\\u0000"}'),
        ("POST", "/v1/heartbeat", b'{"lease_id":"x\xff","pid":"1"}'),
        ("GET", "/v1/status/Design", None),
        ("POST", "/v1/checkin", b'{"lease_id":"$1","pid":"q\xfe"}'),
        ("POST", "/v1/checkin", b'{"lease_id":"$0","pid":"1"}'),
        ("GET", "/v1/status/Design", None),
    ]

    def replay(self, server):
        """Runs the steps; returns the replies with lease IDs named by their order and the
        times left out (they differ between any two runs)."""
        ids, out = [], []
        for method, path, raw in self.STEPS:
            if raw is not None:
                for i, lease_id in enumerate(ids):
                    raw = raw.replace(b"$%d" % i, lease_id.encode())
            status, _, body = server.request(method, path, raw_body=raw,
                                             headers={"Content-Type": "application/json"})
            reply = json.loads(body)
            if path == "/v1/checkout" and status == 200 and reply["lease_id"] not in ids:
                ids.append(reply["lease_id"])
            for lease in reply.get("leases", []):
                lease.pop("checked_out_at")
                for p in lease["processes"].values():
                    p.pop("last_heartbeat")
            if "leases" in reply:
                reply["leases"].sort(key=lambda l: ids.index(l["lease_id"]))
            text = json.dumps(reply, sort_keys=True)
            for i, lease_id in enumerate(ids):
                text = text.replace(lease_id, "$%d" % i)
            out.append((method, path, status, text))
        return out

    def test_nul_and_invalid_utf8_get_the_file_stores_replies(self):
        uri, db = fresh_database()
        self.maxDiff = None
        f = Server(licenses_dir=self.licenses(), extra_args=["--ttl", "60s", "--heartbeat", "1s"])
        self.addCleanup(f.close)
        from_file = self.replay(f)
        a, b = self.node(uri), self.node(uri)
        from_database = self.replay(a)
        self.assertEqual(from_database, from_file)
        self.assertEqual([r[2] for r in from_file], [200, 200, 200, 200, 200, 409, 400, 200, 200, 404, 404, 200,
                                                     200, 200, 200])
        # Another server reads the same bytes back from the database.
        status, st = b.get_json("/v1/status/Design")
        self.assertEqual(st["floating_in_use"], 3)
        machines = PG.psql("SELECT encode(machine_id, 'hex') FROM calvorent_leases ORDER BY 1", db=db)
        self.assertEqual(machines, [["4dc328"], ["4dc428"], ["4defbfbd78"]])
        pids = PG.psql("SELECT encode(pid, 'hex') FROM calvorent_processes ORDER BY 1", db=db)
        self.assertEqual(pids, [["00"], ["31"], ["6e6577fe"], ["7000"]])


class Outage(Nodes):
    def test_database_stopped_and_started_answers_503_then_recovers(self):
        uri, db = fresh_database()
        a, b = self.node(uri), self.node(uri)
        status, lease = a.post_json("/v1/checkout", checkout_body("O1"))
        self.assertEqual(status, 200, lease)
        PG.stop()
        try:
            for n in (a, b):
                for _ in range(3):
                    self.assertEqual(n.post_json("/v1/checkout", checkout_body("O2")),
                                     (503, {"error": "lease store unavailable"}))
                    self.assertEqual(n.post_json("/v1/heartbeat", {"lease_id": lease["lease_id"], "pid": "1"}),
                                     (503, {"error": "lease store unavailable"}))
                status, health = n.get_json("/v1/health")
                self.assertEqual(status, 503)
                self.assertEqual(health["status"], "warning")
                self.assertEqual(health["error"], "lease store unavailable")
                self.assertEqual(health["lease_store"], "unavailable")
                status, _, _ = n.request("GET", "/v1/status")
                self.assertEqual(status, 503)
        finally:
            PG.start()

        def recovered(n):
            status, body = n.post_json("/v1/heartbeat", {"lease_id": lease["lease_id"], "pid": "1"})
            return status == 200

        for n in (a, b):
            wait_for(lambda: recovered(n), timeout=20, what="recovery without a restart")
            status, health = n.get_json("/v1/health")
            self.assertEqual((status, health["lease_store"], health["leases"]), (200, "ok", 1))
            # One record for the outage, one for its end.
            self.assertEqual(len(n.find("lease store unavailable")), 1)
            self.assertEqual(len(n.find("lease store available again")), 1)
        # The lease acknowledged before the outage is still there.
        status, st = b.get_json("/v1/status/Design")
        self.assertEqual([l["lease_id"] for l in st["leases"]], [lease["lease_id"]])

    def test_unreachable_database_at_start_is_an_error(self):
        d = self.licenses()
        sock = tempfile.mkdtemp(prefix="calvorent-nosock-")
        self.addCleanup(shutil.rmtree, sock, True)
        s = Server(licenses_dir=d, extra_args=["--store", "postgresql:///x?host=%s" % sock], wait=False)
        self.addCleanup(s.close)
        self.assertEqual(s.wait_exit(timeout=30), 1)
        self.assertIn(b"Error: connection to server on socket", s.stderr)
        self.assertEqual(len(s.find("failed to open the lease store")), 1)


class CommitProxy:
    """A Unix-socket relay between the servers and the database that, when armed, breaks the
    connection of the next COMMIT: after the database answered it ("reply": the change is
    made but its reply is lost) or before it reaches the database ("commit": the change is
    rolled back)."""

    def __init__(self, target_dir):
        self.dir = tempfile.mkdtemp(prefix="calvorent-proxy-")
        self.target = os.path.join(target_dir, ".s.PGSQL.%d" % 5432)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(os.path.join(self.dir, ".s.PGSQL.%d" % 5432))
        self.listener.listen(64)
        self.lock = threading.Lock()
        self.mode, self.fired = None, []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, mode):
        with self.lock:
            self.mode = mode

    def _take(self):
        with self.lock:
            mode, self.mode = self.mode, None
            if mode:
                self.fired.append(mode)
            return mode

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.target)
            threading.Thread(target=self._relay, args=(client, server), daemon=True).start()

    def _relay(self, client, server):
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [])
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        return
                    mode = self._take() if b"\x00COMMIT\x00" in data else None
                    if mode == "commit":
                        return
                    server.sendall(data)
                    if mode == "reply":
                        answer = b""
                        while b"Z\x00\x00\x00\x05" not in answer:
                            more = server.recv(65536)
                            if not more:
                                break
                            answer += more
                        return
                if server in ready:
                    data = server.recv(65536)
                    if not data:
                        return
                    client.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def close(self):
        self.closed = True
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class LostCommit(Nodes):
    def test_change_whose_commit_reply_was_lost_gets_its_real_reply(self):
        uri, db = fresh_database()
        proxy = CommitProxy(PG.sock)
        self.addCleanup(proxy.close)
        n = self.node(uri.replace(urllib.parse.quote(PG.sock, safe=""), urllib.parse.quote(proxy.dir, safe="")))
        # The seat log's first snapshot commits through the proxy too: it is in before the
        # proxy is armed for the lease changes.
        wait_for(lambda: PG.psql("SELECT count(*) FROM calvorent_usage_events WHERE event = 'in_use'", db=db)
                 != [["0"]], what="the seat log's first snapshot")

        def leases_of(machine):
            return PG.psql("SELECT convert_from(lease_id, 'UTF8') FROM calvorent_leases "
                           "WHERE machine_id = convert_to('%s', 'UTF8')" % machine, db=db)

        for mode, committed in (("reply", True), ("commit", False)):
            with self.subTest(mode=mode):
                machine = "LOST-" + mode
                proxy.arm(mode)
                status, lease = n.post_json("/v1/checkout", checkout_body(machine))
                self.assertEqual(proxy.fired[-1:], [mode])
                # Made once, and answered as made: not 503, not a lease joined by a retry.
                self.assertEqual((status, lease.get("existing")), (200, False), lease)
                self.assertEqual(leases_of(machine), [[lease["lease_id"]]])
                proxy.arm(mode)
                reply = n.post_json("/v1/checkin", {"lease_id": lease["lease_id"], "pid": "1"})
                self.assertEqual(len(proxy.fired), 2 if mode == "reply" else 4)
                self.assertEqual(reply, (200, {"status": "released"}))
                self.assertEqual(leases_of(machine), [])
        looked_up = [r["committed"] for r in n.find("the reply to a commit was lost; the change was looked up")]
        self.assertEqual(looked_up, [True, True, False, False])
        self.assertEqual(n.find("lease store unavailable"), [])


class Reaping(Nodes):
    def test_two_servers_reap_each_silent_lease_once(self):
        uri, db = fresh_database()
        a = self.node(uri, ttl="1s")
        b = self.node(uri, ttl="1s")
        ids = set()
        for i in range(12):
            n = (a, b)[i % 2]
            status, body = n.post_json("/v1/checkout", checkout_body("R%d" % i, product="Design")
                                       if i < SEATS else checkout_body("WS-0", pid=str(i)))
            self.assertEqual(status, 200, body)
            ids.add(body["lease_id"])
        wait_for(lambda: PG.psql("SELECT count(*) FROM calvorent_leases", db=db) == [["0"]], timeout=20,
                 what="every lease reaped")
        reaped = [r["lease_id"] for n in (a, b) for r in n.find("reaping lease (no active processes)")]
        self.assertEqual(sorted(reaped), sorted(ids))

        def total(n):
            status, _, body = n.request("GET", "/v1/metrics")
            for line in body.decode().splitlines():
                if line.startswith("license_leases_reaped_total "):
                    return int(line.split()[1])
        self.assertEqual(total(a) + total(b), len(ids))


class Import(Nodes):
    def lease_file(self, d, leases):
        with open(os.path.join(d, ".leases"), "w") as f:
            json.dump(leases, f, indent=2)

    def test_existing_lease_file_is_imported_once(self):
        uri, db = fresh_database()
        beat = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        first, second = self.licenses(), self.licenses()
        self.lease_file(first, [
            {"lease_id": "L-%d" % i, "user": "u", "machine_id": "IM%d" % i, "product": "Design",
             "lease_type": "floating", "checked_out_at": beat,
             "processes": {"7": {"pid": "7", "last_heartbeat": beat}}} for i in range(3)])
        self.lease_file(second, [
            {"lease_id": "OTHER", "user": "u", "machine_id": "X", "product": "Design",
             "lease_type": "floating", "checked_out_at": beat,
             "processes": {"7": {"pid": "7", "last_heartbeat": beat}}}])
        a = self.node(uri, licenses_dir=first)
        rec = a.wait_record("imported leases from the lease file")
        self.assertEqual(rec["count"], 3)
        b = self.node(uri, licenses_dir=second)
        a.close()
        a2 = self.node(uri, licenses_dir=first)
        for n in (b, a2):
            self.assertEqual(n.find("imported leases from the lease file"), [])
        status, st = b.get_json("/v1/status/Design")
        self.assertEqual(sorted(l["lease_id"] for l in st["leases"]), ["L-0", "L-1", "L-2"])
        self.assertEqual(st["leases"][0]["processes"]["7"]["last_heartbeat"], beat)
        # The imported leases are the database's now: they heartbeat on any server.
        self.assertEqual(b.post_json("/v1/heartbeat", {"lease_id": "L-1", "pid": "7"}), (200, {"status": "ok"}))


class LicenseSets(Nodes):
    def test_server_with_other_licenses_warns_and_says_so_in_health(self):
        uri, db = fresh_database()
        a = self.node(uri)
        b = self.node(uri, licenses_dir=self.licenses(extra={
            "id": "E1", "product": "Extra", "type": "floating", "seats": 1, "expires": "2099-12-31"}))
        rec = b.wait_record("license set differs from another server")
        self.assertEqual(rec["level"], "WARN")
        status, health = b.get_json("/v1/health")
        self.assertEqual((status, health["status"], health["license_set"]), (200, "warning", "differs"))
        self.assertEqual(health["error"], "license set differs from another server")
        status, health = a.get_json("/v1/health")
        self.assertEqual(health["lease_store"], "ok")


if __name__ == "__main__":
    unittest.main()
