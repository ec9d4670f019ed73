"""Vendor-signed licenses through the real executable: the vendor tools, a server that
verifies its licenses and signs its grants, and tokens checked with the openssl
command-line tool alone."""
import base64
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import Server, ServerProcess, run_cli, wait_for, write_license

FUTURE = "2099-12-31"


def read_text(path):
    with open(path) as f:
        return f.read()


def load_json(path):
    return json.loads(read_text(path))


def dump_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der_int(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b


def raw_to_der(sig):
    """r||s as the DER SEQUENCE openssl dgst reads (no length above 127 for P-256)."""
    body = der_int(sig[:32]) + der_int(sig[32:])
    return b"\x30" + bytes([len(body)]) + body


def openssl_verify(pub_pem_path, message, raw_sig, workdir):
    """True when openssl alone accepts the ES256 signature of `message`."""
    msg = os.path.join(workdir, "msg.bin")
    sig = os.path.join(workdir, "sig.der")
    with open(msg, "wb") as f:
        f.write(message)
    with open(sig, "wb") as f:
        f.write(raw_to_der(raw_sig))
    p = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub_pem_path, "-signature", sig, msg],
                       capture_output=True)
    return p.returncode == 0


def openssl_kid(pub_pem_path):
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", pub_pem_path, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-r"], input=der, capture_output=True,
                            check=True).stdout.decode()
    return digest[:16]


