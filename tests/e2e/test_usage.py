"""The seat log and its reports against the running server: a scripted day of
checkouts, checkins, a reaped lease, a force-release and denials gives exactly the
peaks, seat-hours, denials and users computed by hand from the log's own times, through
the endpoint, the CSV and the usage command."""
import csv
import datetime
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import unittest.mock

import harness

REASONS = ["no_seats", "expired", "not_authorized", "unknown_product"]


def parse_time(text):
    """An RFC 3339 time as (UTC nanoseconds, offset seconds), to the nanosecond."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    assert m, text
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = int((m.group(7) or "").ljust(9, "0") or 0)
    off = 0
    if m.group(8) != "Z":
        sign = -1 if m.group(8)[0] == "-" else 1
        off = sign * (int(m.group(8)[1:3]) * 3600 + int(m.group(8)[4:6]) * 60)
    local = datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc)
    secs = int(local.timestamp()) - off
    return secs * 10**9 + frac, off


def read_log(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def dropped(srv):
    """The seat log's dropped-event counter on the metrics page."""
    _, _, page = srv.request("GET", "/v1/metrics")
    return int(re.search(r"^license_usage_events_dropped_total (\d+)$", page.decode(), re.M).group(1))


def checkout(srv, product, user, machine, pid="1"):
    return srv.post_json("/v1/checkout", {"product": product, "user": user, "machine_id": machine,
                                          "pid": pid, "client_time": "2026-01-01T00:00:00Z"})


def expected_day(events, product, day_start, day_end):
    """The report of one product over [day_start, day_end) computed independently from
    the events: intervals from start to end, a sweep for the peak."""
    starts, intervals = {}, []
    denials = dict.fromkeys(REASONS, 0)
    for e in events:
        if e["product"] != product:
            continue
        t, _ = parse_time(e["time"])
        if e["event"] == "lease_start":
            starts[e["lease_id"]] = (t, e["user"])
        elif e["event"] == "lease_end" and e["lease_id"] in starts:
            s, user = starts.pop(e["lease_id"])
            intervals.append((s, t, user))
        elif e["event"] == "denied" and day_start <= t < day_end:
            denials[e["reason"]] += 1
    assert not starts, "every lease of the script has ended"
    clipped = [(max(s, day_start), min(e, day_end), u) for s, e, u in intervals]
    clipped = [c for c in clipped if c[0] < c[1]]
    changes = sorted([(s, 1) for s, _, _ in clipped] + [(e, -1) for _, e, _ in clipped])
    peak = level = 0
    for _, d in changes:
        level += d
        peak = max(peak, level)
    users = {}
    for s, e, u in clipped:
        users[u] = users.get(u, 0) + (e - s)
    total = sum(e - s for s, e, _ in clipped)
    return {"peak_in_use": peak, "seat_hours": total / 3.6e12,
            "average_in_use": total / (day_end - day_start), "denials": denials,
            "distinct_users": len(users),
            "users": [{"user": u, "seat_hours": n / 3.6e12} for u, n in sorted(users.items())]}


