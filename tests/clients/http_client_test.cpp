/*
 * Checks the HTTP client against local servers, both for whole exchanges with perform and for
 * bodies read piece by piece through a ByteStream. A stream is started first, then its head is
 * awaited, and only then is its body read, with a deadline on each wait. A CancelContext is shared
 * with the stream and may be cancelled from another thread to end a blocked call. The tests mainly
 * tell four outcomes apart: data, a clean end, an error and a deadline that passed with nothing
 * received.
 */
#include "clients/http_client.h"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "clients/http_stream.h"
#include "test_http_server.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

// Reads with this deadline wait until bytes, an end or a cancel arrives.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// A head without a length: the body ends when the server closes.
constexpr std::string_view kCloseDelimitedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n";

// Reads until the stream reports an end of either kind. Bytes are added before the end is looked
// at, because one result may carry both.
std::string drain(ByteStream& stream, std::size_t blockSize, ReadResult* last,
                  std::size_t* largestRead = nullptr) {
  std::string all;
  std::vector<char> block(blockSize);
  while (true) {
    const ReadResult r = stream.read(block, kNoDeadline, ReadPace::kBatch);
    all.append(block.data(), r.bytes);
    if (largestRead) *largestRead = std::max(*largestRead, r.bytes);
    if (r.end != ReadResult::End::kNone) {
      *last = r;
      return all;
    }
  }
}

// Starts the GET and waits for its head, as a segment does.
Result<std::unique_ptr<ByteStream>> openStream(HttpClient& client, const std::string& url,
                                               CancelContext& context,
                                               std::chrono::steady_clock::time_point deadline) {
  // The two steps are separate: startStream sends the request and awaitHead waits for the status
  // and headers. A failure of either comes back as the same kind of error. The context has to
  // outlive the call and is declared before the stream in the tests, so it is destroyed after it.
  auto stream = client.startStream(url, context);
  if (!stream) return stream;
  if (auto head = (*stream)->awaitHead(deadline); !head) return std::unexpected(head.error());
  return stream;
}

// The seed is fixed, so a failure repeats with the same bytes. The content covers arbitrary byte
// values, including zeros and line ends.
std::string randomBytes(std::size_t n) {
  std::mt19937 random(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(HttpStreamTest, CloseDelimitedBodyArrivesWholeInBoundedReads) {
  // 3 MiB against blocks of 65536 bytes needs at least 48 reads, so the body cannot arrive in one
  // piece.
  const std::string body = randomBytes(3 << 20);
  TestHttpServer server(
      [&](const CapturedRequest&, int) { return Reply{std::string(kCloseDelimitedHead) + body}; });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url() + "/rtp/a.live.mp4", context, kNoDeadline);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->status(), 200);
  ReadResult last;
  std::size_t largest = 0;
  EXPECT_EQ(drain(**stream, 65536, &last, &largest), body);
  // Without a length, the server's close is the regular end of the body and not an error.
  EXPECT_EQ(last.end, ReadResult::End::kEof);
  EXPECT_LE(largest, 65536u);
}

TEST(HttpStreamTest, ChunkedBodyAndErrorStatusAreReadAsTheyCome) {
  TestHttpServer server([](const CapturedRequest&, int) {
    return Reply{
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
  });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url() + "/x", context, kNoDeadline);
  ASSERT_TRUE(stream);
  // An error status does not make opening fail; the caller sees 404 and can still read the body.
  EXPECT_EQ((*stream)->status(), 404);
  ReadResult last;
  // Blocks of 3 bytes are smaller than either chunk, so a chunk's rest has to be kept between
  // reads. The chunk sizes themselves must not show up in the text.
  EXPECT_EQ(drain(**stream, 3, &last), "hello world");
  EXPECT_EQ(last.end, ReadResult::End::kEof);
}

