"""The sample nginx front of kelpack serve (tools/kelpack/doc/nginx-kelpack.conf)
run for real by a test or a benchmark: the sample as users copy it, with only
where it listens, the kelpack serve it forwards to, its cache, temporary files
and logs moved into a folder of the caller's. An edit that no longer finds
its line in the sample fails at once, so the sample and its runs cannot drift
apart unnoticed.
"""
import os
import re
import shutil
import signal
import subprocess
import time

SAMPLE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "kelpack",
                                       "doc", "nginx-kelpack.conf"))


def nginx_program():
    """nginx's path, or None (it lives in sbin, which a PATH may lack)."""
    found = shutil.which("nginx") or "/usr/sbin/nginx"
    return found if os.path.exists(found) else None


def front_conf(work, port, upstream_port, workers="auto", access_log="off"):
    """The sample's text, listening on 127.0.0.1:port and forwarding to
    127.0.0.1:upstream_port, everything it writes under `work`."""
    with open(SAMPLE) as f:
        text = f.read()
    folders = (f"    access_log {access_log};\n"
               f"    proxy_temp_path {work}/proxy-temp;\n"
               f"    client_body_temp_path {work}/body-temp;\n")
    edits = [
        (r"worker_processes auto;", f"worker_processes {workers};"),
        (r"/var/cache/nginx/kelpack", f"{work}/cache"),
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{upstream_port};"),
        (r"listen 80;", f"listen 127.0.0.1:{port};"),
        (r"\nhttp \{\n", "\nhttp {\n" + folders),
    ]
    for old, new in edits:
        text, n = re.subn(old, lambda _: new, text, count=1)
        if n != 1:
            raise SystemExit(f"{SAMPLE} has no {old!r} any more; update {__file__}")
    return text


class Front:
    """nginx running `conf` (a text) from `work`; stop() ends it."""

    def __init__(self, work, conf):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.conf = os.path.join(work, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.pid_file = os.path.join(work, "nginx.pid")
        self.error_log = os.path.join(work, "error.log")
        r = subprocess.run([nginx_program(), "-p", work, "-c", self.conf, "-g",
                            f"pid {self.pid_file}; error_log {self.error_log};"], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"nginx did not start: {r.stderr}")
        # The master forks away once its listening sockets are bound; the pid
        # file follows at once.
        for _ in range(50):
            if os.path.exists(self.pid_file):
                break
            time.sleep(0.1)
        with open(self.pid_file) as f:
            self.pid = int(f.read().strip())

    def errors(self):
        with open(self.error_log, errors="replace") as f:
            return f.read()

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
