"""The command-line client and the smoke test, run as a user runs them: against the real
server, and against small stand-in servers where the client's own side is what counts
(request shapes, headers, redirects, replies the real server never sends, TLS)."""
import datetime
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import run_cli

USAGE = (
    "Usage: calvorent-license-server <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  checkout       Check out a license from a running server\n"
    "  force-release  Release all leases for a machine/product\n"
    "  health         Check if the server is running\n"
    "  licenses       List all loaded licenses and their expiry status\n"
    "  purge-expired  Move expired license files into an expired/ subdirectory\n"
    "  reload         Hot-reload license files on a running server\n"
    "  serve          Start the license server (default if no command given)\n"
    "  shutdown       Gracefully shut down a running server\n"
    "  status         Query license status from a running server\n"
    "  test           Run a smoke test against a running server\n"
    "  version        Print the server version\n"
)

SERVER_FLAG = '  -server string\n    \tlicense server URL (default "http://localhost:8848")\n'
ADMIN_FLAG = "  -admin-key string\n    \tadmin API key\n"

FORCE_RELEASE_USAGE = (
    "Error: provide --lease-id or --machine\n"
    "\n"
    "Examples:\n"
    "  calvorent-license-server force-release --lease-id abc123 --admin-key KEY\n"
    "  calvorent-license-server force-release --machine-id WORKSTATION-A --admin-key KEY\n"
    "  calvorent-license-server force-release --machine-id WORKSTATION-A --product my-product --admin-key KEY\n"
)

CHECKOUT_USAGE = (
    "Error: --product is required\n"
    "\n"
    "Example:\n"
    "  calvorent-license-server checkout --product my-product\n"
)


def machine_id():
    """The machine ID the client derives: /etc/machine-id, else the host name."""
    try:
        with open("/etc/machine-id") as f:
            mid = f.read().strip()
        if mid:
            return mid
    except OSError:
        pass
    return socket.gethostname()


def closed_port():
    """A loopback port on which nothing listens."""
    return harness.free_port()


class FakeServer:
    """A stand-in HTTP(S) server on loopback that records every request and answers
    from a table: path -> (status, headers, body) or a function of the request."""

    def __init__(self, routes=None, tls_context=None):
        self.routes = dict(routes or {})
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = {"method": self.command, "path": self.path, "headers": self.headers, "body": body}
                fake.requests.append(req)
                route = fake.routes.get(self.path, (404, {}, b'{"error":"not here"}\n'))
                if callable(route):
                    route = route(req)
                status, headers, payload = route
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _serve
            do_POST = _serve

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls_context is not None else "http"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_cert(directory, name, san):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=calvorent test",
         "-addext", "subjectAltName=" + san],
        check=True, capture_output=True)
    return cert, key


class DispatcherTest(unittest.TestCase):
    def test_usage_for_unknown_commands(self):
        for word in ["help", "", "Status", "bogus"]:
            with self.subTest(word=word):
                code, out, err = run_cli([word, "extra"])
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "Unknown command: %s\n\n%s" % (word, USAGE))

    def test_version_ignores_what_follows(self):
        for args in (["version"], ["version", "extra", "--bogus"]):
            self.assertEqual(run_cli(args), (0, "1.5\n", ""))

    def test_client_command_flag_lists(self):
        lists = {
            "health": SERVER_FLAG,
            "licenses": SERVER_FLAG,
            "status": SERVER_FLAG,
            "reload": ADMIN_FLAG + SERVER_FLAG,
            "purge-expired": ADMIN_FLAG + SERVER_FLAG,
            "shutdown": ADMIN_FLAG + SERVER_FLAG,
            "force-release": ADMIN_FLAG
            + "  -lease-id string\n    \tspecific lease ID to release\n"
            + "  -machine-id string\n    \tmachine ID to release leases for\n"
            + "  -product string\n    \tproduct name (optional, narrows --machine to one product)\n"
            + SERVER_FLAG,
            "checkout": "  -machine-id string\n    \tmachine ID to check out as (default: this machine)\n"
            + "  -product string\n    \tproduct to check out (required)\n"
            + SERVER_FLAG
            + "  -user string\n    \tuser name (default: current OS user)\n",
            "test": "  -product string\n    \tproduct to test (default: first available)\n" + SERVER_FLAG,
        }
        for cmd, flags in lists.items():
            for h in ("-h", "--help"):
                with self.subTest(cmd=cmd, flag=h):
                    self.assertEqual(run_cli([cmd, h]), (0, "", "Usage of %s:\n%s" % (cmd, flags)))
            with self.subTest(cmd=cmd, flag="undefined"):
                code, out, err = run_cli([cmd, "--bogus"])
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err, "flag provided but not defined: -bogus\nUsage of %s:\n%s" % (cmd, flags))
            with self.subTest(cmd=cmd, flag="missing value"):
                code, _, err = run_cli([cmd, "-server"])
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith("flag needs an argument: -server\nUsage of %s:\n" % cmd), err)

    def test_force_release_and_checkout_usage_errors(self):
        for args in (["force-release"], ["force-release", "--product", "p1", "--admin-key", "k"]):
            self.assertEqual(run_cli(args), (1, "", FORCE_RELEASE_USAGE))
        for args in (["checkout"], ["checkout", "--user", "alice", "--machine-id", "m"]):
            self.assertEqual(run_cli(args), (1, "", CHECKOUT_USAGE))