class SignedLicenses(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="calvorent-signed-")
        self.lic = os.path.join(self.work, "licenses")
        os.mkdir(self.lic)
        self.servers = []
        self.vendor = os.path.join(self.work, "vendor")
        code, out, err = run_cli(["keygen", "--out", self.vendor])
        self.assertEqual(code, 0, err)
        self.vendor_kid = out.strip()

    def tearDown(self):
        for s in self.servers:
            s.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def unsigned(self, name, **fields):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            json.dump(fields, f)
        return path

    def sign(self, src, out, key=None, servers=()):
        args = ["sign", "--key", key or self.vendor + ".key"]
        for s in servers:
            args += ["--server", s]
        args += ["--out", out, src]
        code, _, err = run_cli(args)
        self.assertEqual(code, 0, err)
        return out

    def start(self, *extra):
        s = Server(self.lic, extra_args=list(extra))
        self.servers.append(s)
        return s

    def server_kid(self):
        code, out, err = run_cli(["server-id", "--licenses", self.lic])
        self.assertEqual(code, 0, err)
        return out.strip()

    def test_keygen_files_and_refusal(self):
        self.assertEqual(self.vendor_kid, openssl_kid(self.vendor + ".pub"))
        self.assertEqual(stat.S_IMODE(os.stat(self.vendor + ".key").st_mode), 0o600)
        # openssl reads both files as PKCS#8 and SubjectPublicKeyInfo.
        subprocess.run(["openssl", "pkey", "-in", self.vendor + ".key", "-noout"], check=True)
        before = read_text(self.vendor + ".key")
        code, out, err = run_cli(["keygen", "--out", self.vendor])
        self.assertEqual(code, 1)
        self.assertIn("already exists", err)
        self.assertEqual(read_text(self.vendor + ".key"), before)
        code, _, err = run_cli(["keygen"])
        self.assertEqual(code, 2)
        self.assertIn("--out", err)

    def test_sign_verify_command(self):
        src = self.unsigned("a.lic", id="lic-a", product="cad", type="floating", seats=3, expires=FUTURE)
        good = self.sign(src, os.path.join(self.work, "a.signed.lic"))
        env = load_json(good)
        self.assertEqual(list(env), ["format", "alg", "kid", "payload", "signature"])
        self.assertEqual(env["format"], "calvorent-license/2")
        self.assertEqual(env["alg"], "ES256")
        self.assertEqual(env["kid"], self.vendor_kid)
        self.assertEqual(json.loads(b64url_decode(env["payload"]))["seats"], 3)
        # The signature covers the prefix and the payload text; openssl agrees.
        self.assertTrue(openssl_verify(self.vendor + ".pub", b"calvorent-license/2." + env["payload"].encode(),
                                       b64url_decode(env["signature"]), self.work))

        tampered = dict(env, payload=env["payload"][:-2] + ("A" if env["payload"][-2] != "A" else "B") + env["payload"][-1])
        bad = os.path.join(self.work, "bad.lic")
        dump_json(bad, tampered)
        code, out, _ = run_cli(["verify", "--vendor-key", self.vendor + ".pub", good, bad])
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[0], "%s: ok (id lic-a, product cad)" % good)
        self.assertTrue(out.splitlines()[1].startswith(bad + ": "), out)
        code, out, _ = run_cli(["verify", "--vendor-key", self.vendor + ".pub", good])
        self.assertEqual(code, 0)

        # An invalid license is not signed; a private key readable by others is refused.
        broken = self.unsigned("broken.lic", id="x", product="p", type="floating", seats="many")
        code, _, err = run_cli(["sign", "--key", self.vendor + ".key", broken])
        self.assertEqual(code, 1)
        self.assertIn("broken.lic", err)
        os.chmod(self.vendor + ".key", 0o644)
        code, _, err = run_cli(["sign", "--key", self.vendor + ".key", src])
        self.assertEqual(code, 1)
        self.assertIn("too open", err)
        os.chmod(self.vendor + ".key", 0o600)
        code, _, err = run_cli(["sign", "--key", self.vendor + ".pub", src])
        self.assertEqual(code, 1)
        self.assertIn("public key where a private key belongs", err)
        code, _, err = run_cli(["sign", "--key", self.vendor + ".key", "--server", "NOT-A-KID", src])
        self.assertEqual(code, 1)
        self.assertIn("NOT-A-KID", err)

    def test_server_loads_good_files_and_skips_each_bad_kind(self):
        kid = self.server_kid()
        other = os.path.join(self.work, "other")
        self.assertEqual(run_cli(["keygen", "--out", other])[0], 0)
        self.sign(self.unsigned("g.lic", id="good", product="cad", type="floating", seats=2, expires=FUTURE),
                  os.path.join(self.lic, "a_good.lic"))
        self.sign(self.unsigned("b.lic", id="bound", product="cam", type="floating", seats=1, expires=FUTURE),
                  os.path.join(self.lic, "b_bound.lic"), servers=[kid])
        self.sign(self.unsigned("o.lic", id="elsewhere", product="cam", type="floating", seats=9, expires=FUTURE),
                  os.path.join(self.lic, "c_elsewhere.lic"), servers=["0123456789abcdef"])
        self.sign(self.unsigned("u.lic", id="unknown", product="cad", type="floating", seats=9, expires=FUTURE),
                  os.path.join(self.lic, "d_unknown_key.lic"), key=other + ".key")
        write_license(self.lic, "e_unsigned.lic", id="plain", product="cad", type="floating", seats=9,
                      expires=FUTURE)
        env = load_json(os.path.join(self.lic, "a_good.lic"))
        forged = json.loads(b64url_decode(env["payload"]))
        forged["seats"] = 1000
        forged_payload = base64.urlsafe_b64encode(json.dumps(forged).encode()).decode().rstrip("=")
        dump_json(os.path.join(self.lic, "f_forged.lic"), dict(env, payload=forged_payload))
        dump_json(os.path.join(self.lic, "g_alg.lic"), dict(env, alg="HS256"))
        dump_json(os.path.join(self.lic, "h_format.lic"), dict(env, format="calvorent-license/9"))
        dump_json(os.path.join(self.lic, "i_b64.lic"), dict(env, signature="!!"))
        with open(os.path.join(self.lic, "j_json.lic"), "w") as f:
            f.write('{"format": "calvorent-license/2", ')

        s = self.start("--vendor-key", self.vendor + ".pub")
        status, lics = s.get_json("/v1/licenses")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(l["id"] for l in lics["licenses"]), ["bound", "good"])

        skipped = {os.path.basename(r["path"]): r for r in s.find("skipping unverified license file")}
        want = {
            "c_elsewhere.lic": "not_bound",
            "d_unknown_key.lic": "unknown_key",
            "e_unsigned.lic": "unsigned",
            "f_forged.lic": "bad_signature",
            "g_alg.lic": "malformed",
            "h_format.lic": "malformed",
            "i_b64.lic": "malformed",
            "j_json.lic": "malformed",
        }
        self.assertEqual({k: r["reason"] for k, r in skipped.items()}, want)
        for name, r in skipped.items():
            self.assertEqual(r["level"], "WARN")
            self.assertEqual(list(r)[3:], ["path", "reason", "error"])
            self.assertNotIn(env["payload"][:40], json.dumps(r), name)
            self.assertNotIn(forged_payload[:40], json.dumps(r), name)
        status, _, metrics = s.request("GET", "/v1/metrics")
        for reason, n in (("unsigned", 1), ("malformed", 4), ("unknown_key", 1), ("bad_signature", 1),
                          ("not_bound", 1)):
            self.assertIn('license_files_rejected{reason="%s"} %d\n' % (reason, n), metrics.decode())
        status, _, page = s.request("GET", "/")
        self.assertIn(b'id="rejected-files"', page)
        self.assertIn(b"Rejected license files (8)", page)
        self.assertIn(("<td>%s</td><td>not_bound</td>" % os.path.join(self.lic, "c_elsewhere.lic")).encode(), page)
        self.assertIn("HS256", skipped["g_alg.lic"]["error"])
        self.assertIn("calvorent-license/9", skipped["h_format.lic"]["error"])

        # The server key stays private and out of every listing and log.
        key_path = os.path.join(self.lic, ".server-key")
        self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
        secret = read_text(key_path)
        body = "".join(secret.splitlines()[1:-1])
        self.assertNotIn(body[:40], "\n".join(s.lines))
        status, _, page = s.request("GET", "/v1/identity")
        self.assertNotIn(body[:40].encode(), page)

    def test_identity_and_tokens_verify_with_openssl(self):
        kid = self.server_kid()
        self.sign(self.unsigned("g.lic", id="float-1", product="cad", type="floating", seats=2, expires=FUTURE),
                  os.path.join(self.lic, "float.lic"), servers=[kid])
        s = self.start("--vendor-key", self.vendor + ".pub")
        status, ident = s.get_json("/v1/identity")
        self.assertEqual(status, 200)
        self.assertEqual(list(ident), ["verification", "built_in_keys", "server_kid", "public_key",
                                       "vendor_kids", "licenses"])
        self.assertIs(ident["verification"], True)
        self.assertIs(ident["built_in_keys"], False)
        self.assertEqual(ident["server_kid"], kid)
        self.assertEqual(ident["vendor_kids"], [self.vendor_kid])
        self.assertEqual(ident["licenses"], [load_json(os.path.join(self.lic, "float.lic"))])
        server_pub = os.path.join(self.work, "server.pub")
        with open(server_pub, "w") as f:
            f.write(ident["public_key"])
        self.assertEqual(openssl_kid(server_pub), kid)

        # The chain a client checks: license signed by the vendor and bound to this server.
        lic_env = ident["licenses"][0]
        self.assertTrue(openssl_verify(self.vendor + ".pub", b"calvorent-license/2." + lic_env["payload"].encode(),
                                       b64url_decode(lic_env["signature"]), self.work))
        self.assertEqual(json.loads(b64url_decode(lic_env["payload"]))["servers"], [kid])

        req = {"product": "cad", "user": "ann", "machine_id": "m1", "pid": "42",
               "client_time": "2026-01-01T00:00:00Z", "nonce": "n-1"}
        status, out = s.post_json("/v1/checkout", req)
        self.assertEqual(status, 200, out)
        self.assertEqual(list(out)[-1], "lease_token")
        status, hb = s.post_json("/v1/heartbeat", {"lease_id": out["lease_id"], "pid": "42"})
        self.assertEqual(status, 200, hb)
        self.assertEqual(list(hb), ["status", "lease_token"])
        for token, nonce in ((out["lease_token"], "n-1"), (hb["lease_token"], None)):
            h, c, sig = token.split(".")
            self.assertEqual(b64url_decode(h), ('{"alg":"ES256","kid":"%s","typ":"calvorent-lease+jwt"}' % kid).encode())
            claims = json.loads(b64url_decode(c))
            want = ["lease_id", "product", "user", "machine_id", "pid", "lease_type", "license_ids", "iat", "exp"]
            self.assertEqual(list(claims), want + (["nonce"] if nonce else []))
            self.assertEqual((claims["lease_id"], claims["product"], claims["user"], claims["machine_id"],
                              claims["pid"], claims["lease_type"], claims["license_ids"]),
                             (out["lease_id"], "cad", "ann", "m1", "42", "floating", ["float-1"]))
            self.assertEqual(claims["exp"] - claims["iat"], 300)
            if nonce:
                self.assertEqual(claims["nonce"], nonce)
            self.assertTrue(openssl_verify(server_pub, (h + "." + c).encode(), b64url_decode(sig), self.work))
            # One changed claim byte and the signature no longer holds.
            forged = base64.urlsafe_b64encode(b64url_decode(c).replace(b'"ann"', b'"bob"')).decode().rstrip("=")
            self.assertFalse(openssl_verify(server_pub, (h + "." + forged).encode(), b64url_decode(sig), self.work))

        status, err = s.post_json("/v1/checkout", dict(req, nonce="x" * 65))
        self.assertEqual((status, err), (400, {"error": "nonce must be at most 64 bytes"}))
        status, err = s.post_json("/v1/heartbeat", {"lease_id": out["lease_id"], "pid": "42", "nonce": "y" * 65})
        self.assertEqual((status, err), (400, {"error": "nonce must be at most 64 bytes"}))
        status, ok = s.post_json("/v1/heartbeat", {"lease_id": out["lease_id"], "pid": "42", "nonce": "z" * 64})
        self.assertEqual(status, 200)

    def test_without_keys_nothing_changes(self):
        write_license(self.lic, "a.lic", id="plain", product="cad", type="floating", seats=1, expires=FUTURE)
        s = self.start()
        status, _, body = s.request("GET", "/v1/identity")
        self.assertEqual((status, body), (200, b'{"verification":false}\n'))
        req = {"product": "cad", "user": "ann", "machine_id": "m1", "pid": "1",
               "client_time": "2026-01-01T00:00:00Z", "nonce": "x" * 100}
        status, out = s.post_json("/v1/checkout", req)
        self.assertEqual(status, 200, out)
        self.assertNotIn("lease_token", out)
        status, hb = s.post_json("/v1/heartbeat", {"lease_id": out["lease_id"], "pid": "1", "nonce": 5})
        self.assertEqual((status, hb), (200, {"status": "ok"}))
        self.assertFalse(os.path.exists(os.path.join(self.lic, ".server-key")))
        self.assertEqual(s.find("skipping unverified license file"), [])
        status, _, metrics = s.request("GET", "/v1/metrics")
        self.assertNotIn(b"rejected", metrics)
        status, _, page = s.request("GET", "/")
        self.assertNotIn(b"rejected-files", page)

    def test_server_key_faults_and_replacement(self):
        with open(os.path.join(self.lic, ".server-key"), "w") as f:
            f.write("not a key\n")
        os.chmod(os.path.join(self.lic, ".server-key"), 0o600)
        p = ServerProcess(["serve", "--licenses", self.lic, "--addr", "127.0.0.1:0",
                           "--vendor-key", self.vendor + ".pub"])
        self.assertEqual(p.wait_exit(), 1)
        rec = [r for r in p.records() if r.get("level") == "ERROR"]
        self.assertIn(".server-key", rec[0]["error"])
        self.assertIn("not PEM", rec[0]["error"])
        self.assertEqual(read_text(os.path.join(self.lic, ".server-key")), "not a key\n")

        code, out, err = run_cli(["server-id", "--licenses", self.lic, "--new", "--pem"])
        self.assertEqual(code, 0, err)
        kid, pem = out.split("\n", 1)
        self.assertTrue(pem.startswith("-----BEGIN PUBLIC KEY-----\n"))
        self.assertEqual(run_cli(["server-id", "--licenses", self.lic])[1].strip(), kid)

        # A bad vendor key file names the file and the fault.
        for text, fault in (("hello", "not PEM"), (read_text(self.vendor + ".key"), "private key where a public key belongs")):
            bad = os.path.join(self.work, "bad.pub")
            with open(bad, "w") as f:
                f.write(text)
            p = ServerProcess(["serve", "--licenses", self.lic, "--addr", "127.0.0.1:0", "--vendor-key", bad])
            self.assertEqual(p.wait_exit(), 1)
            err = [r for r in p.records() if r.get("level") == "ERROR"][0]["error"]
            self.assertIn(bad, err)
            self.assertIn(fault, err)

    def test_reload_and_purge_keep_verifying(self):
        self.sign(self.unsigned("g.lic", id="old", product="cad", type="floating", seats=1, expires="2001-01-01"),
                  os.path.join(self.lic, "old.lic"))
        s = self.start("--vendor-key", self.vendor + ".pub", "--admin-key", "k")
        write_license(self.lic, "late.lic", id="late", product="cad", type="floating", seats=9, expires=FUTURE)
        self.sign(self.unsigned("n.lic", id="new", product="cad", type="floating", seats=1, expires=FUTURE),
                  os.path.join(self.lic, "new.lic"))
        status, _ = s.post_json("/v1/admin/reload", {}, headers={"X-API-Key": "k"})
        self.assertEqual(status, 200)
        status, lics = s.get_json("/v1/licenses")
        self.assertEqual(sorted(l["id"] for l in lics["licenses"]), ["new", "old"])
        status, out = s.post_json("/v1/admin/purge-expired", {}, headers={"X-API-Key": "k"})
        self.assertEqual((status, out["files"]), (200, ["old.lic"]))
        self.assertTrue(os.path.exists(os.path.join(self.lic, ".server-key")))
        self.assertFalse(os.path.exists(os.path.join(self.lic, "expired", ".server-key")))
        status, ident = s.get_json("/v1/identity")
        self.assertEqual([json.loads(b64url_decode(l["payload"]))["id"] for l in ident["licenses"]], ["new"])


if __name__ == "__main__":
    unittest.main()
