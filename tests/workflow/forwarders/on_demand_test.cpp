/*
 * Checks the processor that lets log lines through only while an on-demand request keeps its
 * window open. Each 60 seconds of the fake clock it polls the backend for requests made since its
 * last good poll, and a matching request sets the time until which Process passes lines. Tests
 * script the answers, step the clock and then send a line to see whether it is stopped. Being
 * asked and having handled the answer are different moments, so a test steps to a second poll
 * before it looks at the effect of the first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/backend/fake_backend.h"
#include "fq/backend/client/client.h"
#include "fq/codec/record.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "support/eventually.h"
#include "workflow/fixture.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::forwarders::test {
namespace {

// Request timestamps are whole milliseconds since the epoch; finer parts of the clock are cut off.
int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The duration stays text, as in "10m", and is not checked here, so a test can also pass one that
// does not parse.
model::OnDemandRequest Request(int64_t ts_ms, std::string future,
                               std::map<std::string, std::string> attrs = {}) {
  model::OnDemandRequest r;
  r.Name = "req";
  r.Timestamp = ts_ms;
  r.FutureDuration = std::move(future);
  r.Attributes = std::move(attrs);
  return r;
}

model::SourceDef Source(std::string type) {
  model::SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = std::move(type);
  s.Path = "/var/log/app.log";
  return s;
}

// Runs one processor for the condition "cond1" against the scripted backend. The tags are
// registered under the source's group name before the processor is made.
struct OnDemand {
  Env env;
  std::shared_ptr<wftest::FakeAttributes> attrs = std::make_shared<wftest::FakeAttributes>();
  std::shared_ptr<ptypes::LogProcessor> p;
  frame::NoOpHead head;
  // Counts the polls asked for so far, because WaitPolls compares with a total since the start and
  // not with the polls of one step.
  int polls = 0;
  explicit OnDemand(model::SourceDef source = Source("File"),
                    std::map<std::string, std::string> tags = {}) {
    attrs->SetTags(source.GroupName(), std::move(tags));
    auto made = NewOnDemandProcessor(env.ForwarderView(), "log-forwarder-pipe-wf-group",
                                     {.Name = "cond1", .Type = "on_demand"}, attrs, source);
    EXPECT_TRUE(made);
    p = *made;
    EXPECT_TRUE(p->Start(head));
  }
  ~OnDemand() { (void)p->Stop(Background()); }
  // Moves to the next poll and waits until the backend was asked.
  void Tick() {
    // The timer must be armed before the clock moves, or the 60 seconds could pass before the
    // processor waits for them.
    ASSERT_TRUE(env.clock.WaitForArmed(1));
    env.clock.Advance(60s);
    ASSERT_TRUE(env.admin->WaitPolls(static_cast<size_t>(++polls)));
  }
  // A poll and the next one: once the next is asked, the first answer has been handled.
  void Poll() {
    Tick();
    Tick();
  }
  // Each call sends a real line, so it also adds one to the processor's hit or miss count.
  bool Passes() {
    auto l = Line("x");
    return !p->Process(l).StopProcessing;
  }
  int64_t Now() { return Millis(env.clock.Now()); }
};

TEST(OnDemandProcessor, LinesStopUntilARequestOpensTheWindow) {
  OnDemand t;
  EXPECT_EQ(t.p->Name(), "log-forwarder-pipe-wf-group-cond1-on-demand-processor");
  EXPECT_FALSE(t.Passes());
  const int64_t start = t.Now();
  // Counted from the start, the window runs to minute 1 + 10 = 11. The poll that follows leaves
  // the clock at minute 2, inside it.
  t.env.admin->Answer(std::vector{Request(start + 60'000, "10m")});
  t.Poll();
  EXPECT_TRUE(t.Passes());
  EXPECT_EQ(t.env.admin->Names().at(0), "cond1");
  // A later request that ends sooner does not shorten the window.
  t.env.admin->Answer(std::vector{Request(t.Now(), "1m")});
  t.Poll();
  // The second request would end at minute 2 + 1 = 3, and its poll left the clock at minute 4.
  // Adding 7 minutes less 1 ms gives 10:59.999, still open; the last millisecond reaches 11:00,
  // where the window is closed, so its end is exclusive.
  t.env.clock.Advance(7min - 1ms);  // just before the first request's time + 10 min
  EXPECT_TRUE(t.Passes());
  t.env.clock.Advance(1ms);
  EXPECT_FALSE(t.Passes());
  auto h = t.p->Health();
  // Four lines were sent: one before the window, two inside it and one at its end.
  EXPECT_EQ(h.Metrics.Find("hit_count")->AsFloat64(), 2.0);
  EXPECT_EQ(h.Metrics.Find("miss_count")->AsFloat64(), 2.0);
  EXPECT_EQ(h.Status, "ok");
}

TEST(OnDemandProcessor, ARequestThatEndedChangesNothing) {
  OnDemand t;
  // The request ended at -11 + 10 = -1 minutes, before the processor was even made.
  t.env.admin->Answer(std::vector{Request(t.Now() - 11 * 60'000, "10m")});
  t.Poll();
  EXPECT_FALSE(t.Passes());
}

// A request opens the window only if all its attributes match. The keys for backend names are
// translated for a K8s source, where k8s_namespace looks up the tag namespace_name; a File source
// gets no translation, so the same tag does not help it. A host that differs from the source's own
// still matches if a tag carries it.
TEST(OnDemandProcessor, AttributesMustAllMatch) {
  struct Case {
    std::string name;
    std::string type;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> attrs;
    bool open;
  };
  const Case cases[] = {
      {"src_type", "File", {}, {{"src_type", "File"}}, true},
      {"src_type other", "File", {}, {{"src_type", "K8s"}}, false},
      {"tag and host", "File", {}, {{"tag", "tag"}, {"host", "host"}}, true},
      {"one of two", "File", {}, {{"tag", "tag"}, {"host", "other"}}, false},
      {"path", "File", {}, {{"path", "/var/log/app.log"}}, true},
      {"translated", "K8s", {{"namespace_name", "prod"}}, {{"k8s_namespace", "prod"}}, true},
      {"translated other", "K8s", {{"namespace_name", "dev"}}, {{"k8s_namespace", "prod"}}, false},
      {"untranslated on File", "File", {{"namespace_name", "prod"}}, {{"k8s_namespace", "prod"}},
       false},
      {"custom tag", "File", {{"team", "a"}}, {{"team", "a"}}, true},
      {"matcher falls back to tag", "File", {{"host", "h2"}}, {{"host", "h2"}}, true},
      {"case matters", "File", {}, {{"src_type", "file"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnDemand t(Source(c.type), c.tags);
    // The window ends 5 minutes after the start and the check comes at minute 2, so a closed
    // result means a mismatch and not an expired window.
    t.env.admin->Answer(std::vector{Request(t.Now(), "5m", c.attrs)});
    t.Poll();
    EXPECT_EQ(t.Passes(), c.open);
  }
}

TEST(OnDemandProcessor, AFailedPollKeepsFromAndTurnsHealthNok) {
  OnDemand t;
  const std::string built = "2024-01-01T00:00:00.000Z";
  t.env.admin->Answer(std::unexpected(Error("backend down")));
  t.env.admin->Answer(std::vector{Request(t.Now(), "soon")});
  // The polls fall at minutes 1 to 4. The first fails and the second brings a duration that cannot
  // be read, so both keep the old start. The third gets an empty list, which counts as success,
  // and the fourth therefore asks from minute 3.
  for (int i = 0; i < 4; ++i) t.Tick();
  auto froms = t.env.admin->Froms();
  ASSERT_EQ(froms.size(), 4u);
  EXPECT_EQ(froms[0], built);
  EXPECT_EQ(froms[1], built);  // after a failed call
  EXPECT_EQ(froms[2], built);  // after an unreadable duration
  EXPECT_EQ(froms[3], "2024-01-01T00:03:00.000Z");
  EXPECT_TRUE(t.env.log->Has(
      "failed to get on demand log forward requests from admin api, err: backend down"));
  EXPECT_TRUE(t.env.log->Has(
      "failed to process on demand log forward requests, err: failed parse future duration for "
      "soon"));
  auto h = t.p->Health();
  // The good third poll does not clear the state: health stays "nok" with both errors counted.
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(h.Metrics.Find("error.count")->AsFloat64(), 2.0);
  EXPECT_FALSE(t.Passes());
}

// Both processors share one clock and one backend fake, and the answers are queued by condition
// name so that neither takes the other's. They also run without an attribute provider.
TEST(OnDemandProcessor, TwoConditionsForwardOnlyWhileBothAreOpen) {
  Env env;
  auto one = NewOnDemandProcessor(env.ForwarderView(), "pipe", {.Name = "a", .Type = "on_demand"},
                                  nullptr, Source("File"));
  auto two = NewOnDemandProcessor(env.ForwarderView(), "pipe", {.Name = "b", .Type = "on_demand"},
                                  nullptr, Source("File"));
  ASSERT_TRUE(one && two);
  frame::NoOpHead head;
  ASSERT_TRUE((*one)->Start(head));
  ASSERT_TRUE((*two)->Start(head));
  const int64_t now = Millis(env.clock.Now());
  env.admin->Answer(std::vector{Request(now + 60'000, "5m")}, "a");
  env.admin->Answer(std::vector{Request(now + 60'000, "3m")}, "b");
  // Each advance makes both processors poll, so the totals are 2 and then 4. Both timers have to
  // be armed first, or one of them could miss the step. After the second round both first answers
  // have been handled.
  for (size_t polls : {2u, 4u}) {
    ASSERT_TRUE(env.clock.WaitForArmed(2));
    env.clock.Advance(60s);
    ASSERT_TRUE(env.admin->WaitPolls(polls));
  }
  auto both = [&] {
    auto l = Line("x");
    // A line stopped by the first condition is not given to the second.
    return !(*one)->Process(l).StopProcessing && !(*two)->Process(l).StopProcessing;
  };
  EXPECT_TRUE(both());
  // The clock moves from minute 2 to minute 5. The window of "a" runs to 1 + 5 = 6 and is still
  // open, while that of "b" ended at 1 + 3 = 4.
  env.clock.Advance(3min);  // the shorter window has closed
  EXPECT_FALSE(both());
  ASSERT_TRUE((*one)->Stop(Background()));
  ASSERT_TRUE((*two)->Stop(Background()));
}

// The polls through the backend client against the fake backend: the condition's name and the
// window's start go out as the query, an answer opens the window, and a refused poll asks from
// the same start again.
TEST(OnDemandProcessor, PollsThroughTheBackendClient) {
  constexpr const char* kKey = "6a2f8c4e-1b3d-4f5a-8e7c-9d0b2a4c6e81";
  fq::test::FakeBackend backend(kKey);
  ASSERT_TRUE(backend.Start());
  Env env;
  backend::client::Options opts;
  opts.host_source = [] { return std::string("host"); };
  auto client = backend::client::Client::NewClient(
      std::make_shared<backend::client::StaticRuntime>("tag", kKey), *env.log, backend.URL(), kKey,
      false, std::move(opts));
  ASSERT_TRUE(client) << client.error().message();
  auto rt = NewStaticRuntime({.logger = env.log,
                              .clock = &env.clock,
                              .tag = "tag",
                              .host = "host",
                              .events = env.bus,
                              .self_configuration = env.self_conf,
                              .fq_client = *client,
                              .vars = env.vars});
  // The name holds a space and an ampersand on purpose, to show that it is encoded in the query.
  auto made = NewOnDemandProcessor(rt, "pipe", {.Name = "cond 1&x", .Type = "on_demand"}, nullptr,
                                   Source("File"));
  ASSERT_TRUE(made);
  auto p = *made;
  frame::NoOpHead head;
  ASSERT_TRUE(p->Start(head));
  auto passes = [&] {
    auto l = Line("x");
    return !p->Process(l).StopProcessing;
  };
  auto poll = [&](size_t n) {
    ASSERT_TRUE(env.clock.WaitForArmed(1));
    env.clock.Advance(60s);
    // The backend answers in real time, so the check is repeated for up to 30 seconds after the
    // fake clock has moved.
    fq::test::Eventually([&] { return backend.Requests("on_demand").size() >= n; }, 30s, 1ms);
    ASSERT_GE(backend.Requests("on_demand").size(), n);
  };
  const int64_t start = Millis(env.clock.Now());
  // The backend sends a JSON list, so the single encoded request is wrapped in brackets. Its
  // window runs to minute 11.
  std::string body = "[" + *codec::EncodeJson(Request(start + 60'000, "10m")) + "]";
  backend.SetBody("on_demand", body);
  poll(1);
  backend.SetBody("on_demand", "[]");
  // The scripted status makes the second poll fail; the poll after it gets the empty list.
  backend.Script("on_demand", {400});
  poll(2);  // the first answer has been handled once the second poll is asked
  EXPECT_TRUE(passes());
  poll(3);
  const auto requests = backend.Requests("on_demand");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "name=cond+1%26x&from=2024-01-01T00%3A00%3A00.000Z")
      << "the name cannot add a parameter";
  // The first poll at minute 1 succeeded, so the second asks from there. The second was refused at
  // minute 2, and the third repeats the start instead of moving on, so no request made in between
  // is missed.
  EXPECT_EQ(requests[1].query, "name=cond+1%26x&from=2024-01-01T00%3A01%3A00.000Z");
  EXPECT_EQ(requests[2].query, requests[1].query) << "a refused poll keeps its start";
  EXPECT_TRUE(env.log->Has("failed to get on demand log forward requests from admin api"));
  ASSERT_TRUE(p->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::forwarders::test
