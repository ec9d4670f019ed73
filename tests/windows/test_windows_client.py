"""The client library's Windows DLL under Wine against the Linux server on loopback
(plain HTTP): the C test program of tests/client, linked to calvorent-client.dll, runs
the library's own end-to-end cases that a Windows program meets first: a checkout with
heartbeats and a clean checkin, refusals, and grants verified through CNG against a
real server with a vendor-signed, bound license (a fake, a foreign or a tampered grant
refused)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))

import test_client_library  # noqa: E402

# Only the C program: the C++ one links the static library, Python loads a .so.
test_client_library.FACES = ["c"]

CASES = [
    "test_checkout_heartbeats_and_clean_checkin",
    "test_refusals_each_have_their_status",
    "test_vendor_key_grants_nothing_from_a_server_that_says_yes",
    "test_vendor_key_accepts_a_grant_whose_chain_verifies",
    "test_vendor_key_verifies_grants_of_the_real_server",
    "test_vendor_key_refuses_grants_the_real_server_cannot_prove",
]


class WindowsClient(test_client_library.ClientLibrary):
    pass


def load_tests(loader, tests, pattern):
    return unittest.TestSuite(WindowsClient(name) for name in CASES)


if __name__ == "__main__":
    unittest.main()
