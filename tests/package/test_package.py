"""The Debian package on this machine, as an operator gets it: lint and unit checks, then
install, the unit's own command run as the service user under a stand-in service
manager (readiness, smoke test, reload, stopping), upgrade, removal and purge, with the
licenses and leases kept throughout. Needs root; leaves the machine as it found it.

    python3 tests/package/test_package.py BUILD_DIR
"""
import grp
import http.client
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NAME = "calvorent-license-server"
UNIT = "/lib/systemd/system/%s.service" % NAME
DEFAULTS = "/etc/default/" + NAME
CONF_DIR = "/etc/" + NAME
KEY_FILE = CONF_DIR + "/admin.key"
STATE_DIR = "/var/lib/" + NAME
LICENSES = STATE_DIR + "/licenses"
# Left in the state folder by this test, so that a later run may clean up after an
# interrupted one but never touches a real installation.
MARKER = STATE_DIR + "/.calvorent-package-test"
BUILD_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
EXE = os.path.join(BUILD_DIR, NAME)


def run(args, check=True, **kw):
    p = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (args, p.returncode, p.stdout, p.stderr))
    return p


def installed_version():
    p = run(["dpkg-query", "-W", "-f=${Status} ${Version}", NAME], check=False)
    if p.returncode != 0 or not p.stdout.startswith("install ok installed"):
        return None
    return p.stdout.split()[-1]


def clean_machine():
    if run(["dpkg-query", "-W", NAME], check=False).returncode == 0:
        run(["dpkg", "--purge", NAME])
    if os.path.exists(MARKER):
        shutil.rmtree(STATE_DIR)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values in order."""
    out, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")
                out.setdefault(key, []).append(value)
    return out


def read_environment_file(path):
    """KEY=VALUE lines as systemd reads them (comments, quotes around the value)."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key.strip()] = value
    return env


def expand_command(line, env):
    """A unit's command line as systemd runs it: $NAME splits into words, ${NAME} is one."""
    words = []
    for word in shlex.split(line):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            words.extend(env.get(m.group(1), "").split())
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return words


