"""Signed licenses and grants in the Windows build under Wine, checked against the
openssl command-line tool on Linux: a license signed on Linux loads in the Windows
server, and the Windows server's grants and the Windows signing tool verify on Linux."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import Server, run_cli  # noqa: E402
from test_signed import b64url_decode, openssl_kid, openssl_verify  # noqa: E402

START_TIMEOUT = 90.0


def der_to_raw(der):
    """The r||s form of an ECDSA-Sig-Value as openssl writes it."""
    assert der[0] == 0x30
    pos = 2 if der[1] < 0x80 else 3
    out = b""
    for _ in range(2):
        assert der[pos] == 0x02
        n = der[pos + 1]
        out += der[pos + 2:pos + 2 + n].lstrip(b"\0").rjust(32, b"\0")
        pos += 2 + n
    return out


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


class WindowsSigned(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-windows-signed-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.lic = os.path.join(self.tmp, "licenses")
        os.mkdir(self.lic)
        self.key = os.path.join(self.tmp, "vendor.key")
        self.pub = os.path.join(self.tmp, "vendor.pub")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", self.key], check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub], check=True)

    def linux_sign(self, license_obj):
        """A signed license made with openssl alone."""
        payload = b64url(json.dumps(license_obj).encode())
        msg = os.path.join(self.tmp, "msg")
        with open(msg, "wb") as f:
            f.write(b"calvorent-license/2." + payload.encode())
        der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key, msg], check=True,
                             capture_output=True).stdout
        return {"format": "calvorent-license/2", "alg": "ES256", "kid": openssl_kid(self.pub),
                "payload": payload, "signature": b64url(der_to_raw(der))}

    def test_linux_license_loads_and_windows_grants_verify_on_linux(self):
        lic = {"id": "W-1", "product": "cad", "type": "floating", "seats": 2, "expires": "2099-12-31"}
        with open(os.path.join(self.lic, "w.lic"), "w") as f:
            json.dump(self.linux_sign(lic), f)
        code, out, err = run_cli(["verify", "--vendor-key", self.pub, os.path.join(self.lic, "w.lic")],
                                 timeout=180)
        self.assertEqual(code, 0, out + err)
        self.assertIn(": ok (id W-1, product cad)", out)

        srv = Server(licenses_dir=self.lic, extra_args=["--vendor-key", self.pub], wait=False)
        self.addCleanup(srv.stop)
        srv.wait_ready(timeout=START_TIMEOUT)
        status, ident = srv.get_json("/v1/identity")
        self.assertEqual(status, 200)
        self.assertEqual(ident["vendor_kids"], [openssl_kid(self.pub)])
        server_pub = os.path.join(self.tmp, "server.pub")
        with open(server_pub, "w") as f:
            f.write(ident["public_key"])
        self.assertEqual(openssl_kid(server_pub), ident["server_kid"])
        # openssl reads the key file the Windows build wrote.
        subprocess.run(["openssl", "pkey", "-in", os.path.join(self.lic, ".server-key"), "-noout"], check=True)

        status, out = srv.post_json("/v1/checkout", {"product": "cad", "user": "u", "machine_id": "m",
                                                     "pid": "7", "client_time": "2026-01-01T00:00:00Z",
                                                     "nonce": "abc"})
        self.assertEqual(status, 200, out)
        h, c, s = out["lease_token"].split(".")
        claims = json.loads(b64url_decode(c))
        self.assertEqual((claims["lease_id"], claims["license_ids"], claims["nonce"]),
                         (out["lease_id"], ["W-1"], "abc"))
        self.assertTrue(openssl_verify(server_pub, (h + "." + c).encode(), b64url_decode(s), self.tmp))

    def test_windows_keygen_and_sign_verify_on_linux(self):
        prefix = os.path.join(self.tmp, "winvendor")
        code, out, err = run_cli(["keygen", "--out", prefix], timeout=180)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.strip(), openssl_kid(prefix + ".pub"))
        src = os.path.join(self.tmp, "plain.lic")
        with open(src, "w") as f:
            json.dump({"id": "W-2", "product": "cam", "type": "floating", "seats": 1, "expires": "2099-12-31"}, f)
        signed = os.path.join(self.tmp, "signed.lic")
        code, _, err = run_cli(["sign", "--key", prefix + ".key", "--out", signed, src], timeout=180)
        self.assertEqual(code, 0, err)
        with open(signed) as f:
            env = json.load(f)
        self.assertTrue(openssl_verify(prefix + ".pub", b"calvorent-license/2." + env["payload"].encode(),
                                       b64url_decode(env["signature"]), self.tmp))


if __name__ == "__main__":
    unittest.main()