class RequestShapeTest(unittest.TestCase):
    """What the client sends, seen by a stand-in server."""

    def setUp(self):
        ok = (200, {"Content-Type": "application/json"}, '{"status":"ok"}\n')
        self.fake = FakeServer({p: ok for p in [
            "/v1/health", "/v1/licenses", "/v1/status", "/v1/checkout", "/v1/admin/reload",
            "/v1/admin/purge-expired", "/v1/admin/shutdown", "/v1/admin/force-release"]})
        self.addCleanup(self.fake.close)

    def last(self):
        self.assertTrue(self.fake.requests, "no request reached the server")
        return self.fake.requests[-1]

    def test_get_commands(self):
        for cmd, path in [("health", "/v1/health"), ("licenses", "/v1/licenses"), ("status", "/v1/status")]:
            with self.subTest(cmd=cmd):
                self.assertEqual(run_cli([cmd, "--server", self.fake.url]),
                                 (0, '{\n  "status": "ok"\n}\n', ""))
                req = self.last()
                self.assertEqual((req["method"], req["path"], req["body"]), ("GET", path, b""))
                self.assertIsNone(req["headers"].get("X-API-Key"))

    def test_admin_posts_send_empty_object_and_key(self):
        for cmd in ["reload", "purge-expired", "shutdown"]:
            path = "/v1/admin/" + cmd
            with self.subTest(cmd=cmd, key=True):
                self.assertEqual(run_cli([cmd, "-server=" + self.fake.url, "-admin-key", "s3cret"])[0], 0)
                req = self.last()
                self.assertEqual((req["method"], req["path"], req["body"]), ("POST", path, b"{}"))
                self.assertEqual(req["headers"]["Content-Type"], "application/json")
                self.assertEqual(req["headers"]["X-API-Key"], "s3cret")
            with self.subTest(cmd=cmd, key=False):
                self.assertEqual(run_cli([cmd, "-server", self.fake.url])[0], 0)
                self.assertIsNone(self.last()["headers"].get("X-API-Key"))

    def test_force_release_bodies(self):
        cases = [
            (["--lease-id", "L1", "--machine-id", "M", "--product", "p"], b'{"lease_id":"L1"}'),
            (["--machine-id", "M"], b'{"machine_id":"M"}'),
            (["--machine-id", "M", "--product", "p<&>"], b'{"machine_id":"M","product":"p\\u003c\\u0026\\u003e"}'),
        ]
        for flags, body in cases:
            with self.subTest(flags=flags):
                code, out, err = run_cli(["force-release", "--server", self.fake.url, "--admin-key", "k"] + flags)
                self.assertEqual((code, err), (0, ""))
                req = self.last()
                self.assertEqual((req["path"], req["body"]), ("/v1/admin/force-release", body))
                self.assertEqual(req["headers"]["X-API-Key"], "k")

    def test_checkout_body(self):
        code, out, err = run_cli(["checkout", "--server", self.fake.url + "//", "--product", "p1",
                                  "--user", "alice", "--machine-id", "WS-1"])
        self.assertEqual((code, out, err), (0, '{\n  "status": "ok"\n}\n', ""))
        req = self.last()
        self.assertEqual(req["path"], "/v1/checkout")
        self.assertEqual(req["headers"]["Content-Type"], "application/json")
        self.assertIsNone(req["headers"].get("X-API-Key"))
        body = req["body"].decode()
        m = re.fullmatch(r'\{"client_time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","machine_id":"WS-1",'
                         r'"pid":"(\d+)","product":"p1","user":"alice"\}', body)
        self.assertIsNotNone(m, body)

    def test_checkout_defaults(self):
        cases = [
            ({"USER": "bob", "USERNAME": "robert"}, "bob"),
            ({"USER": "", "USERNAME": "robert"}, "robert"),
            ({"USER": "", "USERNAME": ""}, "unknown"),
        ]
        for env, user in cases:
            with self.subTest(env=env):
                self.assertEqual(run_cli(["checkout", "--server", self.fake.url, "--product", "p1"], env=env)[0], 0)
                body = json.loads(self.last()["body"])
                self.assertEqual(body["user"], user)
                self.assertEqual(body["machine_id"], machine_id())

    def test_trailing_slashes_never_double_the_path_slash(self):
        runs = [
            (["health"], "/v1/health"),
            (["licenses"], "/v1/licenses"),
            (["status"], "/v1/status"),
            (["status", "p1"], "/v1/status/p1"),
            (["reload"], "/v1/admin/reload"),
            (["force-release", "--machine-id", "m"], "/v1/admin/force-release"),
        ]
        for args, path in runs:
            with self.subTest(args=args):
                run_cli([args[0], "--server", self.fake.url + "///"] + args[1:])
                self.assertEqual(self.last()["path"], path)

    def test_status_product_is_one_encoded_segment(self):
        names = {
            "p1": "/v1/status/p1",
            "a/b": "/v1/status/a%2Fb",
            "what?x=1": "/v1/status/what%3Fx=1",
            "c#d": "/v1/status/c%23d",
            "100%": "/v1/status/100%25",
            "two words": "/v1/status/two%20words",
        }
        for name, path in names.items():
            with self.subTest(name=name):
                run_cli(["status", "--server", self.fake.url, name, "ignored"])
                self.assertEqual(self.last()["path"], path)

    def test_flags_stop_at_first_argument(self):
        # status name -server U: the flag is no flag any more; the default server is asked.
        code, out, err = run_cli(["status", "p1", "-server", self.fake.url])
        self.assertEqual(self.fake.requests, [])
        if code == 1 and "server returned" not in err:
            self.assertIn('"http://localhost:8848/v1/status/p1"', err)


