"""The Windows service under Wine's service manager, as an operator sets it up: service
install, a start through the service manager (sc start), the smoke test against it, the
daily log file, a stop through the service manager with the PID lock file removed, and
service uninstall. Also the default licenses folder, a licenses path with a space and a
trailing backslash surviving the service's command line, the admin key file, the
refusal of an admin key in that command line, a failed start explained in the log, and
the Windows zip followed as its README says."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import free_port, run_cli, wait_for, write_license  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXE = os.environ.get("CALVORENT_EXE")
WINE_RUN = os.environ.get("CALVORENT_WINE_RUN")
PREFIX = os.environ.get("CALVORENT_WINEPREFIX")
TIMEOUT = 120.0


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def sc(*args):
    p = subprocess.run(["bash", WINE_RUN, PREFIX, "sc"] + list(args), capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def config(name):
    """The service's registry entry (Wine's sc has no qc): value name -> text."""
    p = subprocess.run(["bash", WINE_RUN, PREFIX, "reg", "query",
                        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name],
                       capture_output=True, timeout=TIMEOUT)
    out = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            out[m.group(1)] = m.group(3).strip()
    return out


def post(url, headers=None):
    req = urllib.request.Request(url, data=b"", method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status
    except urllib.error.HTTPError as e:
        return e.code


def state(name):
    code, out = sc("query", name)
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else None


@unittest.skipUnless(WINE_RUN and PREFIX, "needs CALVORENT_WINE_RUN and CALVORENT_WINEPREFIX")
class WindowsService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Wine ends the services it runs once its last ordinary program exits; a server
        # kept running stands in for the machine that stays up between commands.
        subprocess.run(["bash", WINE_RUN, PREFIX, "--persist"], check=True, timeout=TIMEOUT)
        # Services an interrupted run left behind start with Wine's service manager and
        # would hold the default licenses folder: they go first.
        with open(os.path.join(PREFIX, "system.reg"), encoding="utf-8", errors="replace") as f:
            left = set(re.findall(r"^\[System\\\\CurrentControlSet\\\\Services\\\\(CalvorentTest[0-9a-f]+k?b?)\]",
                                  f.read(), re.M))
        for name in sorted(left):
            run_cli(["service", "uninstall", "--name", name], timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", WINE_RUN, PREFIX, "--stop"], timeout=TIMEOUT)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-service-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.name = "CalvorentTest" + uuid.uuid4().hex[:8]

    def install(self, *args):
        code, out, err = run_cli(["service", "install", "--name", self.name] + list(args), timeout=TIMEOUT)
        self.assertEqual(code, 0, out + err)
        self.addCleanup(lambda: run_cli(["service", "uninstall", "--name", self.name], timeout=TIMEOUT))
        return out

    def start(self, port):
        code, out = sc("start", self.name)
        self.assertEqual(code, 0, out)
        wait_for(lambda: state(self.name) == "RUNNING", TIMEOUT, interval=0.5, what="service running")

    def stop(self):
        sc("stop", self.name)
        wait_for(lambda: state(self.name) == "STOPPED", TIMEOUT, interval=0.5, what="service stopped")

    def log_records(self):
        day = datetime.date.today().isoformat()
        path = os.path.join(PREFIX, "drive_c", "ProgramData", "Calvorent", "logs",
                            "calvorent-license-server-%s.log" % day)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_install_start_smoke_stop_uninstall(self):
        # A licenses folder whose path has a space and ends in a backslash: one argument
        # in the service's command line all the same.
        licenses = os.path.join(self.tmp, "my licenses")
        os.makedirs(licenses)
        write_license(licenses, "win.lic", id="SVC-1", product="svc-product", type="floating",
                      version=1, seats=5, expires="2099-12-31")
        key = "svc-admin-" + uuid.uuid4().hex
        key_file = os.path.join(self.tmp, "admin.key")
        with open(key_file, "w") as f:
            f.write(key + "\n")
        port = free_port()
        out = self.install("--licenses", windows_path(licenses) + "\\", "--addr", "127.0.0.1:%d" % port,
                           "--admin-key-file", windows_path(key_file))
        self.assertIn("Installed service " + self.name, out)
        entry = config(self.name)
        self.assertEqual(entry.get("Start"), "0x2", entry)  # automatic
        self.assertEqual(entry.get("ObjectName"), "NT AUTHORITY\\LocalService", entry)
        self.assertNotIn(key, json.dumps(entry))

        before = len(self.log_records())
        self.start(port)
        code, out, err = run_cli(["test", "--server", "http://127.0.0.1:%d" % port], timeout=180)
        self.assertEqual(code, 0, out + err)
        self.assertIn("10 passed, 0 failed", out)
        # The key file named at install guards the admin endpoints of the service.
        self.assertEqual(post("http://127.0.0.1:%d/v1/admin/reload" % port), 401)
        self.assertEqual(post("http://127.0.0.1:%d/v1/admin/reload" % port, {"X-API-Key": key}), 200)
        lock_file = os.path.join(licenses, ".calvorent-lock")
        self.assertTrue(os.path.exists(lock_file))

        self.stop()
        self.assertFalse(os.path.exists(lock_file))
        names = [r["msg"] for r in self.log_records()[before:]]
        for msg in ("server starting", "loaded license", "shutting down via signal...", "server stopped",
                    "released lock"):
            self.assertIn(msg, names)
        self.assertLess(names.index("server stopped"), names.index("released lock"))
        started = [r for r in self.log_records()[before:] if r["msg"] == "server starting"][-1]
        self.assertEqual(started["addr"], "127.0.0.1:%d" % port)
        self.assertEqual(started["admin_auth"], True)

        code, out, err = run_cli(["service", "uninstall", "--name", self.name], timeout=TIMEOUT)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Removed service " + self.name, out)
        self.assertIsNone(state(self.name))
        code, out, err = run_cli(["service", "uninstall", "--name", self.name], timeout=TIMEOUT)
        self.assertEqual(code, 1)
        self.assertIn("Error: no service named %s is installed" % self.name, err)

    def test_a_start_that_fails_says_why_in_the_log(self):
        # A service has no console: what the serve command would print to standard error
        # lands in the log file, and the service manager sees the service stop.
        self.install("--addr", "127.0.0.1:%d" % free_port(), "--ttl", "soon")
        before = len(self.log_records())
        code, out = sc("start", self.name)
        wait_for(lambda: state(self.name) == "STOPPED", TIMEOUT, interval=0.5, what="service stopped")
        errors = [r for r in self.log_records()[before:] if r["msg"] == "serve error"]
        self.assertTrue(errors, self.log_records()[before:])
        self.assertEqual(errors[0]["level"], "ERROR")
        self.assertIn("soon", " ".join(r["error"] for r in errors))
        code, out = sc("query", self.name)
        self.assertRegex(out, r"SERVICE_EXIT_CODE\s*:\s*2\b", out)

    @unittest.skipUnless(EXE, "needs CALVORENT_EXE")
    def test_zip_followed_as_its_readme_says(self):
        zip_path = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-windows-zip.sh"), EXE, self.tmp],
                                  check=True, capture_output=True, text=True).stdout.strip()
        with zipfile.ZipFile(zip_path) as z:
            names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
            top = z.namelist()[0].split("/")[0]
            z.extractall(self.tmp)
        samples = sorted(n for n in os.listdir(os.path.join(ROOT, "examples", "licenses")) if n.endswith(".lic"))
        self.assertEqual(names, sorted(["README.txt", "calvorent-license-server.exe"] +
                                       ["licenses/" + n for n in samples]))
        folder = os.path.join(self.tmp, top)
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            readme = f.read().decode()
        self.assertNotIn("\n", readme.replace("\r\n", ""))  # Windows line ends only
        for text in ("service install", "sc start CalvorentLicenseServer", "sc stop CalvorentLicenseServer",
                     "C:\\ProgramData\\Calvorent\\licenses", "C:\\ProgramData\\Calvorent\\logs",
                     "netsh advfirewall"):
            self.assertIn(text, readme)

        # The README's steps with the unpacked executable: install without --licenses,
        # the samples copied to the default licenses folder, start, smoke test, stop.
        exe = os.path.join(folder, "calvorent-license-server.exe")
        port = free_port()
        p = subprocess.run(["bash", WINE_RUN, PREFIX, exe, "service", "install", "--name", self.name,
                            "--addr", "127.0.0.1:%d" % port], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.addCleanup(lambda: run_cli(["service", "uninstall", "--name", self.name], timeout=TIMEOUT))
        default = os.path.join(PREFIX, "drive_c", "ProgramData", "Calvorent", "licenses")
        for n in samples:
            shutil.copy(os.path.join(folder, "licenses", n), default)
            self.addCleanup(os.remove, os.path.join(default, n))
        self.addCleanup(lambda: os.path.exists(os.path.join(default, ".leases")) and
                        os.remove(os.path.join(default, ".leases")))
        self.start(port)
        code, out, err = run_cli(["test", "--server", "http://127.0.0.1:%d" % port], timeout=180)
        self.assertEqual(code, 0, out + err)
        code, out, err = run_cli(["licenses", "--server", "http://127.0.0.1:%d" % port], timeout=TIMEOUT)
        self.assertEqual(code, 0, out + err)
        self.assertIn("cad-pro", out)
        self.stop()
        self.assertFalse(os.path.exists(os.path.join(default, ".calvorent-lock")))

    def test_default_licenses_folder_and_refused_admin_key(self):
        self.install("--addr", "127.0.0.1:%d" % free_port())
        self.assertIn(" service run --name \"%s\" \"--licenses\" \"C:\\ProgramData\\Calvorent\\licenses\"" % self.name,
                      config(self.name).get("ImagePath", ""))
        self.assertTrue(os.path.isdir(os.path.join(PREFIX, "drive_c", "ProgramData", "Calvorent", "licenses")))

        # A second install under the same name, and a second service under another name
        # (its display name carries the name, so both can be installed).
        code, out, err = run_cli(["service", "install", "--name", self.name], timeout=TIMEOUT)
        self.assertEqual(code, 1)
        self.assertIn("Error: a service named %s already exists" % self.name, err)
        other = self.name + "b"
        code, out, err = run_cli(["service", "install", "--name", other], timeout=TIMEOUT)
        self.assertEqual(code, 0, out + err)
        self.addCleanup(lambda: run_cli(["service", "uninstall", "--name", other], timeout=TIMEOUT))

        code, out, err = run_cli(["service", "install", "--name", self.name + "k", "--admin-key", "secret"],
                                 timeout=TIMEOUT)
        self.assertEqual(code, 2)
        self.assertIn("--admin-key would be readable by every user", err)
        self.assertNotIn("secret", out + err)
        self.assertIsNone(state(self.name + "k"))


if __name__ == "__main__":
    unittest.main()
