"""The command-line client against servers that misbehave, and its admin key file: replies
over 64 MiB refused, deep nesting printed as it came, control characters of error bodies
escaped on a terminal, the key read from CALVORENT_ADMIN_KEY_FILE."""
import os
import pty
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import run_cli
from test_client import FakeServer

MIB = 1 << 20
TOO_LARGE = "reply body larger than 64 MiB refused"


class RawServer:
    """Answers every connection with `reply(send)`, which writes raw bytes until done or
    until the client goes away."""

    def __init__(self, reply):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.reply = reply
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)

                def send(data):
                    conn.sendall(data)
                    self.sent += len(data)
                try:
                    self.reply(send)
                except OSError:
                    pass

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def close(self):
        self.sock.close()


def stream(head, chunk, total):
    def reply(send):
        send(head)
        for _ in range(total // len(chunk)):
            send(chunk)
    return reply


class ReplyLimitTest(unittest.TestCase):
    def test_replies_over_64_mib_are_refused(self):
        block = b"a" * MIB
        chunk = b"%x\r\n" % MIB + block + b"\r\n"
        cases = {
            "announced length": stream(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (64 * MIB + 1), block,
                                       64 * MIB + MIB),
            "chunked": stream(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 400 * len(chunk)),
            "until close": stream(b"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", block, 400 * MIB),
        }
        for name, reply in cases.items():
            with self.subTest(name):
                server = RawServer(reply)
                self.addCleanup(server.close)
                code, out, err = run_cli(["health", "--server", server.url], timeout=120)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, 'Error: Get "%s/v1/health": %s\n' % (server.url, TOO_LARGE))
                # Refused while it streams: far less than the 400 MiB on offer was taken.
                self.assertLess(server.sent, 100 * MIB)

    def test_a_reply_of_64_mib_is_read(self):
        body = b"b" * (64 * MIB)
        server = RawServer(lambda send: send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body))
        self.addCleanup(server.close)
        p = subprocess.run([harness.BIN, "health", "--server", server.url], capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(len(p.stdout), 64 * MIB + 1)

    def test_nesting_deeper_than_1000_prints_as_it_came(self):
        for depth, indented in ((1000, True), (1001, False), (100000, False)):
            body = "[" * depth + "]" * depth
            with self.subTest(depth=depth):
                with FakeServer({"/v1/health": (200, {}, body)}) as fake:
                    code, out, err = run_cli(["health", "--server", fake.url])
                self.assertEqual((code, err), (0, ""))
                if indented:
                    lines = out.splitlines()
                    self.assertEqual(len(lines), 2 * depth - 1)
                    self.assertEqual(lines[depth - 1], " " * (2 * (depth - 1)) + "[]")
                else:
                    self.assertEqual(out, body + "\n")


class ErrorBodyOnTerminalTest(unittest.TestCase):
    BODY = '{"error":"x"}\x1b[2J\x1b]0;title\x07\r\x9b\tend\n'

    def run_on_terminal(self, url):
        """Runs reload with standard error on a terminal; returns (status, what it showed)."""
        leader, follower = pty.openpty()
        try:
            p = subprocess.run([harness.BIN, "reload", "--server", url], stdout=subprocess.PIPE,
                               stderr=follower, timeout=30)
            os.close(follower)
            follower = None
            shown = b""
            while True:
                try:
                    data = os.read(leader, 65536)
                except OSError:
                    break
                if not data:
                    break
                shown += data
            return p.returncode, shown.decode("utf-8")
        finally:
            if follower is not None:
                os.close(follower)
            os.close(leader)

    def test_control_characters_are_escaped_on_a_terminal_only(self):
        with FakeServer({"/v1/admin/reload": (400, {}, self.BODY)}) as fake:
            code, shown = self.run_on_terminal(fake.url)
            self.assertEqual(code, 1)
            # The terminal turns each line end into CR LF.
            self.assertEqual(shown, 'Error: server returned 400: {"error":"x"}\\x1b[2J\\x1b]0;title\\a\\r\\u009b\tend'
                                    '\r\n\r\n')
            # Into a pipe or file the text goes as it came.
            self.assertEqual(run_cli(["reload", "--server", fake.url]),
                             (1, "", "Error: server returned 400: " + self.BODY + "\n"))


class AdminKeyFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="calvorent-keyfile-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key_file = os.path.join(self.dir, "admin.key")
        with open(self.key_file, "w") as f:
            f.write("  k3y\n")
        os.chmod(self.key_file, 0o600)

    def test_client_commands_read_the_key_file(self):
        env = {"CALVORENT_ADMIN_KEY_FILE": self.key_file}
        with harness.Server(extra_args=["--admin-key", "k3y"]) as server:
            for args in (["reload"], ["purge-expired"], ["force-release", "--machine-id", "m"]):
                with self.subTest(args=args):
                    code, out, err = run_cli([args[0], "--server", server.url] + args[1:], env=env)
                    self.assertEqual((code, err), (0, ""))
                    self.assertIn('"status"', out)
            # The flag wins over the file.
            self.assertEqual(run_cli(["reload", "--server", server.url, "--admin-key", "wrong"], env=env),
                             (1, "", 'Error: server returned 401: {"error":"admin API key required"}\n\n'))
            # An unreadable file ends the admin command before any request.
            missing = os.path.join(self.dir, "missing.key")
            with FakeServer() as fake:
                code, out, err = run_cli(["reload", "--server", fake.url],
                                         env={"CALVORENT_ADMIN_KEY_FILE": missing})
                self.assertEqual(fake.requests, [])
            self.assertEqual((code, out), (1, ""))
            self.assertTrue(err.startswith("Error reading admin key file %s: " % missing), err)
            self.assertTrue(err.endswith("\n") and err.count("\n") == 1, err)
            # Commands that send no key never read it.
            code, _, err = run_cli(["health", "--server", server.url], env={"CALVORENT_ADMIN_KEY_FILE": missing})
            self.assertEqual((code, err), (0, ""))
            code, _, err = run_cli(["shutdown", "--server", server.url], env=env)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(server.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
