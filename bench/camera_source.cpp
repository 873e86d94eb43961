// A live source for benchmarks that writes as the media server does: a
// fragmented MP4 cut into one fragment per frame per track, each fragment
// written on its own at the stream's cadence, the body ended only by closing.
// One thread serves every stream with epoll and a periodic timer, so that a
// thousand streams cost the machine little next to the service that reads
// them.
//
//   camera-source --clip FILE [--port N] [--seconds S] [--log FILE]
//
// FILE is a fragmented MP4 (ftyp, moov, then moof + mdat pairs) covering S
// seconds (default 20); it is played in a loop, each pull from its own place.
// GET /rtp/<name>.live.mp4 streams until the client leaves. The first line on
// standard output names the port. With --log, each ended pull appends one
// JSON line: the stream, where in the clip it began, when it was opened and
// closed, the bytes handed to the kernel by its close and half a second (plus
// the loop's lag) before it, the bytes the client's kernel acknowledged, and
// whether it ended with a reset.

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxBehind = 8U << 20;  // a reader this far behind is cut off
constexpr double kWire = 0.5;                 // seconds
constexpr double kTailSeconds = 2.0;

double wallNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double monoNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint32_t be32(const std::string& data, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return byte(0) << 24U | byte(1) << 16U | byte(2) << 8U | byte(3);
}

// Where a fragment's decode time lies, so that each pass of the loop can
// carry the clock on, as a live source's running clock does.
struct DecodeTime {
  std::size_t at = 0;  // the value's offset in the fragment; 0: none found
  bool wide = false;   // 64 bits (tfdt version 1)
  std::uint32_t track = 0;
};

struct Clip {
  std::string header;                                     // ftyp + moov
  std::vector<std::string> frags;                         // moof + mdat each
  std::vector<DecodeTime> times;                          // per fragment
  std::unordered_map<std::uint32_t, std::uint64_t> span;  // per track: one pass of the clip
};

std::uint64_t readTime(const std::string& frag, const DecodeTime& t) {
  const std::uint64_t low = be32(frag, t.at + (t.wide ? 4 : 0));
  return t.wide ? (std::uint64_t{be32(frag, t.at)} << 32U) | low : low;
}

void writeTime(std::string& frag, const DecodeTime& t, std::uint64_t value) {
  const int bytes = t.wide ? 8 : 4;
  for (int i = 0; i < bytes; ++i) {
    frag[t.at + static_cast<std::size_t>(i)] =
        static_cast<char>(value >> (8U * static_cast<unsigned>(bytes - 1 - i)));
  }
}

// The first traf's track and tfdt of a fragment (moof first): one track per
// fragment, as the media server writes them.
DecodeTime findDecodeTime(const std::string& frag) {
  DecodeTime found;
  const auto children = [&](std::size_t from, std::size_t to, auto&& visit) {
    for (std::size_t pos = from; pos + 8 <= to;) {
      const std::size_t size = be32(frag, pos);
      if (size < 8 || pos + size > to) return;
      visit(std::string_view(frag.data() + pos + 4, 4), pos + 8, pos + size);
      pos += size;
    }
  };
  children(0, frag.size(), [&](std::string_view kind, std::size_t body, std::size_t end) {
    if (kind != "moof") return;
    children(body, end, [&](std::string_view k, std::size_t b, std::size_t e) {
      if (k != "traf" || found.at != 0) return;
      children(b, e, [&](std::string_view t, std::size_t x, std::size_t y) {
        if (t == "tfhd" && x + 8 <= y) found.track = be32(frag, x + 4);
        if (t == "tfdt" && x + 8 <= y) {
          found.wide = frag[x] == 1;
          found.at = x + 4;
        }
      });
    });
  });
  return found;
}

bool loadClip(const char* path, Clip& clip) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  std::string moof;
  while (pos + 8 <= data.size()) {
    const std::size_t size = be32(data, pos);
    if (size < 8 || pos + size > data.size()) break;
    const std::string_view kind(data.data() + pos + 4, 4);
    std::string box = data.substr(pos, size);
    pos += size;
    if (kind == "ftyp" || kind == "moov") {
      clip.header += box;
    } else if (kind == "moof") {
      moof = std::move(box);
    } else if (kind == "mdat" && !moof.empty()) {
      clip.frags.push_back(std::move(moof) + box);
      moof.clear();
    }
  }
  // One pass per track: from its first decode time to one step past its last.
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> firstLast;
  std::unordered_map<std::uint32_t, std::uint64_t> step;
  for (const std::string& frag : clip.frags) {
    const DecodeTime t = findDecodeTime(frag);
    clip.times.push_back(t);
    if (t.at == 0) continue;
    const std::uint64_t value = readTime(frag, t);
    auto [it, first] = firstLast.try_emplace(t.track, value, value);
    if (!first) {
      step[t.track] = value - it->second.second;
      it->second.second = value;
    }
  }
  for (const auto& [track, range] : firstLast) {
    clip.span[track] = range.second - range.first + step[track];
  }
  return !clip.header.empty() && !clip.frags.empty();
}