class ScriptedDay(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-usage-")
        future = (datetime.date.today() + datetime.timedelta(days=365)).isoformat()
        harness.write_license(self.dir, "p.lic", id="p", product="P", type="floating", seats=2,
                              expires=future)
        harness.write_license(self.dir, "e.lic", id="e", product="E", type="floating", seats=2,
                              expires="2020-01-01")
        harness.write_license(self.dir, "n.lic", id="n", product="N", type="node_locked",
                              machines=["nl-1"], expires=future)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_report_matches_the_log_through_endpoint_csv_and_command(self):
        srv = harness.Server(self.dir, extra_args=["--ttl", "1s", "--admin-key", "k"])
        self.addCleanup(srv.close)
        st, a = checkout(srv, "P", "alice", "m-a")
        self.assertEqual(st, 200)
        st, b = checkout(srv, "P", "bob", "m-b")
        self.assertEqual(st, 200)
        self.assertEqual(checkout(srv, "P", "carol", "m-c")[0], 409)
        # A second process on alice's machine shares her lease: no seat change.
        st, a2 = checkout(srv, "P", "alice", "m-a", pid="2")
        self.assertTrue(a2["existing"])
        for pid in ("1", "2"):
            self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": a["lease_id"], "pid": pid})[0], 200)
        # dave's lease gets no heartbeat and is reaped.
        st, d = checkout(srv, "P", "dave", "m-d")
        self.assertEqual(st, 200)
        st, _ = srv.post_json("/v1/admin/force-release", {"lease_id": b["lease_id"]}, headers={"X-API-Key": "k"})
        self.assertEqual(st, 200)
        self.assertEqual(checkout(srv, "E", "erin", "m-e")[0], 403)
        self.assertEqual(checkout(srv, "N", "nick", "m-n")[0], 403)
        self.assertEqual(checkout(srv, "nosuch", "olga", "m-o")[0], 404)
        # The reaper's first pass comes 30 seconds after the start.
        srv.wait_record("reaping lease (no active processes)", timeout=60)

        path = os.path.join(self.dir, "usage", datetime.date.today().isoformat() + ".jsonl")
        harness.wait_for(lambda: any(e.get("reason") == "reaped" for e in read_log(path)),
                         what="the reaped lease in the seat log")
        events = read_log(path)
        seat = [(e["event"], e.get("reason"), e.get("user")) for e in events if e["event"] != "in_use"]
        self.assertEqual(seat, [
            ("lease_start", None, "alice"), ("lease_start", None, "bob"),
            ("denied", "no_seats", "carol"), ("lease_end", "checkin", "alice"),
            ("lease_start", None, "dave"), ("lease_end", "released", "bob"),
            ("denied", "expired", "erin"), ("denied", "not_authorized", "nick"),
            ("denied", "unknown_product", "olga"), ("lease_end", "reaped", "dave")])
        self.assertEqual(events[0]["event"], "in_use")
        first = events[1]
        self.assertEqual(list(first), ["time", "event", "product", "lease_id", "user", "machine_id", "lease_type"])
        self.assertEqual((first["lease_id"], first["machine_id"], first["lease_type"]),
                         (a["lease_id"], "m-a", "floating"))

        today = datetime.date.today()
        day_start, day_end = (int(datetime.datetime.combine(d, datetime.time()).astimezone().timestamp()) * 10**9
                              for d in (today, today + datetime.timedelta(days=1)))
        st, report = srv.get_json("/v1/usage?step=day&from=%s&to=%s" % (today, today))
        self.assertEqual(st, 200)
        self.assertEqual((report["from"], report["to"], report["step"]), (str(today), str(today), "day"))
        by_product = {p["product"]: p for p in report["products"]}
        self.assertEqual(sorted(by_product), ["E", "N", "P", "nosuch"])
        want = expected_day(events, "P", day_start, day_end)
        got = by_product["P"]
        self.assertEqual(want["peak_in_use"], 2)
        self.assertEqual(want["distinct_users"], 3)
        for key in ("peak_in_use", "seat_hours", "denials", "distinct_users", "users"):
            self.assertEqual(got[key], want[key], key)
        self.assertEqual(len(got["buckets"]), 1)
        bucket = got["buckets"][0]
        for key in ("peak_in_use", "seat_hours", "average_in_use", "denials", "distinct_users"):
            self.assertEqual(bucket[key], want[key], key)
        for product, reason in (("E", "expired"), ("N", "not_authorized"), ("nosuch", "unknown_product")):
            self.assertEqual(by_product[product]["denials"],
                             {r: int(r == reason) for r in REASONS}, product)
            self.assertEqual(by_product[product]["peak_in_use"], 0)

        # Hourly: the hours add up to the day, the highest hour is the day's peak.
        st, hourly = srv.get_json("/v1/usage?product=P&from=%s&to=%s" % (today, today))
        self.assertEqual(st, 200)
        [p] = hourly["products"]
        self.assertEqual(len(p["buckets"]), 24)
        self.assertEqual(max(b["peak_in_use"] for b in p["buckets"]), 2)
        self.assertAlmostEqual(sum(b["seat_hours"] for b in p["buckets"]), want["seat_hours"], places=12)
        self.assertEqual(sum(b["denials"]["no_seats"] for b in p["buckets"]), 1)

        # CSV: the same figures under a header row.
        st, headers, body = srv.request("GET", "/v1/usage?step=day&format=csv&product=P&from=%s&to=%s" % (today, today))
        self.assertEqual(st, 200)
        self.assertEqual(headers["content-type"], "text/csv; charset=utf-8")
        rows = list(csv.DictReader(io.StringIO(body.decode())))
        day_rows = [r for r in rows if not r["user"]]
        self.assertEqual(len(day_rows), 1)
        self.assertEqual(int(day_rows[0]["peak_in_use"]), 2)
        self.assertEqual(float(day_rows[0]["seat_hours"]), want["seat_hours"])
        self.assertEqual(int(day_rows[0]["denials_no_seats"]), 1)
        self.assertEqual(int(day_rows[0]["distinct_users"]), 3)
        self.assertEqual({r["user"]: float(r["seat_hours"]) for r in rows if r["user"]},
                         {u["user"]: u["seat_hours"] for u in want["users"]})

        # The command: the table's total row and users, and the CSV unchanged.
        code, out, err = harness.run_cli(["usage", "--server", srv.url, "--product", "P", "--step", "day",
                                          "--from", str(today), "--to", str(today)])
        self.assertEqual(code, 0, err)
        rows = [line.split() for line in out.splitlines()]
        total = [[r[0]] + [float(v) for v in r[1:]] for r in rows if r[:1] == ["total"]]
        self.assertEqual(total, [["total", 2, want["average_in_use"], want["seat_hours"], 1, 0, 0, 0, 3]])
        users = rows[rows.index(["USER", "SEAT_HOURS"]) + 1:]
        self.assertEqual([[u, float(h)] for u, h in users],
                         [[u["user"], u["seat_hours"]] for u in want["users"]])
        code, out, err = harness.run_cli(["usage", "--server", srv.url, "--product", "P", "--step", "day",
                                          "--from", str(today), "--to", str(today), "--csv"])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, body.decode())

        # Metrics: denials by product and reason, no drops.
        _, _, page = srv.request("GET", "/v1/metrics")
        text = page.decode()
        for product, reason in (("P", "no_seats"), ("E", "expired"), ("N", "not_authorized"),
                                ("nosuch", "unknown_product")):
            self.assertIn('license_usage_denials_total{product="%s",reason="%s"} 1\n' % (product, reason), text)
        self.assertIn("license_usage_events_dropped_total 0\n", text)
        if shutil.which("promtool"):
            # The lint remarks on the page's fixed older names aside, promtool has nothing
            # to say about the new families.
            p = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True)
            remarks = [r for r in (p.stdout + p.stderr).decode().splitlines()
                       if r.strip() and (not r.startswith("license_") or r.startswith("license_usage_"))]
            self.assertEqual(remarks, [])
            self.assertIn(p.returncode, (0, 3))


