// Leader election against the fake API server, on a fake clock: the namespace, the lease at
// start, the timing check, one leader among two candidates and the takeover after the lease
// expired, the start time-out and the stop.
#include "fq/platform/kubernetes/leader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/base/channel.h"
#include "support/temp_dir.h"

namespace fq::platform::kubernetes {
namespace {

using std::chrono::seconds;
using test::kubernetes::FakeApiServer;
using ::testing::HasSubstr;

// The engine's lines, kept and handed to a test that waits for one.
struct Lines {
  // The sink ignores a refused send, so a line that finds the queue full is missing from WaitFor
  // but still kept in `all`.
  Channel<std::string> queue{10000};
  // Guards `all`, which the engine's threads append to while the test thread searches it.
  std::mutex mu;
  std::vector<std::string> all;
  LeaderLog Sink() {
    // The sink keeps a pointer to this object, so a Lines must outlive every engine that logs to
    // it; the tests declare it first.
    return [this](std::string_view line) {
      {
        // The line is stored before it is queued, so whatever WaitFor has returned for, Has finds
        // too. The lock is released before the send.
        std::lock_guard lock(mu);
        all.emplace_back(line);
      }
      (void)queue.TrySend(std::string(line));
    };
  }
  // Waits (at most 30 s) for a line containing `needle`.
  bool WaitFor(std::string_view needle) {
    // Takes lines off the queue and drops those that don't match, so a later call can't find a
    // line that came before the one matched here; use Has for those. Each receive gets its own 30
    // s.
    for (;;) {
      auto line = queue.ReceiveFor(seconds(30));
      if (!line) return false;
      if (line->find(needle) != std::string::npos) return true;
    }
  }
  // Looks only at what has been logged so far and doesn't wait, so the line must be known to have
  // been written already.
  bool Has(std::string_view needle) {
    std::lock_guard lock(mu);
    for (const auto& l : all) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

class LeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Start(); }

  // A test changes a setting by appending another option to this list: the later one wins over the
  // one given here.
  std::vector<LeaderOption> Options(std::string identity, Lines& lines,
                                    std::string ns = "fernquill") {
    // These timings pass the election's check: the lease (15 s) outlasts the renewal deadline (10
    // s), which in turn is well above the retry period (2 s).
    return {WithleaseDuration(seconds(15)),
            WithLeaseNamespace(std::move(ns)),
            WithRenewTime(seconds(10)),
            WithRetryPeriod(seconds(2)),
            WithHolderIdentity(std::move(identity)),
            WithInClusterOptions(api.InCluster()),
            WithClock(clock),
            WithLeaderLog(lines.Sink())};
  }

  // Uses EXPECT because a function that returns a value can't use ASSERT; on failure the result is
  // null, so callers check it before use.
  std::shared_ptr<K8sLeaderEngine> MustNew(std::vector<LeaderOption> options) {
    auto e = K8sLeaderEngine::New(std::move(options));
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }

  // The server and the clock belong to the fixture and so outlive the engines, which are locals of
  // the tests.
  FakeApiServer api;
  FakeClock clock;
};

TEST_F(LeaderTest, PicksTheNamespaceAndMakesTheLease) {
  test::TempDir with_file("k8s-ns");
  test::WriteFile(with_file.Path("namespace"), "from-file");
  test::TempDir without_file("k8s-ns");
  struct Case {
    std::string name;
    std::string given;
    std::optional<std::string> env;
    std::string dir;
    std::string want;
  };
  // Each row takes away the source that won the row before, which proves the order: the given
  // name, the environment, the file, then "default".
  const Case cases[] = {
      {"given wins", "team-a", "env-ns", with_file.path().string(), "team-a"},
      {"environment", "", "env-ns", with_file.path().string(), "env-ns"},
      {"namespace file", "", std::nullopt, with_file.path().string(), "from-file"},
      {"default", "", std::nullopt, without_file.path().string(), "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto options = Options("agent-a", lines, c.given);
    options.push_back(WithInClusterOptions({api.Getenv(), c.dir}));
    // The directory set above holds at most a namespace file, so the client is made separately
    // from the fake server's own in-cluster options.
    options.push_back(WithClientMaker(InClusterClientMaker(api.InCluster())));
    options.push_back(WithGetenv([env = c.env](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "K8S_RESOURCE_NAMESPACE") return env;
      return std::nullopt;
    }));
    auto engine = MustNew(std::move(options));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->LeaseNamespace(), c.want);
    // New alone makes the lease, in the chosen namespace. Nobody holds it before Start, hence the
    // empty leader below.
    EXPECT_TRUE(api.Object("leases", c.want, "leader-election-lease").has_value());
    EXPECT_EQ(engine->GetLeader(), "");
    EXPECT_FALSE(engine->IsLeader());
    EXPECT_TRUE(lines.Has("Initialized leader engine with lease name: \"leader-election-lease\", "
                          "namespace: \"" + c.want + "\""));
    if (c.want == "default") {
      EXPECT_TRUE(lines.Has("Namespace file \"" + without_file.Path("namespace") +
                            "\" is not found. Will use 'default' namespace"));
    }
  }
}

TEST_F(LeaderTest, ALeaseMadeMeanwhileCountsAsMadeAndOtherConflictsAreRetried) {
  // Another candidate makes the lease between this one's read and its creation.
  api.SetInterceptor([this](const net::ServerRequest& req, net::ServerResponse&) {
    // Removes itself at the first creation, puts agent-z's lease in place and then returns false,
    // so the server handles the request itself and finds the name taken.
    if (req.method == "POST" && req.path.ends_with("/leases")) {
      api.SetInterceptor(nullptr);
      api.Apply("leases", R"({"metadata":{"name":"leader-election-lease","namespace":"fernquill"},
                              "spec":{"holderIdentity":"agent-z"}})");
    }
    return false;
  });
  Lines first;
  // The clock stands still here, so this succeeds only if New takes the existing lease as made,
  // without a pause to retry.
  ASSERT_NE(MustNew(Options("agent-a", first)), nullptr);

  // A conflict of another kind fails the attempt, which is tried again after a pause.
  ASSERT_TRUE(api.Remove("leases", "fernquill", "leader-election-lease"));
  // Returning true sends this answer in place of the server's. It happens once, so the second
  // attempt reaches the server and makes the lease.
  api.SetInterceptor([this](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.method != "POST" || !req.path.ends_with("/leases")) return false;
    api.SetInterceptor(nullptr);
    resp.status = 409;
    resp.body = R"({"kind":"Status","code":409,"reason":"Conflict","message":"changed"})";
    return true;
  });
  Lines second;
  // New pauses on the fake clock, so it runs on its own thread while this one moves the time.
  auto made = std::async(std::launch::async, [&] { return K8sLeaderEngine::New(Options("agent-b", second)); });
  // Advancing before the pause is armed would be lost: the pause would then start from the later
  // time and never end.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(seconds(2));
  auto engine = made.get();
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE(api.Object("leases", "fernquill", "leader-election-lease").has_value());
  EXPECT_EQ(second.Has("Initializing leader engine with holder identity \"agent-b\""), true);
}

TEST_F(LeaderTest, RefusesTimingsTheElectionCannotKeep) {
  struct Case {
    int lease, renew, retry;
    std::string error;
  };
  // The first row fails because 10 is not greater than 10. In the second, 10 exceeds 9 but not 9
  // times the jitter factor.
  const Case cases[] = {
      {10, 10, 2, "leaseDuration must be greater than renewDeadline"},
      {15, 10, 9, "renewDeadline must be greater than retryPeriod*JitterFactor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Lines lines;
    auto options = Options("agent-a", lines);
    options.push_back(WithleaseDuration(seconds(c.lease)));
    options.push_back(WithRenewTime(seconds(c.renew)));
    options.push_back(WithRetryPeriod(seconds(c.retry)));
    // The 2 s step below goes past this budget, so New returns its last error instead of trying
    // again.
    options.push_back(WithInitBudget(seconds(1)));
    auto made = std::async(std::launch::async, [&] { return K8sLeaderEngine::New(options); });
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(seconds(2));
    auto engine = made.get();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(),
              "failed to initialize leader engine, err: failed to initialize leader elector "
              "process, err: " + c.error);
  }
}