class ReplyHandlingTest(unittest.TestCase):
    def test_replies_print_reindented_or_as_they_came(self):
        cases = [
            ('{"b":1,"a":{"y":[1.50,2e0,"<&>"],"x":null},"n":12345678901234567890}',
             '{\n  "a": {\n    "x": null,\n    "y": [\n      1.5,\n      2,\n      "\\u003c\\u0026\\u003e"\n'
             '    ]\n  },\n  "b": 1,\n  "n": 12345678901234567000\n}\n'),
            ("ok", "ok\n"),
            ("", "\n"),
            ("<html>hi</html>\n", "<html>hi</html>\n\n"),
            ("[]", "[]\n"),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                with FakeServer({"/v1/health": (200, {"Content-Type": "text/plain"}, body)}) as fake:
                    self.assertEqual(run_cli(["health", "--server", fake.url]), (0, want, ""))

    def test_error_status_prints_status_and_body(self):
        for status in (400, 404, 500, 503):
            with self.subTest(status=status):
                with FakeServer({"/v1/admin/reload": (status, {}, '{"error":"nope"}\n')}) as fake:
                    self.assertEqual(run_cli(["reload", "--server", fake.url]),
                                     (1, "", 'Error: server returned %d: {"error":"nope"}\n\n' % status))

    def test_transport_failures(self):
        port = closed_port()
        code, out, err = run_cli(["health", "--server", "http://127.0.0.1:%d" % port])
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: Get "http://127.0.0.1:%d/v1/health": dial tcp 127.0.0.1:%d: connect: '
                              'connection refused\n' % (port, port))
        code, out, err = run_cli(["reload", "--server", "ftp://127.0.0.1:%d" % port])
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: Post "ftp://127.0.0.1:%d/v1/admin/reload": unsupported protocol scheme '
                              '"ftp"\n' % port)
        code, out, err = run_cli(["licenses", "--server", "http://bad host"])
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith('Error: parse "http://bad host/v1/licenses": '), err)
        code, _, err = run_cli(["health", "--server", "http:///nohost"])
        self.assertEqual(code, 1)
        self.assertIn("no Host in request URL", err)

    def test_malformed_server_urls_say_what_is_wrong(self):
        cases = {
            "": 'Get "/v1/health": unsupported protocol scheme ""',
            "127.0.0.1:8848": 'parse "127.0.0.1:8848/v1/health": first path segment in URL cannot contain colon',
            "::1": 'parse "::1/v1/health": missing protocol scheme',
            "http://[::1": 'parse "http://[::1/v1/health": missing \']\' in host',
            "http://h:x": 'parse "http://h:x/v1/health": invalid port ":x" after host',
            "http://[::1]:y": 'parse "http://[::1]:y/v1/health": invalid port ":y" after host',
            # never a wrap-around to some other port
            "http://127.0.0.1:65537": 'Get "http://127.0.0.1:65537/v1/health": dial tcp: address 65537: invalid port',
        }
        for server, want in cases.items():
            with self.subTest(server=server):
                self.assertEqual(run_cli(["health", "--server", server]), (1, "", "Error: " + want + "\n"))


