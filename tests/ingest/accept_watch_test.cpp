// Listeners whose accepting fails: what they log and how healthy they say they are while it
// lasts, and that they take connections again once its cause has passed.
#include "fq/ingest/net/accept_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"
#include "ingest/net_fakes.h"
#include "support/capture_logger.h"
#include "support/descriptors.h"
#include "support/listener_probe.h"
#include "support/sanitizer.h"

namespace fq::ingest::net {
namespace accept_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MessageIngester;

// Drives one watch through two spells of failure on a fake clock that moves only when told to, so
// every log count below follows from the calls and advances alone. The steps build on each other:
// the totals in the messages need the earlier failures of the same spell.
TEST(AcceptWatch, LogsAFailureThatGoesOnOncePerIntervalAndItsEnd) {
  test::CaptureLogger log;
  FakeClock clock;
  AcceptWatch watch(log, clock, "127.0.0.1:4545");
  const Error emfile("accept: Too many open files");
  const std::string failed = "Failed accepting connection on \"127.0.0.1:4545\", err: ";
  EXPECT_EQ(watch.Failure(), "");
  // The clock stands still here, so the first failure is logged and the other four are only
  // counted.
  for (int i = 0; i < 5; ++i) watch.Failed(emfile, true);
  EXPECT_EQ(watch.Failure(), "accept: Too many open files") << "unhealthy while it lasts";
  EXPECT_EQ(log.Count(failed), 1u);
  EXPECT_TRUE(log.Has(failed + "accept: Too many open files; accepting pauses and tries again"));
  // Advancing by exactly the interval is enough for the next failure to be logged. Its message
  // says 5 more: the four silent ones and this sixth.
  clock.Advance(AcceptWatch::kLogInterval);
  watch.Failed(emfile, true);
  EXPECT_EQ(log.Count(failed), 2u);
  EXPECT_TRUE(
      log.Has("accept: Too many open files; 5 more failed tries in the last 10s, "
              "accepting goes on trying"));
  // One second into the new interval a seventh failure stays silent but still counts, which is why
  // the closing line says 7 (5 + 1 + 1).
  clock.Advance(1s);
  watch.Failed(emfile, true);
  EXPECT_EQ(log.Count(failed), 2u);
  watch.Resumed();
  EXPECT_EQ(watch.Failure(), "");
  EXPECT_TRUE(
      log.Has("Accepting connections on \"127.0.0.1:4545\" again after 7 failed tries "
              "(accept: Too many open files)"));
  // No failure came in between, so a repeated Resumed has no spell to end and logs nothing.
  watch.Resumed();
  EXPECT_EQ(log.Count("Accepting connections on"), 1u) << "said once";

  // A second spell begins anew; a socket that cannot accept any more stays unhealthy.
  watch.Failed(emfile, true);
  // Only one second has passed since the last logged failure, yet this one is logged: ending a
  // spell also ends its interval.
  EXPECT_EQ(log.Count(failed), 3u);
  // The second argument tells whether accepting may recover. With false the failure is logged at
  // once, although the clock has not moved since the last line, and Resumed does not clear it;
  // Reset does.
  watch.Failed(Error("accept: Invalid argument"), false);
  watch.Resumed();
  EXPECT_EQ(watch.Failure(), "accept: Invalid argument");
  EXPECT_EQ(log.Count(failed), 4u);
  watch.Reset();
  EXPECT_EQ(watch.Failure(), "");
}

model::SourceDef Source(std::string type, std::string protocol) {
  model::SourceDef s;
  s.Type = std::move(type);
  s.Tag = "t1";
  s.Protocol = std::move(protocol);
  s.Listen = "127.0.0.1";
  s.Port = 0;
  return s;
}

// A listener as the test drives it: started, with its port, health and a stop.
struct Started {
  // The closures hold the listener by shared pointer, so it lives as long as this struct, whatever
  // its concrete type.
  std::function<uint16_t()> port;
  std::function<fq::Health()> health;
  std::function<void()> stop;
};

// With no descriptor left, a client waits in the backlog while accepting fails; the listener
// says so once, is unhealthy meanwhile, and serves the client once descriptors come back.
TEST(ListenerAccepting, GoesOnAfterDescriptorsRanOut) {
  if (fq::test::kAddressSanitizer) GTEST_SKIP() << "no descriptor left breaks the sanitizer";
  struct Case {
    const char* name;
    std::function<Started(testing::Run&, std::shared_ptr<MessageIngester>)> start;
    std::string request;
    std::string delivered;  // a part of the message the request makes
  };
  // Returns a factory for the given protocol. The inner lambda copies the string because it is
  // called long after this one has returned.
  auto port_listener = [](std::string protocol) {
    return [protocol](testing::Run& run, std::shared_ptr<MessageIngester> ingester) {
      auto made =
          NewPortTailer(RuntimeFrom(run.View()), ingester, nullptr, Source("tcp", protocol));
      EXPECT_TRUE(made);
      std::shared_ptr<PortListener> l = *made;
      EXPECT_TRUE(l->Start(Context()));
      return Started{[l] { return l->BoundPort(); }, [l] { return l->Health(); },
                     [l] { (void)l->Stop(Context()); }};
    };
  };
  const Case cases[] = {
      {"port listener over tcp", port_listener("tcp"), "seq=1\n", "seq=1"},
      {"port listener over http", port_listener("http"),
       "POST /v0/collect HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
       "seq=2\n",
       "seq=2"},
      {"syslog listener",
       [](testing::Run& run, std::shared_ptr<MessageIngester> ingester) {
         auto made = NewSyslogTailer(RuntimeFrom(run.View()), ingester, Source("syslog", "tcp"));
         EXPECT_TRUE(made);
         std::shared_ptr<SyslogListener> l = *made;
         EXPECT_TRUE(l->Start(Context()));
         return Started{[l] { return l->BoundPort(); }, [l] { return l->Health(); },
                        [l] { (void)l->Stop(Context()); }};
       },
       "<13>Mar  2 10:20:31 web1 app: seq=3\n", "content:seq=3"},
  };
  // Each case gets its own run and ingester, so the log count of one and the wait for one message
  // start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Run run;
    auto ingester = std::make_shared<MessageIngester>();
    Started l = c.start(run, ingester);
    ASSERT_NE(l.port(), 0);
    EXPECT_EQ(l.health().Status, "ok");
    // The client socket has to exist before the descriptors are used up, since creating it takes
    // one itself; connecting later takes none.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    {
      test::DescriptorsUsedUp used_up(0);
      // Connecting succeeds although nobody can accept: the kernel completes the handshake for a
      // listening socket and keeps the connection in its backlog.
      EXPECT_TRUE(test::ConnectLoopback(client, l.port()));
      ASSERT_TRUE(run.run.log.WaitFor(
          "Failed accepting connection on \"127.0.0.1:0\", err: Too many open files; accepting "
          "pauses and tries again"));
      // Health is read only after the failure has been logged and while the descriptors are still
      // gone. The listener counts as running throughout, because it pauses rather than stops.
      const auto health = l.health();
      EXPECT_EQ(health.Status, "nok");
      EXPECT_EQ(*health.Metrics.Find("running"), Value(true));
      EXPECT_EQ(*health.Metrics.Find("last_error"), Value("Too many open files"));
    }
    // Descriptors are back: the waiting client is served.
    testing::SendAll(client, c.request);
    ::shutdown(client, SHUT_WR);
    // Asserting the wait keeps the next line from indexing an empty list; on failure the captured
    // log is printed to show how far the listener got.
    ASSERT_TRUE(ingester->Wait(1)) << ::testing::PrintToString(run.run.log.Lines());
    EXPECT_THAT(ingester->Data()[0], HasSubstr(c.delivered));
    EXPECT_TRUE(run.run.log.WaitFor("Accepting connections on \"127.0.0.1:0\" again after"));
    EXPECT_EQ(l.health().Status, "ok");
    EXPECT_EQ(run.run.log.Count("Failed accepting connection"), 1u)
        << "the pauses within the first interval are not logged one by one";
    ::close(client);
    l.stop();
  }
}

}  // namespace accept_test
}  // namespace fq::ingest::net
