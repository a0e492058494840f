/*
 * Tests the TCP listener, its connections and the UDP socket over real loopback sockets, with
 * plain system calls or OpenSSL on the client side. Connections reach the tests in two ways:
 * handed out by Accept and read on the caller's thread, or passed to a serve function that runs in
 * fibers on a few listener threads. Several tests run both ways and expect the same outcome.
 * Blocking calls run in async tasks or callbacks while the test thread plays the peer, and state
 * shared with callbacks is guarded by a mutex and awaited with a bounded wait. Ports are chosen by
 * the kernel and read back from the listener.
 */
#include "fq/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "net/test_pki.h"
#include "support/descriptors.h"
#include "support/listener_probe.h"
#include "support/sanitizer.h"

namespace fq::net {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Connects the socket `fd` to the port on the loopback address.
void ConnectSocket(int fd, uint16_t port) { EXPECT_TRUE(test::ConnectLoopback(fd, port)); }

// The caller owns the returned descriptor and closes it. A failed connect is reported as a test
// failure, but the descriptor is still returned. For a datagram socket, connecting merely fixes
// the peer, so that a later send needs no address.
int Connect(uint16_t port, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  ConnectSocket(fd, port);
  return fd;
}

// Reads until end of stream; what was read.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // End of stream, a reset and an expired receive timeout all end the loop alike, so an empty
    // result means that nothing arrived before the end, whichever kind it was.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(SplitHostPort, AcceptsEveryFormAndRefusesMissingPort) {
  EXPECT_EQ(*SplitHostPort(":4545"), (std::pair<std::string, uint16_t>{"", 4545}));
  EXPECT_EQ(*SplitHostPort("127.0.0.1:1"), (std::pair<std::string, uint16_t>{"127.0.0.1", 1}));
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // stripped from the host.
  EXPECT_EQ(*SplitHostPort("[::1]:80"), (std::pair<std::string, uint16_t>{"::1", 80}));
  EXPECT_FALSE(SplitHostPort("localhost"));
  // 99999 does not fit a 16-bit port, whose largest value is 65535; it has to be refused rather
  // than wrapped.
  EXPECT_FALSE(SplitHostPort("h:99999"));
}

TEST(TcpListener, ReadsUntilEndOfStreamAndTimesOutPerRead) {
  auto listener = TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(listener) << listener.error().message();
  int fd = Connect((*listener)->Port());
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn);
  EXPECT_THAT((*conn)->RemoteAddr(), HasSubstr("127.0.0.1:"));
  char buf[16];
  auto quiet = (*conn)->Read(buf, 20ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().Is(ErrReadTimeout()));
  ::close(fd);

  // A fresh connection: data, then the peer's close.
  fd = Connect((*listener)->Port());
  conn = (*listener)->Accept();
  ASSERT_TRUE(conn);
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  // TCP keeps no message boundaries, so the five bytes may come in several reads; they are
  // gathered until the peer's shutdown shows up as end of stream.
  for (;;) {
    auto n = (*conn)->Read(buf, 10s);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEndOfStream())) << n.error().message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  // The peer shut down just its sending half, so this direction still works after end of stream
  // was read.
  ASSERT_TRUE((*conn)->Write("bye", 10s));
  (*conn)->Close();
  EXPECT_EQ(Drain(fd), "bye");
  ::close(fd);
}

