"""File-system faults while the server runs: the licenses directory turns read-only, is
removed, or is replaced by a file; the lease file is corrupted; the file system fills up.
Through each the server keeps answering, logs the failure with its usual texts, keeps
every lease in memory, and the next successful write brings the lease file up to date.
The read-only and full cases mount small tmpfs file systems and are skipped where
mounting is not allowed."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server, can_mount, fill_file_system, mount_tmpfs, read_text, wait_for, write_license


def checkout(machine, pid="100"):
    return {"product": "Design", "user": "alice", "machine_id": machine, "pid": pid,
            "client_time": "2025-06-30T10:00:00Z"}


MOUNT = can_mount()


class FaultCase(unittest.TestCase):
    def start(self, directory):
        write_license(directory, "float.lic", id="F1", product="Design", type="floating", seats=50,
                      expires="2099-12-31")
        self.server = Server(licenses_dir=directory)
        self.addCleanup(self.server.close)
        return self.server

    def lease_ids_in_status(self):
        status, body = self.server.get_json("/v1/status/Design")
        self.assertEqual(status, 200)
        return {l["lease_id"] for l in body["leases"]}

    def file_ids(self, directory):
        with open(os.path.join(directory, ".leases")) as f:
            return {l["lease_id"] for l in json.load(f)}

    def grant(self, machine):
        status, body = self.server.post_json("/v1/checkout", checkout(machine))
        self.assertEqual(status, 200, body)
        return body["lease_id"]

    def errors(self, msg):
        return [r for r in self.server.find(msg) if r["level"] == "ERROR"]

    def wait_seat_log(self, directory, lease_id):
        """Waits until the seat log in usage/ has written the lease's start, so that the
        fault that follows does not race the log's own write."""
        log = os.path.join(directory, "usage", datetime.date.today().isoformat() + ".jsonl")
        wait_for(lambda: lease_id in read_text(log), what="the seat log's write")

    def mount_tmpfs(self, size):
        return mount_tmpfs(self, size)


class DirectoryFaults(FaultCase):
    @unittest.skipUnless(MOUNT, "needs permission to mount a tmpfs")
    def test_read_only_directory(self):
        d = self.mount_tmpfs("1m")
        self.start(d)
        first = self.grant("A")
        # The seat log in usage/ holds its day file open only while it writes: once the
        # checkout is written there, nothing is open for writing and the remount succeeds.
        self.wait_seat_log(d, first)
        subprocess.run(["mount", "-o", "remount,ro", d], check=True)
        second = self.grant("B")
        rec = wait_for(lambda: self.errors("failed to write persistence file"), what="write failure record")[0]
        self.assertIn("read-only file system", rec["error"])
        self.assertEqual(self.lease_ids_in_status(), {first, second})
        self.assertEqual(self.file_ids(d), {first})  # the old complete file stays
        subprocess.run(["mount", "-o", "remount,rw", d], check=True)
        status, _ = self.server.post_json("/v1/heartbeat", {"lease_id": first, "pid": "100"})
        self.assertEqual(status, 200)
        self.assertEqual(self.file_ids(d), {first, second})

    def test_directory_removed(self):
        d = tempfile.mkdtemp(prefix="calvorent-fault-")
        self.addCleanup(shutil.rmtree, d, True)
        self.start(d)
        first = self.grant("A")
        self.wait_seat_log(d, first)
        shutil.rmtree(d)
        second = self.grant("B")
        self.assertEqual(self.lease_ids_in_status(), {first, second})
        # The directory is made again (0755 before the mask) and the file holds both.
        self.assertEqual(self.file_ids(d), {first, second})
        self.assertEqual(os.stat(d).st_mode & 0o777, 0o755 & ~current_umask())
        status, _, _ = self.server.request("GET", "/v1/health")
        self.assertEqual(status, 200)

    def test_directory_replaced_by_file(self):
        d = tempfile.mkdtemp(prefix="calvorent-fault-")
        self.addCleanup(remove_any, d)
        self.start(d)
        first = self.grant("A")
        self.wait_seat_log(d, first)
        shutil.rmtree(d)
        with open(d, "w") as f:
            f.write("not a directory")
        second = self.grant("B")
        status, _ = self.server.post_json("/v1/heartbeat", {"lease_id": first, "pid": "100"})
        self.assertEqual(status, 200)
        rec = wait_for(lambda: self.errors("failed to create persistence directory"), what="mkdir failure")[0]
        self.assertIn("not a directory", rec["error"])
        self.assertEqual(self.lease_ids_in_status(), {first, second})
        os.remove(d)
        status, _ = self.server.post_json("/v1/checkin", {"lease_id": second, "pid": "100"})
        self.assertEqual(status, 200)
        self.assertEqual(self.file_ids(d), {first})

    def test_lease_file_corrupted_while_running(self):
        d = tempfile.mkdtemp(prefix="calvorent-fault-")
        self.addCleanup(shutil.rmtree, d, True)
        self.start(d)
        first = self.grant("A")
        with open(os.path.join(d, ".leases"), "w") as f:
            f.write('[{"lease_id": "trunc')
        second = self.grant("B")
        self.assertEqual(self.file_ids(d), {first, second})

    def test_corrupt_lease_file_at_start(self):
        d = tempfile.mkdtemp(prefix="calvorent-fault-")
        self.addCleanup(shutil.rmtree, d, True)
        for text in ('[{"lease_id": "x", "checked_out_at": "yesterday"}]', '\x00\xff garbage', '{"a": 1}'):
            with open(os.path.join(d, ".leases"), "w", encoding="latin-1") as f:
                f.write(text)
            with self.subTest(text=text):
                self.start(d)
                self.server.wait_record("failed to parse persistence file")
                self.assertEqual(self.lease_ids_in_status(), set())
                lease = self.grant("A")
                self.assertEqual(self.file_ids(d), {lease})
                self.server.close()


