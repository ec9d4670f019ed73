"""The seat log of several servers sharing one PostgreSQL (started privately by the
tests): seat changes and denials on every server land in one table, so GET /v1/usage, the
usage command and the dashboard chart on any server cover them all; names hashed under
one key kept in the database; history kept across restarts; retention; a lease reaped by
another server; the database stopped while the log is written."""
import datetime
import hashlib
import hmac
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from harness import Server, run_cli, wait_for, write_license
from postgres import Postgres

PG = None
SEATS = 2
REASONS = ["no_seats", "expired", "not_authorized", "unknown_product"]


def setUpModule():
    global PG
    PG = Postgres()


def tearDownModule():
    if PG:
        PG.close()


def fresh_database():
    return PG.fresh_database("u")


def checkout(n, machine, user, product="Design", pid="1"):
    return n.post_json("/v1/checkout", {"product": product, "user": user, "machine_id": machine, "pid": pid,
                                        "client_time": "2026-01-01T00:00:00Z"})


def checkin(n, lease_id, pid="1"):
    return n.post_json("/v1/checkin", {"lease_id": lease_id, "pid": pid})


def dropped(n):
    _, _, page = n.request("GET", "/v1/metrics")
    return int(re.search(r"^license_usage_events_dropped_total (\d+)$", page.decode(), re.M).group(1))


def micros(text):
    return int(text)


