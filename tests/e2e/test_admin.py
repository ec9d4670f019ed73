"""Admin endpoints against the real server: the admin key, requests a browser marks as
coming from another site, force-release, reload, purge of expired license files and
shutdown through the API."""
import json
import os
import shutil
import stat
import tempfile
import unittest

import harness

VALID = dict(id="L-cad", product="cad", type="floating", seats=3, expires="2999-12-31")
EXPIRED = dict(id="L-old", product="old", type="floating", seats=1, expires="2001-01-01")


def checkout(srv, product, machine, pid="100", user="alice", headers=None):
    body = dict(product=product, user=user, machine_id=machine, pid=pid, client_time="2025-06-30T10:00:00Z")
    status, reply = srv.post_json("/v1/checkout", body, headers=headers)
    assert status == 200, (status, reply)
    return reply["lease_id"]


class AdminTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-admin-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, *args, env=None):
        srv = harness.Server(self.dir, extra_args=args, env=env)
        self.addCleanup(srv.close)
        return srv

    def test_admin_key_from_file_guards_every_endpoint(self):
        harness.write_license(self.dir, "cad.lic", **VALID)
        key_file = os.path.join(self.dir, "admin.key")
        with open(key_file, "w") as f:
            f.write("  k3y-from-file\n")
        srv = self.start(env={"CALVORENT_ADMIN_KEY_FILE": key_file})
        lease = checkout(srv, "cad", "m1")
        for path in ("/v1/admin/force-release", "/v1/admin/reload", "/v1/admin/purge-expired",
                     "/v1/admin/shutdown"):
            for headers in ({}, {"X-API-Key": "k3y-from-fileX"}, {"X-API-Key": "k3y-from-fil"}):
                status, hdrs, body = srv.request("POST", path, body={"lease_id": lease}, headers=headers)
                self.assertEqual(status, 401, (path, headers))
                self.assertEqual(body, b'{"error":"admin API key required"}\n')
                self.assertEqual(hdrs["content-type"], "application/json")
        self.assertEqual(len(srv.get_json("/v1/status/cad")[1]["leases"]), 1)
        self.assertIsNone(srv.proc.poll())

        status, _, body = srv.request("POST", "/v1/admin/force-release", body={"lease_id": lease},
                                      headers={"x-api-key": "k3y-from-file"})
        self.assertEqual((status, body), (200, b'{"removed":1,"status":"released"}\n'))
        rec = srv.wait_record("force-release")
        self.assertEqual(rec["level"], "INFO")
        self.assertEqual(list(rec)[3:], ["lease_id"])
        self.assertEqual(rec["lease_id"], lease)

    def test_cross_site_requests_are_refused_whatever_the_key(self):
        for key in ("", "s3cret"):
            with self.subTest(key=key):
                d = os.path.join(self.dir, key or "open")
                os.mkdir(d)
                harness.write_license(d, "cad.lic", **VALID)
                srv = harness.Server(d, extra_args=["--admin-key", key] if key else [])
                self.addCleanup(srv.close)
                own = "127.0.0.1:%d" % srv.port
                lease = checkout(srv, "cad", "m-" + (key or "open"))
                keyed = {"X-API-Key": key} if key else {}
                refused = [
                    {"Sec-Fetch-Site": "cross-site"},
                    {"Sec-Fetch-Site": "same-site"},
                    {"Sec-Fetch-Site": "same-site", "Origin": "http://" + own},
                    {"Origin": "http://evil.example"},
                    {"Origin": "http://127.0.0.1:%d" % (srv.port + 1)},
                    {"Origin": "https://" + own},  # another scheme is another origin
                    {"Origin": "null"},
                    {"Sec-Fetch-Site": "same-origin", "Origin": "http://evil.example"},
                ]
                for headers in refused:
                    for path in ("/v1/admin/force-release", "/v1/admin/shutdown", "/v1/admin/reload",
                                 "/v1/admin/purge-expired"):
                        # Without the key, too: the cross-site refusal comes first.
                        for extra in (keyed, {}):
                            status, hdrs, body = srv.request("POST", path, body={"lease_id": lease},
                                                             headers=dict(headers, **extra))
                            self.assertEqual((status, body),
                                             (403, b'{"error":"cross-origin admin request refused"}\n'),
                                             (path, headers, extra))
                            self.assertEqual(hdrs["content-type"], "application/json")
                            self.assertEqual(hdrs["x-content-type-options"], "nosniff")
                self.assertIsNone(srv.proc.poll())
                self.assertEqual(len(srv.get_json("/v1/status/cad")[1]["leases"]), 1)
                self.assertEqual(srv.find("force-release"), [])
                # Browsers' same-origin requests, a TLS-ending proxy's, and clients that
                # send none of these headers are served.
                for headers in ({"Sec-Fetch-Site": "same-origin", "Origin": "http://" + own},
                                {"Sec-Fetch-Site": "none"},
                                {"Origin": "HTTP://" + own.upper()},
                                {"Origin": "https://" + own, "X-Forwarded-Proto": "https"},
                                {}):
                    status, _, body = srv.request("POST", "/v1/admin/reload", headers=dict(headers, **keyed))
                    self.assertEqual(status, 200, (headers, body))
                if key:
                    status, _, _ = srv.request("POST", "/v1/admin/reload", headers={"Origin": "http://" + own})
                    self.assertEqual(status, 401)
                status, _, body = srv.request("POST", "/v1/admin/force-release", body={"lease_id": lease},
                                              headers=dict({"Origin": "http://" + own}, **keyed))
                self.assertEqual((status, body), (200, b'{"removed":1,"status":"released"}\n'))

    def test_force_release_by_lease_and_machine(self):
        harness.write_license(self.dir, "cad.lic", **VALID)
        harness.write_license(self.dir, "cam.lic", **dict(VALID, id="L-cam", product="cam"))
        srv = self.start("--admin-key", "adm")
        key = {"X-API-Key": "adm"}
        a = checkout(srv, "cad", "m1")
        checkout(srv, "cam", "m1")
        checkout(srv, "cad", "m2")
        cases = [
            (None, 400, '{"error":"invalid request body"}'),
            ({}, 400, '{"error":"lease_id or machine_id is required"}'),
            ({"lease_id": "nope"}, 404, '{"error":"lease nope not found"}'),
            ({"lease_id": a, "machine_id": "m2"}, 200, '{"removed":1,"status":"released"}'),
            ({"machine_id": "m1", "product": "cad"}, 200, '{"removed":0,"status":"released"}'),
            ({"machine_id": "m1"}, 200, '{"removed":1,"status":"released"}'),
            ({"machine_id": "m2", "product": "cad"}, 200, '{"removed":1,"status":"released"}'),
        ]
        for body, want_status, want in cases:
            status, _, reply = srv.request("POST", "/v1/admin/force-release", body=body, headers=key)
            self.assertEqual((status, reply.decode()), (want_status, want + "\n"), body)
        for product in ("cad", "cam"):
            self.assertEqual(srv.get_json("/v1/status/" + product)[1]["leases"], [])
        # The log is read from the server's output by a thread of its own: wait for it.
        recs = harness.wait_for(lambda: len(srv.find("force-release")) >= 4 and
                                srv.find("force-release"), what="four force-release records")
        self.assertEqual(len(recs), 4)
        self.assertEqual(list(recs[1])[3:], ["product", "machine_id", "removed"])
        self.assertEqual((recs[1]["product"], recs[1]["machine_id"], recs[1]["removed"]), ("cad", "m1", 0))

    def test_reload_picks_up_new_files(self):
        srv = self.start()
        self.assertEqual(srv.request("GET", "/v1/status/cad")[0], 404)
        harness.write_license(self.dir, "cad.lic", **VALID)
        status, _, body = srv.request("POST", "/v1/admin/reload")
        self.assertEqual((status, body), (200, b'{"status":"reloaded"}\n'))
        self.assertEqual(srv.get_json("/v1/status/cad")[0], 200)

    def test_purge_moves_only_invalid_lic_files(self):
        harness.write_license(self.dir, "a.lic", **EXPIRED)
        harness.write_license(self.dir, "b.lic", **VALID)
        harness.write_license(self.dir, "c.lic", **dict(VALID, id="L-c", product=""))
        harness.write_license(self.dir, "A.LIC", **dict(EXPIRED, id="X1"))
        harness.write_license(self.dir, "a.lic.bak", **dict(EXPIRED, id="X2"))
        with open(os.path.join(self.dir, "bad.lic"), "w") as f:
            f.write("{broken")
        os.mkdir(os.path.join(self.dir, "x.lic"))
        os.mkdir(os.path.join(self.dir, "expired"))
        with open(os.path.join(self.dir, "expired", "a.lic"), "w") as f:
            f.write("from an earlier purge")
        srv = self.start()
        self.assertIn("old", [l["product"] for l in srv.get_json("/v1/licenses")[1]["licenses"]])

        status, _, body = srv.request("POST", "/v1/admin/purge-expired")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"files":["a.lic","c.lic"],"moved":2,"status":"purged"}\n')
        # The pools no longer hold the moved license when the reply arrives.
        self.assertNotIn("old", [l["product"] for l in srv.get_json("/v1/licenses")[1]["licenses"]])
        with open(os.path.join(self.dir, "expired", "a.lic")) as f:
            self.assertEqual(json.load(f)["id"], "L-old")
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "expired", "c.lic")))
        for name in ("b.lic", "A.LIC", "a.lic.bak", "bad.lic"):
            self.assertTrue(os.path.isfile(os.path.join(self.dir, name)), name)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "x.lic")))
        rec = srv.wait_record("purged expired licenses")
        self.assertEqual(list(rec)[3:], ["count", "files"])
        self.assertEqual((rec["count"], rec["files"]), (2, ["a.lic", "c.lic"]))

        status, _, body = srv.request("POST", "/v1/admin/purge-expired")
        self.assertEqual((status, body), (200, b'{"files":null,"moved":0,"status":"purged"}\n'))

    def test_purge_creates_expired_dir_0755(self):
        harness.write_license(self.dir, "a.lic", **EXPIRED)
        srv = self.start()
        self.assertEqual(srv.request("POST", "/v1/admin/purge-expired")[0], 200)
        mode = stat.S_IMODE(os.stat(os.path.join(self.dir, "expired")).st_mode)
        self.assertEqual(mode & 0o755, 0o755)
        self.assertEqual(mode & ~0o755 & 0o777, 0)

    def test_shutdown_replies_then_exits_cleanly(self):
        harness.write_license(self.dir, "cad.lic", **VALID)
        srv = self.start()
        status, hdrs, body = srv.request("POST", "/v1/admin/shutdown")
        self.assertEqual((status, body), (200, b'{"status":"shutting down"}\n'))
        self.assertEqual(hdrs["content-type"], "application/json")
        self.assertEqual(srv.wait_exit(), 0)
        msgs = [r["msg"] for r in srv.records()]
        self.assertIn("shutdown requested via API", msgs)
        self.assertIn("server stopped", msgs)
        self.assertLess(msgs.index("shutdown requested via API"), msgs.index("server stopped"))


if __name__ == "__main__":
    unittest.main()
