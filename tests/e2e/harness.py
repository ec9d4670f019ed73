"""Shared helpers for end-to-end tests: start the real executable on a free loopback
port, talk HTTP to it, read its JSON-lines log."""
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("CALVORENT_BIN", os.path.join(os.path.dirname(__file__), "../../build/calvorent-license-server"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def write_license(directory, name, **fields):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump(fields, f)
    return path


class ServerProcess:
    """The server running as a child process; its stdout is collected line by line."""

    def __init__(self, args, env=None, cwd=None, preexec_fn=None):
        self.lines = []
        self._partial = b""
        self._ended = False
        self._lock = threading.Lock()
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([BIN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, cwd=cwd, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stderr = b""

    def _read(self):
        os.set_blocking(self.proc.stdout.fileno(), False)
        while self._take():
            try:
                select.select([self.proc.stdout], [], [], 0.1)
            except (OSError, ValueError):  # closed meanwhile; the next take ends the loop
                pass

    def _take(self):
        """Moves what the pipe holds now into self.lines; False once the output has ended.
        The server writes each record before it replies, so a caller that takes the pipe's
        contents after a reply sees every record written before it."""
        with self._lock:
            while not self._ended:
                try:
                    chunk = os.read(self.proc.stdout.fileno(), 65536)
                except BlockingIOError:
                    return True
                except (OSError, ValueError):  # closed by stop() or wait_exit()
                    chunk = b""
                if not chunk:
                    self._ended = True
                    if self._partial:
                        self.lines.append(self._partial.decode("utf-8", "replace"))
                    break
                *complete, self._partial = (self._partial + chunk).split(b"\n")
                self.lines.extend(l.decode("utf-8", "replace") for l in complete)
            return False

    def records(self):
        """The log records so far, parsed."""
        self._take()
        with self._lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def find(self, msg):
        return [r for r in self.records() if r.get("msg") == msg]

    def wait_record(self, msg, timeout=10.0):
        return wait_for(lambda: self.find(msg), timeout, what="log record %r" % msg)[0]

    def wait_exit(self, timeout=15.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        if not self.proc.stderr.closed:
            self.stderr = self.proc.stderr.read()
            self.proc.stderr.close()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        return code

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe and not pipe.closed:
                pipe.close()


class Server(ServerProcess):
    """A serving instance on a free port with its own licenses directory."""

    def __init__(self, licenses_dir=None, extra_args=(), env=None, wait=True, tls=False, preexec_fn=None):
        self.tmp = None
        if licenses_dir is None:
            self.tmp = tempfile.mkdtemp(prefix="calvorent-e2e-")
            licenses_dir = self.tmp
        self.dir = licenses_dir
        self.port = free_port()
        self.addr = "127.0.0.1:%d" % self.port
        self.scheme = "https" if tls else "http"
        super().__init__(["serve", "--licenses", licenses_dir, "--addr", self.addr] + list(extra_args), env=env,
                         preexec_fn=preexec_fn)
        if wait:
            self.wait_ready()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def wait_ready(self, timeout=10.0):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s; log:\n%s" % (self.proc.returncode, "\n".join(self.lines)))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False
        wait_for(ready, timeout, what="server to listen")

    def request(self, method, path, body=None, headers=None, raw_body=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            data = raw_body
            if body is not None:
                data = json.dumps(body).encode()
            conn.request(method, path, body=data, headers=headers or {})
            resp = conn.getresponse()
            payload = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload
        finally:
            conn.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        return status, json.loads(body)

    def post_json(self, path, body=None, headers=None):
        status, _, payload = self.request("POST", path, body=body, headers=headers)
        return status, json.loads(payload)

    def close(self):
        self.stop()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_cli(args, env=None, timeout=30):
    """Runs the executable as a client command; returns (status, stdout, stderr) as text."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run([BIN] + list(args), capture_output=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def sanitized_build():
    """True for a server built with a sanitizer: it keeps freed memory in quarantine and
    adds shadow memory, so resident figures say nothing about what the server holds."""
    with open(BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def can_mount():
    """True where the tests may mount small tmpfs file systems (root, no container
    policy against it): the read-only and full-disk cases need them."""
    if os.geteuid() != 0:
        return False
    d = tempfile.mkdtemp(prefix="calvorent-mnt-")
    try:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d],
                            capture_output=True).returncode == 0
        if ok:
            subprocess.run(["umount", d], capture_output=True)
        return ok
    finally:
        os.rmdir(d)


def mount_tmpfs(test, size):
    """A fresh folder with a tmpfs of `size` mounted on it, let go when `test` ends."""
    d = tempfile.mkdtemp(prefix="calvorent-fault-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", d], check=True)
    test.addCleanup(os.rmdir, d)
    test.addCleanup(subprocess.run, ["umount", "-l", d], capture_output=True)
    return d


def fill_file_system(path):
    """Writes a file at `path` until its file system has no space left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"x" * 512)
    except OSError:
        pass
    finally:
        os.close(fd)