struct Pull {
  int fd = -1;
  bool streaming = false;  // the request head was read and answered
  std::string head;        // the request head, while it is read
  std::string name;
  std::size_t start = 0;
  std::size_t index = 0;
  double opened = 0;
  std::size_t answerBytes = 0;
  std::uint64_t handed = 0;                             // bytes handed to the kernel
  std::string pending;                                  // bytes the kernel did not take yet
  std::deque<std::pair<double, std::uint64_t>> recent;  // (wall time, handed)
};

class Source {
 public:
  Source(Clip clip, double seconds, FILE* log)
      : clip_(std::move(clip)),
        perSecond_(static_cast<double>(clip_.frags.size()) / seconds),
        log_(log) {}

  int run(int listenFd);

 private:
  void accept(int listenFd);
  void readable(Pull& pull);
  void tick();
  // The clip's fragment for a pull's `index`th write: its decode time
  // carried on by one clip's span per pass of the loop.
  std::string frame(std::size_t index) const;
  void flush(Pull& pull);
  void end(Pull& pull, bool reset, bool cut);
  double recentLag(double now) const;

  Clip clip_;
  double perSecond_;
  FILE* log_;
  int epoll_ = -1;
  std::size_t opened_ = 0;
  std::unordered_map<int, std::unique_ptr<Pull>> pulls_;
  std::deque<std::pair<double, double>> lags_;  // (monotonic time, how late a tick ran)
  double began_ = 0;
  std::uint64_t ticks_ = 0;
};

void Source::accept(int listenFd) {
  while (true) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto pull = std::make_unique<Pull>();
    pull->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    pulls_.emplace(fd, std::move(pull));
  }
}

