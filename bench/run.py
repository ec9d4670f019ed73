#!/usr/bin/env python3
"""Runs the benchmarks of `make bench` against a release build and writes
docs/PERFORMANCE.md (and docs/heartbeat-cost.svg), followed by the hand-written
analysis kept in docs/performance-notes.md.

Usage: bench/run.py <release build dir>
       BENCH_ONLY=status,paced bench/run.py <release build dir>   (only those scenarios;
       the report shows only what ran and docs/PERFORMANCE.md is left as it was)

Every whole-server scenario runs the real executable on loopback and is driven by wrk
with the Lua scripts in bench/; each is reported as a ratio to its floor, measured in the
same run: nginx answering the same wrk command with a static 18-byte JSON reply, or a
program that rewrites the server's own current lease-file bytes through a temporary file
and a rename as fast as it can, flushing both to the disk as the server does (the same
program without the flushes gives the cost of durability).
"""

import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
# Hand-written analysis, appended to docs/PERFORMANCE.md by every run.
NOTES = os.path.join(ROOT, "docs", "performance-notes.md")
DURATION = int(os.environ.get("BENCH_SECONDS", "5"))
WRK_THREADS = 2
WRK_CONNECTIONS = 32
HEARTBEAT_COUNTS = [100, 500, 5000, 10000]
DATABASE_LEASE_COUNTS = [500, 5000]
TARGET_DATABASE_HEARTBEAT_RATIO = 2.0
TARGET_USAGE_LOG_RATIO = 0.95
TARGET_USAGE_REPORT_S = 1.0

# Targets on the reference machine (2 cores).
# GET /v1/version against nginx serving the same small reply, on every kind of machine.
TARGET_VERSION_RATIO = 0.9
TARGET_HEARTBEAT_RATIO = 0.80
# Heartbeats that carry a signed lease token, against the same heartbeats without.
TARGET_TOKEN_RATIO = 0.90
TARGET_PACED_P99_MS = 10.0
TARGET_PACED_CPU = 0.5
TARGET_RSS_IDLE_MB = 16.0
TARGET_RSS_LEASES_MB = 64.0
TARGET_FIRST_ANSWER_MS = 200.0
# Status at 100 products and 5,000 leases against nginx serving the same bytes as a file.
TARGET_STATUS_RATIO = 0.4
TARGET_DASHBOARD_P50_MS = 100.0