class RedirectTest(unittest.TestCase):
    def test_get_follows_redirects(self):
        with FakeServer() as other:
            other.routes["/elsewhere"] = (200, {}, '{"where":"other"}')
            routes = {
                "/v1/health": (302, {"Location": "/moved?x=1"}, ""),
                "/moved?x=1": (301, {"Location": other.url + "/elsewhere"}, ""),
            }
            with FakeServer(routes) as fake:
                self.assertEqual(run_cli(["health", "--server", fake.url]), (0, '{\n  "where": "other"\n}\n', ""))
                self.assertEqual([r["path"] for r in fake.requests], ["/v1/health", "/moved?x=1"])

    def test_redirect_loop_stops_after_ten(self):
        counter = {"n": 0}

        def loop(req):
            counter["n"] += 1
            return 302, {"Location": "/v1/health"}, ""

        with FakeServer({"/v1/health": loop}) as fake:
            code, out, err = run_cli(["health", "--server", fake.url])
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err, 'Error: Get "%s/v1/health": stopped after 10 redirects\n' % fake.url)
            self.assertEqual(counter["n"], 10)

    def test_redirect_without_location_is_the_reply(self):
        with FakeServer({"/v1/health": (302, {}, "moved")}) as fake:
            self.assertEqual(run_cli(["health", "--server", fake.url]), (0, "moved\n", ""))

    def test_post_redirects(self):
        with FakeServer() as other:
            other.routes["/v1/admin/reload"] = (200, {}, '{"ok":true}')
            routes = {
                "/v1/admin/purge-expired": (303, {"Location": "/see-other"}, ""),
                "/see-other": (200, {}, '{"ok":true}'),
                "/v1/admin/reload": (307, {"Location": "/again"}, ""),
                "/again": (308, {"Location": other.url + "/v1/admin/reload"}, ""),
            }
            with FakeServer(routes) as fake:
                # 303: the request becomes a GET without a body
                self.assertEqual(run_cli(["purge-expired", "--server", fake.url, "--admin-key", "k"])[0], 0)
                see = fake.requests[-1]
                self.assertEqual((see["method"], see["path"], see["body"]), ("GET", "/see-other", b""))
                self.assertEqual(see["headers"]["X-API-Key"], "k")
                # 307 and 308: repeated as they were, but the key stays with its own server
                self.assertEqual(run_cli(["reload", "--server", fake.url, "--admin-key", "k"])[0], 0)
                again = fake.requests[-1]
                self.assertEqual((again["method"], again["path"], again["body"]), ("POST", "/again", b"{}"))
                self.assertEqual(again["headers"]["X-API-Key"], "k")
                moved = other.requests[-1]
                self.assertEqual((moved["method"], moved["body"]), ("POST", b"{}"))
                self.assertEqual(moved["headers"]["Content-Type"], "application/json")
                self.assertIsNone(moved["headers"].get("X-API-Key"))


