"""Status, license list, health, version and the metrics page, seen from a client of
the running server."""
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

FAMILIES = [
    ("license_version", "gauge", "Current license format version supported by this server."),
    ("license_server_min_version", "gauge", "Minimum license format version accepted by this server."),
    ("license_server_uptime_seconds", "gauge", "Time since server start."),
    ("license_floating_seats_total", "gauge", "Total floating seats configured."),
    ("license_floating_seats_in_use", "gauge", "Floating seats currently checked out."),
    ("license_node_locked_machines_total", "gauge", "Total node-locked machines configured."),
    ("license_node_locked_in_use", "gauge", "Node-locked machines currently checked out."),
    ("license_days_until_expiry", "gauge", "Days until earliest license expiry per product."),
    ("license_leases_active", "gauge", "Total active leases across all products."),
    ("license_checkouts_total", "counter", "Total successful checkouts."),
    ("license_checkins_total", "counter", "Total successful checkins."),
    ("license_heartbeats_total", "counter", "Total successful heartbeats."),
    ("license_force_releases_total", "counter", "Total force-release operations."),
    ("license_leases_reaped_total", "counter", "Total leases reaped by TTL expiry."),
    ("license_reloads_total", "counter", "Total license reloads."),
    ("license_denied_total", "counter", "Total denied checkout attempts."),
]

# The seat log's families, after the others while the log is on (the default).
USAGE_FAMILIES = [
    ("license_usage_denials_total", "counter", "Denied checkout attempts by product and reason."),
    ("license_usage_events_dropped_total", "counter",
     "Seat log events dropped because the queue was full or the write failed."),
]

# Product names that need escaping in JSON replies and label values.
ODD_NAMES = ['we"ird\\name', "line\nfeed", "<b>&co", "tab\there", "caf\u00e9 \u2713", "a/b"]


def date_in(days):
    return (datetime.date.today() + datetime.timedelta(days=days)).isoformat()


