"""The dashboard page is built once per state and shared between the requests that read
it: every page still shows each lease change and each seat-log event acknowledged
before it was asked for, however quickly the next request comes."""
import datetime
import re
import shutil
import tempfile
import unittest

import harness

CLIENT_TIME = "2026-01-01T00:00:00Z"


def chart(page, product):
    """The usage chart's figures of one product's card: peak and denials."""
    card = page.split(b'data-product="%s"' % product.encode(), 1)[1].split(b"</section>", 1)[0]
    m = re.search(rb'<svg class="usage-chart"[^>]* data-peak="(\d+)" data-limit="\d+" '
                  rb'data-denials="(\d+)"', card)
    return (int(m.group(1)), int(m.group(2))) if m else None


class SharedPage(unittest.TestCase):
    def test_each_page_shows_every_change_acknowledged_before_it(self):
        d = tempfile.mkdtemp(prefix="calvorent-dash-")
        self.addCleanup(shutil.rmtree, d, True)
        expires = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
        harness.write_license(d, "p.lic", id="p", product="P", type="floating", seats=3,
                              expires=expires)
        harness.write_license(d, "q.lic", id="q", product="Q", type="floating", seats=3,
                              expires=expires)
        srv = harness.Server(d)
        self.addCleanup(srv.close)

        def page():
            st, _, body = srv.request("GET", "/")
            self.assertEqual(st, 200)
            return body

        self.assertEqual(chart(page(), "P"), (0, 0))
        held = []
        # Back to back, so that most requests fall in the same second as the page before.
        for i in range(3):
            st, lease = srv.post_json("/v1/checkout", {"product": "P", "user": "u%d" % i,
                                                       "machine_id": "m%d" % i, "pid": "1",
                                                       "client_time": CLIENT_TIME})
            self.assertEqual(st, 200)
            held.append(lease["lease_id"])
            body = page()
            self.assertIn(("data-lease-id=\"%s\"" % lease["lease_id"]).encode(), body)
            self.assertIn(b"Active Leases (%d)" % (i + 1), body)
            self.assertEqual(chart(body, "P"), (i + 1, 0))
        # A turned-away checkout is in the chart of the very next page.
        st, _ = srv.post_json("/v1/checkout", {"product": "P", "user": "x", "machine_id": "mx",
                                               "pid": "1", "client_time": CLIENT_TIME})
        self.assertEqual(st, 409)
        self.assertEqual(chart(page(), "P"), (3, 1))
        for n, lease_id in enumerate(held):
            self.assertEqual(srv.post_json("/v1/checkin", {"lease_id": lease_id, "pid": "1"})[0],
                             200)
            body = page()
            self.assertNotIn(lease_id.encode(), body)
            self.assertIn(b"Active Leases (%d)" % (2 - n), body)
        self.assertEqual(chart(body, "P"), (3, 1))
        self.assertEqual(chart(body, "Q"), (0, 0))


if __name__ == "__main__":
    unittest.main()
