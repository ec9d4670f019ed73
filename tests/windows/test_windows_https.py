"""HTTPS from the Windows client: the Windows executable under Wine runs client commands
and the smoke test against the Linux server serving HTTPS with certificates of a
private CA made here with openssl. The client trusts that CA through --ca-file or
through the Windows certificate store of the Wine prefix (its Root store in the
registry, where `certutil -addstore Root` puts a certificate on Windows), and refuses
an untrusted, a wrongly named and an expired certificate with the reason."""
import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from test_client import PrivateCA, serve_tls  # noqa: E402  (CALVORENT_BIN: the Linux server)

WINE_CLIENT = os.environ["CALVORENT_WINE_CLIENT"]
WINE_RUN = os.environ["CALVORENT_WINE_RUN"]
WINEPREFIX = os.environ["CALVORENT_WINEPREFIX"]

# Starting a Windows program under Wine takes a few seconds.
CLIENT_TIMEOUT = 180

ROOT_KEY = r"HKEY_LOCAL_MACHINE\Software\Microsoft\SystemCertificates\Root\Certificates"


def windows_cli(args):
    """Runs the Windows executable as a client command: (status, stdout, stderr)."""
    p = subprocess.run([WINE_CLIENT] + list(args), capture_output=True, timeout=CLIENT_TIMEOUT)
    text = lambda b: b.decode("utf-8", "replace").replace("\r\n", "\n")
    return p.returncode, text(p.stdout), text(p.stderr)


def wine(*args):
    subprocess.run([WINE_RUN, WINEPREFIX] + list(args), check=True, capture_output=True,
                   timeout=CLIENT_TIMEOUT)


class WindowsRootStore:
    """A certificate in the prefix's machine Root store for the time of a `with` block:
    the registry entry Windows keeps for it (its SHA-1 thumbprint as the key name, the
    certificate as a serialized element in the value Blob)."""

    def __init__(self, tmp, pem_file):
        with open(pem_file) as f:
            self.der = ssl.PEM_cert_to_DER_cert(f.read())
        self.key = ROOT_KEY + "\\" + hashlib.sha1(self.der).hexdigest().upper()
        self.reg = os.path.join(tmp, "root.reg")

    def __enter__(self):
        # CERT_CERT_PROP_ID (32), one, the length, then the DER certificate.
        blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(self.der).to_bytes(4, "little")
        blob += self.der
        with open(self.reg, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n\"Blob\"=hex:%s\r\n"
                    % (self.key, ",".join("%02x" % b for b in blob)))
        wine("reg", "import", self.reg)
        return self

    def __exit__(self, *exc):
        wine("reg", "delete", self.key, "/f")


class WindowsHTTPS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="calvorent-windows-https-")
        cls.ca = PrivateCA(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, cert, key):
        """The Linux server on HTTPS with `cert`; its port."""
        return serve_tls(self, self.tmp, cert, key).port

    def assert_refused(self, url, why, ca_file=True):
        args = ["health", "--server", url] + (["--ca-file", self.ca.cert] if ca_file else [])
        code, out, err = windows_cli(args)
        self.assertEqual((code, out), (1, ""), err)
        self.assertEqual(err, 'Error: Get "%s/v1/health": tls: failed to verify certificate: %s\n' % (url, why))

    def test_trusted_through_the_ca_file(self):
        port = self.serve(*self.ca.issue("good", "DNS:localhost,IP:127.0.0.1"))
        # By name and by address (the address is matched against the certificate's).
        for url in ("https://localhost:%d" % port, "https://127.0.0.1:%d" % port):
            with self.subTest(url):
                code, out, err = windows_cli(["health", "--server", url, "--ca-file", self.ca.cert])
                self.assertEqual((code, err), (0, ""))
                self.assertIn('"status": "ok"', out)
        url = "https://localhost:%d" % port
        code, out, err = windows_cli(["test", "--server", url, "--ca-file", self.ca.cert])
        self.assertEqual((code, err), (0, ""), out)
        self.assertTrue(out.endswith("\n10 passed, 0 failed\n"), out)
        # Without the CA file the same certificate is not trusted.
        self.assert_refused(url, "unable to get local issuer certificate", ca_file=False)

    def test_trusted_through_the_windows_store(self):
        url = "https://localhost:%d" % self.serve(*self.ca.issue("stored", "DNS:localhost"))
        with WindowsRootStore(self.tmp, self.ca.cert):
            code, out, err = windows_cli(["health", "--server", url])
            self.assertEqual((code, err), (0, ""))
            self.assertIn('"status": "ok"', out)
            code, out, err = windows_cli(["test", "--server", url])
            self.assertEqual((code, err), (0, ""), out)
            self.assertTrue(out.endswith("\n10 passed, 0 failed\n"), out)
        # Taken out of the store again, the CA is trusted no more.
        self.assert_refused(url, "unable to get local issuer certificate", ca_file=False)

    def test_refused_certificates(self):
        stranger = PrivateCA(tempfile.mkdtemp(prefix="stranger-", dir=self.tmp))
        cases = [
            # A CA the client was not told of.
            ("untrusted", stranger.issue("untrusted", "DNS:localhost"), "localhost",
             "unable to get local issuer certificate"),
            ("wrong host name", self.ca.issue("other", "DNS:other.example"), "localhost", "hostname mismatch"),
            ("wrong address", self.ca.issue("otheraddr", "DNS:localhost,IP:127.0.0.2"), "127.0.0.1",
             "IP address mismatch"),
            ("expired", self.ca.issue("expired", "DNS:localhost", "-10d", "-1d"), "localhost",
             "certificate has expired"),
            ("not yet valid", self.ca.issue("future", "DNS:localhost", "+1d", "+2d"), "localhost",
             "certificate is not yet valid"),
        ]
        for name, (cert, key), host, why in cases:
            with self.subTest(name):
                port = self.serve(cert, key)
                self.assert_refused("https://%s:%d" % (host, port), why)

    def test_unusable_ca_files(self):
        not_pem = os.path.join(self.tmp, "not-a-certificate.pem")
        with open(not_pem, "w") as f:
            f.write("no certificate here\n")
        missing = os.path.join(self.tmp, "missing.pem")
        for path, why in ((missing, "open "), (not_pem, "no certificate found")):
            with self.subTest(path):
                code, out, err = windows_cli(["health", "--server", "https://localhost:1", "--ca-file", path])
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith('Error: Get "https://localhost:1/v1/health": tls: reading CA file '
                                               '"%s": %s' % (path, why)), err)


if __name__ == "__main__":
    unittest.main()
