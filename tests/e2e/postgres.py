"""A private PostgreSQL for the shared-store tests: Debian's server binaries, a cluster
made by initdb in a temporary folder, run by an unprivileged user (nobody when the tests
run as root), listening only on a Unix socket in that folder. The role has a password that
reaches the license servers through a libpq password file, never the command line."""
import glob
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile
import time
import urllib.parse

ROLE = "calvorent"
DATABASE = "leases"
PORT = 5432  # only names the socket file; nothing listens on TCP


def _bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]))
    if not dirs:
        raise RuntimeError("PostgreSQL server binaries not found (scripts/install-deps.sh installs them)")
    return dirs[-1]


class Postgres:
    def __init__(self, durable=False):
        """`durable`: commits reach the disk (fsync on) as in production; the tests leave it
        off for speed, the benchmarks turn it on."""
        self.durable = durable
        self.bin = _bindir()
        self.root = tempfile.mkdtemp(prefix="calvorent-pg-")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.sock = os.path.join(self.root, "sock")
        os.mkdir(self.sock)
        self.log = os.path.join(self.root, "postgres.log")
        self.run_as = {}
        if os.geteuid() == 0:
            # The server refuses to run as root: the cluster belongs to nobody.
            pw = pwd.getpwnam("nobody")
            os.chown(self.root, pw.pw_uid, pw.pw_gid)
            os.chown(self.sock, pw.pw_uid, pw.pw_gid)
            self.run_as = {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}
        self.password = secrets.token_urlsafe(24)
        pwfile = os.path.join(self.root, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if self.run_as:
            os.chown(pwfile, self.run_as["user"], self.run_as["group"])
        os.chmod(pwfile, 0o600)
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", ROLE, "--pwfile", pwfile,
                   "-A", "scram-sha-256", "-E", "UTF8", "--locale", "C", "--no-sync"])
        os.remove(pwfile)
        # The clients' password file: libpq reads it, nothing names the password.
        client_dir = tempfile.mkdtemp(prefix="calvorent-pgpass-")
        self.client_dir = client_dir
        self.passfile = os.path.join(client_dir, "pgpass")
        with open(self.passfile, "w") as f:
            f.write("*:*:*:%s:%s\n" % (ROLE, self.password))
        os.chmod(self.passfile, 0o600)
        self.proc = None
        self._databases = 0  # made by fresh_database
        self.start()
        self.psql("CREATE DATABASE %s" % DATABASE, db="postgres")

    def _run(self, args, **kw):
        return subprocess.run(args, check=True, capture_output=True, cwd=self.root, **self.run_as, **kw)

    @property
    def uri(self):
        return "postgresql://%s@/%s?host=%s&port=%d" % (ROLE, DATABASE, urllib.parse.quote(self.sock, safe=""),
                                                        PORT)

    @property
    def env(self):
        """What a client of the database needs in its environment."""
        return {"PGPASSFILE": self.passfile}

    def start(self):
        logf = open(self.log, "ab")
        settings = [] if self.durable else ["-c", "fsync=off", "-c", "full_page_writes=off"]
        self.proc = subprocess.Popen(
            [os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.sock, "-p", str(PORT),
             "-c", "listen_addresses=", "-c", "max_connections=100"] + settings,
            stdout=logf, stderr=logf, cwd=self.root, **self.run_as)
        logf.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("postgres exited:\n" + open(self.log).read())
            r = subprocess.run([os.path.join(self.bin, "pg_isready"), "-h", self.sock, "-p", str(PORT)],
                               capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("postgres did not start:\n" + open(self.log).read())

    def stop(self):
        """A fast shutdown: sessions are ended, the server exits."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)  # SIGINT: fast shutdown
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def psql(self, sql, db=DATABASE):
        """Runs SQL through psql as the role; returns the rows as lists of text."""
        env = dict(os.environ, PGPASSFILE=self.passfile)
        r = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\t", "-v",
                            "ON_ERROR_STOP=1", "-h", self.sock, "-p", str(PORT), "-U", ROLE, "-d", db, "-c", sql],
                           capture_output=True, env=env, check=True)
        return [line.split("\t") for line in r.stdout.decode().splitlines() if line]

    def fresh_database(self, prefix="t"):
        """A new empty database on this cluster; returns its URI and its name."""
        self._databases += 1
        name = "%s%d_%d" % (prefix, os.getpid(), self._databases)
        self.psql("CREATE DATABASE %s" % name, db="postgres")
        return self.uri.replace("/%s?" % DATABASE, "/%s?" % name), name

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.client_dir, ignore_errors=True)
