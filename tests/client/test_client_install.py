"""The client library as a vendor gets it: `cmake --install` into a fresh prefix, the
examples built against that copy with find_package and with pkg-config, and each example
run against the real server."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import Server, write_license  # noqa: E402

BUILD = os.environ.get("CALVORENT_CLIENT_BUILD_DIR", "")


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p


@unittest.skipIf(os.environ.get("CALVORENT_CLIENT_SANITIZED") == "1",
                 "a sanitizer build's library needs its runtime in every program")
class InstalledClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="calvorent-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        cls.libdir = os.path.join(cls.prefix, "lib")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        d = tempfile.mkdtemp(prefix="calvorent-install-lic-")
        self.addCleanup(shutil.rmtree, d, True)
        write_license(d, "app.lic", id="A1", product="App", type="floating", seats=2,
                      expires="2099-12-31")
        self.server = Server(licenses_dir=d)
        self.addCleanup(self.server.close)

    def check_run(self, args, env=None):
        full = dict(os.environ, LD_LIBRARY_PATH=self.libdir)
        full.pop("CALVORENT_CLIENT_LIBRARY", None)
        full.update(env or {})
        p = subprocess.run(args + [self.server.url, "App"], capture_output=True, text=True,
                           timeout=60, env=full)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"checked out lease [0-9a-f-]{36}")
        self.assertTrue(p.stdout.rstrip().endswith("done"), p.stdout)
        self.assertIn("license: granted (ok)", p.stderr)
        self.assertEqual(self.server.get_json("/v1/status/App")[1]["leases"], [])
        self.assertEqual(len(self.server.find("checkin")), self.checkins + 1)
        self.checkins += 1

    def test_installed_files(self):
        for rel in ("include/calvorent/client.h", "include/calvorent/client.hpp",
                    "lib/libcalvorent-client.so", "lib/libcalvorent-client.a",
                    "lib/cmake/CalvorentClient/CalvorentClientConfig.cmake",
                    "lib/pkgconfig/calvorent-client.pc",
                    "share/calvorent-client/python/calvorent/__init__.py"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, rel)), rel)

    def test_examples_built_with_find_package_and_pkg_config(self):
        self.checkins = 0
        out = os.path.join(self.tmp, "examples")
        run(["cmake", "-S", os.path.join(ROOT, "examples", "client"), "-B", out, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run(["cmake", "--build", out])
        for prog in ("licensed_program", "licensed_program_c", "licensed_program_static"):
            with self.subTest(program=prog):
                self.check_run([os.path.join(out, prog)])
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "calvorent-client"], env=env).stdout.split()
        exe = os.path.join(self.tmp, "licensed_program_pc")
        run(["cc", os.path.join(ROOT, "examples", "client", "licensed_program.c"), "-o", exe] + flags)
        self.check_run([exe])
        with self.subTest(program="licensed_program.py"):
            self.check_run([sys.executable, os.path.join(ROOT, "examples", "client", "licensed_program.py")],
                           env={"PYTHONPATH": os.path.join(self.prefix, "share", "calvorent-client", "python")})


if __name__ == "__main__":
    unittest.main()
