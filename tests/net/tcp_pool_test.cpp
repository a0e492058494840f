#include "fq/net/tcp_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/net/http.h"
#include "support/capture_logger.h"
#include "support/tcp_receiver.h"

namespace fq::net {
namespace {

using TcpSink = fq::test::TcpReceiver;
using ::testing::HasSubstr;

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ChannelPool, FillsAtCreationAndReusesGivenBackConnections) {
  TcpSink sink;
  test::CaptureLogger log;
  auto pool = CreateChannelPool(2, Addr(sink.port()), {.logger = &log});
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->Len(), 2);
  EXPECT_TRUE(log.Has("TCP connection pool was created, size: 2"));
  auto a = (*pool)->Get();
  auto b = (*pool)->Get();
  auto c = (*pool)->Get();  // dialled on demand
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*pool)->Len(), 0);
  ASSERT_TRUE((*a)->Write("one\n"));
  (*a)->Close();
  (*b)->MarkUnusable();
  (*b)->Close();
  (*c)->Close();
  EXPECT_EQ((*pool)->Len(), 2) << "an unusable connection is not kept";
  EXPECT_TRUE(sink.WaitFor([](const std::string& d) { return d == "one\n"; }));
  (*pool)->Close();
  EXPECT_EQ((*pool)->Len(), 0);
  auto closed = (*pool)->Get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "pool is closed");
}

TEST(ChannelPool, RefusesBadSizesAndUnreachableReceivers) {
  EXPECT_EQ(CreateChannelPool(0, "127.0.0.1:1").error().message(), "invalid capacity settings");
  TcpSink sink;
  const int port = sink.port();
  sink.Down();
  auto down = CreateChannelPool(2, Addr(port));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("factory is not able to fill the pool: dial tcp"));
}

TEST(ChannelPool, AConnectionTheReceiverClosedIsNotHandedOut) {
  TcpSink sink;
  auto pool = CreateChannelPool(1, Addr(sink.port()));
  ASSERT_TRUE(pool);
  sink.Down();
  sink.Up();
  // The pooled connection is dead; the next one is dialled afresh and the write arrives.
  ASSERT_TRUE(sink.WaitFor([](const std::string&) { return true; }));
  for (int attempt = 0; attempt < 50 && (*pool)->Len() == 1; ++attempt) {
    auto conn = (*pool)->Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write("after restart\n"));
    (*conn)->Close();
    if (sink.WaitFor([](const std::string& d) { return !d.empty(); },
                     std::chrono::milliseconds(500))) {
      break;
    }
  }
  EXPECT_EQ(sink.Data(), "after restart\n");
}

}  // namespace
}  // namespace fq::net

namespace fq::net {
namespace {

// A write says how much reached the socket, and a receiver that went away is named as such,
// whether the write finds it out from the send itself or while waiting for room.
TEST(ChannelPool, WritesCountWhatWasSentAndNameAReceiverThatWentAway) {
  TcpSink sink;
  auto pool = CreateChannelPool(1, Addr(sink.port()));
  ASSERT_TRUE(pool);
  auto conn = (*pool)->Get();
  ASSERT_TRUE(conn);
  size_t sent = 99;
  auto ok = (*conn)->Write("hello\n", sent);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 6u);
  EXPECT_EQ(sent, 6u);
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d == "hello\n"; }));
  sink.Down();
  const std::string chunk(4096, 'x');
  std::optional<Error> failed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failed && std::chrono::steady_clock::now() < end) {
    auto w = (*conn)->Write(chunk, sent);
    if (!w) {
      failed = w.error();
      EXPECT_LT(sent, chunk.size());
    } else {
      EXPECT_EQ(sent, chunk.size());
    }
  }
  ASSERT_TRUE(failed) << "writes to a receiver that went away kept succeeding";
  EXPECT_EQ(failed->message(), "write tcp: connection closed by the receiver");
  (*conn)->MarkUnusable();
  (*conn)->Close();
  EXPECT_EQ((*pool)->Len(), 0);
}

// A write to a receiver that takes no bytes ends when its context does, not at the write
// deadline (30 s here), so a stopping sender is not held by a stalled receiver.
TEST(ChannelPool, AWriteToAStalledReceiverIsGivenUpWhenItsContextEnds) {
  fq::test::StalledTcpReceiver stalled;
  auto pool = CreateChannelPool(1, Addr(stalled.port()));
  ASSERT_TRUE(pool);
  auto conn = (*pool)->Get();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = WithCancel(Background());
  const std::string big(64 << 20, 'x');  // more than both socket buffers hold
  std::thread canceller([&, c = cancel] { c(); });
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  auto w = (*conn)->Write(big, sent, ctx);
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("write tcp: given up after"));
  EXPECT_LT(sent, big.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25))
      << "the write waited for its own deadline";
  (*conn)->MarkUnusable();
  (*conn)->Close();
}

TEST(RedactURLToHost, KeepsSchemeAndHostOnly) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"https://user:pw@collector.example:8443/v0/collect?token=x#f",
       "https://collector.example:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"collector:24224/path", "collector:24224"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLToHost(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace fq::net
