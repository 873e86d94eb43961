"""Runs the built service binary for a test and talks to its control API."""

import http.client
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

BINARY = os.environ.get("RECORDER_BINARY", "build/release/stream-recorder")
# How many times slower than a release build the binary under test runs
# (its sanitizers): the test command sets it for each build
# (tests/CMakeLists.txt); TEST_SLOWNESS, when set, overrides it.
SLOWNESS = float(os.environ.get("TEST_SLOWNESS") or os.environ.get("RECORDER_SLOWNESS") or 1)
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def soon(seconds):
    """A bound on a wait for what comes "soon": `seconds` for a release
    build, as many times more as the build under test is slower. Every such
    bound of the tests goes through here."""
    return seconds * SLOWNESS


def free_port():
    """A port free now, below the machine's ephemeral range: a port the
    kernel hands out for 0 is one that any outgoing connection (tests make
    thousands) can take before the service binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except OSError:
        ephemeral = 32768
    for _ in range(100):
        port = random.randrange(10000, max(ephemeral, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """The service as a child process; its log lines are collected as they come."""

    def __init__(self, env=None, port=None, prefix=()):
        # Chosen here: another is taken if this one is lost before the bind.
        self.chosen_port = port is None and "HTTP_PORT" not in (env or {})
        self.port = free_port() if port is None else port
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("S3_", "ZLM_", "NESTJS_"))}
        self.env.update({"HTTP_PORT": str(self.port), "TZ": "UTC"})
        self.env.update(env or {})
        self.prefix = list(prefix)  # a command the binary runs under, as prlimit
        self.lines = []  # raw log lines, prefix included
        self._cond = threading.Condition()
        self.proc = None

    def start(self, wait_ready=True):
        for _ in range(3):
            self._spawn()
            if not wait_ready:
                return self
            try:
                self.wait_for_port()
                return self
            except AssertionError:
                # A port this harness chose, taken by another process between
                # the choice and the bind: the service is started on another.
                lost = self.chosen_port and any("Address already in use" in line for line in self.lines)
                if not lost:
                    raise
                self._reader.join(timeout=5)
                self.port = free_port()
                self.env["HTTP_PORT"] = str(self.port)
        raise AssertionError("no free port for the service:\n" + "".join(self.lines))

    def _spawn(self):
        self.lines = []
        self.proc = subprocess.Popen(self.prefix + [BINARY], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def messages(self):
        """Log messages without their date and time."""
        with self._cond:
            out = []
            for line in self.lines:
                m = LOG_LINE.match(line.rstrip("\n"))
                out.append(m.group(1) if m else "<malformed>" + line)
            return out

    def wait_for_log(self, pattern, timeout=30, count=1):
        """Waits until `count` messages match the regular expression, for
        soon(`timeout`); returns them."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + soon(timeout)
        with self._cond:
            while True:
                found = [m for m in self.messages() if rx.search(m)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line matching {pattern!r} in:\n" + "".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def wait_for_port(self, timeout=20):
        deadline = time.monotonic() + soon(timeout)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service exited early:\n" + "".join(self.lines))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not listen")

    def request(self, method, path, body=None, headers=None):
        """One request on a new connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=soon(30))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def wait_exit(self, timeout=30):
        """The exit status, once the process ended within soon(`timeout`)."""
        code = self.proc.wait(soon(timeout))
        # The process is gone, but its last lines may still be on their way
        # through the pipe: its log is whole once the reader met the end.
        self._reader.join(soon(timeout))
        return code

    def stop(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(soon(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.check_sanitizers()

    def check_sanitizers(self):
        """A sanitizer's report in the service's output fails the test."""
        with self._cond:
            log = "".join(self.lines)
        for marker in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"):
            if marker in log:
                raise AssertionError(f"sanitizer report in the service's output:\n{log}")


def raw_exchange(port, data, read_until_close=True, timeout=10):
    """Sends raw bytes and returns everything the server answered (each
    read waiting soon(`timeout`) at most)."""
    with socket.create_connection(("127.0.0.1", port), timeout=soon(timeout)) as s:
        s.sendall(data)
        if not read_until_close:
            return s.recv(65536)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