class TLSClientTest(unittest.TestCase):
    """HTTPS against a stand-in server with a test certificate for 127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="calvorent-tls-")
        cls.cert, cls.key = make_cert(cls.tmp, "ip", "IP:127.0.0.1")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cls.cert, cls.key)
        cls.fake = FakeServer({"/v1/health": (200, {}, '{"status":"ok"}')}, tls_context=ctx)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_untrusted_certificate_fails(self):
        env = {"SSL_CERT_FILE": "/nonexistent", "SSL_CERT_DIR": "/nonexistent"}
        for env in ({}, env):
            code, out, err = run_cli(["health", "--server", self.fake.url], env=env)
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: '
                                  'self-signed certificate\n' % self.fake.url)

    def test_trusted_certificate_works_and_name_is_checked(self):
        env = {"SSL_CERT_FILE": self.cert}
        self.assertEqual(run_cli(["health", "--server", self.fake.url], env=env), (0, '{\n  "status": "ok"\n}\n', ""))
        # the certificate names the address, not the host name localhost
        url = "https://localhost:%d" % self.fake.port
        code, out, err = run_cli(["health", "--server", url], env=env)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: '
                              'hostname mismatch\n' % url)

    def test_plain_http_to_tls_port_fails(self):
        code, out, err = run_cli(["health", "--server", "http://127.0.0.1:%d" % self.fake.port])
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith('Error: Get "http://127.0.0.1:%d/v1/health": ' % self.fake.port), err)


def go_indent(obj):
    """A JSON value as the client prints it: two-space indent, sorted members, HTML-safe."""
    text = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n"


def smoke_header(url):
    return "Server:     %s\nMachine ID: %s\n\n" % (url, machine_id())


HEALTHY_STEPS = (
    "  Checkout ... \u2014 new lease, type=floating ok\n"
    "  Heartbeat ... ok\n"
    "  Verify lease in status ... ok\n"
    "  Multi-PID checkout (second process) ... ok\n"
    "  Checkin first process (lease survives) ... ok\n"
    "  Verify lease still active after partial checkin ... ok\n"
    "  Checkin second process (lease released) ... ok\n"
    "  Verify lease released ... ok\n"
)


class SmokeTestStandInTest(unittest.TestCase):
    """Replies the real server does not give: odd values, a server that hands out a new
    lease where it should reuse one, leases that never go away."""

    def test_protocol_against_a_faulty_server(self):
        checkouts = []

        def checkout(req):
            checkouts.append(json.loads(req["body"]))
            if len(checkouts) == 1:
                return 200, {}, '{"lease_id":"L1","lease_type":"node_locked"}'
            return 200, {}, '{"lease_id":"L2","existing":false}'

        ok = (200, {}, '{"status":"ok"}')
        routes = {
            "/v1/health": (200, {}, '{"products":2.5,"leases":1000000}'),
            "/v1/status": (200, {}, json.dumps({"products": [
                "junk", {"product": "expired", "floating_seats": 0, "node_locked_machines": 0},
                {"product": "off", "floating_seats": "3"},
                {"product": "n/l?", "node_locked_machines": 1}, {"product": "later", "floating_seats": 9}]})),
            "/v1/checkout": checkout,
            "/v1/heartbeat": ok,
            "/v1/checkin": ok,
            "/v1/status/n%2Fl%3F": (200, {}, '{"leases":[{"lease_id":"L0"},"x",{"lease_id":"L1"}]}'),
        }
        with FakeServer(routes) as fake:
            code, out, err = run_cli(["test", "--server", fake.url + "/"])
            self.assertEqual((code, err), (1, ""))
            self.assertEqual(out, smoke_header(fake.url) + (
                "  Health check ... \u2014 2.5 product(s), 1e+06 lease(s) ok\n"
                "  Fetch product list ... \u2014 using \"n/l?\" ok\n"
                "  Checkout ... \u2014 new lease, type=node_locked ok\n"
                "  Heartbeat ... ok\n"
                "  Verify lease in status ... ok\n"
                "  Multi-PID checkout (second process) ... FAILED\n"
                "    expected existing lease L1, got L2\n"
                "  Checkin first process (lease survives) ... ok\n"
                "  Verify lease still active after partial checkin ... ok\n"
                "  Checkin second process (lease released) ... ok\n"
                "  Verify lease released ... FAILED\n"
                "    lease L1 still present after full checkin\n"
                "\n8 passed, 2 failed\n"))
            pid = checkouts[0]["pid"]
            self.assertRegex(pid, r"^\d+$")
            self.assertEqual([c["pid"] for c in checkouts], [pid, pid + "-2"])
            for c in checkouts:
                self.assertEqual((c["user"], c["product"], c["machine_id"]), ("smoke-test", "n/l?", machine_id()))
                self.assertRegex(c["client_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            bodies = [(r["path"], r["body"]) for r in fake.requests if r["method"] == "POST"
                      and r["path"] != "/v1/checkout"]
            self.assertEqual(bodies, [
                ("/v1/heartbeat", b'{"lease_id":"L1","pid":"%s"}' % pid.encode()),
                ("/v1/checkin", b'{"lease_id":"L1","pid":"%s"}' % pid.encode()),
                ("/v1/checkin", b'{"lease_id":"L1","pid":"%s-2"}' % pid.encode()),
            ])
            self.assertTrue(all(r["headers"].get("X-API-Key") is None for r in fake.requests))

    def test_early_stops(self):
        cases = [
            # health reply without the counts, status without a product list
            ({"/v1/health": (200, {}, "not json"), "/v1/status": (200, {}, '{"products":null}')},
             [], "  Health check ... \u2014 <nil> product(s), <nil> lease(s) ok\n"
                 "  Fetch product list ... FAILED\n    no products configured on the server\n"
                 "\n1 passed, 1 failed\n"),
            ({"/v1/health": (200, {}, '{"products":1,"leases":0}'),
              "/v1/status": (200, {}, '{"products":[{"product":"p","floating_seats":-1}]}')},
             [], "  Health check ... \u2014 1 product(s), 0 lease(s) ok\n"
                 "  Fetch product list ... FAILED\n"
                 "    no products with available capacity (all licenses may be expired)\n"
                 "\n1 passed, 1 failed\n"),
            ({"/v1/health": (200, {}, '{"products":1,"leases":0}'),
              "/v1/status": (500, {}, "boom")},
             [], "  Health check ... \u2014 1 product(s), 0 lease(s) ok\n"
                 "  Fetch product list ... FAILED\n    server returned 500: boom\n"
                 "\n1 passed, 1 failed\n"),
            # a checkout reply without a lease ID ends the run after the checkout
            ({"/v1/health": (200, {}, '{"products":1,"leases":0}'),
              "/v1/checkout": (200, {}, '{"existing":true,"lease_type":"floating"}')},
             ["--product", "p"], "  Health check ... \u2014 1 product(s), 0 lease(s) ok\n"
                                 "  Using product: p\n"
                                 "  Checkout ... \u2014 existing lease reused, type=floating ok\n"
                                 "\n2 passed, 0 failed\n"),
        ]
        for routes, flags, steps in cases:
            with self.subTest(steps=steps):
                with FakeServer(routes) as fake:
                    code, out, err = run_cli(["test", "--server", fake.url] + flags)
                    self.assertEqual((code, err), (1, ""))
                    self.assertEqual(out, smoke_header(fake.url) + steps)

    def test_health_error_status_aborts(self):
        with FakeServer({"/v1/health": (503, {}, "down")}) as fake:
            self.assertEqual(run_cli(["test", "--server", fake.url]), (1, smoke_header(fake.url) + (
                "  Health check ... FAILED\n"
                "    could not reach server: server returned 503: down\n"
                "\nServer unreachable. Aborting.\n"), ""))

    def test_server_not_running(self):
        url = "http://127.0.0.1:%d" % closed_port()
        code, out, err = run_cli(["test", "--server", url + "//"])
        self.assertEqual((code, err), (1, ""))
        self.assertEqual(out, smoke_header(url) + (
            "  Health check ... FAILED\n"
            "    could not reach server: Get \"%s/v1/health\": dial tcp %s: connect: connection refused\n"
            "\nServer unreachable. Aborting.\n") % (url, url[len("http://"):]))


class RealServerTest(unittest.TestCase):
    """The client commands and the smoke test against the real server."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="calvorent-client-")
        harness.write_license(cls.dir, "p1.lic", id="L-p1", product="p1", type="floating", seats=5,
                              expires="2099-12-31")
        harness.write_license(cls.dir, "odd.lic", id="L-odd", product="a/b?c#d%e <&>", type="floating",
                              seats=1, expires="2099-12-31")
        harness.write_license(cls.dir, "nl.lic", id="L-nl", product="nl", type="node_locked",
                              machines=["WS-1"], expires="2099-12-31")
        harness.write_license(cls.dir, "old.lic", id="L-old", product="old", type="floating", seats=3,
                              expires="2020-01-01")
        cls.server = harness.Server(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cli(self, args, **kw):
        return run_cli([args[0], "--server", self.server.url] + list(args[1:]), **kw)

    def assertPrints(self, args, path):
        status, body = self.server.get_json(path)
        self.assertEqual(status, 200)
        self.assertEqual(self.cli(args), (0, go_indent(body), ""))

    def test_queries_print_the_server_reply(self):
        self.assertPrints(["health"], "/v1/health")
        self.assertPrints(["licenses"], "/v1/licenses")
        self.assertPrints(["status"], "/v1/status")
        self.assertPrints(["status", "p1"], "/v1/status/p1")
        self.assertPrints(["status", "a/b?c#d%e <&>"], "/v1/status/a%2Fb%3Fc%23d%25e%20%3C%26%3E")
        out = self.cli(["status", "a/b?c#d%e <&>"])[1]
        self.assertIn('"product": "a/b?c#d%e \\u003c\\u0026\\u003e"', out)

    def test_unknown_product(self):
        self.assertEqual(self.cli(["status", "nope"]),
                         (1, "", 'Error: server returned 404: {"error":"unknown product: nope"}\n\n'))

    def test_trailing_slash_server(self):
        status, body = self.server.get_json("/v1/health")
        self.assertEqual(run_cli(["health", "--server", self.server.url + "/"]), (0, go_indent(body), ""))

    def test_checkout_then_force_release(self):
        code, out, err = self.cli(["checkout", "--product", "nl", "--user", "alice", "--machine-id", "WS-1"])
        self.assertEqual((code, err), (0, ""))
        reply = json.loads(out)
        self.assertEqual(out, go_indent(reply))
        self.assertEqual(reply["lease_type"], "node_locked")
        _, st = self.server.get_json("/v1/status/nl")
        [lease] = st["leases"]
        self.assertEqual((lease["lease_id"], lease["user"], lease["machine_id"]), (reply["lease_id"], "alice", "WS-1"))
        self.assertEqual(list(lease["processes"]), [lease["processes"][p]["pid"] for p in lease["processes"]])

        code, out, err = self.cli(["force-release", "--lease-id", reply["lease_id"], "--machine-id", "other"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, go_indent(json.loads(out)))
        self.assertEqual(self.server.get_json("/v1/status/nl")[1]["leases"], [])

    def test_checkout_defaults_to_this_machine(self):
        code, out, err = self.cli(["checkout", "--product", "p1"], env={"USER": "carol"})
        self.assertEqual((code, err), (0, ""))
        lease_id = json.loads(out)["lease_id"]
        _, st = self.server.get_json("/v1/status/p1")
        lease = [l for l in st["leases"] if l["lease_id"] == lease_id][0]
        self.assertEqual((lease["user"], lease["machine_id"]), ("carol", machine_id()))
        self.assertEqual(self.cli(["force-release", "--machine-id", machine_id(), "--product", "p1"])[0], 0)
        self.assertEqual(self.server.get_json("/v1/status/p1")[1]["leases"], [])

    def test_checkout_refused(self):
        code, out, err = self.cli(["checkout", "--product", "old"])
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: server returned 403: {"error":"all licenses for this product have expired"}\n\n')

    def test_smoke_test_healthy_twice(self):
        for _ in range(2):
            code, out, err = self.cli(["test"])
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(out, smoke_header(self.server.url) + (
                "  Health check ... \u2014 4 product(s), 0 lease(s) ok\n"
                "  Fetch product list ... \u2014 using \"a/b?c#d%e <&>\" ok\n" + HEALTHY_STEPS + "\n10 passed, 0 failed\n"))
        _, health = self.server.get_json("/v1/health")
        self.assertEqual(health["leases"], 0)

    def test_smoke_test_with_product(self):
        code, out, err = run_cli(["test", "--server", self.server.url + "///", "--product", "p1"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, smoke_header(self.server.url) + (
            "  Health check ... \u2014 4 product(s), 0 lease(s) ok\n"
            "  Using product: p1\n" + HEALTHY_STEPS + "\n9 passed, 0 failed\n"))
        self.assertEqual(self.server.get_json("/v1/status/p1")[1]["leases"], [])

    def test_smoke_test_through_a_server_list(self):
        # A server that cannot be reached is passed over for every step.
        dead = "http://127.0.0.1:%d" % harness.free_port()
        code, out, err = run_cli(["test", "--server", ",%s/,%s//" % (dead, self.server.url), "--product", "p1"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, smoke_header(dead + "," + self.server.url) + (
            "  Health check ... \u2014 4 product(s), 0 lease(s) ok\n"
            "  Using product: p1\n" + HEALTHY_STEPS + "\n9 passed, 0 failed\n"))
        code, out, err = run_cli(["test", "--server", "%s,%s" % (dead, dead)])
        self.assertEqual((code, err), (1, ""))
        self.assertTrue(out.startswith(smoke_header(dead + "," + dead) + "  Health check ... FAILED\n"
                                       "    could not reach server: "), out)
        self.assertTrue(out.endswith("\nServer unreachable. Aborting.\n"), out)

    def test_smoke_test_unknown_product(self):
        code, out, err = self.cli(["test", "--product", "nope"])
        self.assertEqual((code, err), (1, ""))
        self.assertEqual(out, smoke_header(self.server.url) + (
            "  Health check ... \u2014 4 product(s), 0 lease(s) ok\n"
            "  Using product: nope\n"
            "  Checkout ... FAILED\n"
            "    server returned 404: {\"error\":\"unknown product: nope\"}\n\n"
            "\n1 passed, 1 failed\n"))

    def test_smoke_test_reuses_an_existing_lease(self):
        status, lease = self.server.post_json("/v1/checkout", {
            "product": "p1", "user": "smoke-test", "machine_id": machine_id(), "pid": "999",
            "client_time": "2025-06-30T10:00:00Z"})
        self.assertEqual(status, 200)
        try:
            code, out, err = self.cli(["test", "--product", "p1"])
            self.assertEqual((code, err), (1, ""))
            self.assertIn("  Checkout ... \u2014 existing lease reused, type=floating ok\n", out)
            self.assertIn("  Verify lease released ... FAILED\n    lease %s still present after full checkin\n"
                          % lease["lease_id"], out)
            self.assertTrue(out.endswith("\n8 passed, 1 failed\n"), out)
        finally:
            self.server.post_json("/v1/checkin", {"lease_id": lease["lease_id"], "pid": "999"})


class SmokeTestServersTest(unittest.TestCase):
    def test_only_expired_products(self):
        with harness.Server() as server:
            harness.write_license(server.dir, "old.lic", id="L1", product="old", type="floating", seats=2,
                                  expires="2020-01-01")
            harness.write_license(server.dir, "nl.lic", id="L2", product="nl-old", type="node_locked",
                                  machines=["m"], expires="2021-05-05")
            self.assertEqual(run_cli(["reload", "--server", server.url])[0], 0)
            code, out, err = run_cli(["test", "--server", server.url])
            self.assertEqual((code, err), (1, ""))
            self.assertEqual(out, smoke_header(server.url) + (
                "  Health check ... \u2014 2 product(s), 0 lease(s) ok\n"
                "  Fetch product list ... FAILED\n"
                "    no products with available capacity (all licenses may be expired)\n"
                "\n1 passed, 1 failed\n"))

    def test_no_products(self):
        with harness.Server() as server:
            code, out, err = run_cli(["test", "--server", server.url])
            self.assertEqual((code, err), (1, ""))
            self.assertEqual(out, smoke_header(server.url) + (
                "  Health check ... \u2014 0 product(s), 0 lease(s) ok\n"
                "  Fetch product list ... FAILED\n"
                "    no products configured on the server\n"
                "\n1 passed, 1 failed\n"))


class AdminKeyTest(unittest.TestCase):
    def test_admin_commands_need_the_key(self):
        with harness.Server(extra_args=["--admin-key", "k3y"]) as server:
            for args in (["reload"], ["purge-expired"], ["force-release", "--machine-id", "m"], ["shutdown"]):
                for key in ([], ["--admin-key", "wrong"]):
                    with self.subTest(args=args, key=key):
                        self.assertEqual(run_cli([args[0], "--server", server.url] + args[1:] + key),
                                         (1, "", 'Error: server returned 401: {"error":"admin API key required"}'
                                                 "\n\n"))
            for cmd in ("reload", "purge-expired"):
                code, out, err = run_cli([cmd, "--server", server.url, "--admin-key", "k3y"])
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, go_indent(json.loads(out)))
            code, out, err = run_cli(["shutdown", "--server", server.url, "--admin-key", "k3y"])
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(out, go_indent(json.loads(out)))
            self.assertEqual(server.wait_exit(), 0)


class DispatchToServeTest(unittest.TestCase):
    def test_dash_h_prints_serve_flags(self):
        code, out, err = run_cli(["-h"])
        self.assertEqual((code, out), (0, ""))
        self.assertTrue(err.startswith("Usage of serve:\n"), err)
        self.assertIn("  -addr string\n", err)

    def test_leading_flag_starts_server(self):
        tmp = tempfile.mkdtemp(prefix="calvorent-dispatch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port = harness.free_port()
        proc = harness.ServerProcess(["-addr", "127.0.0.1:%d" % port], cwd=tmp)
        self.addCleanup(proc.stop)
        rec = proc.wait_record("server starting")
        self.assertEqual(rec["addr"], "127.0.0.1:%d" % port)
        url = "http://127.0.0.1:%d" % port
        harness.wait_for(lambda: run_cli(["health", "--server", url])[0] == 0, what="health")
        health = json.loads(run_cli(["health", "--server", url])[1])
        self.assertEqual(health["error"], "licenses directory not found")
        self.assertEqual(run_cli(["shutdown", "--server", url])[0], 0)
        self.assertEqual(proc.wait_exit(), 0)

    def test_no_arguments_start_the_default_server(self):
        tmp = tempfile.mkdtemp(prefix="calvorent-dispatch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        proc = harness.ServerProcess([], cwd=tmp)
        self.addCleanup(proc.stop)
        # Port 8848 may be taken on a shared machine; either way the server ran.
        rec = harness.wait_for(lambda: proc.find("server starting") or proc.find("failed to acquire system lock"),
                               what="serve to start")[0]
        if rec["msg"] == "server starting":
            self.assertEqual(rec["addr"], ":8848")
            self.assertEqual(rec["license_files"], 0)


class TLSServerTest(unittest.TestCase):
    """HTTPS against the real server with a test certificate."""

    def test_https(self):
        tmp = tempfile.mkdtemp(prefix="calvorent-tls-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = make_cert(tmp, "srv", "IP:127.0.0.1,DNS:localhost")
        lic = os.path.join(tmp, "licenses")
        os.mkdir(lic)
        harness.write_license(lic, "p1.lic", id="L1", product="p1", type="floating", seats=1, expires="2099-12-31")
        with harness.Server(lic, extra_args=["--tls-cert", cert, "--tls-key", key], tls=True) as server:
            code, out, err = run_cli(["health", "--server", server.url])
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: '
                                  'self-signed certificate\n' % server.url)
            code, out, err = run_cli(["test", "--server", server.url])
            self.assertEqual(code, 1)
            self.assertIn("  Health check ... FAILED\n    could not reach server: Get", out)
            trusted = {"SSL_CERT_FILE": cert}
            for url in (server.url, "https://localhost:%d" % server.port):
                code, out, err = run_cli(["health", "--server", url], env=trusted)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(json.loads(out)["status"], "ok")
            code, out, err = run_cli(["test", "--server", server.url], env=trusted)
            self.assertEqual((code, err), (0, ""))
            self.assertTrue(out.endswith("\n10 passed, 0 failed\n"), out)



class PrivateCA:
    """A CA of the test's own and server certificates it issues, expired ones included."""

    def __init__(self, directory):
        self.dir = directory
        self.cert = os.path.join(directory, "ca.pem")
        self.key = os.path.join(directory, "ca.key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=calvorent test CA")
        with open(os.path.join(directory, "index.txt"), "w"):
            pass
        with open(os.path.join(directory, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(directory, "ca.cnf")
        with open(self.config, "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                    "serial = %s/serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                    "unique_subject = no\n[p]\ncommonName = supplied\n" % (directory, directory, directory))

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    def issue(self, name, san, start="-1d", end="+2d"):
        """A key and certificate for `san`, valid from `start` to `end` (days from now)."""
        key = os.path.join(self.dir, name + ".key")
        csr = os.path.join(self.dir, name + ".csr")
        cert = os.path.join(self.dir, name + ".pem")
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san)
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda d: (now + datetime.timedelta(days=int(d[:-1]))).strftime("%Y%m%d%H%M%SZ")
        self._openssl("ca", "-batch", "-config", self.config, "-cert", self.cert, "-keyfile", self.key,
                      "-in", csr, "-out", cert, "-notext", "-startdate", stamp(start), "-enddate", stamp(end))
        return cert, key


def serve_tls(test, directory, cert, key):
    """The server on HTTPS with `cert`, a license in a new folder under `directory`, and
    stopped when `test` ends."""
    lic = tempfile.mkdtemp(prefix="licenses-", dir=directory)
    harness.write_license(lic, "p1.lic", id="L1", product="p1", type="floating", seats=1, expires="2099-12-31")
    server = harness.Server(lic, extra_args=["--tls-cert", cert, "--tls-key", key], tls=True)
    test.addCleanup(server.close)
    return server


class CAFileTest(unittest.TestCase):
    """--ca-file: the real server with certificates of a private CA."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="calvorent-ca-")
        cls.ca = PrivateCA(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, cert, key):
        return "https://localhost:%d" % serve_tls(self, self.tmp, cert, key).port

    def test_trusted_through_the_ca_file(self):
        url = self.serve(*self.ca.issue("good", "DNS:localhost,IP:127.0.0.1"))
        code, out, err = run_cli(["health", "--server", url, "--ca-file", self.ca.cert])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["status"], "ok")
        code, out, err = run_cli(["test", "--server", url, "--ca-file", self.ca.cert])
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("\n10 passed, 0 failed\n"), out)
        # Without the CA file the same certificate is not trusted.
        code, out, err = run_cli(["health", "--server", url])
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: '
                              'unable to get local issuer certificate\n' % url)

    def test_refused_certificates(self):
        cases = [
            ("other", "DNS:other.example", "hostname mismatch"),
            ("expired", "DNS:localhost", "certificate has expired"),
        ]
        for name, san, why in cases:
            with self.subTest(name):
                start, end = ("-10d", "-1d") if name == "expired" else ("-1d", "+2d")
                url = self.serve(*self.ca.issue(name, san, start, end))
                code, out, err = run_cli(["health", "--server", url, "--ca-file", self.ca.cert])
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: %s\n'
                                      % (url, why))

    def test_unreadable_ca_file(self):
        missing = os.path.join(self.tmp, "missing.pem")
        code, out, err = run_cli(["health", "--server", "https://localhost:1", "--ca-file", missing])
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith('Error: Get "https://localhost:1/v1/health": tls: reading CA file "%s": '
                                       % missing), err)


if __name__ == "__main__":
    unittest.main()
