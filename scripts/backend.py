#!/usr/bin/env python3
"""A small backend that captures clip records, for tests and the demo.

Accepts POST on any path, keeps the request (path, headers, exact body) and
answers with the configured status (201 unless PUT /_config set another, e.g.
{"status": 500, "delay": 2}). GET /_records lists what was captured. With
--print, each clip record is printed as it arrives.
"""

import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    # Many pulls (or posts) arrive at once when many recordings turn over
    # together; the default backlog of 5 would drop connections as a real
    # server does not.
    request_queue_size = 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        with self.server.lock:
            self.server.config = json.loads(self.rfile.read(length) or b"{}")
        self.reply(200)

    def do_GET(self):
        if self.path == "/_records":
            with self.server.lock:
                body = json.dumps(self.server.records).encode()
            return self.reply(200, body)
        self.reply(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record = {"path": self.path, "headers": list(self.headers.items()),
                  "body": body.decode("utf-8", "replace"), "time": time.time()}
        with self.server.lock:
            config = dict(self.server.config)
            record["status"] = config.get("status", 201)
            self.server.records.append(record)
        if self.server.print_records:
            print(f"clip record {self.path}: {record['body']}", flush=True)
        if config.get("delay"):
            time.sleep(config["delay"])
        self.reply(config.get("status", 201))


def start(port=0, print_records=False):
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.records = []
    server.config = {}
    server.print_records = print_records
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=3000)
    parser.add_argument("--print", action="store_true")
    args = parser.parse_args()
    server = start(args.port, args.print)
    print(f"backend: http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