TEST_F(LeaderTest, OneOfTwoLeadsAndTheOtherTakesOverOnceTheLeaseExpired) {
  Lines a_lines, b_lines;
  auto a = MustNew(Options("agent-a", a_lines));
  auto b = MustNew(Options("agent-b", b_lines));
  ASSERT_TRUE(a && b);

  // Start blocks until a leader is known, which takes a step of the clock, so it can't run on this
  // thread.
  auto a_started = std::async(std::launch::async, [&] { return a->Start(); });
  ASSERT_TRUE(a_lines.WaitFor("Started leading as \"agent-a\""));
  ASSERT_TRUE(clock.WaitForArmed(3));  // A's start ticker and timer, A's renewal pause
  // One second lets Start's periodic check see the leader, yet stays short of A's 2 s renewal
  // pause.
  clock.Advance(seconds(1));
  ASSERT_TRUE(a_started.get());
  EXPECT_TRUE(a->IsLeader());
  EXPECT_TRUE(a_lines.Has("Leader election started. Current leader is \"agent-a\""));
  EXPECT_FALSE(a->Start());  // "leader engine is already started"

  auto b_started = std::async(std::launch::async, [&] { return b->Start(); });
  ASSERT_TRUE(b_lines.WaitFor(
      "New leader selected for lease name \"leader-election-lease\" and namespace "
      "\"fernquill\", new leader is \"agent-a\""));
  // B's own three timers plus A's renewal pause. The next step brings the clock to 2 s, when A's
  // renewal is due.
  ASSERT_TRUE(clock.WaitForArmed(4));
  clock.Advance(seconds(1));
  ASSERT_TRUE(b_started.get());
  EXPECT_TRUE(a->IsLeader());
  EXPECT_FALSE(b->IsLeader());
  EXPECT_EQ(b->GetLeader(), "agent-a");

  // The election's event went to the lease's namespace.
  ASSERT_TRUE(api.WaitForRequests("POST", "events", 1));
  auto events = api.Objects("events");
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.front(), HasSubstr("\"message\":\"agent-a became leader\""));
  EXPECT_THAT(events.front(), HasSubstr("\"component\":\"leader-elector\""));

  // A stops without giving the lease back: B takes it once it has not been renewed for the
  // lease duration.
  ASSERT_TRUE(a->Stop());
  EXPECT_FALSE(a->IsLeader());
  EXPECT_TRUE(a_lines.Has("Leader election engine stopped"));
  EXPECT_FALSE(a->Stop());
  // Counting starts with the clock at 2 s. Even a lease last renewed at 0 s runs until 15 s, which
  // leaves at least 13 s to count.
  Duration waited{0};
  for (int i = 0; i < 40 && !b->IsLeader(); ++i) {
    ASSERT_TRUE(clock.WaitForArmed(1));
    // B may have taken the lease during the wait above; another step would then add time the
    // takeover didn't need.
    if (b->IsLeader()) break;
    const auto before = clock.Now();
    ASSERT_TRUE(clock.AdvanceToNext());
    waited += clock.Now() - before;
  }
  EXPECT_TRUE(b->IsLeader());
  EXPECT_GE(waited, seconds(13));  // 15 s from A's last renewal, which came 2 s in
  EXPECT_TRUE(b_lines.Has("Started leading as \"agent-b\""));
  auto lease = api.Object("leases", "fernquill", "leader-election-lease");
  ASSERT_TRUE(lease);
  EXPECT_THAT(*lease, HasSubstr("\"holderIdentity\":\"agent-b\""));
  // The lease was made without a holder, so agent-a taking it counts as the first transition and
  // agent-b's takeover as the second.
  EXPECT_THAT(*lease, HasSubstr("\"leaseTransitions\":2"));
  ASSERT_TRUE(b->Stop());
  EXPECT_FALSE(b->IsLeader());
}

TEST_F(LeaderTest, StartTimesOutWhenNoLeaderBecomesKnown) {
  Lines lines;
  auto engine = MustNew(Options("agent-a", lines));
  ASSERT_NE(engine, nullptr);
  // Set only after New, which needs working lease requests. From here each one fails, so the
  // engine never learns of a leader.
  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.path.find("/leases") == std::string::npos) return false;
    resp.status = 500;
    return true;
  });
  auto started = std::async(std::launch::async, [&] { return engine->Start(); });
  ASSERT_TRUE(clock.WaitForArmed(3));  // the ticker, the time-out, the next attempt
  clock.Advance(seconds(15));
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "leader check timed out after 15s. Stop the engine and try again");
  EXPECT_EQ(engine->GetLeader(), "");
  // A Start that timed out still leaves the engine started: it must be stopped before anything
  // else, and only the first Stop succeeds.
  auto again = engine->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "leader engine is already started");
  EXPECT_TRUE(engine->Stop());
  auto twice = engine->Stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "leader engine is not started or already stopped");
}

}  // namespace
}  // namespace fq::platform::kubernetes
