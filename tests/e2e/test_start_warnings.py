"""What the server warns about at start (an empty or widely readable admin key file, half
a TLS setup), and a standard output whose reader went away, which must not end it."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Server, wait_for, write_license

EMPTY_KEY = "admin key file is empty — admin endpoints need no key"
OPEN_KEY = "admin key file can be read by other users — allow only its owner to read it"
HALF_TLS = "only one of --tls-cert and --tls-key given — serving plain HTTP"
WARNINGS = (EMPTY_KEY, OPEN_KEY, HALF_TLS)


class StartWarningsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-warn-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def key_file(self, content, mode):
        path = os.path.join(self.dir, "key-%d" % len(os.listdir(self.dir)))
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def start(self, extra_args=(), env=None):
        server = Server(extra_args=extra_args, env=env)
        self.addCleanup(server.close)
        server.wait_record("server starting")
        # The warnings follow the license records; a health answer means they are out.
        self.assertEqual(server.request("GET", "/v1/health")[0], 200)
        time.sleep(0.2)
        return server

    def warnings(self, server):
        return {r["msg"]: r for r in server.records() if r["msg"] in WARNINGS}

    def test_start_up_warnings(self):
        cases = [
            ("no key file, no TLS flags", [], None, set(), False),
            ("private key file", [], self.key_file("k3y\n", 0o600), set(), True),
            ("empty key file", [], self.key_file(" \n\t", 0o600), {EMPTY_KEY}, False),
            ("key file others can read", [], self.key_file("k3y", 0o644), {OPEN_KEY}, True),
            ("group can read", [], self.key_file("k3y", 0o640), {OPEN_KEY}, True),
            ("empty and open", [], self.key_file("", 0o604), {EMPTY_KEY, OPEN_KEY}, False),
            ("flag wins, file unread", ["--admin-key", "k"], self.key_file("", 0o644), set(), True),
            ("certificate only", ["--tls-cert", "/nonexistent/c.pem"], None, {HALF_TLS}, False),
            ("key only", ["--tls-key", "/nonexistent/k.pem"], None, {HALF_TLS}, False),
        ]
        for name, args, key_file, want, admin_auth in cases:
            with self.subTest(name):
                env = {"CALVORENT_ADMIN_KEY_FILE": key_file} if key_file else None
                server = self.start(args, env)
                got = self.warnings(server)
                self.assertEqual(set(got), want)
                for msg, rec in got.items():
                    self.assertEqual(rec["level"], "WARN")
                    if msg == HALF_TLS:
                        self.assertEqual(list(rec)[3:], ["tls_cert", "tls_key"])
                    else:
                        self.assertEqual((list(rec)[3:], rec["file"]), (["file"], key_file))
                starting = server.find("server starting")[0]
                self.assertIs(starting["tls"], False)
                self.assertIs(starting["admin_auth"], admin_auth)
                server.close()


class BrokenStdoutTest(unittest.TestCase):
    def test_server_outlives_a_closed_standard_output(self):
        d = tempfile.mkdtemp(prefix="calvorent-pipe-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "float.lic", id="F1", product="Design", type="floating", seats=5, expires="2099-12-31")
        port = harness.free_port()
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([harness.BIN, "serve", "--licenses", d, "--addr", "127.0.0.1:%d" % port],
                                stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for(listening, what="server to listen")
        os.close(read_end)  # the reader goes away; every later log line meets a broken pipe

        client = Server.__new__(Server)
        client.port = port
        for i in range(5):
            status, _, body = client.request("POST", "/v1/checkout", body={
                "product": "Design", "user": "u", "machine_id": "M%d" % i, "pid": "1",
                "client_time": "2025-06-30T10:00:00Z"})
            self.assertEqual(status, 200, body)
        status, _, body = client.request("GET", "/v1/status/Design")
        self.assertEqual((status, len(json.loads(body)["leases"])), (200, 5))
        self.assertIsNone(proc.poll())

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(os.path.join(d, ".calvorent-lock")))
        with open(os.path.join(d, ".leases")) as f:
            self.assertEqual(len(json.load(f)), 5)


if __name__ == "__main__":
    unittest.main()