TEST(HttpStreamTest, ConnectionCutInsideChunkIsAnErrorNotACancel) {
  TestHttpServer server([](const CapturedRequest&, int) {
    // The chunk is announced as hexadecimal 100, or 256 bytes, but only 3 follow before the
    // connection closes.
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nabc"};
  });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url() + "/x", context, kNoDeadline);
  ASSERT_TRUE(stream);
  ReadResult last;
  EXPECT_EQ(drain(**stream, 65536, &last), "abc");
  // The bytes that did arrive are still handed over. A broken connection and a cancel both end in
  // kError, and the context is what tells them apart.
  EXPECT_EQ(last.end, ReadResult::End::kError);
  EXPECT_FALSE(context.cancelled());
}

TEST(HttpStreamTest, CancelBeforeSendFailsAtOnce) {
  TestHttpServer server([](const CapturedRequest&, int) { return Reply::answer(200, "x"); });
  HttpClient client;
  CancelContext context;
  // A context stays cancelled, so a request started with it later must fail without waiting for an
  // answer.
  context.cancel();
  EXPECT_FALSE(openStream(client, server.url(), context, kNoDeadline));
  EXPECT_TRUE(context.cancelled());
}

TEST(HttpStreamTest, CancelWhileWaitingForTheAnswerReturnsAtOnce) {
  TestHttpServer server([](const CapturedRequest&, int) { return Reply{"", true}; });
  HttpClient client;
  CancelContext context;
  // std::launch::async is needed: a deferred task would run only at get(), and wait_for would not
  // report a timeout. The future is declared last, so it is destroyed, and its thread finished,
  // before the objects that the thread uses.
  auto opening = std::async(std::launch::async,
                            [&] { return openStream(client, server.url(), context, kNoDeadline); });
  // Still running after 300 ms, which shows that the call is really blocked when the cancel comes.
  ASSERT_EQ(opening.wait_for(300ms), std::future_status::timeout);
  const auto cancelledAt = std::chrono::steady_clock::now();
  context.cancel();
  ASSERT_EQ(opening.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
  EXPECT_FALSE(opening.get());
  EXPECT_TRUE(context.cancelled());
}

TEST(HttpStreamTest, CancelDuringBlockedBodyReadReturnsAtOnce) {
  TestHttpServer server([](const CapturedRequest&, int) {
    return Reply{std::string(kCloseDelimitedHead) + "0123456789", true};
  });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url(), context, kNoDeadline);
  ASSERT_TRUE(stream);
  std::vector<char> block(65536);
  // Takes the ten bytes already sent, so that the next read finds nothing and blocks.
  EXPECT_EQ((*stream)->read(block, kNoDeadline, ReadPace::kBatch).bytes, 10u);

  // The other thread owns the block and the stream until get() returns; meanwhile this thread
  // touches only the context.
  auto reading = std::async(std::launch::async,
                            [&] { return (*stream)->read(block, kNoDeadline, ReadPace::kBatch); });
  ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout);
  const auto cancelledAt = std::chrono::steady_clock::now();
  context.cancel();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
  const ReadResult r = reading.get();
  EXPECT_EQ(r.end, ReadResult::End::kError);
  EXPECT_TRUE(context.cancelled());
  context.cancel();  // a second cancel is harmless
}

TEST(HttpStreamTest, ReadsAndOpensEndAtTheirDeadline) {
  TestHttpServer silent([](const CapturedRequest&, int) {
    return Reply{std::string(kCloseDelimitedHead) + "abc", true};
  });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, silent.url(), context, kNoDeadline);
  ASSERT_TRUE(stream);
  std::vector<char> block(65536);
  EXPECT_EQ((*stream)->read(block, kNoDeadline, ReadPace::kBatch).bytes, 3u);
  const auto began = std::chrono::steady_clock::now();
  // A deadline that passes gives zero bytes and no end, so the caller may go on reading the same
  // stream.
  const ReadResult r = (*stream)->read(block, began + 300ms, ReadPace::kBatch);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.end, ReadResult::End::kNone);  // nothing came, and nothing ended
  // The lower limit is 10 ms short of the deadline to leave room for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  TestHttpServer holding([](const CapturedRequest&, int) { return Reply{"", true}; });
  CancelContext other;
  const auto opening = std::chrono::steady_clock::now();
  // A server that accepts the request but sends no head makes opening fail at its deadline, as a
  // transient error.
  auto held = openStream(client, holding.url(), other, opening + 300ms);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().transient);
  EXPECT_LT(std::chrono::steady_clock::now() - opening, 1s);
}