// A read deadline bounds the connection however slowly its bytes come; a per-read timeout only
// bounds each wait, so a peer sending a byte now and then keeps it.
TEST(TcpListener, AReadDeadlineDropsATricklingPeerThatPerReadTimeoutsKeep) {
  using test::Holding;
  // Connections handed out by Accept, each read on a thread of its own, or served by the
  // listener's fibers.
  struct Server {
    std::unique_ptr<TcpListener> listener;
    std::thread accepting;
    // Filled by the accepting thread alone, and touched by the destructor after that thread has
    // been joined.
    std::vector<std::thread> readers;
    Server(Duration deadline, Duration per_read, bool served) {
      listener = std::move(*TcpListener::Listen({.address = "127.0.0.1:0"}));
      auto read = [deadline, per_read](const std::shared_ptr<TcpConnection>& c) {
        // The deadline is set once for the whole connection, while per_read applies afresh to each
        // Read. A zero duration means no bound of that kind, so each server below tests one of the
        // two.
        c->SetReadDeadline(deadline);
        char buf[64];
        // Bytes are thrown away; any error ends the loop, whether a timeout, the deadline, the
        // peer's close or the listener's.
        while (c->Read(buf, per_read)) {
        }
        c->Close();
      };
      if (served) {
        EXPECT_TRUE(listener->Serve({.name = "served", .serve = read}));
        return;
      }
      accepting = std::thread([this, read] {
        while (auto conn = listener->Accept()) readers.emplace_back([c = *conn, read] { read(c); });
      });
    }
    ~Server() {
      // Close comes first: it makes Accept fail, which ends the accepting thread, and it ends the
      // reads still in progress. After that join no more readers can be added, so the vector can
      // be walked. A served listener started no accepting thread, hence the joinable check.
      listener->Close();
      if (accepting.joinable()) accepting.join();
      for (auto& r : readers) r.join();
    }
  };
  Server deadline(1s, Duration::zero(), false);
  Server per_read(Duration::zero(), 1s, false);
  Server served_deadline(1s, Duration::zero(), true);
  Server served_per_read(Duration::zero(), 1s, true);
  const std::string bytes(60, 'x');
  // A silent peer is dropped after 1s under either bound. The trickling peer tells them apart:
  // each byte starts a new per-read wait, so it is kept there, which the empty last field stands
  // for, while the deadline still drops it.
  const test::HoldingCase cases[] = {
      {"deadline 1s", deadline.listener->Port(), {.how = Holding::kSilent}, 1s},
      {"deadline 1s", deadline.listener->Port(), {.how = Holding::kTrickle, .bytes = bytes}, 1s},
      {"per read 1s", per_read.listener->Port(), {.how = Holding::kSilent}, 1s},
      {"per read 1s", per_read.listener->Port(), {.how = Holding::kTrickle, .bytes = bytes}, {}},
      {"served, deadline 1s", served_deadline.listener->Port(), {.how = Holding::kSilent}, 1s},
      {"served, deadline 1s",
       served_deadline.listener->Port(),
       {.how = Holding::kTrickle, .bytes = bytes},
       1s},
      {"served, per read 1s", served_per_read.listener->Port(), {.how = Holding::kSilent}, 1s},
      {"served, per read 1s",
       served_per_read.listener->Port(),
       {.how = Holding::kTrickle, .bytes = bytes},
       {}},
  };
  test::ExpectDroppedOrKept(cases);
}

TEST(TcpListener, CloseWakesReadersAndAcceptAndFreesThePort) {
  auto listener = TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->Port();
  int fd = Connect(port);
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn);
  // The task holds its own shared pointer to the connection. Whether Close comes before or during
  // the Read and the Accept, both have to end with the same error, so the test needs no wait for
  // them to block.
  auto reading = std::async(std::launch::async, [c = *conn] {
    char buf[8];
    return c->Read(buf, Duration::zero());
  });
  auto accepting = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  (*listener)->Close();
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrConnectionClosed()));
  auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrConnectionClosed()));
  EXPECT_EQ(Drain(fd), "");  // the peer sees the close
  ::close(fd);
  // The listener has to be gone before its port can be bound again, which is why the port was
  // saved at the start.
  listener->reset();
  auto again = TcpListener::Listen({.address = Sprintf("127.0.0.1:%d", port)});
  EXPECT_TRUE(again) << again.error().message();
}

TEST(TcpListener, PortInUseFailsAndConnectionsBeyondTheCapAreClosed) {
  // Called on the accepting thread; the test learns of it through the closed socket, which
  // orders nothing a race detector can see, hence the lock.
  std::mutex mu;
  std::vector<std::string> refused;
  auto listener = TcpListener::Listen({.address = "127.0.0.1:0",
                                       .max_connections = 1,
                                       .on_refused = [&](const std::string& remote) {
                                         std::lock_guard lock(mu);
                                         refused.push_back(remote);
                                       }});
  ASSERT_TRUE(listener);
  auto taken = TcpListener::Listen({.address = Sprintf("127.0.0.1:%d", (*listener)->Port())});
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("bind: Address already in use"));

  int first = Connect((*listener)->Port());
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn);
  // While the first is live, the second is closed at accept; the third is served once the
  // first has ended.
  auto accepting = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  // The pending Accept must refuse this connection and go on waiting, since the future is to yield
  // the third one.
  int second = Connect((*listener)->Port());
  // Returns once the listener has closed the socket, so the checks after it expect the refusal to
  // be counted and reported before that close.
  EXPECT_EQ(Drain(second), "");
  EXPECT_EQ((*listener)->Refused(), 1u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(refused.size(), 1u);
  }
  ::close(first);
  // Drops the test's reference so that the first connection is gone before the third one arrives;
  // with a cap of 1 the third could otherwise be refused as well.
  conn->reset();
  int third = Connect((*listener)->Port());
  auto next = accepting.get();
  ASSERT_TRUE(next);
  ASSERT_EQ(::send(third, "x", 1, 0), 1);
  char buf[4];
  auto n = (*next)->Read(buf, 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  ::close(second);
  ::close(third);
}

