"""Who may command the recorder: the control token on every route but
/health (and /metrics when opened), the listen address, and the settings
refused at start. Against the real binary."""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import RecordingCase
from service import raw_exchange, soon

TOKEN = "s3cr3t-Token_0123456789~+/=="
LONG = "Bearer " + "a" * 60_000            # fits the head limit: refused as a wrong token
HUGE = "Bearer " + "b" * 70_000  # past the head limit: 431 for anyone

# (name, Authorization value or None, allowed with the token set)
CASES = [
    ("no header", None, False),
    ("wrong scheme", f"Basic {TOKEN}", False),
    ("wrong token", "Bearer not-the-token", False),
    ("right token", f"Bearer {TOKEN}", True),
    ("scheme in lower case, two spaces", f"bearer  {TOKEN}", True),
    # A field value's trailing blanks are not part of it (HTTP strips them).
    ("right token, trailing space", f"Bearer {TOKEN} ", True),
    ("token with one more character", f"Bearer {TOKEN}x", False),
    ("token without its last character", f"Bearer {TOKEN[:-1]}", False),
    ("very long header", LONG, False),
]


def request(port, method, path, authorization=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=soon(30))
    try:
        headers = {} if authorization is None else {"Authorization": authorization}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


class ControlTokenTest(RecordingCase):
    def routes(self):
        """Every route, with a request each; a start names a new stream."""
        stream = "acc-" + uuid.uuid4().hex[:8]
        return [
            ("GET", "/health", None),
            ("GET", "/record/status", None),
            ("GET", "/metrics", None),
            ("POST", "/record/start", json.dumps({"stream": stream})),
            ("POST", "/record/stop", json.dumps({"stream": stream})),
            ("GET", f"/record/catalogue?stream={stream}&from=2026-12-18T00:00:00Z"
                    "&to=2026-12-18T01:00:00Z", None),
            ("GET", f"/record/playback?stream={stream}&start=2026-12-18T00:00:00Z&duration=60",
             None),
            ("GET", "/record/player", None),
            ("GET", "/no/such/route", None),
        ]

    def test_every_route_with_and_without_the_token(self):
        self.configure_stream(status=404)
        open_svc = self.start_service()
        guarded = self.start_service(CONTROL_TOKEN=TOKEN)
        metrics_open = self.start_service(CONTROL_TOKEN=TOKEN, METRICS_OPEN=1)
        for name, authorization, allowed in CASES:
            for method, path, body in self.routes():
                with self.subTest(case=name, route=path):
                    # Without a token the service answers as it always has,
                    # whatever the header.
                    expected, _, expected_body = request(open_svc.port, method, path,
                                                         authorization, body)
                    self.assertNotEqual(expected, 401)
                    for svc, open_paths in ((guarded, {"/health", "/record/player"}),
                                            (metrics_open, {"/health", "/metrics", "/record/player"})):
                        status, headers, answer = request(svc.port, method, path,
                                                          authorization, body)
                        if allowed or path in open_paths:
                            self.assertEqual(status, expected)
                            if path in ("/health", "/no/such/route"):
                                self.assertEqual(answer, expected_body)
                        else:
                            self.assertEqual(status, 401)
                            self.assertEqual(answer, b"unauthorized\n")
                            self.assertEqual(headers.get("WWW-Authenticate"), "Bearer")
                            self.assertEqual(headers.get("Connection"), "close")
        # A head past the limit is refused before anyone is asked for a token.
        for svc in (open_svc, guarded):
            self.assertEqual(request(svc.port, "GET", "/record/status", HUGE)[0], 431)
        for svc in (open_svc, guarded, metrics_open):
            self.assertNotIn(TOKEN, "".join(svc.lines))
            self.assertNotIn(TOKEN[:12], "".join(svc.lines))

    def test_refusal_comes_before_the_body_and_a_flood_writes_a_bounded_log(self):
        svc = self.start_service(CONTROL_TOKEN=TOKEN)
        # The head announces a body that never comes: the answer does not wait
        # for it.
        started = time.monotonic()
        answer = raw_exchange(svc.port, b"POST /record/start HTTP/1.1\r\nHost: x\r\n"
                                        b"Content-Type: application/json\r\n"
                                        b"Content-Length: 1000000\r\n\r\n", timeout=5)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer)
        # Half the 10 s after which a service that waited for the body would
        # give up on it and answer.
        self.assertLess(time.monotonic() - started, 5)
        for n in range(300):
            status, _, _ = request(svc.port, "POST", "/record/stop",
                                   f"Bearer wrong-{n}", json.dumps({"stream": "x"}))
            self.assertEqual(status, 401)
        # Each refusal is logged before it is answered: a line logged after
        # the last answer shows every refusal line there is.
        self.assertEqual(request(svc.port, "POST", "/record/start", f"Bearer {TOKEN}",
                                 json.dumps({"stream": "after-refusals", "cameraId": "c"}))[0], 200)
        svc.wait_for_log(r"^HTTP /record/start: after-refusals ")
        refusals = [m for m in svc.messages() if m.startswith("控制接口拒绝未授权的请求")]
        self.assertEqual(refusals, ["控制接口拒绝未授权的请求: 来自 127.0.0.1"])
        self.assertEqual(request(svc.port, "GET", "/record/status", f"Bearer {TOKEN}")[0], 200)

    def test_token_from_a_file_and_settings_refused_at_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            good = os.path.join(tmp, "token")
            with open(good, "w") as f:
                f.write(TOKEN + "\n")  # as `echo` or a secret mount writes it
            svc = self.start_service(CONTROL_TOKEN_FILE=good)
            self.assertEqual(request(svc.port, "GET", "/record/status")[0], 401)
            self.assertEqual(request(svc.port, "GET", "/record/status", f"Bearer {TOKEN}")[0], 200)
            svc.stop()

            bad = os.path.join(tmp, "bad")
            with open(bad, "w") as f:
                f.write("two words\n")
            for name, env, line in [
                ("both set", {"CONTROL_TOKEN": TOKEN, "CONTROL_TOKEN_FILE": good},
                 "CONTROL_TOKEN 与 CONTROL_TOKEN_FILE 只能设置一个"),
                ("unreadable file", {"CONTROL_TOKEN_FILE": os.path.join(tmp, "missing")},
                 f"CONTROL_TOKEN_FILE 无法读取: {tmp}/missing: No such file or directory"),
                ("a file without a token", {"CONTROL_TOKEN_FILE": bad},
                 "CONTROL_TOKEN_FILE 中的令牌无效（须为 RFC 6750 的 b64token：字母、数字与 "
                 f"-._~+/，可以 = 结尾）: {bad}"),
                ("a token with a blank", {"CONTROL_TOKEN": "two words"},
                 "CONTROL_TOKEN 无效（须为 RFC 6750 的 b64token：字母、数字与 -._~+/，可以 = 结尾）"),
                ("METRICS_OPEN", {"METRICS_OPEN": "2"}, "METRICS_OPEN 无效: 2（须为 0 或 1）"),
                ("an address that is none", {"CONTROL_ADDRESS": "localhost"},
                 "CONTROL_ADDRESS 无效: localhost（须为一个 IPv4 或 IPv6 地址）"),
            ]:
                with self.subTest(name):
                    svc = self.start_service(wait_ready=False, **env)
                    self.assertEqual(svc.wait_exit(), 1)
                    refused = [m for m in svc.messages() if "CONTROL_" in m or "METRICS_" in m]
                    self.assertEqual(refused, [line])
                    self.assertNotIn("HTTP 控制服务监听", "".join(svc.lines))
                    self.assertNotIn(TOKEN, "".join(svc.lines))