def line(when, event, product, **members):
    return json.dumps(dict({"time": when, "event": event, "product": product}, **members)) + "\n"


class WrittenLog(unittest.TestCase):
    """Reports over log files laid down by hand: a range that starts while a lease is
    open, a torn last line, retention."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-usage-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.usage = os.path.join(self.dir, "log")
        os.mkdir(self.usage)

    def start(self, *args):
        srv = harness.Server(self.dir, extra_args=["--usage-dir", self.usage] + list(args))
        self.addCleanup(srv.close)
        return srv

    def test_range_starting_inside_a_lease_torn_line_and_retention(self):
        day = datetime.date.today() - datetime.timedelta(days=3)
        prev = day - datetime.timedelta(days=1)
        off = datetime.datetime(day.year, day.month, day.day).astimezone().strftime("%z")
        off = off[:3] + ":" + off[3:]
        lease = {"lease_id": "x", "user": "xena", "machine_id": "m-x", "lease_type": "floating"}
        with open(os.path.join(self.usage, "%s.jsonl" % prev), "w") as f:
            f.write(line("%sT00:00:00%s" % (prev, off), "in_use", "", count=0, leases=[]))
            f.write(line("%sT22:00:00%s" % (prev, off), "lease_start", "X", **lease))
        with open(os.path.join(self.usage, "%s.jsonl" % day), "w") as f:
            f.write(line("%sT00:00:00%s" % (day, off), "in_use", "X", count=1, leases=[lease]))
            f.write(line("%sT01:30:00%s" % (day, off), "lease_end", "X", reason="checkin", **lease))
            f.write('{"time":"%sT02:00:00%s","event":"lease_st' % (day, off))  # torn by a crash
        for name in ("2000-01-01.jsonl", "notes.txt"):
            open(os.path.join(self.usage, name), "w").close()
        srv = self.start("--usage-retention", "240h")

        for first in (day, prev):
            st, r = srv.get_json("/v1/usage?product=X&from=%s&to=%s" % (first, day))
            self.assertEqual(st, 200)
            [p] = r["products"]
            self.assertEqual(p["seat_hours"], 1.5 if first == day else 3.5)
            self.assertEqual(p["peak_in_use"], 1)
            buckets = p["buckets"][-24:]
            self.assertEqual([b["peak_in_use"] for b in buckets[:3]], [1, 1, 0])
            self.assertEqual([b["seat_hours"] for b in buckets[:2]], [1, 0.5])
            self.assertEqual(p["users"], [{"user": "xena", "seat_hours": p["seat_hours"]}])
        # Without the day before, the snapshot alone tells that x was open.
        os.remove(os.path.join(self.usage, "%s.jsonl" % prev))
        st, r = srv.get_json("/v1/usage?product=X&from=%s&to=%s&step=day" % (day, day))
        self.assertEqual(r["products"][0]["seat_hours"], 1.5)

        # Retention took the old log file and nothing else; the torn line was closed off.
        self.assertFalse(os.path.exists(os.path.join(self.usage, "2000-01-01.jsonl")))
        self.assertTrue(os.path.exists(os.path.join(self.usage, "notes.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.usage, "%s.jsonl" % day)))

    def test_bad_parameters_name_the_parameter(self):
        srv = self.start()
        for query, message in (
                ("from=2026-02-30", "invalid from: want a date as YYYY-MM-DD"),
                ("to=yesterday", "invalid to: want a date as YYYY-MM-DD"),
                ("from=2026-12-02&to=2026-12-01", "invalid from: after to"),
                ("step=minute", "invalid step: want hour or day"),
                ("format=xml", "invalid format: want csv or json")):
            st, body = srv.get_json("/v1/usage?" + query)
            self.assertEqual((st, body), (400, {"error": message}), query)
        code, _, err = harness.run_cli(["usage", "--server", srv.url, "--step", "week"])
        self.assertEqual(code, 1)
        self.assertIn("invalid step: want hour or day", err)


class Faults(unittest.TestCase):
    def test_unwritable_folder_loses_no_lease_operation_and_is_reported(self):
        d = tempfile.mkdtemp(prefix="calvorent-usage-")
        self.addCleanup(shutil.rmtree, d, True)
        harness.write_license(d, "p.lic", id="p", product="P", type="floating", seats=1,
                              expires=(datetime.date.today() + datetime.timedelta(days=30)).isoformat())
        blocker = os.path.join(d, "blocker")
        open(blocker, "w").close()
        srv = harness.Server(d, extra_args=["--usage-dir", os.path.join(blocker, "usage")])
        self.addCleanup(srv.close)
        st, a = checkout(srv, "P", "alice", "m-a")
        self.assertEqual(st, 200)
        self.assertEqual(checkout(srv, "P", "bob", "m-b")[0], 409)
        self.assertEqual(srv.post_json("/v1/heartbeat", {"lease_id": a["lease_id"], "pid": "1"})[0], 200)
        self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": a["lease_id"], "pid": "1"})[0], 200)
        self.assertEqual(checkout(srv, "P", "bob", "m-b")[0], 200)
        rec = srv.wait_record("usage events dropped")
        self.assertEqual(rec["level"], "ERROR")
        self.assertGreaterEqual(rec["dropped"], 1)

        harness.wait_for(lambda: dropped(srv) >= 5, what="every event counted as dropped")
        self.assertEqual(len(srv.find("usage events dropped")), 1)


    @unittest.skipUnless(harness.can_mount(), "needs permission to mount a tmpfs")
    def test_full_disk_loses_no_lease_operation_and_is_reported(self):
        d = tempfile.mkdtemp(prefix="calvorent-usage-")
        self.addCleanup(shutil.rmtree, d, True)
        harness.write_license(d, "p.lic", id="p", product="P", type="floating", seats=1,
                              expires=(datetime.date.today() + datetime.timedelta(days=30)).isoformat())
        usage = harness.mount_tmpfs(self, "64k")
        srv = harness.Server(d, extra_args=["--usage-dir", usage])
        self.addCleanup(srv.close)
        log = os.path.join(usage, datetime.date.today().isoformat() + ".jsonl")
        st, a = checkout(srv, "P", "alice", "m-a")
        self.assertEqual(st, 200)
        harness.wait_for(lambda: a["lease_id"] in harness.read_text(log), what="alice's lease in the seat log")
        filler = os.path.join(usage, "filler")
        harness.fill_file_system(filler)

        # Every lease operation goes on as before; the lease file keeps up. The day file's
        # last page still has room for a few events: enough of them overflow it.
        self.assertEqual(srv.post_json("/v1/heartbeat", {"lease_id": a["lease_id"], "pid": "1"})[0], 200)
        self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": a["lease_id"], "pid": "1"})[0], 200)
        for i in range(40):
            st, b = checkout(srv, "P", "bob", "m-b%d" % i)
            self.assertEqual(st, 200)
            self.assertEqual(checkout(srv, "P", "carol", "m-c")[0], 409)
            self.assertEqual(srv.post_json("/v1/heartbeat", {"lease_id": b["lease_id"], "pid": "1"})[0], 200)
            self.assertEqual(srv.post_json("/v1/admin/force-release", {"lease_id": b["lease_id"]})[0], 200)
        st, c = checkout(srv, "P", "carol", "m-c")
        self.assertEqual(st, 200)
        with open(os.path.join(d, ".leases")) as f:
            self.assertEqual([l["lease_id"] for l in json.load(f)], [c["lease_id"]])

        rec = srv.wait_record("usage events dropped")
        self.assertEqual(rec["level"], "ERROR")
        self.assertIn("No space left on device", rec["error"])
        # Of the 122 events since the disk filled, those that did not fit are counted.
        harness.wait_for(lambda: dropped(srv) > 0, what="the lost events counted")
        self.assertLessEqual(dropped(srv), 122)
        self.assertEqual(len(srv.find("usage events dropped")), 1)

        # Room again: the log goes on on a line of its own after whatever the full disk
        # cut short, and the report reads past the cut.
        os.remove(filler)
        self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": c["lease_id"], "pid": "1"})[0], 200)

        def carol_ended():
            for text in harness.read_text(log).splitlines():
                try:
                    e = json.loads(text)
                except ValueError:
                    continue
                if e["event"] == "lease_end" and e["lease_id"] == c["lease_id"]:
                    return e["reason"] == "checkin"
            return False
        harness.wait_for(carol_ended, what="carol's checkin in the seat log")
        today = datetime.date.today()
        st, r = srv.get_json("/v1/usage?product=P&step=day&from=%s&to=%s" % (today, today))
        self.assertEqual(st, 200)
        self.assertIn({"user": "alice", "seat_hours": unittest.mock.ANY}, r["products"][0]["users"])


class Off(unittest.TestCase):
    def test_off_leaves_no_trace(self):
        d = tempfile.mkdtemp(prefix="calvorent-usage-")
        self.addCleanup(shutil.rmtree, d, True)
        harness.write_license(d, "p.lic", id="p", product="P", type="floating", seats=1,
                              expires=(datetime.date.today() + datetime.timedelta(days=30)).isoformat())
        srv = harness.Server(d, extra_args=["--usage-dir", "off"])
        self.addCleanup(srv.close)
        self.assertEqual(checkout(srv, "P", "alice", "m-a")[0], 200)
        self.assertEqual(checkout(srv, "P", "bob", "m-b")[0], 409)
        # No route: the answer of any unknown page.
        st, _, body = srv.request("GET", "/v1/usage")
        self.assertEqual((st, body), srv.request("GET", "/v1/no-such-page")[::2])
        _, _, page = srv.request("GET", "/v1/metrics")
        self.assertNotIn(b"license_usage", page)
        _, _, html = srv.request("GET", "/")
        self.assertNotIn(b"usage-chart", html)
        self.assertNotIn(b"Download CSV", html)
        self.assertEqual(sorted(os.listdir(d)), [".calvorent-lock", ".leases", "p.lic"])


if __name__ == "__main__":
    unittest.main()
