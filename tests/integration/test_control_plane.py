"""The control plane cannot starve or crash the service: idle and slow control
peers are cut off by time limits, a thread that cannot be made is a 503 and
not a crash, and every time setting has a bound. Against the real binary."""

import json
import re
import signal
import socket
import time
import unittest

from harness import RecordingCase, request_json
from service import Service, soon

HEALTH = b'{"status":"ok"}\n'


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def wait_threads(pid, at_most, timeout):
    deadline = time.monotonic() + soon(timeout)
    while threads_of(pid) > at_most:
        if time.monotonic() > deadline:
            raise AssertionError(f"{threads_of(pid)} threads, expected at most {at_most}")
        time.sleep(0.1)


def server_connections(port):
    """Server-side sockets of `port` still open (not listening, not in TIME_WAIT)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] not in ("0A", "06"):
                    count += 1
    return count


def settled_threads(pid, port, timeout=10):
    """The thread count once the control port has no connection left and the
    count holds over a few readings (threads end just after their socket)."""
    deadline = time.monotonic() + soon(timeout)
    readings = []
    while time.monotonic() < deadline:
        if server_connections(port) == 0:
            readings.append(threads_of(pid))
            if len(readings) >= 3 and len(set(readings[-3:])) == 1:
                return readings[-1]
        time.sleep(0.05)
    raise AssertionError(f"thread count did not settle: {readings[-5:]}")


def wait_threads_reach(pid, count, timeout):
    deadline = time.monotonic() + soon(timeout)
    while threads_of(pid) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{threads_of(pid)} threads, expected {count}")
        time.sleep(0.05)


def health(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            return answer.endswith(HEALTH)
    except OSError:
        return False


class ConnectionLimitsTest(unittest.TestCase):
    def test_silent_and_slow_peers_at_the_cap_are_cut_off_by_the_head_limit(self):
        svc = Service(env={"CONTROL_MAX_CONNECTIONS": "16", "SALVAGE_INTERVAL_SECONDS": "0"}).start()
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听")
        idle = settled_threads(svc.proc.pid, svc.port)  # the readiness probe's connection is gone
        peers = [socket.create_connection(("127.0.0.1", svc.port), timeout=5) for _ in range(16)]
        self.addCleanup(lambda: [p.close() for p in peers])
        began = time.monotonic()
        wait_threads_reach(svc.proc.pid, idle + 16, 5)
        self.assertFalse(health(svc.port), "a connection past the cap was served")
        # Half of them send a byte of a request head every 2 s: no better.
        while time.monotonic() - began < 9:
            for p in peers[8:]:
                try:
                    p.sendall(b"G")
                except OSError:
                    pass
            time.sleep(2)
        # The head limit is 10 s from each connection.
        deadline = began + 10 + soon(4)
        while not health(svc.port):
            self.assertLess(time.monotonic(), deadline, "the cap's peers were never cut off")
            time.sleep(0.2)
        wait_threads(svc.proc.pid, idle, 5)

    def test_idle_keep_alive_connection_is_closed_after_its_limit_only(self):
        svc = Service(env={"SALVAGE_INTERVAL_SECONDS": "0"}).start()
        self.addCleanup(svc.stop)
        with socket.create_connection(("127.0.0.1", svc.port), timeout=60 + soon(10)) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(HEALTH, s.recv(65536))
            time.sleep(15)  # past the head limit: idle between requests is allowed longer
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(HEALTH, s.recv(65536))
            began = time.monotonic()
            self.assertEqual(s.recv(100), b"")  # closed by the service once idle too long
            idle = time.monotonic() - began
            self.assertGreater(idle, 55)  # the idle limit of 60 s, not the head limit
            self.assertLess(idle, 60 + soon(5))


class TimeSettingsTest(RecordingCase):
    BOUNDS = (("SEGMENT_DURATION", 1, 86400), ("SHUTDOWN_GRACE_SECONDS", 0, 86400),
              ("STORE_RETRY_SECONDS", 0, 3600), ("SALVAGE_INTERVAL_SECONDS", 0, 604800),
              ("SALVAGE_AFTER_SECONDS", 0, 31536000))

    def test_values_past_a_bound_are_refused_with_one_line(self):
        for name, least, most in self.BOUNDS:
            for value in (least - 1, most + 1, 10_000_000_000):
                with self.subTest(name=name, value=value):
                    svc = Service(env={name: str(value)}).start(wait_ready=False)
                    self.assertEqual(svc.wait_exit(), 1)
                    refused = [m for m in svc.messages() if "无效" in m]
                    self.assertEqual(refused, [f"{name} 无效: {value}（须在 {least} 到 {most} 秒之间）"])
                    self.assertFalse(any("HTTP 控制服务监听" in m for m in svc.messages()))

    def test_every_setting_at_its_bound_records_and_drains(self):
        env = {name: most for name, _, most in self.BOUNDS}
        self.configure_stream(endAfterBytes=300_000)
        svc = self.start_service(**env)
        self.start_recording(svc)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc))
        self.wait_records(svc, 1)
        self.assert_every_record_holds_its_pull(svc, exact=True)
        # The drain waits its grace, instead of finding its deadline passed.
        other = "later-" + self.stream
        self.media_put(f"/_config/{other}", {"rate": 500_000})
        self.start_recording(svc, stream=other)
        svc.wait_for_log(rf"^\[{other}\] 开始分段 #1 ", timeout=30)
        self.wait_pull_sent(0, at_least=100_000, stream=other)
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(timeout=60), 0, svc.messages())
        self.assertTrue(any(m.startswith(f"[{other}] 分段 #1 完成") for m in svc.messages()))


class ThreadBudgetTest(RecordingCase):
    def test_too_small_a_task_limit_at_start_is_one_line_and_status_1(self):
        # Whatever thread of the start-up finds no room, the service either
        # runs (a connection without a thread is closed), or says why in one
        # line and exits 1: it never aborts.
        for limit in range(2, 13):
            with self.subTest(limit=limit):
                svc = self.start_service(
                    prefix=("prlimit", f"--nproc={limit}", "setpriv", "--reuid=nobody",
                            "--regid=nogroup", "--clear-groups"),
                    wait_ready=False, SALVAGE_INTERVAL_SECONDS=0)
                try:
                    status = svc.wait_exit(timeout=3)
                except Exception:
                    status = None  # still running
                if status is None:
                    svc.wait_for_log("HTTP 控制服务监听")
                    self.assertIsNone(svc.proc.poll())
                    continue
                self.assertEqual(status, 1, svc.messages())
                self.assertFalse(any("terminate" in m for m in svc.messages()), svc.messages())
                # The service's own line; a sanitizer may add its own after it.
                self.assertTrue(any(re.search(r"无法启动: Resource temporarily unavailable$", m)
                                    for m in svc.messages()), svc.messages())

    def test_a_start_without_a_thread_is_a_503_and_the_service_goes_on(self):
        # An unprivileged user with a small task limit, as under systemd.
        limit = 16
        svc = self.start_service(
            prefix=("prlimit", f"--nproc={limit}", "setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups"),
            SALVAGE_INTERVAL_SECONDS=0, SEGMENT_DURATION=2)
        self.configure_stream(live=True)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 开始分段 #1 ", timeout=30)
        used = threads_of(svc.proc.pid)
        # Idle control connections eat the budget but for the one thread that
        # serves the next start's connection.
        peers = []
        self.addCleanup(lambda: [p.close() for p in peers])
        for _ in range(limit - used - 1):
            peers.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
        wait_threads_reach(svc.proc.pid, limit - 1, 5)

        other = "second-" + self.stream
        status, body = request_json(svc.port, "POST", "/record/start", {"stream": other})
        self.assertEqual((status, body), (503, b"cannot start recording\n"))
        svc.wait_for_log(rf"^\[{other}\] 无法启动录制线程: Resource temporarily unavailable$")
        self.assertIsNone(svc.proc.poll(), "the service died")
        status, body = request_json(svc.port, "GET", "/record/status")
        self.assertEqual([r["stream"] for r in json.loads(body)["recordings"]],
                         [self.stream])

        # The recording under way goes on; once the peers leave, starts work.
        done = len([m for m in svc.messages() if m.startswith(f"[{self.stream}] 分段 #")])
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 1} 完成", timeout=30)
        for p in peers:
            p.close()
        wait_threads(svc.proc.pid, used, 10)
        status, _ = request_json(svc.port, "POST", "/record/start", {"stream": other})
        self.assertEqual(status, 200)
        for name in (self.stream, other):
            self.stop_recording(svc, stream=name)
            self.wait_exit_line(svc, stream=name)
        self.wait_records(svc, len(self.keys_started(svc)) - 1)
        self.assert_every_record_holds_its_pull(svc)


if __name__ == "__main__":
    unittest.main()
