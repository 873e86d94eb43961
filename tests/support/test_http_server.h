#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace streamrec {

// A small HTTP server on 127.0.0.1 for tests that need a peer to misbehave
// at an exact moment: answer a chosen status, drop the connection, stall.
// It records every request it read.
struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // The first header of that name (any letter case), if present.
  const std::string* header(std::string_view name) const;
};

struct Reply {
  std::string raw{};       // bytes written back, as they are
  bool stall = false;      // after writing, hold the connection open until the server stops
  bool drop = false;       // close at once without writing anything
  bool keepAlive = false;  // read the next request on the connection instead of closing it

  static Reply answer(int status, std::string body = {}, std::vector<std::string> headers = {});
};

class TestHttpServer {
 public:
  // `handler` gets each request and its index (0, 1, 2, ...) in arrival order.
  explicit TestHttpServer(std::function<Reply(const CapturedRequest&, int index)> handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<CapturedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::function<Reply(const CapturedRequest&, int)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<CapturedRequest> requests_;  // guarded by mu_
  std::vector<int> openFds_;               // guarded by mu_
  std::vector<std::thread> threads_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace streamrec
