"""A build with a vendor key built in (make test-builtin-keys): it always verifies,
refuses --vendor-key and names its keys; `version` prints what a stock build prints.
CALVORENT_BIN is that build's executable, CALVORENT_VENDOR_PREFIX the key pair it
was built with (PREFIX.key, PREFIX.pub)."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from harness import Server, ServerProcess, run_cli, write_license  # noqa: E402
from test_signed import openssl_kid  # noqa: E402

PREFIX = os.environ["CALVORENT_VENDOR_PREFIX"]


class BuiltInKeys(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="calvorent-builtin-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_lists_keys_and_refuses_vendor_key_flag(self):
        code, out, _ = run_cli(["vendor-keys"])
        self.assertEqual((code, out), (0, openssl_kid(PREFIX + ".pub") + "\n"))
        code, out, _ = run_cli(["version"])
        self.assertEqual((code, out), (0, "1.5\n"))
        p = ServerProcess(["serve", "--licenses", self.tmp, "--addr", "127.0.0.1:0",
                           "--vendor-key", PREFIX + ".pub"])
        self.assertEqual(p.wait_exit(), 2)
        self.assertIn(b"--vendor-key is not accepted: this build has its vendor keys built in", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".server-key")))

    def test_verifies_without_flags(self):
        write_license(self.tmp, "plain.lic", id="plain", product="cad", type="floating", seats=5,
                      expires="2099-12-31")
        src = write_license(self.tmp, "src.json", id="signed", product="cad", type="floating", seats=1,
                            expires="2099-12-31")
        code, _, err = run_cli(["sign", "--key", PREFIX + ".key", "--out", os.path.join(self.tmp, "signed.lic"), src])
        self.assertEqual(code, 0, err)
        with Server(self.tmp) as s:
            status, lics = s.get_json("/v1/licenses")
            self.assertEqual([l["id"] for l in lics["licenses"]], ["signed"])
            self.assertEqual(s.find("skipping unverified license file")[0]["reason"], "unsigned")
            status, ident = s.get_json("/v1/identity")
            self.assertIs(ident["built_in_keys"], True)
            self.assertEqual(ident["vendor_kids"], [openssl_kid(PREFIX + ".pub")])


if __name__ == "__main__":
    unittest.main()