TEST(HttpStreamTest, StartReturnsOnceTheRequestIsOutNotWhenTheAnswerComes) {
  TestHttpServer holding([](const CapturedRequest&, int) { return Reply{"", true}; });
  HttpClient client;
  CancelContext context;
  auto stream = client.startStream(holding.url() + "/rtp/a.live.mp4", context);
  // Returned although the server never answers: the server has the
  // request, which nobody waited for the answer of.
  ASSERT_TRUE(stream);
  // The server records the request on its own side, possibly after startStream has returned, so
  // the test looks for it for up to about a second.
  for (int i = 0; i < 100 && holding.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding.requests().size(), 1u);
  EXPECT_EQ(holding.requests()[0].target, "/rtp/a.live.mp4");
  EXPECT_FALSE((*stream)->awaitHead(std::chrono::steady_clock::now() + 100ms));
}

TEST(HttpStreamTest, HeldBytesAreTakenWithoutWaitingAndAfterACancel) {
  const std::string body = randomBytes(300'000);
  TestHttpServer server([&](const CapturedRequest&, int) {
    return Reply{std::string(kCloseDelimitedHead) + body, true};  // then silence
  });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url(), context, kNoDeadline);
  ASSERT_TRUE(stream);
  // Cancelled before any of the body is read: bytes the server already sent must remain available
  // through readHeld.
  context.cancel();
  // Held reads whose time is already up never wait: on a silent connection
  // they return nothing, and no end, until the rest of the body has arrived.
  // A read that waited for more would hang here on the silence.
  std::vector<char> block(65536);
  std::string held;
  int empty = 0;
  // Only empty reads count towards the limit, and every tenth one sleeps for 1 ms, so the rest of
  // the body has about a second or more to arrive before the test gives up.
  while (held.size() < body.size() && empty < 10'000) {
    const ReadResult r = (*stream)->readHeld(block, std::chrono::steady_clock::now());
    EXPECT_EQ(r.end, ReadResult::End::kNone);
    EXPECT_FALSE(r.waited);
    held.append(block.data(), r.bytes);
    if (r.bytes == 0 && ++empty % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(held.size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary bodies of 300'000
  // bytes.
  EXPECT_TRUE(held == body);
  const ReadResult after = (*stream)->readHeld(block, std::chrono::steady_clock::now());
  EXPECT_EQ(after.bytes, 0u);
  EXPECT_EQ(after.end, ReadResult::End::kNone);  // nothing more now; not an end
}

TEST(HttpStreamTest, HeldReadReportsTheEnd) {
  TestHttpServer server(
      [](const CapturedRequest&, int) { return Reply{std::string(kCloseDelimitedHead) + "abc"}; });
  HttpClient client;
  CancelContext context;
  auto stream = openStream(client, server.url(), context, kNoDeadline);
  ASSERT_TRUE(stream);
  std::vector<char> block(65536);
  std::string held;
  // The loop below starts only because a new ReadResult has kNone as its end.
  ReadResult r;
  // Until the close has arrived; each read without waiting.
  for (int i = 0; i < 10'000 && r.end == ReadResult::End::kNone; ++i) {
    // The deadline is the present moment, so this returns whatever is there. The close may arrive
    // later than the last bytes, which is why an empty read without an end is tried again.
    r = (*stream)->readHeld(block, std::chrono::steady_clock::now());
    held.append(block.data(), r.bytes);
    if (r.bytes == 0 && r.end == ReadResult::End::kNone) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(held, "abc");
  EXPECT_EQ(r.end, ReadResult::End::kEof);
}

TEST(HttpStreamTest, CancelAfterCloseIsHarmless) {
  TestHttpServer server([](const CapturedRequest&, int) { return Reply::answer(200, "x"); });
  HttpClient client;
  CancelContext context;
  {
    // The stream is destroyed at the end of this block while the context lives on, so the later
    // cancel must not reach for a stream that is gone.
    auto stream = openStream(client, server.url(), context, kNoDeadline);
    ASSERT_TRUE(stream);
  }
  context.cancel();
}

TEST(HttpClientTest, FollowsRedirectsUpToTen) {
  TestHttpServer server([](const CapturedRequest& request, int) {
    // The number in the path is the count of redirects still to come: /10 leads to /9 and so on
    // until /0 answers 200. Asking for /10 therefore takes ten redirects and succeeds, while /11
    // needs one more than allowed and fails.
    const int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return Reply::answer(200, "arrived");
    return Reply::answer(302, "", {"Location: /" + std::to_string(hop - 1)});
  });
  HttpClient client;
  auto ten = client.perform(HttpRequest{.url = server.url() + "/10"});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_FALSE(client.perform(HttpRequest{.url = server.url() + "/11"}));

  CancelContext context;
  // Streams follow redirects as well, so the status seen is that of the last answer and not 302.
  auto stream = openStream(client, server.url() + "/3", context, kNoDeadline);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->status(), 200);
  ReadResult last;
  EXPECT_EQ(drain(**stream, 100, &last), "arrived");
}

TEST(HttpClientTest, ReusesTheConnectionOfTheCallingThread) {
  TestHttpServer server([](const CapturedRequest&, int) {
    // The length lets the client see the end of the body without a close, and keepAlive leaves the
    // connection open for the next request. Both are needed for reuse.
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", .keepAlive = true};
  });
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.perform(HttpRequest{.url = server.url()}));
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, TimeLimitEndsAnExchangeWithNoAnswer) {
  TestHttpServer server([](const CapturedRequest&, int) { return Reply{"", true}; });
  HttpClient client;
  // The limit covers waiting for an answer, since the server takes the request and then stays
  // silent.
  auto response = client.perform(HttpRequest{.url = server.url(), .timeout = 300ms});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
      << response.error().message;
}

TEST(HttpClientTest, ProxyFromTheEnvironmentIsUsedButNeverForTheLocalMachine) {
  TestHttpServer proxy([](const CapturedRequest& request, int) {
    return Reply::answer(200, "via proxy " + request.target);
  });
  TestHttpServer direct([](const CapturedRequest&, int) { return Reply::answer(200, "direct"); });
  // The proxy is passed in directly, so this test does not have to change the process environment.
  HttpClient client(ProxyEnv{.httpProxy = proxy.url()});
  auto local = client.perform(HttpRequest{.url = direct.url() + "/a"});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, "direct");
  // Names under .test are reserved and not expected to resolve, so an answer can come only through
  // the proxy. A proxied request carries the full address as its target, which the reply repeats.
  auto remote = client.perform(HttpRequest{.url = "http://camera.example.test/a"});
  ASSERT_TRUE(remote) << remote.error().message;
  EXPECT_EQ(remote->body, "via proxy http://camera.example.test/a");
}

TEST(HttpClientTest, CheckUrlRefusesWhatCannotBeSent) {
  // A doubled slash in the path is allowed, as the backend client produces one when its base ends
  // in a slash.
  EXPECT_TRUE(HttpClient::checkUrl("http://127.0.0.1:3000/api/v1//video"));
  EXPECT_FALSE(HttpClient::checkUrl("http://[::1/x"));
  EXPECT_FALSE(HttpClient::checkUrl("no scheme at all"));
  EXPECT_FALSE(HttpClient::checkUrl(""));
}

}  // namespace

}  // namespace streamrec
