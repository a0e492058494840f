/*
 * Tests how host names are resolved through one fixed DNS server, with a small UDP server on the
 * loopback address in its place. The fake server parses and counts queries on its own thread, and
 * the tests read those counts to tell a cached answer from a fresh one. Some tests call the
 * resolver directly under a fake clock; others install it process-wide, build an HTTP client and
 * reset the setting before sending requests. Installing has to come before building the client,
 * and the reset keeps the setting from reaching later tests.
 */
#include "fq/net/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/http_server.h"
#include "fq/net/internal/dns_resolver.h"
#include "support/capture_logger.h"

namespace fq::net {
namespace {

// Answers A queries for one name with 127.0.0.1 (TTL 60 s), other types for it with no
// records, and every other name with NXDOMAIN; a silent server answers nothing.
class FakeDnsServer {
 public:
  explicit FakeDnsServer(std::string name, bool silent = false)
      : name_(std::move(name)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    // The bind used port 0, so the kernel picked a free port; it is read back here, before the
    // serving thread starts and before a test can ask for port().
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDnsServer() {
    // The order matters: the flag is set first so that the thread, woken from its unbounded poll
    // by the shutdown, sees it and returns. The descriptor is closed after the join, so its number
    // cannot be reused while the thread still polls it.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_; }
  // Queries of one type (1: A, 28: AAAA).
  int queries(int type) const {
    std::lock_guard lock(mu_);
    auto it = by_type_.find(type);
    return it == by_type_.end() ? 0 : it->second;
  }
  // Blocks until at least `n` queries arrived.
  // False when fewer than `n` queries came within a generous bound.
  bool WaitForQueries(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return queries_ >= n; });
  }

 private:
  void Serve() {
    char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, -1) <= 0 || stop_) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The shortest question is 17 bytes: a 12-byte header, the zero byte that ends the name, two
      // bytes of type and two of class.
      if (n < 17) continue;
      // The question: labels from offset 12, then type and class.
      std::string qname;
      size_t pos = 12;
      while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
        size_t l = static_cast<unsigned char>(buf[pos]);
        if (!qname.empty()) qname += '.';
        qname.append(buf + pos + 1, l);
        pos += l + 1;
      }
      // Just past the question: the zero byte, the type and the class. For made-up.test the labels
      // take 8 + 5 bytes from offset 12, so pos is 25, the type sits at 26 and 27, and qend is 30.
      size_t qend = pos + 5;
      int qtype = (static_cast<unsigned char>(buf[pos + 1]) << 8) |
                  static_cast<unsigned char>(buf[pos + 2]);
      {
        // The total is atomic so that queries() can read it without the lock, yet it is raised
        // under the lock so that a waiter in WaitForQueries cannot miss the change. Counting
        // before replying means that a finished lookup finds its own queries already counted.
        std::lock_guard lock(mu_);
        ++by_type_[qtype];
        ++queries_;
      }
      cv_.notify_all();
      if (silent_) continue;
      // The reply starts as a copy of the query, which keeps its id and question as the asker
      // expects them. Whatever followed the question is cut off, so the counts of the later
      // sections are zeroed below.
      std::string out(buf, qend);
      bool known = qname == name_;
      bool answer = known && qtype == 1;
      out[2] = static_cast<char>(0x81);
      // The low four bits are the response code: 0 for the known name, even when the type has no
      // records, and 3 (NXDOMAIN) for other names.
      out[3] = static_cast<char>(known ? 0x80 : 0x83);
      out[6] = 0;
      out[7] = answer ? 1 : 0;
      out[8] = out[9] = out[10] = out[11] = 0;
      if (answer) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        out.append(reinterpret_cast<const char*>(rr), sizeof rr);
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string name_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<int> queries_{0};
  std::map<int, int> by_type_;  // guarded by mu_
  std::thread thread_;
};

constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;

TEST(DnsResolver, AnAnswerIsReusedForItsTtlAndAskedForAgainAfterIt) {
  FakeDnsServer dns("made-up.test");
  FakeClock clock;
  internal::DnsResolver resolver("127.0.0.1", dns.port(), std::chrono::seconds(5), clock);
  struct Step {
    std::string name;
    Duration advance;
    int want_a, want_aaaa;  // queries of each type seen so far
  };
  // The steps share one clock and one cache, so their order counts. The lookups happen at 0, 59,
  // 60 and 90 seconds: an answer exactly 60 seconds old is already stale, and the one fetched at
  // 60 is still fresh at 90. Each round of asking sends one A and one AAAA query.
  const Step steps[] = {
      {"first lookup asks", Duration::zero(), 1, 1},
      {"within the TTL", std::chrono::seconds(59), 1, 1},
      {"TTL over", std::chrono::seconds(1), 2, 2},
      {"fresh answer cached again", std::chrono::seconds(30), 2, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Advance(step.advance);
    auto got = resolver.Lookup("made-up.test");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "127.0.0.1");
    EXPECT_EQ(dns.queries(kTypeA), step.want_a);
    EXPECT_EQ(dns.queries(kTypeAAAA), step.want_aaaa);
    EXPECT_EQ(dns.queries(), step.want_a + step.want_aaaa);
  }
}