class SharedLog(unittest.TestCase):
    def licenses(self):
        d = tempfile.mkdtemp(prefix="calvorent-usage-node-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=SEATS, expires="2099-12-31")
        write_license(d, "old.lic", id="O1", product="Old", type="floating", seats=1, expires="2020-01-01")
        return d

    def node(self, uri, *args, ttl="60s", licenses=None):
        s = Server(licenses_dir=licenses or self.licenses(),
                   extra_args=["--store", uri, "--ttl", ttl, "--heartbeat", "1s", "--admin-key", "k"] + list(args),
                   env=PG.env)
        self.addCleanup(s.close)
        return s

    def rows(self, db, where="TRUE"):
        """The table's events as (micros, event, product, lease_id, user, reason), in time order."""
        return PG.psql("SELECT (extract(epoch FROM at) * 1000000)::bigint, event, convert_from(product, 'UTF8'), "
                       "coalesce(convert_from(lease_id, 'UTF8'), ''), coalesce(convert_from(username, 'UTF8'), ''), "
                       "coalesce(reason, '') FROM calvorent_usage_events WHERE %s ORDER BY at, id" % where, db=db)

    def day_report(self, n, product=None):
        today = datetime.date.today()
        q = "/v1/usage?step=day&from=%s&to=%s" % (today, today)
        if product:
            q += "&product=" + product
        status, report = n.get_json(q)
        self.assertEqual(status, 200, report)
        return {p["product"]: p for p in report["products"]}

    def test_report_on_any_server_covers_every_server(self):
        uri, db = fresh_database()
        a, b = self.node(uri), self.node(uri)
        self.assertEqual(PG.psql("SELECT max(version) FROM calvorent_schema", db=db), [["4"]])
        # Each server records the open leases when it starts: none yet.
        wait_for(lambda: len(self.rows(db, "event = 'in_use'")) == 2, what="both servers' first snapshots")
        snapshots = self.rows(db, "event = 'in_use'")
        self.assertEqual([r[1:] for r in snapshots], [["in_use", "", "", "", ""]] * 2)
        status, alice = checkout(a, "M-A", "alice")
        self.assertEqual(status, 200, alice)
        status, bob = checkout(b, "M-B", "bob")
        self.assertEqual(status, 200, bob)
        # Denials on both servers: no seat left on A, an expired and an unknown product on B.
        self.assertEqual(checkout(a, "M-C", "carol")[0], 409)
        self.assertEqual(checkout(b, "M-C", "carol", product="Old")[0], 403)
        self.assertEqual(checkout(b, "M-D", "dave", product="nosuch")[0], 404)
        # A second process on alice's machine through B joins her lease: no seat change.
        status, joined = checkout(b, "M-A", "alice", pid="2")
        self.assertTrue(joined["existing"])
        # Ends made on the other server than the start: a checkin, a force-release.
        self.assertEqual(checkin(b, alice["lease_id"])[0], 200)
        self.assertEqual(checkin(a, alice["lease_id"], pid="2")[0], 200)
        status, _ = a.post_json("/v1/admin/force-release", {"lease_id": bob["lease_id"]}, headers={"X-API-Key": "k"})
        self.assertEqual(status, 200)

        want = [("lease_start", "Design", alice["lease_id"], "alice", ""),
                ("lease_start", "Design", bob["lease_id"], "bob", ""),
                ("denied", "Design", "", "carol", "no_seats"),
                ("denied", "Old", "", "carol", "expired"),
                ("denied", "nosuch", "", "dave", "unknown_product"),
                ("lease_end", "Design", alice["lease_id"], "alice", "checkin"),
                ("lease_end", "Design", bob["lease_id"], "bob", "released")]
        # Each server writes its own events from its queue; a report flushes its own.
        wait_for(lambda: len(self.rows(db, "event <> 'in_use'")) == len(want), timeout=10,
                 what="every event in the table")
        events = self.rows(db, "event <> 'in_use'")
        # Starts and ends carry the database's time of the change, so they are in their true
        # order whichever server made them; a denial's time is this server's moved onto the
        # database's clock, as exact as one query's round trip.
        self.assertEqual([tuple(r[1:]) for r in events if r[1] != "denied"],
                         [w for w in want if w[0] != "denied"])
        self.assertEqual(sorted(tuple(r[1:]) for r in events if r[1] == "denied"),
                         sorted(w for w in want if w[0] == "denied"))

        # Exact seat-hours from the database's own times of each start and end.
        at = {(r[1], r[3]): micros(r[0]) for r in events if r[1] != "denied"}
        hours = {u: (at[("lease_end", l["lease_id"])] - at[("lease_start", l["lease_id"])]) / 3.6e9
                 for u, l in (("alice", alice), ("bob", bob))}
        reports = []
        for n in (a, b):
            by_product = self.day_report(n)
            reports.append(by_product)
            design = by_product["Design"]
            self.assertEqual(design["peak_in_use"], 2)
            self.assertEqual(design["distinct_users"], 2)
            self.assertEqual(design["denials"], {r: int(r == "no_seats") for r in REASONS})
            self.assertEqual({u["user"]: u["seat_hours"] for u in design["users"]}, hours)
            self.assertAlmostEqual(design["seat_hours"], sum(hours.values()), places=12)
            self.assertEqual(by_product["Old"]["denials"], {r: int(r == "expired") for r in REASONS})
            self.assertEqual(by_product["nosuch"]["denials"], {r: int(r == "unknown_product") for r in REASONS})
            self.assertEqual(dropped(n), 0)
        self.assertEqual(reports[0], reports[1])

        # The command and the dashboard of either server say the same.
        today = str(datetime.date.today())
        for n in (a, b):
            code, out, err = run_cli(["usage", "--server", n.url, "--product", "Design", "--step", "day",
                                      "--from", today, "--to", today])
            self.assertEqual(code, 0, err)
            total = [line.split() for line in out.splitlines() if line.startswith("total")]
            self.assertEqual(total[0][1], "2")
            status, _, page = n.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertRegex(page.decode(), r'<svg class="usage-chart"[^>]* data-peak="2" data-limit="2" '
                                            r'data-denials="1"')
        # In database mode no server keeps a folder of its own, and none warns about it.
        for n in (a, b):
            self.assertFalse(os.path.exists(os.path.join(n.dir, "usage")))
            self.assertEqual([r["msg"] for r in n.records()
                              if r.get("level") in ("WARN", "ERROR") and "usage" in r["msg"]], [])

    def test_hashed_names_share_one_key_and_history_outlives_the_servers(self):
        uri, db = fresh_database()
        a, b = self.node(uri, "--usage-hash-users"), self.node(uri, "--usage-hash-users")
        status, lease = checkout(a, "M-A", "alice")
        self.assertEqual(status, 200, lease)
        self.assertEqual(checkout(b, "M-X", "erin", product="nosuch")[0], 404)
        self.assertEqual(checkin(b, lease["lease_id"])[0], 200)
        [[key]] = PG.psql("SELECT key FROM calvorent_usage_key", db=db)
        self.assertGreaterEqual(len(key), 32)

        def hashed(name):
            return hmac.new(key.encode(), name.encode(), hashlib.sha256).hexdigest()

        wait_for(lambda: len(self.rows(db, "event <> 'in_use'")) == 3, what="every event in the table")
        names = PG.psql("SELECT DISTINCT convert_from(username, 'UTF8'), convert_from(machine_id, 'UTF8') "
                        "FROM calvorent_usage_events WHERE event <> 'in_use' ORDER BY 1", db=db)
        self.assertEqual(sorted(names), sorted([[hashed("alice"), hashed("M-A")], [hashed("erin"), hashed("M-X")]]))
        before = self.day_report(b)["Design"]
        self.assertEqual([u["user"] for u in before["users"]], [hashed("alice")])
        # The key is never written to the log.
        for n in (a, b):
            self.assertNotIn(key, "\n".join(n.lines))

        # Every server stops; a new one on the same database reads the same history.
        a.close()
        b.close()
        c = self.node(uri, "--usage-hash-users")
        after = self.day_report(c)
        self.assertEqual(after["Design"], before)
        self.assertEqual(after["nosuch"]["denials"]["unknown_product"], 1)
        # Its own events hash with the same key.
        status, again = checkout(c, "M-A", "alice")
        self.assertEqual(status, 200)
        self.assertEqual(checkin(c, again["lease_id"])[0], 200)
        wait_for(lambda: len(self.rows(db, "event <> 'in_use'")) == 5, what="the new events")
        self.assertEqual({r[4] for r in self.rows(db, "event LIKE 'lease_%'")}, {hashed("alice")})

    def test_lease_open_at_start_and_reaped_by_another_server(self):
        uri, db = fresh_database()
        a = self.node(uri, ttl="5s")
        status, lease = checkout(a, "M-R", "rita")
        self.assertEqual(status, 200, lease)
        # A server starting while the lease is open records it in its first snapshot.
        b = self.node(uri, ttl="5s")

        def snapshots():
            out = {}
            for r in self.rows(db, "event = 'in_use'"):
                out.setdefault(r[0], []).append(r[1:5])
            return [out[t] for t in sorted(out, key=int)]
        wait_for(lambda: len(snapshots()) == 2, what="the second server's snapshot")
        self.assertEqual(snapshots()[-1], [["in_use", "", "", ""], ["in_use", "Design", lease["lease_id"], "rita"]])
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait(timeout=10)
        # Silent now: whichever server reaps it, the end is in the table once.
        wait_for(lambda: self.rows(db, "event = 'lease_end'"), timeout=30, what="the lease reaped")
        [end] = self.rows(db, "event = 'lease_end'")
        self.assertEqual(end[1:], ["lease_end", "Design", lease["lease_id"], "rita", "reaped"])
        [start] = self.rows(db, "event = 'lease_start'")
        design = self.day_report(b, "Design")["Design"]
        self.assertEqual(design["peak_in_use"], 1)
        self.assertEqual(design["users"], [{"user": "rita", "seat_hours": (micros(end[0]) - micros(start[0])) / 3.6e9}])

    def test_retention_removes_old_rows_only(self):
        uri, db = fresh_database()
        a = self.node(uri, "--usage-retention", "0s")
        wait_for(lambda: self.rows(db, "event = 'in_use'"), what="the first snapshot")

        def old(product, days):
            PG.psql("INSERT INTO calvorent_usage_events (at, event, product, username, machine_id, reason) "
                    "VALUES (now() - interval '%d days', 'denied', convert_to('%s', 'UTF8'), '', '', 'no_seats')"
                    % (days, product), db=db)

        def kept():
            return sorted(r[2] for r in self.rows(db, "event = 'denied'"))
        old("ancient", 500)
        old("recent", 390)
        a.close()
        # 0s keeps every row.
        b = self.node(uri, "--usage-retention", "0s")
        wait_for(lambda: len(self.rows(db, "event = 'in_use'")) == 2, what="the second snapshot")
        self.assertEqual(kept(), ["ancient", "recent"])
        b.close()
        # The default, 400 days, removes what is older when the log starts, and nothing newer.
        self.node(uri)
        wait_for(lambda: kept() == ["recent"], what="the old row removed")
        self.assertEqual(len(self.rows(db, "event = 'in_use'")), 3)

    def test_database_stopped_drops_and_counts_events_without_blocking(self):
        uri, db = fresh_database()
        a = self.node(uri)
        self.assertEqual(checkout(a, "M-1", "ann", product="nosuch")[0], 404)
        wait_for(lambda: len(self.rows(db, "event = 'denied'")) == 1, what="the first denial")
        self.assertEqual(a.request("GET", "/v1/usage")[0], 200)  # leaves a reader connection pooled
        PG.stop()
        try:
            # A report cannot be made without the database: 503, saying what failed.
            for path in ("/v1/usage", "/v1/usage?format=csv"):
                status, body = a.get_json(path)
                self.assertEqual(status, 503, path)
                self.assertTrue(body["error"].startswith("read usage log: usage table: "), body)
            # Denials never touch the lease store: they are answered at once meanwhile.
            for i in range(5):
                started = time.monotonic()
                self.assertEqual(checkout(a, "M-%d" % i, "ann", product="nosuch")[0], 404)
                self.assertLess(time.monotonic() - started, 2)
            rec = a.wait_record("usage events dropped")
            self.assertEqual(rec["level"], "ERROR")
            self.assertGreaterEqual(rec["dropped"], 1)
            self.assertIn("usage table", rec["error"])
        finally:
            PG.start()
        # Every event of the outage was counted.
        self.assertGreaterEqual(dropped(a), 5)
        # Once the database is back, events reach the table again.
        def written():
            checkout(a, "M-9", "ann", product="nosuch")
            return len(self.rows(db, "event = 'denied'")) > 1
        wait_for(written, timeout=20, what="events written again")
        self.assertEqual(a.request("GET", "/v1/usage")[0], 200)
        self.assertEqual(len(a.find("usage events dropped")), 1)


if __name__ == "__main__":
    unittest.main()