void Source::readable(Pull& pull) {
  char buffer[4096];
  while (true) {
    const ssize_t n = recv(pull.fd, buffer, sizeof buffer, 0);
    if (n == 0) return end(pull, false, false);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return end(pull, errno == ECONNRESET, false);
    }
    if (pull.streaming) continue;  // whatever the client sends later is ignored
    pull.head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t endOfHead = pull.head.find("\r\n\r\n");
    if (endOfHead == std::string::npos) {
      if (pull.head.size() > 65536) return end(pull, false, false);
      continue;
    }
    // GET /rtp/<name>.live.mp4 HTTP/1.1
    std::string_view line(pull.head);
    line = line.substr(0, line.find("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    std::string_view path =
        first == std::string_view::npos ? "/" : line.substr(first + 1, second - first - 1);
    path = path.substr(path.rfind('/') + 1);
    if (path.ends_with(".live.mp4")) path.remove_suffix(9);
    pull.name = path;
    pull.head.clear();
    pull.streaming = true;
    pull.opened = wallNow();
    // Each stream from its own place in the clip, so ticks carry a mix.
    pull.start = pull.index = opened_ * 7 % clip_.frags.size();
    ++opened_;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n";
    pull.answerBytes = answer.size();
    pull.pending = answer + clip_.header;
    flush(pull);
  }
}

void Source::flush(Pull& pull) {
  while (!pull.pending.empty()) {
    const ssize_t n = send(pull.fd, pull.pending.data(), pull.pending.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // a full socket waits for the next tick; a fault shows as a close
    pull.pending.erase(0, static_cast<std::size_t>(n));
    pull.handed += static_cast<std::uint64_t>(n);
  }
}

std::string Source::frame(std::size_t index) const {
  const std::size_t at = index % clip_.frags.size();
  const std::size_t pass = index / clip_.frags.size();
  std::string frag = clip_.frags[at];
  const DecodeTime& t = clip_.times[at];
  if (pass > 0 && t.at != 0) {
    const auto span = clip_.span.find(t.track);
    if (span != clip_.span.end()) writeTime(frag, t, readTime(frag, t) + pass * span->second);
  }
  return frag;
}

void Source::tick() {
  const double wall = wallNow();
  std::vector<int> cut;
  for (auto& [fd, pull] : pulls_) {
    if (!pull->streaming) continue;
    if (pull->pending.size() > kMaxBehind) {
      cut.push_back(fd);
      continue;
    }
    pull->pending += frame(pull->index);
    ++pull->index;
    flush(*pull);
    if (log_ != nullptr) {
      pull->recent.emplace_back(wall, pull->handed);
      while (!pull->recent.empty() && pull->recent.front().first < wall - kTailSeconds - 1) {
        pull->recent.pop_front();
      }
    }
  }
  for (const int fd : cut) {
    // As a media server does: the connection is reset, not buffered for.
    Pull& pull = *pulls_.at(fd);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    end(pull, true, true);
  }
}

double Source::recentLag(double now) const {
  double lag = 0;
  for (const auto& [at, late] : lags_) {
    if (at >= now - 2 && late > lag) lag = late;
  }
  return lag;
}

void Source::end(Pull& pull, bool reset, bool cut) {
  const int fd = pull.fd;
  if (pull.streaming && log_ != nullptr) {
    const double closed = wallNow();
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool haveInfo = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
    const double lag = recentLag(monoNow());
    std::uint64_t byWire = pull.answerBytes;
    for (const auto& [at, handed] : pull.recent) {
      if (at <= closed - kWire - lag && handed > byWire) byWire = handed;
    }
    std::string tail;
    for (const auto& [at, handed] : pull.recent) {
      if (at < closed - kTailSeconds) continue;
      char item[64];
      std::snprintf(item, sizeof item, "%s[%.4f, %llu]", tail.empty() ? "" : ", ", at,
                    static_cast<unsigned long long>(handed));
      tail += item;
    }
    std::fprintf(log_,
                 "{\"name\": \"%s\", \"start\": %zu, \"opened\": %.6f, \"closed\": %.6f, "
                 "\"head\": %zu, \"sent\": %llu, \"by_wire\": %llu, \"acked\": %lld, "
                 "\"reset\": %s, \"cut\": %s, \"loop_lag\": %.3f, \"tail\": [%s]}\n",
                 pull.name.c_str(), pull.start, pull.opened, closed, pull.answerBytes,
                 static_cast<unsigned long long>(pull.handed),
                 static_cast<unsigned long long>(byWire),
                 haveInfo ? static_cast<long long>(info.tcpi_bytes_acked) : -1LL,
                 reset ? "true" : "false", cut ? "true" : "false", lag, tail.c_str());
    std::fflush(log_);
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  pulls_.erase(fd);
}

int Source::run(int listenFd) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const auto interval = static_cast<long>(1e9 / perSecond_);
  itimerspec every{};
  every.it_interval.tv_sec = interval / 1'000'000'000;
  every.it_interval.tv_nsec = interval % 1'000'000'000;
  every.it_value = every.it_interval;
  timerfd_settime(timer, 0, &every, nullptr);
  began_ = monoNow();
  for (const int fd : {listenFd, timer}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<epoll_event> events(1024);
  while (true) {
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) return 1;
    // Closes first: a close is timed when it is seen, and a tick's writes
    // would delay seeing it.
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listenFd) {
        accept(listenFd);
      } else if (fd != timer) {
        const auto it = pulls_.find(fd);
        if (it != pulls_.end()) readable(*it->second);
      }
    }
    for (int i = 0; i < n; ++i) {
      if (events[static_cast<std::size_t>(i)].data.fd != timer) continue;
      std::uint64_t expired = 0;
      if (read(timer, &expired, sizeof expired) != sizeof expired) continue;
      // Missed ticks are written back to back, as a server catching up does.
      for (std::uint64_t k = 0; k < expired; ++k) {
        ++ticks_;
        const double now = monoNow();
        lags_.emplace_back(now, now - (began_ + static_cast<double>(ticks_) / perSecond_));
        while (lags_.size() > 512) lags_.pop_front();
        tick();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* clipPath = nullptr;
  const char* logPath = nullptr;
  int port = 0;
  double seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    if (flag == "--clip") clipPath = argv[i + 1];
    if (flag == "--log") logPath = argv[i + 1];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  Clip clip;
  if (clipPath == nullptr || !loadClip(clipPath, clip)) {
    std::fprintf(stderr,
                 "usage: camera-source --clip FILE [--port N] [--seconds S] [--log FILE]\n");
    return 2;
  }
  FILE* log = logPath != nullptr ? std::fopen(logPath, "a") : nullptr;

  const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, 4096) != 0) {
    std::perror("camera-source: listen");
    return 1;
  }
  socklen_t size = sizeof address;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size);
  std::printf("camera source: %.0f writes/s per stream on port %d\n",
              static_cast<double>(clip.frags.size()) / seconds, ntohs(address.sin_port));
  std::fflush(stdout);
  Source source(std::move(clip), seconds, log);
  return source.run(listenFd);
}