TEST(DnsResolver, ALookupEndsWithTheCallersContext) {
  FakeDnsServer dns("made-up.test", /*silent=*/true);
  FakeClock clock;
  internal::DnsResolver resolver("127.0.0.1", dns.port(), std::chrono::seconds(5), clock);

  // Already over: nothing is asked.
  auto [done, cancel_done] = WithCancel(Background(clock));
  cancel_done();
  auto early = resolver.Lookup("made-up.test", done);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrCanceled())) << early.error().message();
  EXPECT_EQ(dns.queries(), 0);

  // A deadline that passes while the server stays silent ends the wait for its answer.
  auto [ctx, cancel] = WithTimeout(Background(clock), std::chrono::seconds(1));
  Result<std::string> late = Error("not run");
  std::thread lookup([&, ctx = ctx] { late = resolver.Lookup("made-up.test", ctx); });
  // The clock moves once the query has arrived, so the deadline passes during the wait for the
  // answer and not before the lookup has begun.
  EXPECT_TRUE(dns.WaitForQueries(1)) << "the lookup never asked the server";
  clock.Advance(std::chrono::seconds(1));
  lookup.join();
  cancel();
  // The lookup thread is the one writer of this result, and it has been joined, so no lock is
  // needed to read it.
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded())) << late.error().message();
  EXPECT_NE(late.error().message().find("lookup made-up.test on 127.0.0.1:"), std::string::npos)
      << late.error().message();
}

TEST(DnsResolver, ATransportStopsWaitingForTheServerWhenItsRequestIsCancelled) {
  FakeDnsServer dns("made-up.test", /*silent=*/true);
  internal::InstallDnsResolver("127.0.0.1", dns.port());
  auto client = DefaultClientNoTimeout();
  internal::ResetDnsResolver();

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(dns.WaitForQueries(1)) << "the request never asked the server";
    cancel();
  });
  // The silent server keeps the request in name resolution, so port 1 is not dialled; the cancel
  // from the other thread is what ends the call.
  auto resp = client->Get(ctx, "http://made-up.test:1/");
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), TransportErrorKind::kCanceled) << resp.error().message();
  EXPECT_EQ(resp.error().message(), "Get \"http://made-up.test:1/\": context canceled");
}

TEST(DnsResolver, SetDNSResolverIPInstallsOnlyForAnAddress) {
  internal::ResetDnsResolver();
  fq::test::CaptureLogger logger({.trace = true});
  SetDNSResolverIP(logger, "");
  EXPECT_EQ(internal::CurrentDnsResolver(), nullptr);
  EXPECT_TRUE(logger.Messages().empty());

  SetDNSResolverIP(logger, "10.96.0.10");
  auto r = internal::CurrentDnsResolver();
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->address(), "10.96.0.10");
  ASSERT_EQ(logger.Messages().size(), 1u);
  EXPECT_EQ(logger.Messages()[0], "Set DNS resolver to kube-dns service: 10.96.0.10");
  internal::ResetDnsResolver();
}

TEST(DnsResolver, TransportsBuiltAfterwardsAskTheFixedServer) {
  FakeDnsServer dns("made-up.test");
  HttpServer server({.address = "127.0.0.1"});
  server.Handle("GET", "/", [](const ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  ASSERT_TRUE(server.Start());

  internal::InstallDnsResolver("127.0.0.1", dns.port());
  auto client = DefaultClientNoTimeout();
  internal::ResetDnsResolver();  // the client keeps the resolver it was built with

  const std::string url = Sprintf("http://made-up.test:%d/", server.Port());
  for (int i = 0; i < 2; ++i) {
    auto resp = client->Get(Background(), url);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    auto body = ReadAll(*resp->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
    (void)resp->body->Close();
  }
  // The answer's TTL keeps it for the second request.
  int after_name = dns.queries();
  // This count is the baseline for the literal address below: if it stays the same, that request
  // asked the server nothing.
  EXPECT_GE(after_name, 1);

  // Literal addresses need no lookup.
  auto literal = client->Get(Background(), Sprintf("http://127.0.0.1:%d/", server.Port()));
  ASSERT_TRUE(literal) << literal.error().message();
  (void)literal->body->Close();
  EXPECT_EQ(dns.queries(), after_name);

  auto missing = client->Get(Background(), Sprintf("http://nowhere.test:%d/", server.Port()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), TransportErrorKind::kNoSuchHost);
  EXPECT_NE(missing.error().message().find("lookup nowhere.test"), std::string::npos)
      << missing.error().message();
  server.Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace fq::net