def label(value):
    """A label value as the exposition format writes it."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def parse_page(body):
    """Splits the page into families: a list of (name, type, help, [sample lines]);
    fails on any line that is out of the layout."""
    text = body.decode("utf-8")
    assert text.endswith("\n") and not text.endswith("\n\n"), repr(text[-40:])
    assert "\r" not in text
    families = []
    for block in text[:-1].split("\n\n"):
        lines = block.split("\n")
        m1 = re.fullmatch(r"# HELP (\S+) (.+)", lines[0])
        m2 = re.fullmatch(r"# TYPE (\S+) (gauge|counter)", lines[1])
        assert m1 and m2 and m1.group(1) == m2.group(1), block
        families.append((m1.group(1), m2.group(2), m1.group(2), lines[2:]))
    return families


def samples(body):
    """Sample line -> value, for every sample of the page."""
    out = {}
    for _, _, _, lines in parse_page(body):
        for line in lines:
            key, _, value = line.rpartition(" ")
            out[key] = value
    return out


class Fixture(unittest.TestCase):
    def start(self, licenses=(), args=("--heartbeat", "30s"), licenses_dir=None):
        if licenses_dir is None:
            licenses_dir = tempfile.mkdtemp(prefix="calvorent-observe-")
            self.addCleanup(shutil.rmtree, licenses_dir, True)
            for name, fields in licenses:
                harness.write_license(licenses_dir, name, **fields)
        srv = harness.Server(licenses_dir, extra_args=args)
        self.addCleanup(srv.close)
        return srv

    def checkout(self, srv, product, machine, pid="1", user="alice"):
        return srv.post_json("/v1/checkout", {"product": product, "user": user, "machine_id": machine,
                                              "pid": pid, "client_time": "2025-06-30T10:00:00Z"})


class QueryTest(Fixture):
    def test_fresh_server_replies_verbatim(self):
        srv = self.start()
        cases = [
            ("/v1/status",
             b'{"license_version":1,"min_license_version":1,"heartbeat_interval_seconds":30,"products":null}\n'),
            ("/v1/licenses", b'{"licenses":[],"total":0}\n'),
            ("/v1/health",
             b'{"status":"warning","error":"no licenses loaded","server_version":"1.5",'
             b'"license_version":1,"min_license_version":1,"products":0,"leases":0}\n'),
            ("/v1/version", b'{"version":"1.5"}\n'),
        ]
        for path, want in cases:
            status, headers, body = srv.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertEqual(headers["content-type"], "application/json", path)
            self.assertEqual(body, want, path)

    def test_without_licenses_directory(self):
        missing = os.path.join(tempfile.gettempdir(), "calvorent-observe-missing-%d" % os.getpid())
        srv = self.start(licenses_dir=missing)
        status, _, body = srv.request("GET", "/v1/health")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"status":"warning","error":"licenses directory not found","server_version":"1.5",'
                               b'"license_version":1,"min_license_version":1,"products":0,"leases":0}\n')

    def test_product_status(self):
        srv = self.start([
            ("f1.lic", dict(id="f1", product="P", type="floating", seats=3, expires=date_in(10))),
            ("f2.lic", dict(id="f2", product="P", type="floating", seats=5, expires=date_in(-1))),
            ("n1.lic", dict(id="n1", product="P", type="node_locked", machines=["M", "N"], expires=date_in(4))),
            ("n2.lic", dict(id="n2", product="P", type="node_locked", machines=["M"], expires=date_in(30))),
            ("n3.lic", dict(id="n3", product="P", type="node_locked", machines=["Z"], expires=date_in(-2))),
            ("x.lic", dict(id="x", product="Old", type="floating", seats=2, expires="2020-01-31T00:00:00Z")),
            ("y.lic", dict(id="y", product="Old", type="node_locked", machines=["M"], expires="2020-02-01")),
        ])
        self.assertEqual(self.checkout(srv, "P", "M")[0], 200)
        self.assertEqual(self.checkout(srv, "P", "other")[0], 200)

        status, p = srv.get_json("/v1/status/P")
        self.assertEqual(status, 200)
        self.assertEqual(list(p), ["product", "floating_seats", "floating_in_use", "floating_available",
                                   "floating_expired_licenses", "node_locked_machines", "node_locked_in_use",
                                   "node_locked_expired_licenses", "earliest_expiry", "days_until_earliest_expiry",
                                   "latest_expiry", "all_expired", "leases"])
        want = {"product": "P", "floating_seats": 3, "floating_in_use": 1, "floating_available": 2,
                "floating_expired_licenses": 1, "node_locked_machines": 2, "node_locked_in_use": 1,
                "node_locked_expired_licenses": 1, "earliest_expiry": date_in(4), "days_until_earliest_expiry": 4,
                "latest_expiry": date_in(30), "all_expired": False}
        self.assertEqual({k: p[k] for k in want}, want)
        self.assertEqual(sorted((l["machine_id"], l["lease_type"]) for l in p["leases"]),
                         [("M", "node_locked"), ("other", "floating")])

        status, old = srv.get_json("/v1/status/Old")
        self.assertEqual(status, 200)
        self.assertNotIn("earliest_expiry", old)
        want = {"floating_seats": 0, "floating_expired_licenses": 1, "node_locked_machines": 0,
                "node_locked_expired_licenses": 1, "days_until_earliest_expiry": 0,
                "latest_expiry": "2020-02-01", "all_expired": True, "leases": []}
        self.assertEqual({k: old[k] for k in want}, want)

        status, all_ = srv.get_json("/v1/status")
        self.assertEqual([x["product"] for x in all_["products"]], ["Old", "P"])
        self.assertEqual(all_["products"][1], p | {"leases": all_["products"][1]["leases"]})

        status, _, body = srv.request("GET", "/v1/status/nope")
        self.assertEqual(status, 404)
        self.assertEqual(body, b'{"error":"unknown product: nope"}\n')

    def test_floating_available_goes_negative_after_reload(self):
        srv = self.start([("f.lic", dict(id="f", product="P", type="floating", seats=3, expires=date_in(30)))])
        for m in ("m1", "m2", "m3"):
            self.assertEqual(self.checkout(srv, "P", m)[0], 200)
        harness.write_license(srv.dir, "f.lic", id="f", product="P", type="floating", seats=2,
                              expires=date_in(30))
        self.assertEqual(srv.post_json("/v1/admin/reload")[0], 200)
        _, p = srv.get_json("/v1/status/P")
        self.assertEqual((p["floating_seats"], p["floating_in_use"], p["floating_available"]), (2, 3, -1))

    def test_license_list_order_and_members(self):
        srv = self.start([
            ("1.lic", dict(id="b", product="B", type="floating", seats=1, expires=date_in(1))),
            ("2.lic", dict(id="a10", product="A", type="floating", seats=2, expires=date_in(10), version=1)),
            ("3.lic", dict(id="a3", product="A", type="node_locked", machines=["m"], expires=date_in(3))),
        ])
        status, _, body = srv.request("GET", "/v1/licenses")
        self.assertEqual(status, 200)
        want = ('{"licenses":['
                '{"id":"a3","product":"A","type":"node_locked","machines":["m"],"version":1,"expires":"%s",'
                '"days_until_expiry":3,"status":"active"},'
                '{"id":"a10","product":"A","type":"floating","seats":2,"version":1,"expires":"%s",'
                '"days_until_expiry":10,"status":"active"},'
                '{"id":"b","product":"B","type":"floating","seats":1,"version":1,"expires":"%s",'
                '"days_until_expiry":1,"status":"active"}'
                '],"total":3}\n') % (date_in(3), date_in(10), date_in(1))
        self.assertEqual(body.decode(), want)

    def test_odd_product_names(self):
        srv = self.start([("%d.lic" % i, dict(id="l%d" % i, product=name, type="floating", seats=1,
                                                expires=date_in(5)))
                          for i, name in enumerate(ODD_NAMES)])
        _, _, body = srv.request("GET", "/v1/status")
        self.assertNotRegex(body, rb"[<>&]")
        self.assertIn(rb'"product":"\u003cb\u003e\u0026co"', body)
        self.assertEqual([p["product"] for p in json.loads(body)["products"]],
                         sorted(ODD_NAMES, key=lambda s: s.encode()))
        _, _, body = srv.request("GET", "/v1/licenses")
        self.assertNotRegex(body, rb"[<>&]")
        # A product name with a slash is addressed with the slash percent-encoded.
        status, p = srv.get_json("/v1/status/a%2Fb")
        self.assertEqual((status, p["product"]), (200, "a/b"))
        status, p = srv.get_json("/v1/status/%3Cb%3E%26co")
        self.assertEqual((status, p["product"]), (200, "<b>&co"))


class MetricsTest(Fixture):
    def test_fresh_page_layout(self):
        status, headers, body = self.start().request("GET", "/v1/metrics")
        self.assertEqual(status, 200)
        families = parse_page(body)
        self.assertEqual([f[:3] for f in families], FAMILIES + USAGE_FAMILIES)
        self.assertEqual([f[3] for f in families[len(FAMILIES):]],
                         [[], ["license_usage_events_dropped_total 0"]])
        # Without the seat log, the page as it always was.
        srv = self.start(args=("--heartbeat", "30s", "--usage-dir", "off"))
        status, headers, body = srv.request("GET", "/v1/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        families = parse_page(body)
        self.assertEqual([f[:3] for f in families], FAMILIES)
        by_name = {f[0]: f[3] for f in families}
        for name in FAMILIES[3:8]:
            self.assertEqual(by_name[name[0]], [])
        self.assertRegex(by_name["license_server_uptime_seconds"][0],
                         r"^license_server_uptime_seconds \d+\.\d{6}$")
        self.assertEqual(by_name["license_checkouts_total"], [
            'license_checkouts_total{type="floating"} 0',
            'license_checkouts_total{type="node_locked"} 0',
            'license_checkouts_total{type="duplicate"} 0'])
        self.assertEqual(by_name["license_denied_total"], [
            'license_denied_total{reason="no_seats"} 0',
            'license_denied_total{reason="unauthorized"} 0',
            'license_denied_total{reason="expired"} 0'])
        self.assertTrue(body.endswith(b'license_denied_total{reason="expired"} 0\n'))

    def test_counters_follow_the_protocol(self):
        srv = self.start([
            ("f.lic", dict(id="f", product="F", type="floating", seats=1, expires=date_in(9))),
            ("n.lic", dict(id="n", product="N", type="node_locked", machines=["M"], expires=date_in(20))),
            ("x.lic", dict(id="x", product="X", type="floating", seats=1, expires=date_in(-1))),
        ])
        status, co = self.checkout(srv, "F", "m1")
        self.assertEqual(status, 200)
        self.assertEqual(self.checkout(srv, "F", "m1", pid="2")[1]["existing"], True)
        self.assertEqual(self.checkout(srv, "F", "m2")[0], 409)  # no seats
        self.assertEqual(self.checkout(srv, "N", "M")[0], 200)
        self.assertEqual(self.checkout(srv, "N", "stranger")[0], 403)  # unauthorized
        self.assertEqual(self.checkout(srv, "X", "m1")[0], 403)  # expired
        self.assertEqual(self.checkout(srv, "X", "m1")[0], 403)
        for _ in range(3):
            self.assertEqual(srv.post_json("/v1/heartbeat", {"lease_id": co["lease_id"], "pid": "1"})[0], 200)
        self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": co["lease_id"], "pid": "2"})[0], 200)
        self.assertEqual(srv.post_json("/v1/admin/reload")[0], 200)
        self.assertEqual(srv.post_json("/v1/admin/reload")[0], 200)

        got = samples(srv.request("GET", "/v1/metrics")[2])
        want = {
            'license_floating_seats_total{product="F"}': "1",
            'license_floating_seats_total{product="N"}': "0",
            'license_floating_seats_total{product="X"}': "0",
            'license_floating_seats_in_use{product="F"}': "1",
            'license_floating_seats_in_use{product="N"}': "0",
            'license_node_locked_machines_total{product="N"}': "1",
            'license_node_locked_in_use{product="N"}': "1",
            'license_node_locked_in_use{product="F"}': "0",
            'license_days_until_expiry{product="F"}': "9",
            'license_days_until_expiry{product="N"}': "20",
            'license_days_until_expiry{product="X"}': "0",
            "license_leases_active": "2",
            'license_checkouts_total{type="floating"}': "1",
            'license_checkouts_total{type="node_locked"}': "1",
            'license_checkouts_total{type="duplicate"}': "1",
            "license_checkins_total": "1",
            "license_heartbeats_total": "3",
            "license_force_releases_total": "0",
            "license_leases_reaped_total": "0",
            "license_reloads_total": "2",
            'license_denied_total{reason="no_seats"}': "1",
            'license_denied_total{reason="unauthorized"}': "1",
            'license_denied_total{reason="expired"}': "2",
        }
        self.assertEqual({k: got.get(k) for k in want}, want)
        status, _ = srv.post_json("/v1/admin/force-release", {"lease_id": co["lease_id"]})
        self.assertEqual(status, 200)
        got = samples(srv.request("GET", "/v1/metrics")[2])
        self.assertEqual((got["license_force_releases_total"], got["license_leases_active"],
                          got['license_floating_seats_in_use{product="F"}']), ("1", "1", "0"))

    def test_label_escapes(self):
        srv = self.start([("%d.lic" % i, dict(id="l%d" % i, product=name, type="floating", seats=i + 1,
                                                expires=date_in(5)))
                          for i, name in enumerate(ODD_NAMES)])
        body = srv.request("GET", "/v1/metrics")[2].decode("utf-8")
        for i, name in enumerate(ODD_NAMES):
            self.assertIn("\nlicense_floating_seats_total{product=%s} %d\n" % (label(name), i + 1), body)
        # The tab stays as it is; no %q-style escapes.
        self.assertIn('{product="tab\there"}', body)
        self.assertIn('{product="caf\u00e9 \u2713"}', body)

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed (scripts/install-deps.sh)")
    def test_promtool_accepts_live_page(self):
        licenses = [("%d.lic" % i, dict(id="l%d" % i, product=name, type="floating", seats=2,
                                          expires=date_in(5)))
                    for i, name in enumerate(ODD_NAMES)]
        licenses.append(("n.lic", dict(id="n", product="N", type="node_locked", machines=["M"],
                                       expires=date_in(7))))
        srv = self.start(licenses)
        for name in ODD_NAMES:
            self.assertEqual(self.checkout(srv, name, "m1")[0], 200)
        self.assertEqual(self.checkout(srv, "N", "M")[0], 200)
        self.assertEqual(self.checkout(srv, "N", "nobody")[0], 403)
        body = srv.request("GET", "/v1/metrics")[2]
        p = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
        remarks = sorted(l for l in (p.stdout + p.stderr).decode().splitlines() if l.strip())
        # Only the lint remarks on names this page must keep; anything else (a parse
        # error above all) fails.
        self.assertEqual(remarks, sorted([
            'license_days_until_expiry use base unit "seconds" instead of "days"',
            'license_floating_seats_total non-counter metrics should not have "_total" suffix',
            'license_node_locked_machines_total non-counter metrics should not have "_total" suffix',
        ]), body.decode())
        self.assertEqual(p.returncode, 3)  # lint remarks only, no parse error


class DashboardHeartbeatTest(unittest.TestCase):
    def test_a_heartbeat_at_the_epoch_is_shown(self):
        d = tempfile.mkdtemp(prefix="calvorent-epoch-")
        self.addCleanup(shutil.rmtree, d, True)
        harness.write_license(d, "f.lic", id="F1", product="Design", type="floating", seats=5,
                              expires="2099-12-31")

        def lease(lease_id, machine, process):
            return {"lease_id": lease_id, "user": "u", "machine_id": machine, "product": "Design",
                    "lease_type": "floating", "checked_out_at": "2025-03-07T10:00:00Z",
                    "processes": {"1": process}}
        with open(os.path.join(d, ".leases"), "w") as f:
            json.dump([lease("L-epoch", "A", {"pid": "1", "last_heartbeat": "1970-01-01T00:00:00Z"}),
                       lease("L-never", "B", {"pid": "1"})], f)
        with harness.Server(licenses_dir=d) as server:
            status, _, page = server.request("GET", "/")
            self.assertEqual(status, 200)
            rows = re.findall(r'<td>2025-03-07 10:00</td>\s*<td>([^<]*)</td>\s*<td class="mono">([^<]*)</td>',
                              page.decode())
            self.assertEqual(sorted(rows), [("", "L-never"), ("1970-01-01 00:00", "L-epoch")])


if __name__ == "__main__":
    unittest.main()
