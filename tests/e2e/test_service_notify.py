"""The server under a service manager: readiness, stopping and watchdog notices sent as
datagrams to the socket named by NOTIFY_SOCKET (a path or an abstract name)."""
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest
import uuid

from harness import Server, run_cli, wait_for


class NotifySocket:
    """A datagram socket standing in for the service manager."""

    def __init__(self, abstract=False):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-notify-")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "calvorent-notify-" + uuid.uuid4().hex
            self.sock.bind("\0" + name)
            self.env_value = "@" + name
        else:
            path = os.path.join(self.tmp, "notify")
            self.sock.bind(path)
            self.env_value = path
        self.messages = []

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        self.messages.append(data.decode())
        return self.messages[-1]

    def wait_for(self, message, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.receive(max(0.01, deadline - time.monotonic())) == message:
                return
        raise AssertionError("no %r among %r" % (message, self.messages))

    def drain(self):
        while self.receive(0.05) is not None:
            pass
        return self.messages

    def close(self):
        self.sock.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class NotifyTest(unittest.TestCase):
    def notify_socket(self, abstract=False):
        s = NotifySocket(abstract)
        self.addCleanup(s.close)
        return s

    def start(self, env, extra_args=()):
        srv = Server(env=env, extra_args=extra_args, wait=False)
        self.addCleanup(srv.close)
        return srv

    def test_ready_once_listening_and_stopping_on_each_stop(self):
        def sigterm(srv):
            srv.signal(signal.SIGTERM)

        def sigint(srv):
            srv.signal(signal.SIGINT)

        def api(srv):
            self.assertEqual(srv.post_json("/v1/admin/shutdown")[0], 200)

        for abstract in (False, True):
            for stop in (sigterm, sigint, api):
                with self.subTest(abstract=abstract, stop=stop.__name__):
                    ns = self.notify_socket(abstract)
                    srv = self.start({"NOTIFY_SOCKET": ns.env_value})
                    ns.wait_for("READY=1")
                    # Ready means listening: the first request after the notice is served.
                    self.assertEqual(srv.get_json("/v1/health")[0], 200)
                    stop(srv)
                    ns.wait_for("STOPPING=1")
                    self.assertEqual(srv.wait_exit(), 0)
                    self.assertEqual(ns.drain(), ["READY=1", "STOPPING=1"])
                    names = [r["msg"] for r in srv.records()]
                    self.assertIn("server stopped", names)

    def test_reload_signal_keeps_serving(self):
        ns = self.notify_socket()
        srv = self.start({"NOTIFY_SOCKET": ns.env_value})
        ns.wait_for("READY=1")
        srv.signal(signal.SIGHUP)
        wait_for(lambda: srv.find("licenses reloaded"), what="reload record")
        self.assertIsNone(srv.proc.poll())
        srv.signal(signal.SIGTERM)
        ns.wait_for("STOPPING=1")
        self.assertEqual(srv.wait_exit(), 0)

    def test_watchdog_notices_at_half_the_interval(self):
        ns = self.notify_socket()
        srv = self.start({"NOTIFY_SOCKET": ns.env_value, "WATCHDOG_USEC": "200000"})
        ns.wait_for("READY=1")
        for _ in range(3):
            ns.wait_for("WATCHDOG=1")
        srv.signal(signal.SIGTERM)
        ns.wait_for("STOPPING=1")
        self.assertEqual(srv.wait_exit(), 0)
        # No keep-alive notice before readiness, none after stopping.
        messages = ns.drain()
        self.assertEqual(messages[0], "READY=1")
        self.assertEqual(messages[-1], "STOPPING=1")
        self.assertEqual(set(messages[1:-1]), {"WATCHDOG=1"})

    def test_watchdog_settings_that_are_not_for_this_server(self):
        # WATCHDOG_PID naming another process, a zero or unreadable interval: no notices.
        cases = [
            {"WATCHDOG_USEC": "100000", "WATCHDOG_PID": "1"},
            {"WATCHDOG_USEC": "0"},
            {"WATCHDOG_USEC": "100ms"},
        ]
        for extra in cases:
            with self.subTest(**extra):
                ns = self.notify_socket()
                srv = self.start(dict(extra, NOTIFY_SOCKET=ns.env_value))
                ns.wait_for("READY=1")
                # Ten intervals of the first case without a notice.
                time.sleep(1.0)
                srv.signal(signal.SIGTERM)
                ns.wait_for("STOPPING=1")
                self.assertEqual(srv.wait_exit(), 0)
                self.assertEqual(ns.drain(), ["READY=1", "STOPPING=1"])

    def test_unusable_notify_socket_does_not_stop_the_server(self):
        tmp = tempfile.mkdtemp(prefix="calvorent-notify-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for value in (os.path.join(tmp, "missing"), "relative/notify", "@" + "x" * 200):
            with self.subTest(value=value):
                srv = self.start({"NOTIFY_SOCKET": value, "WATCHDOG_USEC": "100000"})
                srv.wait_ready()
                self.assertEqual(srv.get_json("/v1/health")[0], 200)
                srv.signal(signal.SIGTERM)
                self.assertEqual(srv.wait_exit(), 0)


class ServiceCommandTest(unittest.TestCase):
    def test_service_command_is_windows_only(self):
        for args in (["service", "install"], ["service", "uninstall"], ["service"]):
            with self.subTest(args=args):
                code, out, err = run_cli(args)
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "Error: the service command is only available on Windows\n")


if __name__ == "__main__":
    unittest.main()