class FullFileSystem(FaultCase):
    @unittest.skipUnless(MOUNT, "needs permission to mount a tmpfs")
    def test_full_file_system(self):
        d = self.mount_tmpfs("64k")
        self.start(d)
        granted = [self.grant("M%d" % i) for i in range(3)]
        # Fill the file system to the last block.
        filler = os.path.join(d, "filler")
        fill_file_system(filler)
        for i in range(3, 40):
            granted.append(self.grant("M%d" % i))
        rec = wait_for(lambda: self.errors("failed to write persistence file"), what="write failure record")[0]
        self.assertIn("no space left on device", rec["error"])
        # Nothing lost in memory; the last complete file still parses.
        self.assertEqual(self.lease_ids_in_status(), set(granted))
        self.assertTrue(self.file_ids(d) < set(granted))
        os.remove(filler)
        status, _ = self.server.post_json("/v1/heartbeat", {"lease_id": granted[0], "pid": "100"})
        self.assertEqual(status, 200)
        self.assertEqual(self.file_ids(d), set(granted))


class LinksAndPipes(FaultCase):
    """Links and pipes planted in the licenses directory are never followed or waited on."""

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="calvorent-fault-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_link_at_the_temporary_file_is_replaced_not_followed(self):
        d = self.tempdir()
        outside = self.tempdir()
        victim = os.path.join(outside, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, os.path.join(d, ".leases.tmp"))
        self.start(d)
        first = self.grant("A")
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(self.file_ids(d), {first})
        self.assertFalse(os.path.lexists(os.path.join(d, ".leases.tmp")))
        # A dangling link planted while the server runs is not followed either.
        os.symlink(os.path.join(outside, "planted"), os.path.join(d, ".leases.tmp"))
        second = self.grant("B")
        self.assertFalse(os.path.exists(os.path.join(outside, "planted")))
        self.assertEqual(self.file_ids(d), {first, second})
        self.assertEqual(self.errors("failed to write persistence file"), [])

    def test_pipe_named_like_a_license_is_skipped_at_start_and_reload(self):
        d = self.tempdir()
        pipe = os.path.join(d, "x.lic")
        os.mkfifo(pipe)
        self.start(d)
        status, body = self.server.post_json("/v1/admin/reload")
        self.assertEqual((status, body), (200, {"status": "reloaded"}))
        skips = [r for r in self.server.find("skipping invalid license file") if r["path"] == pipe]
        self.assertEqual(len(skips), 2)  # at start and at the reload
        for r in skips:
            self.assertEqual(r["level"], "WARN")
            self.assertEqual(r["error"], "read %s: not a regular file" % pipe)
        status, body = self.server.get_json("/v1/licenses")
        self.assertEqual(status, 200)
        self.assertEqual([l["id"] for l in body["licenses"]], ["F1"])

    def test_purge_refuses_an_expired_that_is_no_real_directory(self):
        d = self.tempdir()
        elsewhere = self.tempdir()
        self.start(d)
        write_license(d, "old.lic", id="O1", product="Design", type="floating", seats=1,
                      expires="2001-01-01")
        expired = os.path.join(d, "expired")
        os.symlink(elsewhere, expired)
        status, _, body = self.server.request("POST", "/v1/admin/purge-expired")
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body),
                         {"error": "create expired dir: %s is a symbolic link, not a directory" % expired})
        self.assertTrue(os.path.isfile(os.path.join(d, "old.lic")))
        self.assertEqual(os.listdir(elsewhere), [])
        os.remove(expired)
        with open(expired, "w") as f:
            f.write("")
        status, _, body = self.server.request("POST", "/v1/admin/purge-expired")
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body),
                         {"error": "create expired dir: %s exists and is not a directory" % expired})
        os.remove(expired)
        status, _, body = self.server.request("POST", "/v1/admin/purge-expired")
        self.assertEqual((status, json.loads(body)),
                         (200, {"files": ["old.lic"], "moved": 1, "status": "purged"}))
        self.assertTrue(os.path.isfile(os.path.join(expired, "old.lic")))


def remove_any(path):
    if os.path.isdir(path):
        shutil.rmtree(path, True)
    elif os.path.exists(path):
        os.remove(path)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
