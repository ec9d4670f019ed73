"""The client library end to end against the real server on loopback, through each of
its faces: a C program, a C++ program (the RAII layer) and the Python binding.

The C and C++ programs (client_driver.c, client_driver.cpp) take the session's options
as arguments, print "<what> ok" or "<what> error <status> <text>" for each call, and
"event <name> <status>" for each event; on standard input they take "state", "checkin",
"checkout", "cycles N" and "quit". The Python face runs in this process behind the same
interface."""
import http.client
import http.server
import json
import os
import queue
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bindings", "python"))

from harness import Server, free_port, run_cli, wait_for, write_license  # noqa: E402
from test_client import PrivateCA  # noqa: E402

SANITIZED = os.environ.get("CALVORENT_CLIENT_SANITIZED") == "1"
HEARTBEAT = "300ms"


def proc_stats(pid):
    """(threads, open descriptors, resident KiB) of a process."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return (int(fields["Threads"]), len(os.listdir("/proc/%d/fd" % pid)),
            int(fields["VmRSS"].split()[0]))


def option_args(opts):
    args = []
    for name, value in opts.items():
        if name == "servers":
            for url in value:
                args += ["--server", url]
        elif name == "async":
            if value:
                args.append("--async")
        else:
            args += ["--" + name.replace("_", "-"), str(value)]
    return args


class ProgramFace:
    """A licensed program (C or C++) as a child process."""

    def __init__(self, path, opts):
        self.lines = queue.Queue()
        self.events = []
        self.proc = subprocess.Popen([path] + option_args(opts), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pid = self.proc.pid
        threading.Thread(target=self._read, daemon=True).start()
        self.session = self._reply("session")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("event "):
                self.events.append(tuple(line.split()[1:3]))
            else:
                self.lines.put(line)

    def _reply(self, what, timeout=60):
        line = self.lines.get(timeout=timeout)
        head, _, rest = line.partition(" ")
        assert head == what, "expected %r, got %r" % (what, line)
        parts = rest.split(" ", 2)
        return ("ok",) if parts[0] == "ok" else ("error", parts[1], parts[2] if len(parts) > 2 else "")

    def _send(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def first_checkout(self):
        return self._reply("checkout")

    def state(self):
        self._send("state")
        line = self.lines.get(timeout=30)
        _, state, lease_id, lease_type, server, expiry = line.split(" ")
        return {"state": state, "lease_id": "" if lease_id == "-" else lease_id,
                "lease_type": "" if lease_type == "-" else lease_type, "server": server,
                "expiry": int(expiry)}

    def checkin(self):
        self._send("checkin")
        return self._reply("checkin")

    def checkout(self):
        self._send("checkout")
        return self._reply("checkout")

    def cycles(self, n):
        self._send("cycles %d" % n)
        return self._reply("cycles", timeout=600)

    def close(self):
        if self.session[0] != "ok":  # the program ended after its options failed
            self.proc.wait(timeout=30)
            self.proc.stdin.close()
            return ("ok",)
        if self.proc.poll() is None:
            self._send("quit")
            r = self._reply("close")
            self.proc.wait(timeout=30)
            self.proc.stdin.close()
            return r
        return ("ok",)


class PythonFace:
    """The Python binding in this process."""

    def __init__(self, opts):
        import calvorent
        self.calvorent = calvorent
        self.events = []
        self.pid = os.getpid()
        kw = {}
        for name, value in opts.items():
            if name in ("servers", "async", "timeout_ms"):
                continue
            if name.endswith("_ms"):
                key = {"grace_ms": "offline_grace", "retry_ms": "retry"}.get(name, name[:-3])
                value = value / 1000.0
                kw[key] = (value, value * 4) if key == "retry" else value
            else:
                kw[name] = value
        self.async_ = opts.get("async", False)
        self.timeout = opts.get("timeout_ms", 10000) / 1000.0
        try:
            self.s = calvorent.Session(opts["servers"], on_event=lambda e, st: self.events.append((e, st)),
                                       checkout_timeout=self.timeout, **kw)
            self.session = ("ok",)
        except calvorent.CalvorentError as e:
            self.s = None
            self.session = ("error", e.status, e.message)

    def _call(self, fn):
        try:
            fn()
            return ("ok",)
        except self.calvorent.CalvorentError as e:
            return ("error", e.status, e.message)

    def first_checkout(self):
        return self._call(self.s.checkout_async if self.async_ else self.s.checkout)

    def state(self):
        exp = self.s.expiry
        return {"state": self.s.state, "lease_id": self.s.lease_id, "lease_type": self.s.lease_type,
                "server": self.s.server, "expiry": int(exp * 1000) if exp else 0}

    def checkin(self):
        return self._call(self.s.checkin)

    def checkout(self):
        return self._call(self.s.checkout)

    def cycles(self, n):
        def run():
            for _ in range(n):
                self.s.checkout()
                self.s.checkin()
        return self._call(run)

    def close(self):
        return self._call(self.s.close) if self.s else ("ok",)


FACES = ["c", "cpp"] + ([] if SANITIZED else ["python"])


def open_face(face, **opts):
    opts.setdefault("retry_ms", 100)
    if face == "python":
        f = PythonFace(opts)
    else:
        env = "CALVORENT_CLIENT_DRIVER_" + face.upper()
        f = ProgramFace(os.environ[env], opts)
    return f


class ClientLibrary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-client-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_license(self.dir, "design.lic", id="F1", product="Design", type="floating", seats=1,
                      expires="2099-12-31")
        write_license(self.dir, "old.lic", id="E1", product="Old", type="floating", seats=3,
                      expires="2001-01-01")
        write_license(self.dir, "node.lic", id="N1", product="Locked", type="node_locked",
                      machines=["WS-1"], expires="2099-12-31")

    def server(self, *extra, port=None, licenses_dir=None, tls=False):
        """A server of its own licenses directory (a copy of the test's licenses)."""
        args = ["--heartbeat", HEARTBEAT, "--ttl", "10s"] + list(extra)
        if licenses_dir is None:
            licenses_dir = tempfile.mkdtemp(prefix="calvorent-client-srv-")
            self.addCleanup(shutil.rmtree, licenses_dir, True)
            for name in os.listdir(self.dir):
                shutil.copy(os.path.join(self.dir, name), licenses_dir)
        if port is None:
            srv = Server(licenses_dir=licenses_dir, extra_args=args, tls=tls)
        else:
            srv = ServerOnPort(licenses_dir, port, args)
        self.addCleanup(srv.close)
        return srv

    def private_cas(self, *names):
        """A folder removed when the test ends, and a CA of the test's own in it for
        each of `names`."""
        pki = tempfile.mkdtemp(prefix="calvorent-client-pki-")
        self.addCleanup(shutil.rmtree, pki, True)
        return pki, [PrivateCA(tempfile.mkdtemp(prefix=name + "-", dir=pki)) for name in names]

    def face(self, face, **opts):
        f = open_face(face, **opts)
        self.addCleanup(f.close)
        return f

    def leases(self, srv):
        status, body = srv.get_json("/v1/status/Design")
        self.assertEqual(status, 200)
        return body.get("leases") or []

    def heartbeats(self, srv):
        status, _, body = srv.request("GET", "/v1/metrics")
        for line in body.decode().splitlines():
            if line.startswith("license_heartbeats_total "):
                return float(line.split()[1])
        raise AssertionError("no heartbeat counter on the metrics page")

    def test_checkout_heartbeats_and_clean_checkin(self):
        for face in FACES:
            with self.subTest(face=face):
                srv = self.server()
                f = self.face(face, servers=[srv.url], product="Design", machine_id="M-" + face,
                              user="ann")
                self.assertEqual(f.first_checkout(), ("ok",))
                st = f.state()
                self.assertEqual((st["state"], st["lease_type"], st["server"]),
                                 ("granted", "floating", srv.url))
                self.assertRegex(st["lease_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")
                self.assertGreater(st["expiry"], time.time() * 1000)
                leases = self.leases(srv)
                self.assertEqual([(l["lease_id"], l["user"], l["machine_id"]) for l in leases],
                                 [(st["lease_id"], "ann", "M-" + face)])
                # Heartbeats at the server's interval keep the lease.
                base = self.heartbeats(srv)
                wait_for(lambda: self.heartbeats(srv) >= base + 2, timeout=10, what="heartbeats")
                self.assertEqual(f.events, [("granted", "ok")])
                self.assertEqual(f.close(), ("ok",))
                self.assertEqual(self.leases(srv), [])
                srv.wait_record("checkin")

    def test_refusals_each_have_their_status(self):
        srv = self.server()
        cases = [
            ("Nothing", "M1", "unknown_product", "unknown product: Nothing"),
            ("Old", "M1", "expired", "all licenses for this product have expired"),
            ("Locked", "M1", "unauthorized", "machine not authorized and no floating seats available"),
        ]
        for face in FACES:
            for product, machine, status, text in cases:
                with self.subTest(face=face, product=product):
                    f = self.face(face, servers=[srv.url], product=product, machine_id=machine)
                    r = f.first_checkout()
                    self.assertEqual(r[:2], ("error", status))
                    self.assertIn(text, r[2])
                    self.assertEqual(f.state()["state"], "denied")
                    self.assertEqual(f.events, [("denied", status)])
                    f.close()
        # Node-locked machines get their seat.
        f = self.face("c", servers=[srv.url], product="Locked", machine_id="WS-1")
        self.assertEqual(f.first_checkout(), ("ok",))
        self.assertEqual(f.state()["lease_type"], "node_locked")

    def test_bad_urls_are_refused_up_front(self):
        for face in FACES:
            for url in ("ftp://127.0.0.1:1", "http://", "http://host:99999", "not a url",
                        "http://127.0.0.1:80/?q=1"):
                with self.subTest(face=face, url=url):
                    f = open_face(face, servers=[url], product="Design")
                    self.assertEqual(f.session[:2], ("error", "bad_url"))
                    f.close()

    def test_no_seat_is_a_clear_error_without_retry_storm(self):
        srv = self.server()
        holder = self.face("c", servers=[srv.url], product="Design", machine_id="A")
        self.assertEqual(holder.first_checkout(), ("ok",))
        srv_checkouts = lambda: len(srv.find("checkout denied: no floating seats available"))
        for n, face in enumerate(FACES, 1):
            with self.subTest(face=face):
                f = self.face(face, servers=[srv.url], product="Design", machine_id="B-" + face,
                              timeout_ms=5000)
                r = f.first_checkout()
                self.assertEqual(r[:2], ("error", "no_seats"))
                self.assertIn("no floating seats available", r[2])
                # One request, one refusal: no retries behind the program's back.
                wait_for(lambda: srv_checkouts() >= n, what="denial record")
                time.sleep(0.5)
                self.assertEqual(srv_checkouts(), n)

    def test_server_restart_while_holding_is_invisible(self):
        for face in FACES:
            with self.subTest(face=face):
                port = free_port()
                srv = self.server(port=port)
                # The default grace is 2.5 heartbeats (750 ms here), less than a sanitizer
                # build takes to restart on a busy machine; a lease the new server did not
                # have would still be reported lost (404), whatever the grace.
                f = self.face(face, servers=[srv.url], product="Design", machine_id="R-" + face,
                              grace_ms=10000)
                self.assertEqual(f.first_checkout(), ("ok",))
                lease = f.state()["lease_id"]
                srv.stop()
                srv2 = self.server(port=port, licenses_dir=srv.dir)
                wait_for(lambda: self.heartbeats(srv2) >= 2, timeout=15, what="heartbeats after restart")
                self.assertEqual(f.events, [("granted", "ok")])
                self.assertEqual((f.state()["state"], f.state()["lease_id"]), ("granted", lease))
                self.assertEqual(f.close(), ("ok",))
                self.assertEqual(self.leases(srv2), [])
                srv2.close()

    def test_force_release_gives_lost_then_regained_on_one_seat(self):
        for face in FACES:
            with self.subTest(face=face):
                srv = self.server()
                f = self.face(face, servers=[srv.url], product="Design", machine_id="F-" + face)
                self.assertEqual(f.first_checkout(), ("ok",))
                first = f.state()["lease_id"]
                status, _ = srv.post_json("/v1/admin/force-release", {"lease_id": first})
                self.assertEqual(status, 200)
                wait_for(lambda: ("regained", "ok") in f.events, timeout=10, what="regained")
                self.assertEqual(f.events[:3], [("granted", "ok"), ("lost", "unreachable"),
                                                ("regained", "ok")])
                st = f.state()
                self.assertEqual(st["state"], "granted")
                self.assertNotEqual(st["lease_id"], first)
                self.assertEqual([l["lease_id"] for l in self.leases(srv)], [st["lease_id"]])
                f.close()
                self.assertEqual(self.leases(srv), [])
                srv.close()

    def test_all_servers_down_past_the_grace_is_lost(self):
        for face in FACES:
            with self.subTest(face=face):
                srv = self.server()
                f = self.face(face, servers=[srv.url], product="Design", machine_id="G-" + face,
                              grace_ms=1500, connect_timeout_ms=500, request_timeout_ms=500)
                self.assertEqual(f.first_checkout(), ("ok",))
                srv.stop()
                t0 = time.monotonic()
                wait_for(lambda: any(e[0] == "lost" for e in f.events), timeout=15, what="lost")
                self.assertGreater(time.monotonic() - t0, 0.9)  # not at the first failure
                self.assertEqual(f.events[1][0], "lost")
                self.assertIn(f.events[1][1], ("unreachable", "timeout"))
                self.assertEqual(f.state()["state"], "lost")
                f.close()

    def test_first_url_dead_second_serves(self):
        dead = "http://127.0.0.1:%d" % free_port()
        for face in FACES:
            with self.subTest(face=face):
                srv = self.server()
                f = self.face(face, servers=[dead, srv.url], product="Design",
                              machine_id="D-" + face)
                self.assertEqual(f.first_checkout(), ("ok",))
                self.assertEqual(f.state()["server"], srv.url)
                wait_for(lambda: len(f.events) >= 2, what="events")
                self.assertEqual(f.events, [("granted", "ok"), ("server_changed", "ok")])
                f.close()
                self.assertEqual(self.leases(srv), [])
                srv.close()

    def test_failover_while_holding_moves_to_the_next_server(self):
        a = self.server()
        b = self.server()
        f = self.face("c", servers=[a.url, b.url], product="Design", machine_id="FO", grace_ms=60000)
        self.assertEqual(f.first_checkout(), ("ok",))
        a.stop()
        wait_for(lambda: ("server_changed", "ok") in f.events, timeout=15, what="server_changed")
        self.assertEqual(f.events, [("granted", "ok"), ("server_changed", "ok")])
        st = f.state()
        self.assertEqual((st["state"], st["server"]), ("granted", b.url))
        self.assertEqual([l["lease_id"] for l in self.leases(b)], [st["lease_id"]])

    def test_async_checkout_reports_through_the_callback(self):
        dead = "http://127.0.0.1:%d" % free_port()
        srv = self.server()
        for face in FACES:
            with self.subTest(face=face):
                f = self.face(face, servers=[srv.url], product="Design", machine_id="Y-" + face,
                              **{"async": True})
                self.assertEqual(f.first_checkout(), ("ok",))
                wait_for(lambda: f.events, what="granted")
                self.assertEqual(f.events, [("granted", "ok")])
                self.assertEqual(f.checkin(), ("ok",))
                # Nothing answers: denied with a timeout once the time is up.
                g = self.face(face, servers=[dead], product="Design", timeout_ms=600,
                              **{"async": True})
                self.assertEqual(g.first_checkout(), ("ok",))
                wait_for(lambda: g.events, what="denied")
                self.assertEqual(g.events, [("denied", "timeout")])
                self.assertEqual(g.state()["state"], "denied")

    def test_replies_the_library_refuses(self):
        cases = [
            ("garbage", "protocol"),
            ("huge", "too_large"),
            ("stall", "timeout"),
            ("error500", "timeout"),
        ]
        for face in FACES:
            for mode, status in cases:
                with self.subTest(face=face, mode=mode):
                    fake = FakeServer(mode)
                    self.addCleanup(fake.close)
                    f = self.face(face, servers=[fake.url], product="Design",
                                  request_timeout_ms=500, timeout_ms=1500)
                    r = f.first_checkout()
                    self.assertEqual(r[:2], ("error", status), r)
                    f.close()

    def test_https_with_a_private_ca(self):
        """https:// with certificates of the test's own CA, trusted through the CA file:
        checkout, heartbeats and checkin; a wrong host name, a CA not given, a CA file
        that cannot be read and a server that never answers the handshake are refused
        with the reason."""
        pki, (ca, stranger) = self.private_cas("ca", "stranger")
        cert, key = ca.issue("good", "DNS:localhost,IP:127.0.0.1")
        srv = self.server("--tls-cert", cert, "--tls-key", key, tls=True)
        trusted = ssl.create_default_context(cafile=ca.cert)

        def heartbeats():
            conn = http.client.HTTPSConnection("localhost", srv.port, context=trusted, timeout=30)
            try:
                conn.request("GET", "/v1/metrics")
                body = conn.getresponse().read().decode()
            finally:
                conn.close()
            return float(re.search(r"^license_heartbeats_total (\S+)$", body, re.M).group(1))

        checkins = 0
        for face in FACES:
            # By name and by address (matched against the certificate's addresses).
            for url in ("https://localhost:%d" % srv.port, srv.url):
                with self.subTest(face=face, url=url):
                    f = self.face(face, servers=[url], product="Design", machine_id="M-" + face,
                                  ca_file=ca.cert)
                    self.assertEqual(f.first_checkout(), ("ok",))
                    self.assertEqual(f.state()["state"], "granted")
                    base = heartbeats()
                    wait_for(lambda: heartbeats() >= base + 2, timeout=10, what="heartbeats")
                    self.assertEqual(f.close(), ("ok",))
                    self.assertEqual(f.events, [("granted", "ok")])
                    checkins += 1
                    wait_for(lambda: len(srv.find("checkin")) >= checkins, what="checkin record")

        def serve(cert_key):
            return self.server("--tls-cert", cert_key[0], "--tls-key", cert_key[1], tls=True)

        wrong_name = serve(ca.issue("other", "DNS:other.example"))
        strange = serve(stranger.issue("strange", "DNS:localhost"))
        mute = FakeServer("mute")
        self.addCleanup(mute.close)
        missing = os.path.join(pki, "missing.pem")
        cases = [
            ("wrong host name", wrong_name.port, ca.cert, "tls: failed to verify certificate: hostname mismatch"),
            ("CA not given", strange.port, ca.cert,
             "tls: failed to verify certificate: unable to get local issuer certificate"),
            ("CA file unreadable", srv.port, missing, 'tls: reading CA file "%s": ' % missing),
            ("no handshake", mute.port, ca.cert,
             "TLS handshake with localhost:%d timed out" % mute.port),
        ]
        for face in FACES:
            for name, port, ca_file, why in cases:
                with self.subTest(face=face, case=name):
                    f = self.face(face, servers=["https://localhost:%d" % port], product="Design",
                                  ca_file=ca_file, request_timeout_ms=500, timeout_ms=1500)
                    r = f.first_checkout()
                    self.assertEqual(r[:2], ("error", "timeout"), r)
                    self.assertIn("checkout at https://localhost:%d: " % port, r[2])
                    self.assertIn(why, r[2])
                    self.assertEqual(f.state()["state"], "denied")
                    f.close()

    def test_vendor_key_grants_nothing_from_a_server_that_says_yes(self):
        key_dir = tempfile.mkdtemp(prefix="calvorent-client-key-")
        self.addCleanup(shutil.rmtree, key_dir, True)
        pub = os.path.join(key_dir, "vendor.pub")
        subprocess.run("openssl ecparam -name prime256v1 -genkey -noout | openssl ec -pubout -out '%s'" % pub,
                       shell=True, check=True, capture_output=True)
        rsa = os.path.join(key_dir, "rsa.pub")
        subprocess.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | openssl pkey -pubout -out '%s'"
                       % rsa, shell=True, check=True, capture_output=True)
        junk = os.path.join(key_dir, "junk.pub")
        with open(junk, "w") as f:
            f.write("not a key\n")
        for face in FACES:
            with self.subTest(face=face):
                fake = FakeServer("yes")
                self.addCleanup(fake.close)
                # Without a vendor key the library takes the server at its word...
                f = self.face(face, servers=[fake.url], product="Design", timeout_ms=2000)
                self.assertEqual(f.first_checkout(), ("ok",))
                f.close()
                # ...with one, the grant does not count.
                f = self.face(face, servers=[fake.url], product="Design", timeout_ms=2000,
                              vendor_key_file=pub)
                r = f.first_checkout()
                self.assertEqual(r[:2], ("error", "not_verified"), r)
                self.assertEqual(f.state()["state"], "denied")
                self.assertEqual(f.state()["lease_id"], "")
                f.close()
                for bad in (rsa, junk, os.path.join(key_dir, "missing.pub")):
                    g = open_face(face, servers=[fake.url], product="Design", vendor_key_file=bad)
                    self.assertEqual(g.session[:2], ("error", "invalid_argument"), bad)
                    g.close()

    def test_vendor_key_accepts_a_grant_whose_chain_verifies(self):
        # A stand-in that signs as the license server does (the vendor's license binding
        # the server's key ID, ES256 lease tokens over the request's nonce), with keys
        # and signatures made by the openssl tool alone.
        keys = tempfile.mkdtemp(prefix="calvorent-client-chain-")
        self.addCleanup(shutil.rmtree, keys, True)
        vendor = EcKey(keys, "vendor")
        for face, tamper, want in [(f, t, w) for f in FACES for t, w in
                                   (("none", ("ok",)), ("license", ("error", "not_verified")),
                                    ("binding", ("error", "not_verified")),
                                    ("token", ("error", "not_verified")),
                                    ("nonce", ("error", "not_verified")))]:
            with self.subTest(face=face, tamper=tamper):
                srv = SigningServer(vendor, EcKey(keys, "server"), tamper)
                self.addCleanup(srv.close)
                f = self.face(face, servers=[srv.url], product="Design", timeout_ms=3000,
                              machine_id="V1", vendor_key_file=vendor.pub_path)
                r = f.first_checkout()
                self.assertEqual(r[:len(want)], want, r)
                if tamper == "none":
                    st = f.state()
                    self.assertEqual((st["state"], st["lease_id"]), ("granted", SigningServer.LEASE))
                    # The grant holds until the token's expiry.
                    self.assertEqual(st["expiry"], srv.exp * 1000)
                f.close()

    def signed_server(self, vendor_name):
        """A real server verifying with a vendor key made by the executable's keygen, its
        Design license signed with that key and bound to the server's key ID; gives the
        server and the vendor's public key file."""
        work = tempfile.mkdtemp(prefix="calvorent-client-signed-")
        self.addCleanup(shutil.rmtree, work, True)
        lic = os.path.join(work, "licenses")
        os.mkdir(lic)
        vendor = os.path.join(work, vendor_name)
        code, _, err = run_cli(["keygen", "--out", vendor])
        self.assertEqual(code, 0, err)
        code, out, err = run_cli(["server-id", "--licenses", lic])
        self.assertEqual(code, 0, err)
        src = write_license(work, "design.json", id="S1", product="Design", type="floating",
                            seats=2, expires="2099-12-31")
        code, _, err = run_cli(["sign", "--key", vendor + ".key", "--server", out.strip(), "--out",
                                os.path.join(lic, "design.lic"), src])
        self.assertEqual(code, 0, err)
        return self.server("--vendor-key", vendor + ".pub", licenses_dir=lic), vendor + ".pub"

    def test_vendor_key_verifies_grants_of_the_real_server(self):
        srv, vendor_pub = self.signed_server("vendor")
        for face in FACES:
            with self.subTest(face=face):
                f = self.face(face, servers=[srv.url], product="Design", timeout_ms=5000,
                              machine_id="SIGNED-" + face, vendor_key_file=vendor_pub)
                self.assertEqual(f.first_checkout(), ("ok",))
                st = f.state()
                self.assertEqual(st["state"], "granted")
                self.assertEqual([l["lease_id"] for l in self.leases(srv)], [st["lease_id"]])
                # The grant holds until the signed token's expiry (the server's 10 s TTL),
                # and each verified heartbeat moves it on.
                now_ms = time.time() * 1000
                self.assertTrue(now_ms < st["expiry"] <= now_ms + 11000, st)
                first = st["expiry"]
                wait_for(lambda: f.state()["expiry"] > first, timeout=10)
                self.assertEqual(f.state()["state"], "granted")
                self.assertEqual(f.events, [("granted", "ok")])
                self.assertEqual(f.close(), ("ok",))
                wait_for(lambda: self.leases(srv) == [], timeout=10)

    def test_vendor_key_refuses_grants_the_real_server_cannot_prove(self):
        # A server that verifies against another vendor's key and loads a license that
        # vendor signed: its tokens are sound, but no license of ours binds it.
        other, _ = self.signed_server("other")
        _, vendor_pub = self.signed_server("vendor")
        # A server without vendor keys signs nothing.
        plain = self.server()
        # The real server behind a proxy that breaks one link of a good chain.
        good, good_pub = self.signed_server("vendor")
        cases = [
            (plain.url, None, "the server does not sign its grants"),
            (other.url, None, "no license signed by the vendor binds this server"),
        ]
        for tamper, text in (("token", "the lease token's signature does not verify"),
                             ("claims", "the lease token's signature does not verify"),
                             ("nonce", "the lease token is for another lease, product, machine, "
                                       "process or request")):
            proxy = TamperingProxy(good.url, tamper)
            self.addCleanup(proxy.close)
            cases.append((proxy.url, good_pub, text))
        for face in FACES:
            for url, pub, text in cases:
                with self.subTest(face=face, url=url, text=text):
                    f = self.face(face, servers=[url], product="Design", timeout_ms=3000,
                                  machine_id="REFUSED-" + face, vendor_key_file=pub or vendor_pub)
                    r = f.first_checkout()
                    self.assertEqual(r[:2], ("error", "not_verified"), r)
                    self.assertIn("grant not verified: " + text, r[2])
                    st = f.state()
                    self.assertEqual((st["state"], st["lease_id"]), ("denied", ""))
                    # A grant refused is handed back: no seat stays held for it.
                    for server in (plain, other, good):
                        self.assertEqual(self.leases(server), [])
                    f.close()

    def test_thousand_cycles_leave_no_growth(self):
        srv = self.server()
        for face in FACES:
            with self.subTest(face=face):
                f = self.face(face, servers=[srv.url], product="Design", machine_id="C-" + face)
                self.assertEqual(f.first_checkout(), ("ok",))
                self.assertEqual(f.checkin(), ("ok",))
                self.assertEqual(f.cycles(100), ("ok",))
                before = proc_stats(f.pid)
                # A thousand in C; the other faces share its core, fewer rounds show theirs.
                self.assertEqual(f.cycles(1000 if face == "c" else 200), ("ok",))
                after = proc_stats(f.pid)
                self.assertEqual(after[0], before[0], "threads")
                self.assertEqual(after[1], before[1], "descriptors")
                if not SANITIZED and face != "python":
                    self.assertLess(after[2] - before[2], 2048, "resident KiB grew")
                self.assertEqual(self.leases(srv), [])
                f.close()


class ServerOnPort(Server):
    """A server on a chosen port, so that a restart comes back at the same URL."""

    def __init__(self, licenses_dir, port, args):
        self.tmp = None
        self.dir = licenses_dir
        self.port = port
        self.addr = "127.0.0.1:%d" % port
        self.scheme = "http"
        from harness import ServerProcess
        ServerProcess.__init__(self, ["serve", "--licenses", licenses_dir, "--addr", self.addr] + list(args))
        self.wait_ready()


def b64url(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class EcKey:
    """A P-256 key pair made with the openssl tool; signs with raw r||s."""

    def __init__(self, directory, name):
        self.key_path = os.path.join(directory, name + ".key")
        self.pub_path = os.path.join(directory, name + ".pub")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                        self.key_path], check=True, capture_output=True)
        subprocess.run(["openssl", "ec", "-in", self.key_path, "-pubout", "-out", self.pub_path],
                       check=True, capture_output=True)
        with open(self.pub_path) as f:
            self.pem = f.read()
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", self.pub_path, "-outform", "DER"],
                             check=True, capture_output=True).stdout
        import hashlib
        self.kid = hashlib.sha256(der).digest()[:8].hex()

    def sign(self, data):
        der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key_path], input=data,
                             check=True, capture_output=True).stdout
        # SEQUENCE { INTEGER r, INTEGER s } to 32-byte r || s.
        i = 2 if der[1] < 0x80 else 3
        out = b""
        for _ in range(2):
            n = der[i + 1]
            out += der[i + 2:i + 2 + n].lstrip(b"\0").rjust(32, b"\0")
            i += 2 + n
        return out


