"""The serve command as an operator runs it: startup records and their order, the
licenses directory (missing, a file, a link), instance locks, signals, the admin key,
flag errors, plain HTTP and HTTPS, listener failures and the SIGHUP reload."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import http.client

import harness
from harness import Server, ServerProcess, free_port, run_cli, wait_for, write_license


def msgs(records):
    return [r["msg"] for r in records]


def attr_keys(record):
    return list(record.keys())[3:]


def index_of(names, msg):
    if msg not in names:
        raise AssertionError("%r not in %r" % (msg, names))
    return names.index(msg)


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-serve-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def subdir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start(self, args, env=None, cwd=None):
        p = ServerProcess(list(args), env=env, cwd=cwd)
        self.addCleanup(p.stop)
        return p

    def wait_listening(self, proc, port):
        def ready():
            if proc.proc.poll() is not None:
                raise AssertionError("server exited with %s; log:\n%s" % (proc.proc.returncode, "\n".join(proc.lines)))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for(ready, what="server to listen")


class NormalRun(TempDirCase):
    def test_records_of_a_start_and_a_stop_in_order(self):
        d = self.subdir("lic")
        write_license(d, "a-float.lic", id="F1", product="cad", type="floating", seats=3, expires="2099-12-31")
        write_license(d, "b-node.lic", id="N1", product="cad", type="node_locked", version=1,
                      machines=["m1", "m2"], expires="2099-12-31")
        write_license(d, "c-old.lic", id="E1", product="legacy", type="floating", seats=2, expires="2001-01-01")
        port = free_port()
        p = self.start(["serve", "--licenses", d, "--addr", "127.0.0.1:%d" % port])
        self.wait_listening(p, port)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(), 0)
        recs = p.records()
        names = msgs(recs)

        sys_lock = recs[0]
        self.assertEqual(sys_lock["msg"], "acquired system lock")
        self.assertEqual(sys_lock["mutex"], "Global\\calvorent-license-server-%d" % port)
        self.assertEqual(sys_lock["port"], str(port))

        order = ["acquired system lock", "acquired lock", "server starting", "loaded license",
                 "shutting down via signal...", "server stopped", "released lock"]
        positions = [index_of(names, m) for m in order]
        self.assertEqual(positions, sorted(positions), names)

        lock_rec = p.find("acquired lock")[0]
        self.assertEqual(lock_rec["lock_file"], os.path.join(d, ".calvorent-lock"))
        self.assertEqual(lock_rec["pid"], p.proc.pid)

        start = p.find("server starting")[0]
        self.assertEqual(start["level"], "INFO")
        self.assertEqual(attr_keys(start), ["version", "addr", "license_files", "products", "heartbeat", "ttl",
                                            "tls", "admin_auth", "leases", "license_version",
                                            "min_license_version"])
        self.assertEqual(start["version"], "1.5")
        self.assertEqual(start["addr"], "127.0.0.1:%d" % port)
        self.assertEqual(start["license_files"], 3)
        self.assertEqual(start["products"], 2)
        self.assertEqual(start["heartbeat"], "2m0s")
        self.assertEqual(start["ttl"], "5m0s")
        self.assertIs(start["tls"], False)
        self.assertIs(start["admin_auth"], False)
        self.assertEqual(start["leases"], os.path.join(d, ".leases"))
        self.assertEqual(start["license_version"], 1)
        self.assertEqual(start["min_license_version"], 1)

        # One record per license, in file-name order, right after "server starting".
        i = names.index("server starting")
        lic = recs[i + 1:i + 4]
        self.assertEqual(msgs(lic), ["loaded license", "loaded license", "loaded expired license"])
        self.assertEqual(lic[0]["level"], "INFO")
        self.assertEqual(attr_keys(lic[0]), ["product", "type", "id", "version", "expires", "seats"])
        self.assertEqual([lic[0]["product"], lic[0]["type"], lic[0]["id"], lic[0]["version"], lic[0]["expires"],
                          lic[0]["seats"]], ["cad", "floating", "F1", 1, "2099-12-31", 3])
        self.assertEqual(attr_keys(lic[1]), ["product", "type", "id", "version", "expires", "machines"])
        self.assertEqual(lic[1]["machines"], ["m1", "m2"])
        self.assertEqual(lic[2]["level"], "WARN")
        self.assertEqual(attr_keys(lic[2]), ["product", "type", "id", "version", "expires", "seats", "status"])
        self.assertEqual(lic[2]["status"], "EXPIRED")

        # The stop is the last part of the log.
        self.assertEqual(names[-3:], ["shutting down via signal...", "server stopped", "released lock"])
        self.assertFalse(os.path.exists(os.path.join(d, ".calvorent-lock")))

    def test_flag_values_in_the_start_record_and_license_edge_forms(self):
        d = self.subdir("lic")
        # No version member, and a node-locked license without machines (logged as null).
        write_license(d, "a.lic", id="A", product="p", type="node_locked", expires="2099-01-01")
        write_license(d, "b.lic", id="B", product="q", type="floating", version=0, seats=1, expires="2099-01-01")
        with Server(d, extra_args=["--heartbeat", "90s", "--ttl", "1h", "--admin-key", "k",
                                   "--tls-cert", "only-a-cert.pem"]) as s:
            start = s.wait_record("server starting")
            self.assertEqual(start["heartbeat"], "1m30s")
            self.assertEqual(start["ttl"], "1h0m0s")
            self.assertIs(start["admin_auth"], True)
            self.assertIs(start["tls"], False)  # a certificate without a key serves plain HTTP
            self.assertEqual(s.request("GET", "/v1/health")[0], 200)
            a = s.wait_record("loaded expired license")
            self.assertEqual(a["version"], 1)
            self.assertIsNone(a["machines"])
            b = s.wait_record("loaded license")
            self.assertEqual(b["version"], 1)
            self.assertNotIn("machines", b)
            # The only other record above INFO is the warning that half a TLS setup serves
            # plain HTTP.
            self.assertEqual([r["msg"] for r in s.records() if r["level"] != "INFO" and r["msg"] != "loaded expired license"],
                             ["only one of --tls-cert and --tls-key given — serving plain HTTP"])


class LicensesDirectory(TempDirCase):
    def check_runs_without_directory(self, flag_value):
        port = free_port()
        p = self.start(["serve", "--licenses", flag_value, "--addr", "127.0.0.1:%d" % port])
        self.wait_listening(p, port)
        warn = p.wait_record("licenses directory not found — server will start with no licenses")
        self.assertEqual(warn["level"], "WARN")
        self.assertEqual(attr_keys(warn), ["dir"])
        self.assertEqual(warn["dir"], flag_value)
        start = p.wait_record("server starting")
        self.assertEqual((start["license_files"], start["products"], start["leases"]), (0, 0, ""))
        self.assertEqual(p.find("acquired lock"), [])

        # A reload has no directory to read: it succeeds with no licenses.
        p.signal(signal.SIGHUP)
        p.wait_record("licenses reloaded")
        names = msgs(p.records())
        self.assertEqual(names[-3:], ["reloading licenses via SIGHUP...",
                                      "licenses directory not configured — no licenses loaded",
                                      "licenses reloaded"])
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait_exit(), 0)
        names = msgs(p.records())
        self.assertEqual(names[-2:], ["shutting down via signal...", "server stopped"])
        self.assertNotIn("released lock", names)

    def test_missing_directory(self):
        self.check_runs_without_directory(os.path.join(self.tmp, "nowhere"))

    def test_regular_file_in_place_of_the_directory(self):
        path = os.path.join(self.tmp, "licenses")
        with open(path, "w") as f:
            f.write("not a directory")
        self.check_runs_without_directory(path)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["licenses"])  # nothing written beside it

    def test_empty_directory_warns_and_serves(self):
        d = self.subdir("empty")
        with Server(d) as s:
            w = s.wait_record("no license files found — add .lic files and reload")
            self.assertEqual(w["level"], "WARN")
            self.assertEqual(attr_keys(w), ["dir"])
            self.assertEqual(w["dir"], d)
            self.assertTrue(os.path.exists(os.path.join(d, ".calvorent-lock")))

    def test_symlinked_directory_keeps_lock_and_leases_in_the_target(self):
        target = self.subdir("real")
        write_license(target, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
        link = os.path.join(self.tmp, "link")
        os.symlink(target, link)
        with Server(link) as s:
            lock = s.wait_record("acquired lock")
            self.assertEqual(lock["lock_file"], os.path.join(target, ".calvorent-lock"))
            self.assertEqual(s.wait_record("server starting")["leases"], os.path.join(target, ".leases"))
            with open(os.path.join(target, ".calvorent-lock")) as f:
                self.assertEqual(f.read(), str(s.proc.pid))
            s.signal(signal.SIGTERM)
            self.assertEqual(s.wait_exit(), 0)
        self.assertFalse(os.path.exists(os.path.join(target, ".calvorent-lock")))
        self.assertTrue(os.path.islink(link))

    def test_relative_symlinked_directory_stays_relative(self):
        target = self.subdir("data/real")
        write_license(target, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
        os.symlink("data/real", os.path.join(self.tmp, "lic"))
        port = free_port()
        p = self.start(["serve", "--licenses", "./lic", "--addr", "127.0.0.1:%d" % port], cwd=self.tmp)
        self.wait_listening(p, port)
        self.assertEqual(p.wait_record("acquired lock")["lock_file"], "data/real/.calvorent-lock")
        self.assertEqual(p.wait_record("server starting")["leases"], "data/real/.leases")
        self.assertTrue(os.path.exists(os.path.join(target, ".calvorent-lock")))


class Signals(TempDirCase):
    def run_and_stop(self, sigs):
        d = self.subdir("lic")
        write_license(d, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
        s = Server(d)
        self.addCleanup(s.close)
        s.wait_record("server starting")
        for sig in sigs:
            s.signal(sig)
        self.assertEqual(s.wait_exit(), 0)
        names = msgs(s.records())
        self.assertEqual(names.count("shutting down via signal..."), 1)
        self.assertEqual(names[-3:], ["shutting down via signal...", "server stopped", "released lock"])
        self.assertFalse(os.path.exists(os.path.join(d, ".calvorent-lock")))
        return d

    def test_sigterm(self):
        self.run_and_stop([signal.SIGTERM])

    def test_sigint(self):
        self.run_and_stop([signal.SIGINT])

    def test_further_signals_do_not_cut_the_shutdown_short(self):
        self.run_and_stop([signal.SIGINT, signal.SIGINT, signal.SIGTERM, signal.SIGINT])

    def test_shutdown_that_runs_out_of_time_still_releases_in_order(self):
        # A client that sent half a request keeps its connection busy past the 10-second
        # grace period; the sequence goes on and the process ends with status 0.
        d = self.subdir("lic")
        s = Server(d)
        self.addCleanup(s.close)
        s.wait_record("server starting")
        with socket.create_connection(("127.0.0.1", s.port)) as stalled:
            stalled.sendall(b"GET /v1/health HTTP/1.1\r\nHost: t\r\n")
            # Nothing tells from outside when the server has read these bytes; give it time.
            time.sleep(1)
            s.signal(signal.SIGTERM)
            self.assertEqual(s.wait_exit(timeout=30), 0)
        names = msgs(s.records())
        tail = names[index_of(names, "shutting down via signal..."):]
        self.assertEqual(tail, ["shutting down via signal...", "shutdown error", "server stopped", "released lock"])
        err = s.find("shutdown error")[0]
        self.assertEqual(err["level"], "ERROR")
        self.assertEqual(attr_keys(err), ["error"])
        self.assertFalse(os.path.exists(os.path.join(d, ".calvorent-lock")))

    def test_port_is_free_again_after_a_stop(self):
        d = self.subdir("lic")
        s = Server(d)
        self.addCleanup(s.close)
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait_exit(), 0)
        again = Server(d, extra_args=[])  # another free port, same directory: the lock was released
        self.addCleanup(again.close)
        self.assertEqual(again.request("GET", "/v1/health")[0], 200)

    def test_sighup_reloads_the_licenses(self):
        d = self.subdir("lic")
        write_license(d, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
        with Server(d) as s:
            s.wait_record("server starting")
            write_license(d, "b.lic", id="B", product="sim", type="floating", seats=4, expires="2099-01-01")
            s.signal(signal.SIGHUP)
            rec = s.wait_record("licenses reloaded")
            self.assertEqual(rec["license_files"], 2)
            self.assertEqual(sorted(rec["products"]), ["cad", "sim"])
            names = msgs(s.records())
            self.assertEqual(names.index("reloading licenses via SIGHUP...") + 1, names.index("licenses reloaded"))
            self.assertEqual(s.find("reloading licenses via SIGHUP...")[0]["level"], "INFO")
            status, body = s.get_json("/v1/status")
            self.assertEqual(status, 200)
            self.assertIn("sim", json.dumps(body))
            # A reload is no stop: the server still answers.
            self.assertEqual(s.request("GET", "/v1/health")[0], 200)
            s.signal(signal.SIGTERM)
            self.assertEqual(s.wait_exit(), 0)

    def test_shutdown_through_the_api(self):
        d = self.subdir("lic")
        with Server(d, extra_args=["--admin-key", "sekret"]) as s:
            status, body = s.post_json("/v1/admin/shutdown", {}, headers={"X-API-Key": "sekret"})
            self.assertEqual(status, 200)
            self.assertEqual(s.wait_exit(), 0)
            names = msgs(s.records())
            self.assertEqual(names[-3:], ["shutdown requested via API...", "server stopped", "released lock"])
            self.assertNotIn("shutting down via signal...", names)


class InstanceLocks(TempDirCase):
    def test_second_instance_on_the_same_port(self):
        d = self.subdir("lic")
        with Server(d) as first:
            other = self.subdir("other")
            write_license(other, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
            code, out, err = run_cli(["serve", "--licenses", other, "--addr", ":%d" % first.port])
            self.assertEqual(code, 1, out + err)
            recs = [json.loads(l) for l in out.splitlines()]
            self.assertEqual(msgs(recs), ["failed to acquire system lock"])
            self.assertEqual(recs[0]["level"], "ERROR")
            self.assertEqual(attr_keys(recs[0]), ["error"])
            self.assertIn(str(first.port), recs[0]["error"])
            self.assertEqual(os.listdir(other), ["a.lic"])
            # The first one is untouched.
            self.assertEqual(first.request("GET", "/v1/health")[0], 200)

    def test_second_instance_on_the_same_directory(self):
        d = self.subdir("lic")
        with Server(d) as first:
            port = free_port()
            code, out, err = run_cli(["serve", "--licenses", d, "--addr", "127.0.0.1:%d" % port])
            self.assertEqual(code, 1, out + err)
            recs = [json.loads(l) for l in out.splitlines()]
            names = msgs(recs)
            self.assertEqual(names[0], "acquired system lock")
            self.assertEqual(names[-1], "failed to lock directory")
            fail = recs[-1]
            self.assertEqual(fail["level"], "ERROR")
            self.assertEqual(attr_keys(fail), ["dir", "error"])
            self.assertEqual(fail["dir"], d)
            self.assertIn(str(first.proc.pid), fail["error"])
            with open(os.path.join(d, ".calvorent-lock")) as f:
                self.assertEqual(f.read(), str(first.proc.pid))
            self.assertEqual(first.request("GET", "/v1/health")[0], 200)
            # Its system lock was given back: a third instance can take that port.
            third = self.start(["serve", "--licenses", self.subdir("third"), "--addr", "127.0.0.1:%d" % port])
            self.wait_listening(third, port)


class AdminKey(TempDirCase):
    def key_file(self, content):
        path = os.path.join(self.tmp, "admin.key")
        with open(path, "w") as f:
            f.write(content)
        return path

    def test_key_from_file_is_trimmed_and_guards_admin_endpoints(self):
        env = {"CALVORENT_ADMIN_KEY_FILE": self.key_file("  s3cret\n")}
        with Server(self.subdir("lic"), env=env) as s:
            self.assertIs(s.wait_record("server starting")["admin_auth"], True)
            self.assertEqual(s.request("POST", "/v1/admin/reload", body={}, headers={"X-API-Key": "wrong"})[0], 401)
            self.assertEqual(s.request("POST", "/v1/admin/reload", body={})[0], 401)
            self.assertEqual(s.request("POST", "/v1/admin/reload", body={}, headers={"X-API-Key": "s3cret"})[0], 200)
            self.assertNotIn("s3cret", "\n".join(s.lines))

    def test_blank_key_file_means_no_admin_auth(self):
        env = {"CALVORENT_ADMIN_KEY_FILE": self.key_file(" \n\t\n")}
        with Server(self.subdir("lic"), env=env) as s:
            self.assertIs(s.wait_record("server starting")["admin_auth"], False)

    def test_flag_wins_and_the_file_is_not_read(self):
        env = {"CALVORENT_ADMIN_KEY_FILE": os.path.join(self.tmp, "does-not-exist")}
        with Server(self.subdir("lic"), extra_args=["--admin-key", "fromflag"], env=env) as s:
            self.assertIs(s.wait_record("server starting")["admin_auth"], True)
            self.assertEqual(s.request("POST", "/v1/admin/reload", body={}, headers={"X-API-Key": "fromflag"})[0], 200)

    def test_unreadable_key_file_stops_before_any_record(self):
        cases = [os.path.join(self.tmp, "missing.key"), self.subdir("a-directory")]
        for path in cases:
            with self.subTest(path=path):
                code, out, err = run_cli(["serve", "--licenses", self.subdir("lic"), "--addr", "127.0.0.1:%d" % free_port()],
                                         env={"CALVORENT_ADMIN_KEY_FILE": path})
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("Error reading admin key file %s: " % path), err)
                self.assertTrue(err.endswith("\n"))
                self.assertEqual(err.count("\n"), 1)
                self.assertIn(path, err[len("Error reading admin key file %s: " % path):])


class CommandLine(TempDirCase):
    def test_flag_errors_exit_with_status_2(self):
        for args in (["serve", "--bogus"], ["serve", "--heartbeat", "soon"], ["serve", "-ttl=5"],
                     ["serve", "--addr"], ["--nonsense"]):
            with self.subTest(args=args):
                code, out, err = run_cli(args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertIn("Usage of serve:", err)

    def test_help_lists_the_flags_and_exits_with_status_0(self):
        for args in (["serve", "-h"], ["serve", "--help"], ["-h"]):
            with self.subTest(args=args):
                code, out, err = run_cli(args)
                self.assertEqual(code, 0)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("Usage of serve:\n"), err)
                for text in ("listen address", "expected client heartbeat interval",
                             "lease TTL (should be ~2.5x heartbeat)",
                             "admin API key for privileged endpoints (empty = no admin auth)",
                             "path to TLS certificate (enables HTTPS)", "path to TLS private key (enables HTTPS)",
                             "(default \":8848\")", "(default 2m0s)", "(default 5m0s)", "(default \"./licenses\")"):
                    self.assertIn(text, err)
                flags = [l.split()[0] for l in err.splitlines() if l.startswith("  -")]
                self.assertEqual(flags, ["-addr", "-admin-key", "-heartbeat", "-licenses", "-tls-cert", "-tls-key", "-ttl",
                                         "-usage-dir", "-usage-hash-users", "-usage-retention"])
                # The seat log's flags: a switch shows no value type and no false default.
                self.assertIn("  -usage-hash-users\n    \tkeep user names and machine IDs in the seat log "
                              "only as keyed hashes\n", err)
                self.assertIn("(default 9600h0m0s)", err)

    def test_arguments_after_the_flags_are_ignored(self):
        with Server(self.subdir("lic"), extra_args=["stray", "--bogus"]) as s:
            self.assertEqual(s.request("GET", "/v1/health")[0], 200)

    def test_address_without_colon_is_a_server_error(self):
        port = str(free_port())
        d = self.subdir("lic")
        code, out, err = run_cli(["serve", "--licenses", d, "--addr", port])
        self.assertEqual(code, 1, err)
        recs = [json.loads(l) for l in out.splitlines()]
        self.assertEqual(recs[0]["msg"], "acquired system lock")
        self.assertEqual(recs[0]["mutex"], "Global\\calvorent-license-server-" + port)
        self.assertEqual(recs[-1]["msg"], "server error")
        self.assertEqual(recs[-1]["level"], "ERROR")
        self.assertEqual(attr_keys(recs[-1]), ["error"])
        self.assertLess(msgs(recs).index("server starting"), len(recs) - 1)
        # Nothing is released on a listener failure: the lock file stays behind.
        self.assertNotIn("released lock", msgs(recs))
        self.assertTrue(os.path.exists(os.path.join(d, ".calvorent-lock")))


@unittest.skipUnless(shutil.which("openssl"), "openssl command not found")
class Https(TempDirCase):
    def make_cert(self):
        cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True)
        return cert, key

    def test_serves_https_with_certificate_and_key(self):
        cert, key = self.make_cert()
        d = self.subdir("lic")
        with Server(d, extra_args=["--tls-cert", cert, "--tls-key", key], tls=True) as s:
            self.assertIs(s.wait_record("server starting")["tls"], True)
            ctx = ssl.create_default_context(cafile=cert)
            ctx.check_hostname = False
            conn = http.client.HTTPSConnection("127.0.0.1", s.port, context=ctx, timeout=10)
            conn.request("GET", "/v1/health")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            resp.read()
            conn.close()
            s.signal(signal.SIGTERM)
            self.assertEqual(s.wait_exit(), 0)
            self.assertEqual(msgs(s.records())[-1], "released lock")

    def test_tls12_offers_only_forward_secret_aead_suites(self):
        cert, key = self.make_cert()
        d = self.subdir("lic")
        # The client offers one suite at a time, at the lowest security level, so that a
        # refusal is the server's (its handshake failure alert), not the client's own.
        cases = [
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "ECDHE-RSA-AES128-GCM-SHA256"),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], "ECDHE-RSA-AES256-GCM-SHA384"),
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], "ECDHE-RSA-CHACHA20-POLY1305"),
            (["-tls1_3"], "TLS_AES_256_GCM_SHA384"),
            (["-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"], None),  # RSA key exchange
            (["-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"], None),  # RSA key exchange, CBC
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"], None),  # CBC
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"], None),  # CBC
            (["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"], None),  # finite-field DH
        ]
        with Server(d, extra_args=["--tls-cert", cert, "--tls-key", key], tls=True) as s:
            for args, accepted in cases:
                with self.subTest(args=args):
                    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % s.port] + args,
                                       input=b"", capture_output=True, timeout=30)
                    out = (p.stdout + p.stderr).decode("utf-8", "replace")
                    if accepted:
                        self.assertEqual(p.returncode, 0, out)
                        self.assertIn("Cipher is " + accepted, out)
                    else:
                        self.assertNotEqual(p.returncode, 0, out)
                        self.assertIn("alert handshake failure", out)

    def test_unloadable_certificate_fails_after_the_start_records(self):
        cert = os.path.join(self.tmp, "bad.pem")
        with open(cert, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n")
        d = self.subdir("lic")
        write_license(d, "a.lic", id="A", product="cad", type="floating", seats=1, expires="2099-01-01")
        code, out, err = run_cli(["serve", "--licenses", d, "--addr", "127.0.0.1:%d" % free_port(),
                                  "--tls-cert", cert, "--tls-key", cert])
        self.assertEqual(code, 1, err)
        recs = [json.loads(l) for l in out.splitlines()]
        names = msgs(recs)
        self.assertLess(names.index("server starting"), names.index("loaded license"))
        self.assertEqual(names[-1], "server error")
        self.assertIs(recs[names.index("server starting")]["tls"], True)


if __name__ == "__main__":
    unittest.main()
