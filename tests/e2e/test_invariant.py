"""The floating seat limit under load: many clients race for a product with a few
floating seats while a watcher reads the status throughout; no reading ever shows more
floating leases than valid seats."""
import http.client
import json
import shutil
import tempfile
import threading
import unittest

from harness import Server, write_license

SEATS = 3
CLIENTS = 8
ROUNDS = 60


class SeatInvariant(unittest.TestCase):
    def test_floating_leases_never_exceed_seats(self):
        d = tempfile.mkdtemp(prefix="calvorent-seats-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=SEATS,
                      expires="2099-12-31")
        write_license(d, "node.lic", id="N1", product="Design", type="node_locked", machines=["WS-0"],
                      expires="2099-12-31")
        server = Server(licenses_dir=d)
        self.addCleanup(server.close)

        stop = threading.Event()
        failures = []
        counts = {"granted": 0, "refused": 0, "readings": 0, "max_seen": 0}
        lock = threading.Lock()

        def post(conn, path, body):
            conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())

        def client(i):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            try:
                for r in range(ROUNDS):
                    machine = "WS-%d" % i if r % 5 == 0 else "C%d-%d" % (i, r)
                    status, body = post(conn, "/v1/checkout", {
                        "product": "Design", "user": "u", "machine_id": machine, "pid": str(r),
                        "client_time": "2025-06-30T10:00:00Z"})
                    if status == 409:
                        with lock:
                            counts["refused"] += 1
                        continue
                    if status != 200:
                        failures.append((status, body))
                        return
                    with lock:
                        counts["granted"] += 1
                    status, _ = post(conn, "/v1/heartbeat", {"lease_id": body["lease_id"], "pid": str(r)})
                    if status != 200:
                        failures.append(("heartbeat", status))
                    status, _ = post(conn, "/v1/checkin", {"lease_id": body["lease_id"], "pid": str(r)})
                    if status != 200:
                        failures.append(("checkin", status))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
            finally:
                conn.close()

        def watcher():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            try:
                while not stop.is_set():
                    conn.request("GET", "/v1/status/Design")
                    status = json.loads(conn.getresponse().read())
                    floating = [l for l in status["leases"] if l["lease_type"] == "floating"]
                    with lock:
                        counts["readings"] += 1
                        counts["max_seen"] = max(counts["max_seen"], len(floating))
                    if status["floating_in_use"] > status["floating_seats"] or len(floating) > SEATS:
                        failures.append(("over the limit", status))
                        return
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
            finally:
                conn.close()

        w = threading.Thread(target=watcher)
        w.start()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        stop.set()
        w.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertGreater(counts["readings"], 0)
        self.assertGreater(counts["granted"], 0)
        status, body = server.get_json("/v1/status/Design")
        self.assertEqual(body["floating_in_use"], 0)
        print("seat invariant: %(granted)d granted, %(refused)d refused, %(readings)d status readings, "
              "at most %(max_seen)d floating leases seen" % counts)


if __name__ == "__main__":
    unittest.main()