// Threads named `prefix`-something that are running now.
size_t TasksNamed(std::string_view prefix) {
  size_t n = 0;
  for (const auto& t : RunningTasks()) n += t.name.starts_with(prefix) ? 1 : 0;
  return n;
}

// Served connections are all read at once on the listener's two threads, and each one's serve
// function has returned once its peer closed it or the listener was closed: none is left
// holding a thread or a stack.
TEST(TcpListener, ServesEveryConnectionAtOnceOnItsFewThreadsAndEndsEachWithItsPeer) {
  // Far more connections than the two serving threads: if a waiting read held its thread, two
  // connections would use up both, and the others would go unanswered.
  constexpr size_t kConnections = 64;
  std::mutex mu;
  std::condition_variable cv;
  size_t peer_closed = 0, listener_closed = 0;
  // Declared after the mutex, the condition variable and the counters, so a failed assertion that
  // returns early destroys the listener, and with it the serving threads, before the state they
  // use.
  auto listener = TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(listener) << listener.error().message();
  auto serve = [&](const std::shared_ptr<TcpConnection>& c) {
    // Echoes the first line, then reads until the connection ends.
    std::string line;
    char buf[64];
    // Starts as a success for the loop's sake; afterwards it holds the last read's outcome. When
    // that read failed, nothing is echoed and the next loop reads again to get the error that ends
    // the connection.
    Result<size_t> n = size_t{0};
    while (line.find('\n') == std::string::npos && (n = c->Read(buf, 20s))) line.append(buf, *n);
    if (n && !c->Write("ok " + line, 20s)) return;
    // With no time limit, this ends when the peer or the listener closes the connection, and the
    // error tells which: end of stream counts as the peer, anything else as the listener.
    while ((n = c->Read(buf, Duration::zero()))) {
    }
    std::lock_guard lock(mu);
    (n.error().Is(ErrEndOfStream()) ? peer_closed : listener_closed) += 1;
    cv.notify_all();
  };
  ASSERT_TRUE((*listener)->Serve({.name = "served", .threads = 2, .serve = serve}));
  EXPECT_FALSE((*listener)->Serve({.name = "again", .serve = serve})) << "serves once";
  EXPECT_FALSE((*listener)->Accept()) << "hands out nothing while it serves";

  std::vector<int> fds;
  for (size_t i = 0; i < kConnections; ++i) {
    fds.push_back(Connect((*listener)->Port()));
    const std::string line = Sprintf("line %d\n", i);
    ASSERT_EQ(::send(fds.back(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  }
  // Every answer comes while every connection is still open.
  for (size_t i = 0; i < kConnections; ++i) {
    // Makes recv fail after 20 seconds, so a missing answer fails the test instead of hanging it.
    timeval bound{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::string got;
    char buf[64];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fds[i], buf, sizeof(buf), 0);
      ASSERT_GT(n, 0) << "connection " << i << " was not answered";
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, Sprintf("ok line %d\n", i));
  }
  EXPECT_EQ((*listener)->Serving(), kConnections);
  EXPECT_EQ(TasksNamed("served-"), 2u) << DescribeRunningTasks();
  // The refused second Serve must not have left threads behind under its own name.
  EXPECT_EQ(TasksNamed("again-"), 0u);

  // Half go away on their side; the rest are closed with the listener.
  for (size_t i = 0; i < kConnections / 2; ++i) ::close(fds[i]);
  {
    std::unique_lock lock(mu);
    // An exact count works because just 32 of the 64 peers have closed; the other 32 are still
    // blocked in their unbounded read until the listener closes.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return peer_closed == kConnections / 2; }));
  }
  (*listener)->Close();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return listener_closed == kConnections / 2; }));
  }
  for (size_t i = kConnections / 2; i < kConnections; ++i) {
    EXPECT_EQ(Drain(fds[i]), "") << "the peer sees the close";
    ::close(fds[i]);
  }
  listener->reset();  // waits for the serving threads
  EXPECT_EQ(TasksNamed("served-"), 0u) << DescribeRunningTasks();
}

using test::DescriptorsUsedUp;