class NotifySocket:
    """The service manager's end of the notification protocol (an abstract name, which
    any user may send to)."""

    def __init__(self):
        self.name = "calvorent-package-test-" + uuid.uuid4().hex
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name)
        self.messages = []

    def wait_for(self, message, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append(got)
            if got == message:
                return
        raise AssertionError("no %r among %r" % (message, self.messages))

    def close(self):
        self.sock.close()


class Service:
    """The installed unit's ExecStart run as its user, the way systemd would start it."""

    def __init__(self, notify):
        unit = unit_settings(UNIT)
        self.unit = unit
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        for assignment in unit.get("Environment", []):
            for item in shlex.split(assignment):
                key, _, value = item.partition("=")
                env[key] = value
        for path in unit.get("EnvironmentFile", []):
            optional = path.startswith("-")
            path = path.lstrip("-")
            if os.path.exists(path) or not optional:
                env.update(read_environment_file(path))
        env["NOTIFY_SOCKET"] = "@" + notify.name
        self.env = env
        argv = expand_command(unit["ExecStart"][0], env)
        user = unit["User"][0]
        group = unit.get("Group", [user])[0]
        self.argv = argv
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=" + user, "--regid=" + group, "--init-groups", "--no-new-privs",
             "--inh-caps=-all", "--"] + argv,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd="/")
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode())

    def records(self):
        return [json.loads(line) for line in list(self.lines)]

    def wait_record(self, msg, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.records() if r["msg"] == msg]
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError("no %r record in:\n%s" % (msg, "".join(self.lines)))

    def reload(self):
        # The unit's own ExecReload line with $MAINPID filled in.
        run(expand_command(self.unit["ExecReload"][0], {"MAINPID": str(self.proc.pid)}))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=30)
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        self.stderr = self.proc.stderr.read().decode()
        self.proc.stderr.close()
        return code


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs a package: run as root")
        if os.path.exists(STATE_DIR) and not os.path.exists(MARKER):
            raise AssertionError("%s exists and was not made by this test: not touching it" % STATE_DIR)
        clean_machine()
        cls.tmp = tempfile.mkdtemp(prefix="calvorent-package-")
        version = run([EXE, "version"]).stdout.strip()
        cls.version = version
        cls.upgrade_version = version + "+1"
        build = os.path.join(ROOT, "scripts", "build-deb.sh")
        cls.deb = run(["bash", build, EXE, cls.tmp]).stdout.strip()
        cls.deb_upgrade = run(["bash", build, EXE, cls.tmp, cls.upgrade_version]).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        clean_machine()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def port(self):
        return int(read_environment_file(DEFAULTS)["CALVORENT_SERVE_FLAGS"].split(":")[-1])

    def request(self, method, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port(), timeout=30)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def start_service(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        svc = Service(notify)
        self.addCleanup(lambda: svc.proc.poll() is None and svc.proc.kill())
        notify.wait_for("READY=1")
        return svc, notify

    def stop_service(self, svc, notify):
        svc.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1")
        self.assertEqual(svc.stop(), 0, svc.stderr)
        self.assertFalse(os.path.exists(LICENSES + "/.calvorent-lock"))
        svc.wait_record("server stopped")

    def leases(self):
        with open(LICENSES + "/.leases") as f:
            return json.load(f)

    def test_package_lifecycle(self):
        name = os.path.basename(self.deb)
        self.assertEqual(name, "%s_%s_amd64.deb" % (NAME, self.version))

        # Lint: no error or warning (the overrides in the package say why each is there).
        lint = run(["lintian", "--fail-on", "error,warning", self.deb], check=False)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertEqual([l for l in lint.stdout.splitlines() if l[:2] in ("E:", "W:")], [], lint.stdout)

        run(["dpkg", "-i", self.deb])
        self.assertEqual(installed_version(), self.version)
        with open(MARKER, "w"):
            pass

        # What the package installed, with owners and modes.
        user = pwd.getpwnam("calvorent")
        self.assertLess(user.pw_uid, 1000)
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/bin/false"))
        group = grp.getgrnam("calvorent")
        for path, owner, grp_id, mode in [
            ("/usr/bin/" + NAME, 0, 0, 0o755),
            (UNIT, 0, 0, 0o644),
            (DEFAULTS, 0, 0, 0o644),
            (CONF_DIR, 0, group.gr_gid, 0o750),
            (KEY_FILE, 0, group.gr_gid, 0o640),
            (STATE_DIR, user.pw_uid, group.gr_gid, 0o750),
            (LICENSES, user.pw_uid, group.gr_gid, 0o750),
        ]:
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (owner, grp_id, mode))
        with open(KEY_FILE) as f:
            key = f.read().strip()
        self.assertRegex(key, r"^[0-9a-f]{64}$")
        with open(DEFAULTS) as f:
            defaults = f.read()
        for flag in ("--addr", "--heartbeat", "--ttl", "--tls-cert", "--tls-key"):
            self.assertIn("#   " + flag, defaults)

        # The unit as systemd reads it, and its exposure rating.
        verify = run(["systemd-analyze", "verify", UNIT], check=False)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        security = run(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT], check=False)
        m = re.search(r"Overall exposure level for %s\.service: (\d+\.\d+)" % NAME, security.stdout)
        self.assertIsNotNone(m, security.stdout + security.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, security.stdout)
        settings = unit_settings(UNIT)
        self.assertEqual(settings["Type"], ["notify"])
        self.assertEqual(settings["User"], ["calvorent"])
        self.assertEqual(settings["Restart"], ["on-failure"])
        self.assertEqual(settings["ReadWritePaths"], [LICENSES])

        # The operator's part: a listen address and the sample licenses.
        port = free_port()
        with open(DEFAULTS) as f:
            text = f.read()
        text = text.replace('\nCALVORENT_SERVE_FLAGS=""', '\nCALVORENT_SERVE_FLAGS="--addr 127.0.0.1:%d"' % port)
        with open(DEFAULTS, "w") as f:
            f.write(text)
        examples = os.path.join(ROOT, "examples", "licenses")
        for lic in sorted(os.listdir(examples)):
            if lic.endswith(".lic"):
                shutil.copy(os.path.join(examples, lic), LICENSES)
                os.chmod(os.path.join(LICENSES, lic), 0o644)

        # Started as the unit starts it: ready once listening, the smoke test passes, the
        # log is JSON lines on standard output (the journal's input).
        svc, notify = self.start_service()
        self.assertEqual(svc.argv[:4], ["/usr/bin/" + NAME, "serve", "--licenses", LICENSES])
        started = svc.wait_record("server starting")
        self.assertEqual(started["admin_auth"], True)
        self.assertEqual(started["addr"], "127.0.0.1:%d" % port)
        server = "http://127.0.0.1:%d" % port
        smoke = run([EXE, "test", "--server", server], check=False)
        self.assertEqual(smoke.returncode, 0, smoke.stdout + smoke.stderr)
        checkout = run([EXE, "checkout", "--server", server, "--product", "cad-pro", "--user", "pkg-test"])
        lease_id = json.loads(checkout.stdout)["lease_id"]
        self.assertEqual([l["lease_id"] for l in self.leases()], [lease_id])
        # The admin key of the key file guards the admin endpoints.
        self.assertEqual(self.request("POST", "/v1/admin/reload")[0], 401)
        self.assertEqual(self.request("POST", "/v1/admin/reload", {"X-API-Key": key})[0], 200)
        # The admin command as the README gives it: the client reads the same key file.
        admin = run([EXE, "reload", "--server", server],
                    env=dict(os.environ, CALVORENT_ADMIN_KEY_FILE=KEY_FILE), check=False)
        self.assertEqual(admin.returncode, 0, admin.stdout + admin.stderr)
        # Reload through the unit's ExecReload.
        svc.reload()
        svc.wait_record("reloading licenses via SIGHUP...")
        self.assertEqual(svc.proc.poll(), None)
        self.stop_service(svc, notify)

        # Upgrade: configuration, key, licenses and leases stay.
        licenses_before = sorted(os.listdir(LICENSES))
        run(["dpkg", "-i", self.deb_upgrade])
        self.assertEqual(installed_version(), self.upgrade_version)
        with open(DEFAULTS) as f:
            self.assertEqual(f.read(), text)
        with open(KEY_FILE) as f:
            self.assertEqual(f.read().strip(), key)
        self.assertEqual(sorted(os.listdir(LICENSES)), licenses_before)
        svc, notify = self.start_service()
        status, body = self.request("GET", "/v1/status/cad-pro")
        self.assertEqual(status, 200)
        self.assertIn(lease_id, [l["lease_id"] for l in json.loads(body)["leases"]])
        self.stop_service(svc, notify)

        # Removal keeps configuration, key, user, licenses and leases.
        run(["dpkg", "-r", NAME])
        self.assertIsNone(installed_version())
        self.assertFalse(os.path.exists("/usr/bin/" + NAME))
        self.assertFalse(os.path.exists(UNIT))
        for path in (DEFAULTS, KEY_FILE):
            self.assertTrue(os.path.exists(path), path)
        pwd.getpwnam("calvorent")
        self.assertEqual(sorted(os.listdir(LICENSES)), licenses_before)
        self.assertEqual([l["lease_id"] for l in self.leases()], [lease_id])

        # Purge removes configuration and user, never the licenses or leases.
        run(["dpkg", "--purge", NAME])
        for path in (DEFAULTS, CONF_DIR):
            self.assertFalse(os.path.exists(path), path)
        with self.assertRaises(KeyError):
            pwd.getpwnam("calvorent")
        with self.assertRaises(KeyError):
            grp.getgrnam("calvorent")
        self.assertEqual(sorted(os.listdir(LICENSES)), licenses_before)
        self.assertEqual([l["lease_id"] for l in self.leases()], [lease_id])


if __name__ == "__main__":
    unittest.main(verbosity=2)
