"""The control listener and the health route, against the real binary."""

import http.client
import json
import os
import socket
import time
import unittest

from service import Service, free_port, raw_exchange, soon

HEALTH = b'{"status":"ok"}\n'


class BannerTest(unittest.TestCase):
    def test_banner_and_listen_line_with_defaults(self):
        env = {k: "" for k in ("SEGMENT_DURATION", "CHUNK_SIZE")}
        svc = Service(env=env).start()
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听")
        self.assertEqual(svc.messages()[:5], [
            "=== Qent 录制服务启动 ===",
            "ZLM: http://127.0.0.1:8081, S3: http://127.0.0.1:7480, Backend: http://127.0.0.1:3000/api/v1",
            "分段时长: 300s, 分块大小: 5MB",
            "录制模式: 连续录制，每 300s 落地一个 S3 分段，由 /record/stop 停止",
            f"HTTP 控制服务监听 0.0.0.0:{svc.port}",
        ])
        for line in svc.lines:
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n$")

    def test_part_size_is_whole_mebibytes(self):
        for chunk, shown in (("1048575", "0"), ("10485759", "9"), ("1048576", "1")):
            svc = Service(env={"CHUNK_SIZE": chunk}).start()
            self.addCleanup(svc.stop)
            svc.wait_for_log("HTTP 控制服务监听")
            self.assertIn(f"分段时长: 300s, 分块大小: {shown}MB", svc.messages())

    def test_small_chunk_warns_once(self):
        svc = Service(env={"CHUNK_SIZE": "1048576"}).start()
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听")
        self.assertEqual(len([m for m in svc.messages() if "CHUNK_SIZE=1048576" in m]), 1)

    def test_unusable_values_end_the_process(self):
        for name, value in (("SEGMENT_DURATION", "0"), ("CHUNK_SIZE", "-1"),
                            ("SEGMENT_DURATION", "9223372036854775807")):
            svc = Service(env={name: value}).start(wait_ready=False)
            self.assertEqual(svc.wait_exit(), 1)
            svc.wait_for_log(f"{name} 无效")
            self.assertFalse(any("HTTP 控制服务监听" in m for m in svc.messages()))

    def test_malformed_integer_falls_back_silently(self):
        svc = Service(env={"SEGMENT_DURATION": " 300x"}).start()
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听")
        self.assertIn("分段时长: 300s, 分块大小: 5MB", svc.messages())
        self.assertFalse(any("300x" in m for m in svc.messages()))

    def test_secrets_never_logged(self):
        svc = Service(env={"S3_SECRET_KEY": "very-secret-value", "INTERNAL_API_KEY": "api-key-value"}).start()
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听")
        log = "".join(svc.lines)
        self.assertNotIn("very-secret-value", log)
        self.assertNotIn("api-key-value", log)


class ListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_health_answers_any_method_query_and_body(self):
        for method, path, body in (("GET", "/health", None), ("POST", "/health", b"x"),
                                   ("GET", "/health?x=1", None), ("DELETE", "/health", None)):
            status, headers, got = self.svc.request(method, path, body)
            self.assertEqual(status, 200, method + path)
            self.assertEqual(got, HEALTH)
            self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_the_services_own_routes_answer_a_method_they_do_not_serve_405_with_allow(self):
        for path in ("/record/catalogue", "/record/streams", "/record/player", "/record/playback",
                     "/record/playlist.m3u8", "/record/media/2027/01/04/1799999999999.mp4", "/metrics"):
            for method in ("POST", "DELETE", "get"):
                with self.subTest(path=path, method=method):
                    status, headers, body = self.svc.request(method, path, b"x")
                    self.assertEqual(status, 405)
                    self.assertEqual(headers["Allow"], "GET, HEAD")
                    self.assertEqual(body, b"405 Method Not Allowed\n")

    def test_a_head_gets_the_heads_of_a_get_without_its_body(self):
        # Two requests on one connection: the second's answer follows the
        # first's head at once, so no body came between.
        for path, length in (("/health", len(HEALTH)), ("/record/player", None),
                             ("/record/playback?stream=x", None)):
            with self.subTest(path=path):
                answer = raw_exchange(self.svc.port, (
                    f"HEAD {path} HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode())
                head, rest = answer.split(b"\r\n\r\n", 1)
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertTrue(rest.endswith(b"\r\n\r\n" + HEALTH), answer)
                fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
                if length is not None:
                    self.assertEqual(int(fields["Content-Length"]), length)
                else:
                    self.assertGreater(int(fields["Content-Length"]), 0)

    def test_unknown_paths_answer_404(self):
        for path in ("/health/", "/Health", "/", "/record"):
            status, headers, body = self.svc.request("GET", path)
            self.assertEqual(status, 404, path)
            self.assertEqual(body, b"404 page not found\n")
            self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_unclean_paths_redirect(self):
        for path, location in (("//health", "/health"), ("/record/../health", "/health"),
                               ("//health?a=b", "/health?a=b")):
            status, headers, _ = self.svc.request("GET", path)
            self.assertEqual(status, 301, path)
            self.assertEqual(headers["Location"], location)

    def test_http10_request(self):
        answer = raw_exchange(self.svc.port, b"GET /health HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n" + HEALTH), answer)

    def test_keep_alive_two_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=soon(10))
        self.addCleanup(conn.close)
        for _ in range(2):
            conn.request("GET", "/health")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), HEALTH)
        self.assertIsNotNone(conn.sock, "connection was closed between requests")

    def test_chunked_body_and_expect_continue(self):
        req = (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
               b"Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
        self.assertIn(HEALTH, raw_exchange(self.svc.port, req))

        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=soon(10)) as s:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                      b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n"))
            s.sendall(b"abc")
            rest = b""
            while chunk := s.recv(65536):
                rest += chunk
            self.assertTrue(rest.endswith(HEALTH), rest)

    def test_oversized_body_refused_before_it_is_read(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=soon(10)) as s:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413 "))

    def test_idle_connection_stays_open(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=soon(10)) as s:
            time.sleep(2)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(HEALTH, s.recv(65536))