TEST(TcpListener, AcceptingPausesAndGoesOnWhileAFailurePassesAndEndsWhenTheSocketCannotAccept) {
  struct Case {
    const char* name;
    // Makes accepting fail for a client it connects; the client's socket, -1 if refused.
    std::function<int(uint16_t port, std::optional<DescriptorsUsedUp>& used_up)> provoke;
    const char* error;
    // Whether accepting is expected to continue after the failure; compared with the flag given to
    // the error callback, and it chooses the checks made afterwards.
    bool goes_on;
    bool uses_up_descriptors;
  };
  const Case cases[] = {
      {"no descriptor left for the connection",
       [](uint16_t port, std::optional<DescriptorsUsedUp>& used_up) {
         // The client's socket first: a descriptor left over for it could go to one of the
         // listener's threads in between.
         const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         EXPECT_GE(fd, 0);
         used_up.emplace(0);
         // Needs no new descriptor on this side, and the kernel completes the connection in the
         // backlog without an accept. The listener then fails when it tries to take it, as there
         // is no descriptor to give it.
         ConnectSocket(fd, port);
         return fd;
       },
       "Too many open files", true, true},
      {"the listening socket shut down",
       [](uint16_t port, std::optional<DescriptorsUsedUp>&) {
         // This is the listener's own descriptor, found by its port, so shutting it down breaks
         // accepting for good. It is not closed here, since the listener still owns it.
         const int fd = test::ListeningSocketOf(port);
         EXPECT_GE(fd, 0);
         ::shutdown(fd, SHUT_RDWR);
         return -1;
       },
       "Invalid argument", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address sanitizer's build also checks each virtual call's object, reading its table
    // through a pipe: with no descriptor left, every such call looks made on a dead object.
    if (fq::test::kAddressSanitizer && c.uses_up_descriptors) continue;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> failures;
    // Raised on a listener thread without the lock, hence atomic.
    std::atomic<int> resumed{0};
    auto listener = TcpListener::Listen({.address = "127.0.0.1:0"});
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_TRUE((*listener)->Serve(
        {.name = "failing",
         .threads = 2,
         .serve =
             [](const std::shared_ptr<TcpConnection>& conn) { (void)conn->Write("hi\n", 20s); },
         .on_accept_error =
             [&](const Error& err, bool accepting) {
               std::lock_guard lock(mu);
               failures.emplace_back(err.message(), accepting);
               cv.notify_all();
             },
         .on_accept_resumed = [&] { ++resumed; }}));
    std::optional<DescriptorsUsedUp> used_up;
    const int client = c.provoke((*listener)->Port(), used_up);
    {
      std::unique_lock lock(mu);
      // The failure has to be seen before the descriptors are given back; otherwise accepting
      // might succeed first and no error would be reported.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !failures.empty(); }));
      EXPECT_THAT(failures.front().first, HasSubstr(c.error));
      EXPECT_EQ(failures.front().second, c.goes_on);
    }
    // Must come before the next Connect, which needs a free descriptor itself.
    if (used_up) used_up->Undo();
    if (c.goes_on) {
      // The client waiting in the backlog is served once the cause has passed.
      ASSERT_GE(client, 0);
      timeval bound{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      EXPECT_EQ(Drain(client), "hi\n");
      // Failed attempts do not count: the waiting client is the first connection accepted.
      EXPECT_EQ((*listener)->Accepted(), 1u);
      // And so is the next.
      const int next = Connect((*listener)->Port());
      ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      EXPECT_EQ(Drain(next), "hi\n");
      ::close(next);
      EXPECT_EQ(resumed.load(), 1) << "once, with the first connection after the failures";
      std::lock_guard lock(mu);
      // There may be several failures, one for each attempt during the pause, and each has to
      // carry the same cause and say that accepting goes on.
      for (const auto& [message, accepting] : failures) {
        EXPECT_THAT(message, HasSubstr(c.error));
        EXPECT_TRUE(accepting);
      }
    } else {
      std::lock_guard lock(mu);
      EXPECT_EQ(failures.size(), 1u) << "accepting has ended";
      EXPECT_EQ(resumed.load(), 0);
    }
    if (client >= 0) ::close(client);
    listener->reset();  // the accepting fiber has ended or ends with Close
    EXPECT_EQ(TasksNamed("failing-"), 0u) << DescribeRunningTasks();
  }
}

TEST(UdpSocket, KeepsReceivingAfterAQuietSpell) {
  auto sock = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(sock) << sock.error().message();
  char buf[64];
  std::string from;
  // The timeout must leave the socket usable, which the ping below shows on the same socket.
  auto quiet = (*sock)->ReceiveFrom(buf, from, 20ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().Is(ErrReadTimeout()));
  int fd = Connect((*sock)->Port(), SOCK_DGRAM);
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  auto n = (*sock)->ReceiveFrom(buf, from, 10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  EXPECT_THAT(from, HasSubstr("127.0.0.1:"));
  // The empty duration sets no bound, so Close is what ends this receive. The task shares buf and
  // from with the test, which leaves them alone until the task is done.
  auto blocked =
      std::async(std::launch::async, [&] { return (*sock)->ReceiveFrom(buf, from, {}); });
  (*sock)->Close();
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrConnectionClosed()));
  ::close(fd);
}

// A TLS client on a plain socket, with or without a client certificate.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  bool Connect(uint16_t port, const testing::TestPki& pki, bool with_cert) {
    SSL_CTX_load_verify_locations(ctx, pki.ca_cert.c_str(), nullptr);
    // The client checks the server's certificate too, so the handshake succeeds only if it chains
    // to the test CA.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (with_cert) {
      SSL_CTX_use_certificate_file(ctx, pki.client_cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, pki.client_key.c_str(), SSL_FILETYPE_PEM);
    }
    // Qualified because this member function hides the free function of the same name.
    fd = net::Connect(port);
    ssl = SSL_new(ctx);
    // SSL_set_fd does not take over the descriptor, so freeing the SSL object leaves it open and
    // the destructor closes it itself.
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  ~TlsClient() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TEST(TcpListener, TlsNamesOnlyAVerifiedPeer) {
  const auto& pki = testing::TestPki::Get();
  TLS settings;
  settings.CRTFile = pki.server_cert;
  settings.KeyFile = pki.server_key;
  settings.CAFile = pki.ca_cert;
  // A certificate is asked for but not required: a client without one is still let in, and then
  // has no verified name.
  settings.ClientAuthType = "VerifyClientCertIfGiven";
  auto tls = LoadTLSConfig(settings);
  ASSERT_TRUE(tls) << tls.error().message();
  auto listener = TcpListener::Listen({.address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(listener) << listener.error().message();
  for (bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert);
    TlsClient client;
    // SSL_connect blocks until the server side answers, so it runs on its own thread while the
    // test accepts and reads. The future is declared after the client, so on an early return its
    // destructor waits for the task before the client is destroyed.
    auto connecting = std::async(
        std::launch::async, [&] { return client.Connect((*listener)->Port(), pki, with_cert); });
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->IsTls());
    char buf[16];
    auto reading = std::async(std::launch::async, [&] { return (*conn)->Read(buf, 10s); });
    ASSERT_TRUE(connecting.get());
    // Follows connecting.get(), so the SSL object is no longer in use on the other thread.
    ASSERT_EQ(SSL_write(client.ssl, "abc", 3), 3);
    auto n = reading.get();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "abc");
    if (with_cert) {
      EXPECT_EQ((*conn)->VerifiedPeerCommonName(), std::optional<std::string>("client"));
    } else {
      EXPECT_EQ((*conn)->VerifiedPeerCommonName(), std::nullopt);
    }
  }

  // The same, served: the handshake and the reads run in the connection's fiber.
  auto served = TcpListener::Listen({.address = "127.0.0.1:0", .tls = *tls});
  ASSERT_TRUE(served) << served.error().message();
  struct Got {
    std::string bytes;
    std::optional<std::string> name;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  ASSERT_TRUE((*served)->Serve(
      {.name = "tls", .serve = [&](const std::shared_ptr<TcpConnection>& c) {
         char buf[16];
         auto n = c->Read(buf, 10s);
         // On a failed read the error text takes the place of the bytes, so the comparison below
         // shows the cause. The name is asked for after the read, when the handshake is over.
         Got g{n ? std::string(buf, *n) : n.error().message(), c->VerifiedPeerCommonName()};
         std::lock_guard lock(mu);
         got.push_back(std::move(g));
         cv.notify_all();
       }}));
  for (bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert);
    TlsClient client;
    ASSERT_TRUE(client.Connect((*served)->Port(), pki, with_cert));
    ASSERT_EQ(SSL_write(client.ssl, "abc", 3), 3);
    std::unique_lock lock(mu);
    // Results pile up over the two rounds: one after the client with a certificate, two after the
    // one without. The rounds do not overlap, so the last entry belongs to the current client.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() == (with_cert ? 1u : 2u); }));
    EXPECT_EQ(got.back().bytes, "abc");
    EXPECT_EQ(got.back().name,
              with_cert ? std::optional<std::string>("client") : std::optional<std::string>());
  }
}

}  // namespace
}  // namespace fq::net