def log(msg):
    print(f"bench: {msg}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rfc3339_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def write_license(d, name, product, seats):
    with open(os.path.join(d, name), "w") as f:
        json.dump({"id": name.removesuffix(".lic"), "product": product, "type": "floating",
                   "version": 1, "seats": seats, "expires": "2099-12-31"}, f, indent=2)


def write_leases(d, count, products, pids_per_lease):
    """Writes a lease file in the server's own layout; returns [(lease_id, pid)]."""
    now = rfc3339_now()
    leases, pairs = [], []
    for i in range(count):
        lid = f"{i:08x}-0000-4000-8000-{i:012x}"
        pids = [str(1000 + p) for p in range(pids_per_lease)]
        leases.append({
            "lease_id": lid, "user": f"user{i}", "machine_id": f"machine-{i}",
            "product": products[i % len(products)], "lease_type": "floating",
            "checked_out_at": now,
            "processes": {p: {"pid": p, "last_heartbeat": now} for p in sorted(pids)},
        })
        pairs += [(lid, p) for p in pids]
    with open(os.path.join(d, ".leases"), "w") as f:
        f.write(json.dumps(leases, indent=2))
    return pairs


class Server:
    def __init__(self, binary, licenses_dir, extra_args=()):
        self.port = free_port()
        self.log_path = os.path.join(licenses_dir, "..", os.path.basename(licenses_dir) + ".log")
        self.log = open(self.log_path, "w")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "serve", "--licenses", licenses_dir, "--addr", f"127.0.0.1:{self.port}",
             "--heartbeat", "30s", "--ttl", "5m"] + list(extra_args),
            stdout=self.log, stderr=subprocess.STDOUT)
        self.first_answer_ms = self._wait_ready()

    def _wait_ready(self):
        deadline = self.t0 + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited, see {self.log_path}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /v1/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        return (time.monotonic() - self.t0) * 1000
            except OSError:
                time.sleep(0.001)
        raise RuntimeError("server did not answer within 30 s")

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def rss_mb(self, field="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def peak_rss_mb(self):
        return self.rss_mb("VmHWM")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Nginx:
    def __init__(self, work):
        self.port = free_port()
        prefix = os.path.join(work, "nginx")
        self.prefix = prefix
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        os.makedirs(os.path.join(prefix, "files"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp;
  proxy_temp_path {prefix}/tmp;
  fastcgi_temp_path {prefix}/tmp;
  uwsgi_temp_path {prefix}/tmp;
  scgi_temp_path {prefix}/tmp;
  server {{
    listen 127.0.0.1:{self.port};
    location /files/ {{
      alias {prefix}/files/;
      default_type application/json;
    }}
    location / {{
      default_type application/json;
      return 200 '{{"version":"1.5"}}\\n';
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                with urllib.request.urlopen(self.url("/v1/version"), timeout=1) as r:
                    body = r.read()
                    assert len(body) == 18, body
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def serve_file(self, name, data):
        """Serves `data` as a static file; returns its URL."""
        with open(os.path.join(self.prefix, "files", name), "wb") as f:
            f.write(data)
        return self.url(f"/files/{name}")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def parse_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def wrk(url, script=None, args=(), duration=DURATION, threads=WRK_THREADS,
        connections=WRK_CONNECTIONS, timeout=None):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--latency"]
    if timeout:
        cmd.append(f"--timeout={timeout}s")
    if script:
        cmd += ["-s", os.path.join(BENCH, script)]
    cmd.append(url)
    if args:
        cmd += ["--", *args]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = (int(non2xx.group(1)) if non2xx else 0) + (sum(map(int, sock.groups())) if sock else 0)
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    return {"rps": rps, "requests": total, "errors": errors,
            "p50_ms": parse_ms(lat["50"]), "p99_ms": parse_ms(lat["99"]), "raw": out}


def wrk_split(urls, script, args):
    """The load of one wrk command shared by several servers at once: one wrk per server,
    each with its share of the threads and connections and `args(i)` as its script's
    arguments; requests per second summed, the worst p99 of them."""
    out = [None] * len(urls)

    def run(i):
        out[i] = wrk(urls[i], script, args(i), threads=max(1, WRK_THREADS // len(urls)),
                     connections=WRK_CONNECTIONS // len(urls))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(urls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"rps": sum(r["rps"] for r in out), "p99_ms": max(r["p99_ms"] for r in out),
            "errors": sum(r["errors"] for r in out)}


def with_cpu(server, fn):
    c0, t0 = server.cpu_seconds(), time.monotonic()
    r = fn()
    r["cpu_cores"] = (server.cpu_seconds() - c0) / (time.monotonic() - t0)
    return r


def rewrite_floor(build, lease_file, seconds=3, flush=True):
    """Rewrites per second of the file's bytes; with `flush` as the server writes them
    (temporary file flushed before the rename, directory after it)."""
    args = [os.path.join(build, "bench", "rewrite_floor"), lease_file, str(seconds)]
    if flush:
        args.append("flush")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def cpu_model():
    """The processor's model name, as lscpu (or /proc/cpuinfo) gives it."""
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        m = re.search(r"Model name:\s+(.+)", out)
        if m:
            return m.group(1).strip()
    except OSError:
        pass
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            if m:
                return m.group(1).strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine_description():
    model = cpu_model()
    mem = ""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB RAM"
    fs = subprocess.run(["df", "--output=fstype", ROOT], capture_output=True,
                        text=True).stdout.split()[-1]
    load = os.getloadavg()
    return (f"{model}, {os.cpu_count()} cores, {mem}, "
            f"Linux {platform.release()}, file system {fs}; "
            f"load average at start {load[0]:.2f}")


def ratio_cell(value, floor):
    return f"{value / floor:.2f}" if floor else "n/a"


def svg_plot(points, path):
    """Heartbeat cost (µs per request) against lease count, server and floor, log x."""
    import math
    w, h, ml, mr, mt, mb = 640, 360, 70, 20, 30, 50
    xs = [p["leases"] for p in points]
    ys = [1e6 / p["rps"] for p in points] + [1e6 / p["floor"] for p in points]
    xmin, xmax = math.log10(min(xs)), math.log10(max(xs))
    ymax = max(ys) * 1.15

    def px(n):
        return ml + (math.log10(n) - xmin) / (xmax - xmin) * (w - ml - mr)

    def py(v):
        return h - mb - v / ymax * (h - mt - mb)

    def line(key, color, label, ly):
        pts = " ".join(f"{px(p['leases']):.1f},{py(1e6 / p[key]):.1f}" for p in points)
        dots = "".join(f'<circle cx="{px(p["leases"]):.1f}" cy="{py(1e6 / p[key]):.1f}" r="3" '
                       f'fill="{color}"/>' for p in points)
        return (f'<polyline points="{pts}" fill="none" stroke="{color}" stroke-width="2"/>{dots}'
                f'<rect x="{ml + 10}" y="{ly - 9}" width="12" height="3" fill="{color}"/>'
                f'<text x="{ml + 28}" y="{ly - 4}" font-size="12">{label}</text>')

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
             f'font-family="sans-serif">',
             f'<rect width="{w}" height="{h}" fill="white"/>',
             f'<text x="{w / 2}" y="18" font-size="14" text-anchor="middle">'
             f'Heartbeat cost against lease count</text>',
             f'<line x1="{ml}" y1="{h - mb}" x2="{w - mr}" y2="{h - mb}" stroke="black"/>',
             f'<line x1="{ml}" y1="{mt}" x2="{ml}" y2="{h - mb}" stroke="black"/>']
    for n in xs:
        parts.append(f'<text x="{px(n):.1f}" y="{h - mb + 16}" font-size="11" '
                     f'text-anchor="middle">{n}</text>')
    parts.append(f'<text x="{(ml + w - mr) / 2}" y="{h - 10}" font-size="12" '
                 f'text-anchor="middle">leases in the store (log scale)</text>')
    step = 10 ** math.floor(math.log10(ymax / 4))
    step *= 5 if ymax / step > 20 else 2 if ymax / step > 8 else 1
    v = 0.0
    while v <= ymax:
        parts.append(f'<line x1="{ml - 4}" y1="{py(v):.1f}" x2="{w - mr}" y2="{py(v):.1f}" '
                     f'stroke="#ddd"/><text x="{ml - 8}" y="{py(v) + 4:.1f}" font-size="11" '
                     f'text-anchor="end">{v:g}</text>')
        v += step
    parts.append(f'<text x="16" y="{(mt + h - mb) / 2}" font-size="12" text-anchor="middle" '
                 f'transform="rotate(-90 16 {(mt + h - mb) / 2})">µs per heartbeat</text>')
    parts.append(line("rps", "#c0392b", "server: 1 / heartbeats per second (wrk)", mt + 20))
    parts.append(line("floor", "#2471a3", "floor: 1 / flushed rewrites per second of the same file",
                      mt + 38))
    parts.append("</svg>\n")
    with open(path, "w") as f:
        f.write("".join(parts))


class Bench:
    """What every scenario needs: the build, the work folder, the results, and nginx
    (started on first use)."""

    def __init__(self, build):
        self.build = build
        self.binary = os.path.join(build, "calvorent-license-server")
        self.work = os.path.join(build, "bench-run")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.res = {}
        self._nginx = None

    def nginx(self):
        if self._nginx is None:
            self._nginx = Nginx(self.work)
        return self._nginx

    def close(self):
        if self._nginx is not None:
            self._nginx.stop()

    def tool(self, name):
        return os.path.join(self.build, "bench", name)

    def licdir(self, name, products=1, files=None, seats=1_000_000):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        n = files or products
        for i in range(n):
            write_license(d, f"lic-{i:04d}.lic", f"product-{i % products:03d}" if products > 1
                          else "bench", seats)
        return d

    def ids_file(self, name, pairs):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.writelines(f"{a} {b}\n" for a, b in pairs)
        return path


def scenario_version(b):
    """GET /v1/version against nginx's static reply, back to back."""
    log("GET /v1/version")
    d = b.licdir("version")
    srv = Server(b.binary, d)
    b.res["nginx"] = wrk(b.nginx().url("/v1/version"))
    b.res["version"] = with_cpu(srv, lambda: wrk(srv.url("/v1/version")))
    srv.stop()


def scenario_heartbeat(b):
    """Heartbeats over N existing leases; the floor rewrites the server's own file."""
    b.res["heartbeat"] = []
    for n in HEARTBEAT_COUNTS:
        log(f"heartbeat, {n} leases")
        d = b.licdir(f"hb{n}")
        ids = b.ids_file(f"hb{n}.ids", write_leases(d, n, ["bench"], 1))
        srv = Server(b.binary, d)
        r = with_cpu(srv, lambda: wrk(srv.url(), "heartbeat.lua", [ids]))
        srv.stop()
        fl = rewrite_floor(b.build, os.path.join(d, ".leases"))
        nf = rewrite_floor(b.build, os.path.join(d, ".leases"), flush=False)
        r.update(leases=n, floor=fl["per_second"], bytes=fl["bytes"],
                 floor_noflush=nf["per_second"])
        b.res["heartbeat"].append(r)


def scenario_heartbeat_tokens(b):
    """The 500-lease heartbeats with signed grants (licenses signed by a vendor key the
    server is given, so every reply carries a lease token) against the same heartbeats
    without: each side twice, alternating, best of two, so that both see the same disk."""
    log("heartbeat, 500 leases, with and without signed lease tokens")
    vendor = os.path.join(b.work, "vendor")
    subprocess.run([b.binary, "keygen", "--out", vendor], check=True, capture_output=True)
    best = {}
    for attempt in range(2):
        for signed in (True, False):
            name = f"hb500-{'signed' if signed else 'unsigned'}-{attempt}"
            d = b.licdir(name)
            pairs = write_leases(d, 500, ["bench"], 1)
            extra = []
            if signed:
                for lic in os.listdir(d):
                    if lic.endswith(".lic"):
                        path = os.path.join(d, lic)
                        subprocess.run([b.binary, "sign", "--key", vendor + ".key", "--out",
                                        path, path], check=True)
                extra = ["--vendor-key", vendor + ".pub"]
            ids = b.ids_file(name + ".ids", pairs)
            srv = Server(b.binary, d, extra)
            r = with_cpu(srv, lambda: wrk(srv.url(), "heartbeat.lua", [ids]))
            srv.stop()
            if signed not in best or r["rps"] > best[signed]["rps"]:
                best[signed] = r
    b.res["heartbeat_tokens"] = best[True]
    b.res["heartbeat_tokens_without"] = best[False]


def scenario_churn(b):
    """Checkout-then-checkin churn over machines never seen before."""
    log("checkout/checkin churn")
    d = b.licdir("churn")
    srv = Server(b.binary, d)
    r = with_cpu(srv, lambda: wrk(srv.url(), "churn.lua", ["bench"]))
    srv.stop()
    fl = rewrite_floor(b.build, os.path.join(d, ".leases"))
    r.update(floor=fl["per_second"], bytes=fl["bytes"])
    b.res["churn"] = r


def scenario_client(b):
    """The client library: checkout through it against the bare exchange, and a process
    holding a lease between heartbeats (the server's interval is 30 s)."""
    log("client library")
    d = b.licdir("client")
    srv = Server(b.binary, d)
    out = subprocess.run([b.tool("client_bench"), str(srv.port), "bench", "200", "10"],
                         check=True, capture_output=True, text=True).stdout
    b.res["client"] = json.loads(out)
    srv.stop()


def scenario_usage_log(b):
    """The seat log (on by default, as in every other run) against no seat log: heartbeats
    at 500 leases and checkout/checkin churn, each side run twice, best of two."""
    log("seat log on and off")
    b.res["usage_log"] = {}
    for name, script in (("heartbeat", "heartbeat.lua"), ("churn", "churn.lua")):
        for mode, extra in (("on", ()), ("off", ("--usage-dir", "off"))):
            best = 0
            for attempt in range(2):
                d = b.licdir(f"usage-{name}-{mode}-{attempt}")
                args = ["bench"]
                if name == "heartbeat":
                    args = [b.ids_file(f"usage-{mode}-{attempt}.ids",
                                       write_leases(d, 500, ["bench"], 1))]
                srv = Server(b.binary, d, extra)
                best = max(best, wrk(srv.url(), script, args)["rps"])
                srv.stop()
            b.res["usage_log"][f"{name}_{mode}"] = best


def scenario_status(b):
    """Status, metrics and the dashboard with 100 products and 5,000 leases; status against
    nginx serving the very same bytes as a static file, on an unchanged store and while
    500 heartbeats a second change it."""
    log("status and metrics, 100 products, 5,000 leases")
    d = b.licdir("status", products=100)
    pairs = write_leases(d, 5000, [f"product-{i:03d}" for i in range(100)], 1)
    srv = Server(b.binary, d)
    time.sleep(1)
    b.res["rss_5000_idle"] = srv.rss_mb()
    with urllib.request.urlopen(srv.url("/v1/status"), timeout=30) as r:
        body = r.read()
    static = b.nginx().serve_file("status.json", body)
    b.res["status_static"] = wrk(static)
    b.res["status_static"]["bytes"] = len(body)
    b.res["status"] = with_cpu(srv, lambda: wrk(srv.url("/v1/status")))
    b.res["metrics"] = with_cpu(srv, lambda: wrk(srv.url("/v1/metrics")))
    b.res["rss_5000_peak"] = srv.peak_rss_mb()
    # The server hands a burst's memory back a second after it ends.
    time.sleep(2)
    b.res["rss_5000_after"] = srv.rss_mb()
    # The dashboard page (slow enough that wrk's 2 s timeout would hide its latency).
    b.res["dashboard"] = with_cpu(srv, lambda: wrk(srv.url("/"), timeout=60))
    b.res["rss_5000_peak_dashboard"] = srv.peak_rss_mb()

    # The same status reads while heartbeats at 500 a second change the store, so that a
    # reply shared between readers of an unchanged store is not all that is measured.
    log("status while 500 heartbeats a second change the store")
    random.Random(2).shuffle(pairs)
    bodies = os.path.join(b.work, "status.bodies")
    with open(bodies, "w") as f:
        f.writelines(json.dumps({"lease_id": a, "pid": p}, separators=(",", ":")) + "\n"
                     for a, p in pairs)
    beats = subprocess.Popen([b.tool("paced_load"), str(srv.port), "/v1/heartbeat", bodies,
                              "500", str(DURATION + 2)], stdout=subprocess.PIPE, text=True)
    time.sleep(1)
    b.res["status_changing"] = with_cpu(srv, lambda: wrk(srv.url("/v1/status")))
    out, _ = beats.communicate(timeout=DURATION + 60)
    b.res["status_changing"]["heartbeats"] = json.loads(out)
    srv.stop()


def scenario_paced(b):
    """10,000 processes on 5,000 leases, one heartbeat each per 30 s."""
    log("paced: 10,000 processes on 5,000 leases, 333 heartbeats per second")
    d = b.licdir("paced")
    pairs = write_leases(d, 5000, ["bench"], 2)
    random.Random(1).shuffle(pairs)
    bodies = os.path.join(b.work, "paced.bodies")
    with open(bodies, "w") as f:
        f.writelines(json.dumps({"lease_id": a, "pid": p}, separators=(",", ":")) + "\n"
                     for a, p in pairs)
    # The files of the scenarios before go to the disk first, so that the paced run does
    # not measure their write-back (nor the floor after it).
    os.sync()
    srv = Server(b.binary, d)
    paced_seconds = max(10, DURATION * 2)

    def paced():
        out = subprocess.run([b.tool("paced_load"), str(srv.port), "/v1/heartbeat", bodies,
                              str(10000 / 30), str(paced_seconds)],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    b.res["paced"] = with_cpu(srv, paced)
    b.res["rss_paced"] = srv.rss_mb()
    srv.stop()
    os.sync()
    # The floor of the same schedule: the server's lease file rewritten by one writer the
    # way the server writes it, each rewrite carrying the changes that arrived before it,
    # with no HTTP and no server in between.
    out = subprocess.run([b.tool("rewrite_floor"), os.path.join(d, ".leases"),
                          str(paced_seconds), "flush", "paced", str(10000 / 30)],
                         check=True, capture_output=True, text=True).stdout
    b.res["paced_floor"] = json.loads(out)


def scenario_idle(b):
    """Resident memory idle with 100 licenses."""
    log("resident memory, 100 licenses")
    d = b.licdir("idle100", products=100)
    srv = Server(b.binary, d)
    time.sleep(1)
    b.res["rss_100_idle"] = srv.rss_mb()
    srv.stop()


def scenario_start(b):
    """Start to first answer with 1,000 license files (median of five starts)."""
    log("start to first answer, 1,000 license files")
    d = b.licdir("start1000", products=1000, files=1000)
    starts = []
    for _ in range(5):
        srv = Server(b.binary, d)
        starts.append(srv.first_answer_ms)
        srv.stop()
    b.res["first_answer_ms"] = sorted(starts)[len(starts) // 2]
    b.res["first_answer_all"] = starts


def scenario_micro(b):
    log("micro benchmarks")
    out = subprocess.run([b.tool("micro_bench"), "--benchmark_format=json",
                          "--benchmark_min_time=0.3"], check=True, capture_output=True,
                         text=True, cwd=b.work).stdout
    b.res["micro"] = json.loads(out)["benchmarks"]


def scenario_usage_report(b):
    """A 90-day hourly usage report over 10,000 seat log events a day."""
    log("usage report, 90 days")
    out = subprocess.run([b.tool("usage_report"), "90", "10000"], check=True,
                         capture_output=True, text=True, cwd=b.work).stdout
    b.res["usage_report"] = json.loads(out)


def scenario_database_store(b):
    """Heartbeats and checkouts (each followed by its checkin) on one and on two servers
    sharing a PostgreSQL database, at 500 and 5,000 leases, beside the file store with the
    same leases. The database runs privately as in the tests (tests/e2e/postgres.py), but
    with its commits flushed to the disk, as the file store flushes its file."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from postgres import Postgres
    pg = Postgres(durable=True)
    rows = []
    # The servers find the database's password in libpq's password file.
    saved_env = dict(os.environ)
    os.environ.update(pg.env)
    try:
        for n in DATABASE_LEASE_COUNTS:
            log(f"file store, {n} leases: heartbeat and checkout")
            d = b.licdir(f"dbfile{n}")
            ids = b.ids_file(f"db{n}.ids", write_leases(d, n, ["bench"], 1))
            srv = Server(b.binary, d)
            rows.append({"store": "file", "nodes": 1, "leases": n,
                         "heartbeat": wrk(srv.url(), "heartbeat.lua", [ids]),
                         "checkout": wrk(srv.url(), "churn.lua", ["bench"])})
            srv.stop()
            for nodes in (1, 2):
                log(f"database store, {nodes} server(s), {n} leases: heartbeat and checkout")
                db = f"bench_{n}_{nodes}"
                pg.psql(f"CREATE DATABASE {db}", db="postgres")
                uri = pg.uri.replace("/leases?", f"/{db}?")
                servers = []
                try:
                    for k in range(nodes):
                        # The first server imports the lease file; the others find it imported.
                        d = b.licdir(f"db{n}-{nodes}-{k}")
                        if k == 0:
                            ids = b.ids_file(f"db{n}-{nodes}.ids", write_leases(d, n, ["bench"], 1))
                        servers.append(Server(b.binary, d, ["--store", uri]))
                    urls = [s.url() for s in servers]
                    rows.append({"store": "database", "nodes": nodes, "leases": n,
                                 "heartbeat": wrk_split(urls, "heartbeat.lua", lambda i: [ids]),
                                 "checkout": wrk_split(urls, "churn.lua",
                                                       lambda i: ["bench", f"churn{i}-"])})
                finally:
                    for s in servers:
                        s.stop()
    finally:
        os.environ.clear()
        os.environ.update(saved_env)
        pg.close()
    b.res["database_store"] = rows


# Every scenario by name, in the order of a whole run. BENCH_ONLY=name,name runs only
# those; the report then shows only what ran.
SCENARIOS = {
    "version": scenario_version,
    "heartbeat": scenario_heartbeat,
    "heartbeat_tokens": scenario_heartbeat_tokens,
    "churn": scenario_churn,
    "client": scenario_client,
    "usage_log": scenario_usage_log,
    "status": scenario_status,
    "paced": scenario_paced,
    "idle": scenario_idle,
    "start": scenario_start,
    "micro": scenario_micro,
    "usage_report": scenario_usage_report,
    "database_store": scenario_database_store,
}


def selected_scenarios():
    only = [n.strip() for n in os.environ.get("BENCH_ONLY", "").split(",") if n.strip()]
    unknown = [n for n in only if n not in SCENARIOS]
    if unknown:
        sys.exit(f"bench: unknown scenario(s) {', '.join(unknown)}; "
                 f"known: {', '.join(SCENARIOS)}")
    return only or list(SCENARIOS)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release"))
    names = selected_scenarios()
    b = Bench(build)
    started = datetime.datetime.now().astimezone()
    machine = machine_description()
    log(machine)
    try:
        for name in names:
            SCENARIOS[name](b)
    finally:
        b.close()
    res = b.res
    with open(os.path.join(b.work, "results.json"), "w") as f:
        json.dump(res, f, indent=2, default=str)
    whole = len(names) == len(SCENARIOS)
    report = render(res, machine, started, notes=whole)
    print(report)
    if not whole:
        # A partial run is for the one who ran it: the recorded page stays whole.
        log(f"ran {', '.join(names)} only; docs/PERFORMANCE.md left as it was")
        return
    os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
    svg_plot(res["heartbeat"], os.path.join(ROOT, "docs", "heartbeat-cost.svg"))
    with open(os.path.join(ROOT, "docs", "PERFORMANCE.md"), "w") as f:
        f.write(report)
    log("wrote docs/PERFORMANCE.md and docs/heartbeat-cost.svg")


def render_database_store(res):
    if "database_store" not in res:
        return []
    L = ["## Several servers sharing a PostgreSQL database\n",
         "Heartbeats over existing leases, and checkouts from new machines each followed by "
         "its checkin (both requests counted), with the load of the scenarios above shared "
         "by the servers. PostgreSQL runs on the same machine with its commits flushed to "
         "the disk.\n",
         "| Store | Servers | Leases | Heartbeats/s | p99 ms | Checkouts and checkins/s | p99 ms | Errors |",
         "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in res["database_store"]:
        h, c = r["heartbeat"], r["checkout"]
        L.append(f"| {r['store']} | {r['nodes']} | {r['leases']:,} | {h['rps']:.0f} | {h['p99_ms']:.2f} "
                 f"| {c['rps']:.0f} | {c['p99_ms']:.2f} | {h['errors'] + c['errors']} |")
    return L


def database_target(res):
    rows = res["database_store"]
    n = max(DATABASE_LEASE_COUNTS)
    file_rate = next(r for r in rows if r["store"] == "file" and r["leases"] == n)["heartbeat"]["rps"]
    db_rate = next(r for r in rows if r["store"] == "database" and r["nodes"] == 1
                   and r["leases"] == n)["heartbeat"]["rps"]
    ratio = db_rate / file_rate
    return (f"| database store heartbeats at {n:,} leases, one server, at least "
            f"{TARGET_DATABASE_HEARTBEAT_RATIO:g} times the file store's ({db_rate:.0f} against "
            f"{file_rate:.0f} per second) | {ratio:.2f} | "
            f"{verdict(ratio >= TARGET_DATABASE_HEARTBEAT_RATIO)} |")


def verdict(ok):
    return "met" if ok else "**missed**"


def render(res, machine, started, notes=True):
    """The page of one run; every section shows only the scenarios that ran, followed by
    the hand-written notes (a partial run leaves them out)."""
    L = []
    L.append("# Performance\n")
    L.append(f"Measured by `make bench` on {started:%Y-%m-%d %H:%M %Z}.\n")
    L.append(f"Machine: {machine}.\n")
    L.append(f"Load: wrk {WRK_THREADS} threads, {WRK_CONNECTIONS} keep-alive connections, "
             f"{DURATION} s per scenario, server and load generator on the same machine. "
             "Every figure on this page comes from the same run; each scenario is shown as a "
             "ratio to its floor, measured side by side: for reads, nginx serving a static "
             "18-byte JSON reply to the same wrk command; for changes, a program that "
             "rewrites the server's own lease-file bytes of that moment through a temporary "
             "file and a rename as fast as it can, flushing the file before the rename and "
             "the directory after it, as the server does. Absolute figures are context only.\n")
    for section in (render_whole_server, render_flush_cost, render_paced, render_client,
                    render_memory, render_database_store, render_micro, render_targets):
        part = section(res)
        if part:
            L += part
            L.append("")
    # The analysis written by hand lives in its own file, so that a new run keeps it.
    if notes and os.path.exists(NOTES):
        with open(NOTES) as f:
            L.append(f.read().rstrip("\n"))
        L.append("")
    return "\n".join(L) + "\n"


def render_whole_server(res):
    rows = []
    ng = res.get("nginx", {}).get("rps", 0)
    if "version" in res:
        v = res["version"]
        rows.append(f"| GET /v1/version | {v['rps']:.0f} | nginx | {ng:.0f} | {ratio_cell(v['rps'], ng)} "
                    f"| {v['p50_ms']:.2f} | {v['p99_ms']:.2f} | {v['cpu_cores']:.2f} | {v['errors']} |")
    for h in res.get("heartbeat", []):
        rows.append(f"| POST /v1/heartbeat, {h['leases']} leases ({h['bytes'] / 1024:.0f} KiB file) "
                    f"| {h['rps']:.0f} | rewrite | {h['floor']:.0f} | {ratio_cell(h['rps'], h['floor'])} "
                    f"| {h['p50_ms']:.2f} | {h['p99_ms']:.2f} | {h['cpu_cores']:.2f} | {h['errors']} |")
    if "heartbeat_tokens" in res:
        ht = res["heartbeat_tokens"]
        base = res["heartbeat_tokens_without"]["rps"]
        rows.append(f"| POST /v1/heartbeat, 500 leases, signed lease tokens "
                    f"| {ht['rps']:.0f} | same without tokens | {base:.0f} | {ratio_cell(ht['rps'], base)} "
                    f"| {ht['p50_ms']:.2f} | {ht['p99_ms']:.2f} | {ht['cpu_cores']:.2f} | {ht['errors']} |")
    if "churn" in res:
        c = res["churn"]
        rows.append(f"| checkout then checkin, new machines ({c['bytes']} B file at the end) | "
                    f"{c['rps']:.0f} | rewrite | {c['floor']:.0f} | {ratio_cell(c['rps'], c['floor'])} "
                    f"| {c['p50_ms']:.2f} | {c['p99_ms']:.2f} | {c['cpu_cores']:.2f} | {c['errors']} |")
    if "status" in res:
        st = res["status_static"]
        floor = f"nginx, the same {st['bytes'] / 1e6:.1f} MB as a file"
        for key, name in (("status", "GET /v1/status"),
                          ("status_changing", "GET /v1/status while 500 heartbeats/s change the store")):
            s = res[key]
            rows.append(f"| {name}, 100 products, 5,000 leases | {s['rps']:.0f} | {floor} | "
                        f"{st['rps']:.0f} | {ratio_cell(s['rps'], st['rps'])} | {s['p50_ms']:.2f} | "
                        f"{s['p99_ms']:.2f} | {s['cpu_cores']:.2f} | {s['errors']} |")
        for key, name in (("metrics", "GET /v1/metrics"), ("dashboard", "GET / (dashboard)")):
            s = res[key]
            rows.append(f"| {name}, 100 products, 5,000 leases | {s['rps']:.0f} | nginx | {ng:.0f} | "
                        f"{ratio_cell(s['rps'], ng)} | {s['p50_ms']:.2f} | {s['p99_ms']:.2f} | "
                        f"{s['cpu_cores']:.2f} | {s['errors']} |")
    if not rows:
        return []
    L = ["## Whole server over loopback HTTP\n", f"CPU: {cpu_model()}.\n",
         "| Scenario | Server req/s | Floor | Floor /s | Ratio | p50 ms | p99 ms | Server CPU (cores) | Errors |",
         "|---|---:|---|---:|---:|---:|---:|---:|---:|"] + rows
    if "heartbeat" in res:
        L += ["", "![Heartbeat cost against lease count](heartbeat-cost.svg)"]
    return L


def render_flush_cost(res):
    if "heartbeat" not in res:
        return []
    L = ["## Cost of flushing the lease file\n",
         "Every lease-file write flushes the temporary file to the disk before the rename "
         "and the directory after it, so that a power loss leaves the old complete file or "
         "the new one. The rewrite floor measured both ways on the heartbeat files of this "
         "run; changes that arrive during a write share the next one, so a burst pays one "
         "flush.\n",
         "| Lease file | Rewrites/s, no flush | Rewrites/s, flushed | Cost of the flushes per rewrite |",
         "|---|---:|---:|---:|"]
    for h in res["heartbeat"]:
        nf, fl = h["floor_noflush"], h["floor"]
        cost = (1e6 / fl - 1e6 / nf) if fl and nf else float("nan")
        L.append(f"| {h['leases']} leases ({h['bytes'] / 1024:.0f} KiB) | {nf:.0f} | {fl:.0f} | "
                 f"{cost:.0f} µs ({nf / fl:.1f}× slower) |")
    return L


def render_paced(res):
    if "paced" not in res:
        return []
    p = res["paced"]
    rows = ["## Paced: 10,000 client processes on 5,000 leases, one heartbeat each per 30 s\n",
            "Driven by `bench/paced_load` (wrk has no rate option): requests start on a fixed "
            "schedule of 333 per second, each on a new connection as a waking client process "
            "would open it; latency counts from the scheduled start, so a late start counts "
            "against the server. Server CPU is read from /proc over the run.\n",
            "The floor runs the same schedule without the server: one writer rewrites the "
            "server's lease file back to back while changes wait, through the temporary file "
            "and both flushes, each rewrite carrying every change that arrived before it "
            "began; a change's latency ends with the rewrite that carried it.\n",
            "| Run | Changes | Rate /s | p50 ms | p99 ms | max ms | Errors | Server CPU (cores) |",
            "|---|---:|---:|---:|---:|---:|---:|---:|",
            f"| server, heartbeats over HTTP | {p['requests']} | {p['rate']:.0f} | {p['p50_ms']:.2f} | "
            f"{p['p99_ms']:.2f} | {p['max_ms']:.2f} | {p['errors']} | {p['cpu_cores']:.3f} |"]
    if "paced_floor" in res:
        f = res["paced_floor"]
        rows.append(f"| floor: rewrites alone, {f['rewrites']} rewrites of {f['bytes'] / 1024:.0f} KiB | "
                    f"{f['changes']} | {f['rate']:.0f} | {f['p50_ms']:.2f} | {f['p99_ms']:.2f} | "
                    f"{f['max_ms']:.2f} | 0 | |")
    return rows


def render_client(res):
    if "client" not in res:
        return []
    cl = res["client"]
    return ["## Client library\n", "| Measure | Value |", "|---|---:|",
            f"| checkout, bare HTTP exchange (p50 of {cl['rounds']}) | {cl['raw_p50_ms']:.3f} ms |",
            f"| checkout through the library (p50 of {cl['rounds']}) | {cl['library_p50_ms']:.3f} ms |",
            f"| added by the library | {cl['added_p50_ms']:.3f} ms (target under 1 ms: "
            f"{verdict(cl['added_p50_ms'] < 1)}) |",
            f"| CPU of a process holding a lease, {cl['idle_seconds']:.0f} s between heartbeats "
            f"| {cl['idle_cpu_ms']:.3f} ms |"]


def render_memory(res):
    rows = []
    for key, text, fmt in (
            ("rss_100_idle", "resident memory, idle, 100 licenses", "{:.1f} MB"),
            ("rss_5000_idle", "resident memory, idle, 100 products and 5,000 leases", "{:.1f} MB"),
            ("rss_5000_peak", "resident memory, 5,000 leases, peak during the status and metrics runs (VmHWM)", "{:.1f} MB"),
            ("rss_5000_peak_dashboard", "resident memory, 5,000 leases, peak after the dashboard run (VmHWM)", "{:.1f} MB"),
            ("rss_5000_after", "resident memory, 5,000 leases, 2 s after the status and metrics runs", "{:.1f} MB"),
            ("rss_paced", "resident memory, 5,000 leases / 10,000 processes, after the paced run", "{:.1f} MB"),
            ("first_answer_ms", "start to first answer, 1,000 license files (median of 5)", "{:.0f} ms")):
        if key in res:
            rows.append(f"| {text} | {fmt.format(res[key])} |")
    if not rows:
        return []
    return ["## Memory and start-up\n", "| Measure | Value |", "|---|---:|"] + rows


def render_micro(res):
    if "micro" not in res:
        return []
    L = ["## Micro benchmarks (Google Benchmark)\n", "| Benchmark | Time per iteration | Note |",
         "|---|---:|---|"]
    for b in res["micro"]:
        note = f"{b['bytes'] / 1024:.0f} KiB encoded" if "bytes" in b else ""
        L.append(f"| {b['name']} | {b['real_time']:.2f} {b['time_unit']} | {note} |")
    return L


def render_targets(res):
    L = []
    if "version" in res:
        vr = res["version"]["rps"] / res["nginx"]["rps"]
        L.append(f"| GET /v1/version at least {TARGET_VERSION_RATIO} of nginx | {vr:.2f} | {verdict(vr >= TARGET_VERSION_RATIO)} |")
    h500 = next((h for h in res.get("heartbeat", []) if h["leases"] == 500), None)
    if h500:
        hr = h500["rps"] / h500["floor"]
        L.append(f"| heartbeat at 500 leases at least {TARGET_HEARTBEAT_RATIO} of the rewrite floor | {hr:.2f} | {verdict(hr >= TARGET_HEARTBEAT_RATIO)} |")
    if "heartbeat_tokens" in res:
        tr = res["heartbeat_tokens"]["rps"] / res["heartbeat_tokens_without"]["rps"]
        L.append(f"| heartbeat at 500 leases with signed lease tokens at least {TARGET_TOKEN_RATIO} of without | {tr:.2f} | {verdict(tr >= TARGET_TOKEN_RATIO)} |")
    if "paced" in res:
        p = res["paced"]
        floor = (f" (the floor's on this disk: {res['paced_floor']['p99_ms']:.2f} ms)"
                 if "paced_floor" in res else "")
        L.append(f"| paced: p99 below {TARGET_PACED_P99_MS:g} ms{floor} | {p['p99_ms']:.2f} ms | {verdict(p['p99_ms'] < TARGET_PACED_P99_MS)} |")
        L.append(f"| paced: no errors | {p['errors']} | {verdict(p['errors'] == 0)} |")
    if "usage_log" in res:
        u = res["usage_log"]
        for name in ("heartbeat", "churn"):
            r = u[f"{name}_on"] / u[f"{name}_off"]
            L.append(f"| {name} with the seat log at least {TARGET_USAGE_LOG_RATIO} of without "
                     f"({u[f'{name}_on']:.0f} against {u[f'{name}_off']:.0f} per second) | {r:.2f} | "
                     f"{verdict(r >= TARGET_USAGE_LOG_RATIO)} |")
    if "usage_report" in res:
        ur = res["usage_report"]
        L.append(f"| 90-day hourly usage report over {ur['events_per_day']:,} events a day within "
                 f"{TARGET_USAGE_REPORT_S:g} s | {ur['report_seconds']:.2f} s | "
                 f"{verdict(ur['report_seconds'] <= TARGET_USAGE_REPORT_S)} |")
    if "paced" in res:
        p = res["paced"]
        L.append(f"| paced: under half of one core | {p['cpu_cores']:.3f} | {verdict(p['cpu_cores'] < TARGET_PACED_CPU)} |")
    if "rss_100_idle" in res:
        L.append(f"| resident memory idle, 100 licenses, at most {TARGET_RSS_IDLE_MB:g} MB | {res['rss_100_idle']:.1f} MB | {verdict(res['rss_100_idle'] <= TARGET_RSS_IDLE_MB)} |")
    if "status" in res:
        sr = res["status"]["rps"] / res["status_static"]["rps"]
        cr = res["status_changing"]["rps"] / res["status_static"]["rps"]
        hb = res["status_changing"]["heartbeats"]
        L.append(f"| GET /v1/status, 5,000 leases, at least {TARGET_STATUS_RATIO} of nginx serving the same bytes | {sr:.2f} | {verdict(sr >= TARGET_STATUS_RATIO)} |")
        L.append(f"| the same while heartbeats change the store ({hb['requests']} heartbeats at {hb['rate']:.0f}/s, {hb['errors']} errors) | {cr:.2f} | {verdict(cr >= TARGET_STATUS_RATIO)} |")
        L.append(f"| resident memory peak with 32 concurrent status and metrics readers at most {TARGET_RSS_LEASES_MB:g} MB | {res['rss_5000_peak']:.1f} MB | {verdict(res['rss_5000_peak'] <= TARGET_RSS_LEASES_MB)} |")
        dp = res["dashboard"]["p50_ms"]
        L.append(f"| dashboard page, 5,000 leases, p50 under {TARGET_DASHBOARD_P50_MS:g} ms | {dp:.2f} ms | {verdict(dp < TARGET_DASHBOARD_P50_MS)} |")
    if "rss_5000_idle" in res:
        rss5 = max(res["rss_5000_idle"], res["rss_5000_after"])
        peak = res["rss_5000_peak"]
        rss_verdict = verdict(rss5 <= TARGET_RSS_LEASES_MB)
        if rss5 <= TARGET_RSS_LEASES_MB < peak:
            rss_verdict = f"met idle and after load; **peak above** ({peak:.1f} MB)"
        L.append(f"| resident memory, 5,000 leases, at most {TARGET_RSS_LEASES_MB:g} MB (idle, and 2 s after the status and metrics runs) | {rss5:.1f} MB | {rss_verdict} |")
    if "database_store" in res:
        L.append(database_target(res))
    if "first_answer_ms" in res:
        L.append(f"| first answer within {TARGET_FIRST_ANSWER_MS:g} ms of start, 1,000 license files | {res['first_answer_ms']:.0f} ms | {verdict(res['first_answer_ms'] <= TARGET_FIRST_ANSWER_MS)} |")
    if not L:
        return []
    return ["## Targets\n", f"CPU: {cpu_model()}.\n", "| Target | Measured | |", "|---|---:|---|"] + L


if __name__ == "__main__":
    main()