class LogInjectionTest(unittest.TestCase):
    def test_text_from_outside_never_forges_a_line(self):
        svc = Service(env={"S3_ENDPOINT": "http://127.0.0.1:1", "S3_ACCESS_KEY": "a",
                           "S3_SECRET_KEY": "b"}).start()
        self.addCleanup(svc.stop)
        forged = "x\n2026/01/01 00:00:00 [fake] 分段 #9 完成 ✓ bytes=1"
        body = json.dumps({"stream": forged, "cameraId": "c\u0000\u2028"})
        status, _, answer = svc.request("POST", "/record/start", body)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["stream"], forged)  # answers keep the exact bytes
        # The unreachable store is tried for its retry window by the key's
        # HEAD and again by the opening.
        svc.wait_for_log(r"录制线程退出", timeout=90)
        for raw in svc.lines:
            self.assertRegex(raw, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
            self.assertNotIn("\x00", raw)
        self.assertIn("HTTP /record/start: x\\n2026/01/01 00:00:00 [fake] 分段 #9 完成 ✓ bytes=1 "
                      "(camera=c\\x00\\u2028) — 连续录制模式", svc.messages())


class ListenFailureTest(unittest.TestCase):
    def test_port_taken_logs_error_and_exits_1(self):
        port = free_port()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", port))
        holder.listen()
        self.addCleanup(holder.close)
        svc = Service(port=port).start(wait_ready=False)
        self.assertEqual(svc.wait_exit(), 1)
        msgs = svc.messages()
        self.assertEqual(msgs[4], f"HTTP 控制服务监听 0.0.0.0:{port}")
        self.assertEqual(len(msgs), 6, msgs)
        self.assertIn("address already in use", msgs[5].lower())

    def test_values_that_are_not_ports_end_the_process(self):
        for value, error in (("70000", "listen tcp: address 70000: invalid port"),
                             ("65536", "listen tcp: address 65536: invalid port"),
                             ("114631", "listen tcp: address 114631: invalid port"),
                             ("-1", "listen tcp: address -1: invalid port"),
                             (" 80", "listen tcp: address  80: invalid port"),
                             ("0x50", "listen tcp: lookup tcp/0x50: unknown port"),
                             ("not-a-port", "listen tcp: lookup tcp/not-a-port: unknown port")):
            with self.subTest(value=value):
                svc = Service(port=value).start(wait_ready=False)
                self.assertEqual(svc.wait_exit(), 1)
                self.assertEqual(svc.messages()[4:], [f"HTTP 控制服务监听 0.0.0.0:{value}", error])

    def test_port_zero_serves(self):
        svc = Service(port=0).start(wait_ready=False)
        self.addCleanup(svc.stop)
        svc.wait_for_log("HTTP 控制服务监听 0.0.0.0:0$")
        port = listening_port(svc.proc.pid)
        status, _, body = Service.request(type("S", (), {"port": port})(), "GET", "/health")
        self.assertEqual((status, body), (200, HEALTH))


def listening_port(pid, timeout=10):
    """The TCP port a process listens on, found through /proc."""
    deadline = time.monotonic() + soon(timeout)
    while time.monotonic() < deadline:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        for table in ("/proc/net/tcp6", "/proc/net/tcp"):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    cols = row.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        return int(cols[1].split(":")[1], 16)
        time.sleep(0.1)
    raise AssertionError("no listening socket")


if __name__ == "__main__":
    unittest.main()
