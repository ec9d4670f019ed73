"""The client library's Windows DLL under Wine against the Linux server on loopback: the
C test program of tests/client, linked to calvorent-client.dll, runs the library's own
end-to-end cases that a Windows program meets first: a checkout with heartbeats and a
clean checkin, refusals, grants verified through CNG against a real server with a
vendor-signed, bound license (a fake, a foreign or a tampered grant refused), and
https:// through Schannel with certificates of a private CA, trusted through the CA
file or the Windows certificate store."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))

import test_client_library  # noqa: E402
from test_windows_https import WindowsRootStore  # noqa: E402

# Only the C program: the C++ one links the static library, Python loads a .so.
test_client_library.FACES = ["c"]

CASES = [
    "test_checkout_heartbeats_and_clean_checkin",
    "test_refusals_each_have_their_status",
    "test_vendor_key_grants_nothing_from_a_server_that_says_yes",
    "test_vendor_key_accepts_a_grant_whose_chain_verifies",
    "test_vendor_key_verifies_grants_of_the_real_server",
    "test_vendor_key_refuses_grants_the_real_server_cannot_prove",
    "test_https_with_a_private_ca",
    "test_https_trusted_through_the_windows_store",
]


class WindowsClient(test_client_library.ClientLibrary):
    def test_https_trusted_through_the_windows_store(self):
        """A CA in the Windows Root store is trusted without a CA file; a CA file given
        stands in place of the store."""
        pki, (ca, other) = self.private_cas("ca", "other")
        cert, key = ca.issue("stored", "DNS:localhost")
        srv = self.server("--tls-cert", cert, "--tls-key", key, tls=True)
        url = "https://localhost:%d" % srv.port
        with WindowsRootStore(pki, ca.cert):
            f = self.face("c", servers=[url], product="Design", machine_id="M-store")
            self.assertEqual(f.first_checkout(), ("ok",))
            self.assertEqual(f.state()["state"], "granted")
            self.assertEqual(f.close(), ("ok",))
            f = self.face("c", servers=[url], product="Design", machine_id="M-file",
                          ca_file=other.cert, request_timeout_ms=2000, timeout_ms=3000)
            r = f.first_checkout()
            self.assertEqual(r[:2], ("error", "timeout"), r)
            self.assertIn("tls: failed to verify certificate: unable to get local issuer certificate", r[2])
            f.close()


def load_tests(loader, tests, pattern):
    return unittest.TestSuite(WindowsClient(name) for name in CASES)


if __name__ == "__main__":
    unittest.main()