class ListenAddressTest(RecordingCase):
    def other_local_address(self):
        """A second address of this machine: a dummy interface's, made here
        when the test may (root), else 127.0.0.2 of the loopback."""
        name = "srt" + uuid.uuid4().hex[:8]
        address = "198.18.%d.%d" % (os.getpid() % 250, 1 + os.getpid() // 250 % 250)
        made = subprocess.run(["ip", "link", "add", name, "type", "dummy"], capture_output=True)
        if made.returncode == 0:
            self.addCleanup(subprocess.run, ["ip", "link", "del", name], capture_output=True)
            if (subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", name],
                               capture_output=True).returncode == 0 and
                    subprocess.run(["ip", "link", "set", name, "up"],
                                   capture_output=True).returncode == 0):
                return address
        return "127.0.0.2"

    def assert_refused(self, host, port):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((host, port), timeout=soon(5)).close()

    def listening(self, **env):
        svc = self.start_service(wait_ready=False, **env)
        svc.wait_for_log(r"^控制接口绑定地址: ", timeout=20)
        return svc

    def test_bound_address_is_the_only_one_that_answers(self):
        other = self.other_local_address()
        svc = self.listening(CONTROL_ADDRESS="127.0.0.1")
        self.assertIn(f"控制接口绑定地址: 127.0.0.1:{svc.port}", svc.messages())
        self.assertIn(f"HTTP 控制服务监听 0.0.0.0:{svc.port}", svc.messages())
        self.assertEqual(request(svc.port, "GET", "/health")[0], 200)
        self.assert_refused(other, svc.port)
        svc.stop()
        if other != "127.0.0.2":
            svc = self.listening(CONTROL_ADDRESS=other)
            self.assertEqual(request(svc.port, "GET", "/health", host=other)[0], 200)
            self.assert_refused("127.0.0.1", svc.port)
            svc.stop()

    def test_ipv6_loopback(self):
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        for written in ("::1", "[::1]"):
            with self.subTest(written):
                svc = self.listening(CONTROL_ADDRESS=written)
                self.assertIn(f"控制接口绑定地址: [::1]:{svc.port}", svc.messages())
                self.assertEqual(request(svc.port, "GET", "/health", host="::1")[0], 200)
                self.assert_refused("127.0.0.1", svc.port)
                svc.stop()

    def test_default_start_answers_on_every_address_and_logs_as_before(self):
        svc = self.start_service()
        self.assertEqual(request(svc.port, "GET", "/record/status")[0], 200)
        self.assertEqual(request(svc.port, "GET", "/health", host="127.0.0.2")[0], 200)
        self.assertFalse(any(m.startswith("控制接口") for m in svc.messages()), svc.messages())


if __name__ == "__main__":
    unittest.main()