class LoopbackHTTP:
    """An HTTP server of this test process on a free loopback port."""

    def serve(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SigningServer(LoopbackHTTP):
    """Answers as a server with a vendor key: /v1/identity with a license signed by
    `vendor` that binds `server`'s key ID, and checkout and heartbeat replies carrying a
    lease token signed by `server`. `tamper` breaks one link: "license" (a changed
    signature), "binding" (bound to another key ID), "token" (signed by another key),
    "nonce" (the token names another request)."""

    LEASE = "11111111-2222-4333-8444-555555555555"

    def __init__(self, vendor, server, tamper):
        self.exp = int(time.time()) + 3600
        bound = server.kid if tamper != "binding" else "00" * 8
        payload = b64url(json.dumps({"id": "S1", "product": "Design", "type": "floating", "seats": 5,
                                     "expires": "2099-12-31", "servers": [bound]}).encode())
        sig = vendor.sign(("calvorent-license/2." + payload).encode())
        if tamper == "license":
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        envelope = json.dumps({"format": "calvorent-license/2", "alg": "ES256", "kid": vendor.kid,
                               "payload": payload, "signature": b64url(sig)})
        identity = json.dumps({"verification": True, "built_in_keys": False, "server_kid": server.kid,
                               "public_key": server.pem, "vendor_kids": [vendor.kid],
                               "licenses": [envelope]}).encode()
        signer = server if tamper != "token" else EcKey(os.path.dirname(server.key_path), "other")
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.reply(identity)

            def do_POST(self):
                req = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path == "/v1/checkin":
                    return self.reply(b'{"status":"released"}')
                claims = {"lease_id": SigningServer.LEASE, "product": "Design", "user": "u",
                          "machine_id": req.get("machine_id", "V1"), "pid": req["pid"],
                          "lease_type": "floating", "license_ids": ["S1"],
                          "iat": int(time.time()), "exp": outer.exp,
                          "nonce": req.get("nonce", "") + ("x" if tamper == "nonce" else "")}
                head = b64url(json.dumps({"alg": "ES256", "kid": server.kid,
                                          "typ": "calvorent-lease+jwt"}).encode())
                signing = head + "." + b64url(json.dumps(claims).encode())
                token = signing + "." + b64url(signer.sign(signing.encode()))
                body = {"lease_id": SigningServer.LEASE, "product": "Design", "lease_type": "floating",
                        "heartbeat_interval_seconds": 30, "existing": False, "earliest_expiry": "",
                        "days_until_earliest_expiry": 0, "lease_token": token}
                if self.path == "/v1/heartbeat":
                    body = {"status": "ok", "lease_token": token}
                self.reply(json.dumps(body).encode())

        self.serve(Handler)


class TamperingProxy(LoopbackHTTP):
    """Forwards every request to a real server and breaks one thing on the way:
    `token` flips a bit of the lease token's signature, `claims` changes the token's
    lease ID, `nonce` sends the server another nonce than the client chose."""

    def __init__(self, target, tamper):
        import http.client
        import urllib.parse
        host = urllib.parse.urlsplit(target)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self, method):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if tamper == "nonce" and body:
                    req = json.loads(body)
                    if "nonce" in req:
                        req["nonce"] = "0" * len(req["nonce"])
                    body = json.dumps(req).encode()
                conn = http.client.HTTPConnection(host.hostname, host.port, timeout=10)
                conn.request(method, self.path, body=body or None,
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                data = r.read()
                conn.close()
                if r.status == 200 and tamper in ("token", "claims"):
                    reply = json.loads(data)
                    if "lease_token" in reply:
                        head, claims, sig = reply["lease_token"].split(".")
                        if tamper == "token":
                            sig = ("B" if sig[0] != "B" else "C") + sig[1:]
                        else:
                            import base64
                            c = json.loads(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))
                            c["lease_id"] = "00000000-0000-4000-8000-000000000000"
                            claims = b64url(json.dumps(c).encode())
                        reply["lease_token"] = ".".join((head, claims, sig))
                        data = json.dumps(reply).encode()
                self.send_response(r.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.forward("GET")

            def do_POST(self):
                self.forward("POST")

        self.serve(Handler)


class FakeServer:
    """Something that is not a license server: `garbage` answers non-JSON 200s, `huge`
    a 2 MiB reply, `stall` sends half a reply and stops, `error500` answers 500, `yes`
    answers every request with a 200 that looks like a grant, `mute` reads what comes
    and never answers."""

    def __init__(self, mode):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.mode = mode
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            try:
                c.recv(65536)
                if self.mode == "mute":
                    continue  # keep the connection open, say nothing
                if self.mode == "garbage":
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                elif self.mode == "huge":
                    body = b"x" * (2 << 20)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                elif self.mode == "stall":
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"lease")
                    continue  # keep the connection open, say no more
                elif self.mode == "yes":
                    body = json.dumps({"lease_id": "11111111-2222-4333-8444-555555555555",
                                       "product": "Design", "lease_type": "floating",
                                       "heartbeat_interval_seconds": 1, "existing": False,
                                       "earliest_expiry": "", "days_until_earliest_expiry": 0,
                                       "status": "ok", "verification": True}).encode()
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                elif self.mode == "error500":
                    c.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}")
                c.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


if __name__ == "__main__":
    unittest.main()
