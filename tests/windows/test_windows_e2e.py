"""The Windows executable under Wine, as an operator would run it: the server starts
on a loopback port, the smoke test passes against it, a second instance on the same
port is turned away by the system lock, and the server stops cleanly on Ctrl+C (Wine
delivers SIGINT to a console program as a Ctrl+C event) with its PID lock file
removed. Also the limit of this build: its server serves no HTTPS (the client's HTTPS is
in test_windows_https)."""
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import Server, ServerProcess, free_port, run_cli, wait_for, write_license  # noqa: E402

# Starting a Windows program under Wine takes a few seconds.
START_TIMEOUT = 90.0


class WindowsServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-windows-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        write_license(self.tmp, "win.lic", id="WIN-1", product="win-product", type="floating",
                      version=1, seats=5, expires="2099-12-31")

    def test_serve_smoke_second_instance_and_clean_stop(self):
        srv = Server(licenses_dir=self.tmp, wait=False)
        self.addCleanup(srv.stop)
        srv.wait_ready(timeout=START_TIMEOUT)
        srv.wait_record("server starting", timeout=START_TIMEOUT)

        lock = srv.find("acquired system lock")[0]
        self.assertEqual(lock["mutex"], "Global\\calvorent-license-server-%d" % srv.port)
        self.assertEqual(lock["port"], str(srv.port))
        srv.wait_record("SIGHUP not available on Windows — use POST /v1/admin/reload to reload licenses")
        self.assertEqual(srv.find("server starting")[0]["tls"], False)
        lock_file = os.path.join(self.tmp, ".calvorent-lock")
        with open(lock_file) as f:
            self.assertRegex(f.read(), r"^[1-9][0-9]*$")
        # Paths in the log use the Windows separator.
        acquired = srv.find("acquired lock")[0]
        self.assertTrue(acquired["lock_file"].endswith("\\.calvorent-lock"), acquired["lock_file"])

        code, out, err = run_cli(["test", "--server", srv.url], timeout=180)
        out = out.replace("\r\n", "\n")  # the console's line ends
        self.assertEqual(code, 0, out + err)
        self.assertIn("\n10 passed, 0 failed\n", out)
        machine = re.search(r"^Machine ID: (.*)$", out, re.M)
        self.assertIsNotNone(machine, out)
        self.assertRegex(machine.group(1), r"^[0-9a-fA-F-]{36}$")  # the machine GUID

        other = tempfile.mkdtemp(prefix="calvorent-windows-other-")
        self.addCleanup(shutil.rmtree, other, True)
        second = ServerProcess(["serve", "--licenses", other, "--addr", srv.addr])
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(timeout=START_TIMEOUT), 1)
        failed = [r for r in second.records() if r.get("msg") == "failed to acquire system lock"]
        self.assertEqual(len(failed), 1, second.lines)
        self.assertIn("system lock held by another instance", failed[0]["error"])
        self.assertFalse(os.path.exists(os.path.join(other, ".calvorent-lock")))

        srv.signal(signal.SIGINT)
        self.assertEqual(srv.wait_exit(timeout=START_TIMEOUT), 0, "\n".join(srv.lines))
        names = [r["msg"] for r in srv.records()]
        self.assertIn("shutting down via signal...", names)
        self.assertLess(names.index("server stopped"), names.index("released lock"))
        self.assertFalse(os.path.exists(lock_file))

    def test_https_is_refused_not_served_as_http(self):
        port = free_port()
        proc = ServerProcess(["serve", "--licenses", self.tmp, "--addr", "127.0.0.1:%d" % port,
                              "--tls-cert", "cert.pem", "--tls-key", "key.pem"])
        self.addCleanup(proc.stop)
        self.assertEqual(proc.wait_exit(timeout=START_TIMEOUT), 1)
        self.assertIn(b"Error: HTTPS is not available in the Windows build of this program", proc.stderr)
        self.assertEqual(proc.records(), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".calvorent-lock")))

    def test_lock_file_of_a_reused_process_id_is_stale(self):
        """Windows gives a process ID out again at once: a lock file whose ID now names a
        process started after the file was written is stale, while one written after
        that process started is its own."""
        other = tempfile.mkdtemp(prefix="calvorent-windows-other-")
        self.addCleanup(shutil.rmtree, other, True)
        running = Server(licenses_dir=other, wait=False)
        self.addCleanup(running.stop)
        running.wait_ready(timeout=START_TIMEOUT)
        with open(os.path.join(other, ".calvorent-lock")) as f:
            pid = int(f.read())
        lock_file = os.path.join(self.tmp, ".calvorent-lock")
        with open(lock_file, "w") as f:
            f.write(str(pid))

        held = ServerProcess(["serve", "--licenses", self.tmp, "--addr", "127.0.0.1:%d" % free_port()])
        self.addCleanup(held.stop)
        self.assertEqual(held.wait_exit(timeout=START_TIMEOUT), 1)
        failed = [r for r in held.records() if r.get("msg") == "failed to lock directory"]
        self.assertEqual(len(failed), 1, held.lines)
        self.assertTrue(failed[0]["error"].endswith(" is held by running process %d" % pid), failed[0])

        # The same file dated a day back: written before that process existed.
        day_ago = os.path.getmtime(lock_file) - 86400
        os.utime(lock_file, (day_ago, day_ago))
        srv = Server(licenses_dir=self.tmp, wait=False)
        self.addCleanup(srv.stop)
        srv.wait_ready(timeout=START_TIMEOUT)
        self.assertEqual(srv.wait_record("removing stale lock file")["stale_pid"], pid)
        srv.wait_record("acquired lock after stale cleanup")
        self.assertIsNone(running.proc.poll())  # the other process lives on


if __name__ == "__main__":
    unittest.main()
