#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "destinations/destination_support.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/appinsights/appinsights.h"
#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/events.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/destinations/loggly/loggly.h"
#include "fq/destinations/register.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FrameGates, MessageAndMetricByDataSet) {
  struct Case {
    std::string_view features;
    std::string_view kind;  // the group's kind (messages) or name (metrics)
    bool metric;
    bool sent;
  };
  const Case cases[] = {
      {"log", "log", false, true},          {"metric", "log", false, false},
      {"log,fqac", "fqac", false, true},    {"metric", "cpu", true, true},
      {"metric", "heartbeat", true, false}, {"heartbeat", "heartbeat", true, true},
      {"heartbeat", "cpu", true, false},    {"metric,heartbeat", "heartbeat", true, true},
      {"log", "cpu", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.features) + " " + std::string(c.kind));
    const auto f = FeaturesOf(c.features);
    // The gates worked out once for a group whose kind and name are both `kind`.
    model::ObservationAttributes a;
    a.LogType = a.Name = std::string(c.kind);
    const frame::GroupGates gates(f, a);
    if (c.metric) {
      EXPECT_EQ(frame::CanSendAsMetric(f, Metric(1), c.kind), c.sent);
      EXPECT_FALSE(frame::CanSendAsMessage(f, Metric(1), c.kind));
      EXPECT_EQ(gates.Metric(Metric(1)), c.sent);
      EXPECT_FALSE(gates.Message(Metric(1)));
    } else {
      EXPECT_EQ(frame::CanSendAsMessage(f, Line("x"), c.kind), c.sent);
      EXPECT_FALSE(frame::CanSendAsMetric(f, Line("x"), c.kind));
      EXPECT_EQ(gates.Message(Line("x")), c.sent);
      EXPECT_FALSE(gates.Metric(Line("x")));
    }
  }
  EXPECT_EQ(frame::FormatMillisUTC(1'704'164'645'678), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(frame::FormatMillisUTC(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(frame::FormatMillisUTC(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(frame::FormatMillisUTC(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(frame::FormatMillisUTC(253'402'300'800'000), "10000-01-01T00:00:00.000Z");
}

TEST(FrameText, UnescapeHTMLKeepsOtherEscapes) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {R"("plain text with no escape at all")", R"("plain text with no escape at all")"},
      {R"("\u003cb\u003e \u0026 \u003c/b\u003e")", R"("<b> & </b>")"},
      {R"("a\\u003cb")", R"("a\\u003cb")"},  // an escaped backslash, then text
      {R"("q\"\n\u003e")", R"("q\"\n>")"},
      {R"(x\u003)", R"(x\u003)"},
      {"tail\\", "tail\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::UnescapeHTML(c.in), c.want) << c.in;
    std::string in_place(c.in);
    frame::UnescapeHTMLInPlace(in_place);
    EXPECT_EQ(in_place, c.want) << c.in;
  }
}

// A JSON document carried as a string value of another is written in one pass with the same
// bytes as writing it, taking back the "<", ">", "&" escapes and writing the text as a string.
TEST(FrameText, NestedJsonStringIsTheStringOfTheJsonString) {
  std::vector<std::string> texts = {
      "",
      "plain",
      "user=\"alice\" path=C:\\tmp\\x",
      "<b> & </b>",
      "a\\u003cb",  // a backslash, then what reads like an escape
      "\n\r\t\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
      "bad \xff utf-8 \xc3",
      std::string(40, '"') + std::string(40, 'x') + std::string(3, '\\'),
  };
  std::mt19937 rng(7);
  const std::string alphabet = "ab<>&\"\\\n\x01\xc3\xa9\xe2\x80\xa8\xff u003c";
  for (int i = 0; i < 500; ++i) {
    std::string t;
    const size_t n = rng() % 60;
    for (size_t j = 0; j < n; ++j) t.push_back(alphabet[rng() % alphabet.size()]);
    texts.push_back(std::move(t));
  }
  // Every byte that needs an escape, at every position of texts around the scan's widths.
  const std::string_view specials[] = {"\"", "\\",       "<",    "&",           "\x01",
                                       "\n", "\xc3\xa9", "\xff", "\xe2\x80\xa8"};
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t pos = 0; pos <= len; pos += 3) {
      for (std::string_view sp : specials) {
        texts.push_back(std::string(pos, 'a') + std::string(sp) + std::string(len - pos, 'z'));
      }
    }
  }
  for (const auto& t : texts) {
    std::string inner;
    codec::AppendJsonString(inner, t);
    std::string want;
    codec::AppendJsonString(want, frame::UnescapeHTML(inner));
    std::string got = "prefix";
    codec::AppendNestedJsonString(got, t);
    EXPECT_EQ(got, "prefix" + want.substr(1, want.size() - 2)) << t;
  }
}

// The events of a batch come in its order; an observation that cannot be an event (a number
// without a JSON form, too many attributes) stays behind alone.
TEST(FrameEvents, EachEventInOrderTheBadOnesLeftOut) {
  model::testing::FakeRun run;
  const output::StreamerView rt = output::testing::RuntimeFrom(run);
  const int64_t now = frame::UnixSecondsNow(rt);
  ASSERT_GT(now, 0);
  const int64_t at = kTimeNanos / 1'000'000'000;

  auto crowded = Line("crowded");
  crowded.Tags = {{"a", "1"}, {"b", "2"}, {"c", "3"}};  // with the four of every event, 7
  auto long_tag = Metric(4);
  long_tag.Tags = {{"k", std::string(40, 'v')}};
  auto capture = Line("captured");
  capture.Tags = {{"capture_id", "c1"}};
  auto cpu =
      Group("log", "cpu",
            {Line("first"), Line("no time", 0), Line("first second", 999'999'999),
             Metric(std::nan("")), Metric(2.5), crowded, Metric(-INFINITY), long_tag, capture});
  cpu->Observations.insert(cpu->Observations.begin() + 1, nullptr);
  auto bare = std::make_shared<model::ObservationGroup>();
  bare->Observations.push_back(std::make_shared<model::Observation>(Line("no attributes")));
  const auto batch = Batch({nullptr, bare, cpu});

  const auto features = FeaturesOf("log,metric");
  const output::CustomTemplates templates;
  const std::map<std::string, std::string> common = {{"source", "from common"}, {"team", "core"}};
  std::atomic<int64_t> non_finite{0};
  multierr::Error errs;
  std::vector<std::string> got;
  auto attrs = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += " " + k + "=" + v;
    return out;
  };
  frame::ForEachEvent(
      batch, {features, templates, rt, "conf", common, {6, 20, 32}}, non_finite, errs,
      [&](const model::ObservationGroup& g, frame::LogEvent e) {
        got.push_back(
            Sprintf("log %s %s %d%s", g.Attributes->Name, e.message, e.timestamp, attrs(e.attrs)));
      },
      [&](const model::ObservationGroup& g, frame::MetricEvent e) {
        got.push_back(
            Sprintf("metric %s %v %d%s", g.Attributes->Name, e.value, e.timestamp, attrs(e.attrs)));
      });

  const std::string log_attrs =
      " fernquill_datatype=log integration=fernquill source=/var/log/app.log sourceType=File";
  const std::string metric_attrs =
      " fernquill_datatype=metric integration=fernquill source=from common sourceType=File "
      "team=core";
  EXPECT_THAT(got, ::testing::ElementsAre(
                       Sprintf("log cpu first %d", at) + log_attrs,
                       Sprintf("log cpu no time %d", now) + log_attrs,
                       Sprintf("log cpu first second %d", now) + log_attrs,
                       Sprintf("metric cpu 2.5 %d", at) + metric_attrs,
                       Sprintf("metric cpu 4 %d fernquill_datatype=metric integration=fernquill "
                               "k=%s source=from common sourceType=File team=core",
                               at, std::string(32, 'v')),
                       Sprintf("log cpu captured %d fernquill_datatype=log fqac_id=c1 "
                               "integration=fernquill source=/var/log/app.log sourceType=File",
                               at)));
  EXPECT_EQ(non_finite.load(), 2);
  ASSERT_EQ(errs.Len(), 1u);
  EXPECT_THAT(errs.AsResult().error().message(),
              HasSubstr("max number of attributes for log should be at most 6 but found 7"));
}

// A batch that converted only in part still sends what converted; the batch's error lists what
// did not, then any request that could not be queued.
TEST(FramePartialBatch, QueuesWhatConvertedAndFailsWithEveryError) {
  using Requests = std::vector<output::Converted<std::string>>;
  auto requests = [] {
    Requests out;
    out.emplace_back(std::string("a"));
    out.emplace_back(std::string("b"));
    out.emplace_back(std::string("c"));
    return out;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> conversion_errors;
    std::string refused;  // the request the queue refuses, if any
    std::vector<std::string> queued;
    std::vector<std::string> in_error;
  };
  const Case cases[] = {
      {"all converted: the caller queues them", {}, "", {}, {}},
      {"one left out", {"too big"}, "", {"a", "b", "c"}, {"too big"}},
      {"one left out, one refused",
       {"too big", "no number"},
       "b",
       {"a", "c"},
       {"too big", "no number", "queue refused b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    multierr::Error errs;
    for (const auto& e : c.conversion_errors) errs.Append(Errorf("%s", e));
    std::vector<std::string> queued;
    auto got = frame::QueueWhatConverted(requests(), errs,
                                         [&](output::Converted<std::string> r) -> Result<void> {
                                           if (r.Payload == c.refused)
                                             return Errorf("queue refused %s", r.Payload);
                                           queued.push_back(r.Payload);
                                           return Ok();
                                         });
    EXPECT_EQ(queued, c.queued);
    if (c.in_error.empty()) {
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 3u) << "the requests are handed back unqueued";
      EXPECT_EQ(got->back().Payload, "c");
      continue;
    }
    ASSERT_FALSE(got);
    const std::string message = got.error().message();
    size_t at = 0;
    for (const auto& e : c.in_error) {
      const size_t found = message.find(e, at);
      ASSERT_NE(found, std::string::npos) << e << " in order in: " << message;
      at = found + e.size();
    }
  }
}

// A field list built by merging and setting reads as the same steps on a std::map.
// SendAll tells each request's outcome in the order given, whatever order the sends end in, and
// its one error keeps what the failures have in common: no retry when none would help, and the
// longest pause any of them asked for.
TEST(FrameSendAll, TellsWhichRequestsFailedAndWhy) {
  struct Case {
    std::string name;
    int requests;
    int limit;
    std::set<int> fail;
    std::set<int> final;             // failures no retry cures
    std::map<int, Duration> pauses;  // failures whose answer asked for a pause
    bool want_final;
    std::optional<Duration> want_pause;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"all taken", 4, 2, {}, {}, {}, false, std::nullopt},
      {"lone failure in the caller's task", 1, 100, {0}, {}, {}, false, std::nullopt},
      {"some fail", 5, 2, {1, 3}, {}, {}, false, std::nullopt},
      {"every failure final", 5, 3, {0, 4}, {0, 4}, {}, true, std::nullopt},
      {"one failure may pass later", 5, 3, {0, 4}, {0}, {}, false, std::nullopt},
      {"pauses", 6, 0, {1, 2, 5}, {}, {{1, seconds(3)}, {5, seconds(7)}}, false, seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<net::Request> requests;
    for (int i = 0; i < c.requests; ++i) {
      requests.push_back(net::NewRequest("POST", Sprintf("http://receiver/%d", i), ""));
    }
    std::atomic<int> calls{0};
    net::Do send = [&](const net::Request& r) -> Result<void> {
      ++calls;
      const int i = std::stoi(r.url.substr(r.url.rfind('/') + 1));
      if (!c.fail.contains(i)) return Ok();
      Error err = Errorf("request %d refused", i);
      if (c.final.contains(i)) err = MarkNonRetryable(std::move(err));
      if (auto p = c.pauses.find(i); p != c.pauses.end()) err = WithRetryAfter(err, p->second);
      return err;
    };
    frame::SentAll sent =
        frame::SendAll(runtime::GetDefaultLogger(), send, std::move(requests), c.limit, "test");
    EXPECT_EQ(calls.load(), c.requests);
    ASSERT_EQ(sent.failures.size(), static_cast<size_t>(c.requests));
    for (int i = 0; i < c.requests; ++i) {
      EXPECT_EQ(sent.failures[i].has_value(), c.fail.contains(i)) << i;
      if (sent.failures[i]) {
        EXPECT_EQ(sent.failures[i]->message(), Sprintf("request %d refused", i));
      }
    }
    EXPECT_EQ(sent.Failed(), c.fail.size());
    EXPECT_EQ(sent.ok(), c.fail.empty());
    auto err = sent.Combined();
    ASSERT_EQ(err.has_value(), !c.fail.empty());
    if (!err) continue;
    std::string want = Sprintf("%d errors occurred:\n\t", c.fail.size());
    bool first = true;
    for (int i : c.fail) {
      want += Sprintf("%s- request %d refused", first ? "" : "\n\t", i);
      first = false;
    }
    EXPECT_EQ(err->message(), want + "\n") << "the failures in request order";
    EXPECT_EQ(FindNonRetryable(*err).has_value(), c.want_final);
    EXPECT_EQ(FindRetryAfter(*err), c.want_pause);
  }

  // Every failure is told; the one error keeps the first five, as a fan-out does.
  std::vector<net::Request> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(net::NewRequest("POST", "http://receiver/", ""));
  auto all = frame::SendAll(
      runtime::GetDefaultLogger(), [](const net::Request&) -> Result<void> { return Errorf("no"); },
      std::move(seven), 3, "test");
  EXPECT_EQ(all.Failed(), 7u);
  ASSERT_TRUE(all.Combined());
  EXPECT_THAT(all.Combined()->message(), ::testing::StartsWith("5 errors occurred:"));
}

TEST(FrameFields, ViewsFollowAMapOfTheSameSteps) {
  std::mt19937 rng(11);
  const std::vector<std::string> keys = {"a", "a+b", "ab", "b", "host", "source", "z", "zz"};
  std::vector<std::map<std::string, std::string>> sources;
  for (int i = 0; i < 50; ++i) {
    std::map<std::string, std::string> m;
    for (const auto& k : keys) {
      if (rng() % 3 == 0) m[k] = k + "-" + std::to_string(i);
    }
    sources.push_back(std::move(m));
  }
  frame::FieldViews f;
  for (int round = 0; round < 200; ++round) {
    // The views point into the source maps, which outlive them; `want` is the expected copy.
    const auto& base = sources[rng() % sources.size()];
    std::map<std::string, std::string> want = base;
    f.Assign(base);
    for (int step = 0; step < 4; ++step) {
      const auto& m = sources[rng() % sources.size()];
      const std::string& k = keys[rng() % keys.size()];
      switch (rng() % 5) {
        case 0:
          f.Merge(m);
          for (const auto& [mk, mv] : m) want[mk] = mv;
          break;
        case 1:
          f.Merge(m, /*overwrite=*/false);
          want.insert(m.begin(), m.end());
          break;
        case 2:
          f.Set(k, "set");
          want[k] = "set";
          break;
        case 3:
          f.Add(k, "added");
          want.emplace(k, "added");
          break;
        default: {
          const bool erased = f.Erase(k);
          EXPECT_EQ(erased, want.erase(k) == 1);
        }
      }
    }
    std::map<std::string, std::string> got;
    std::string_view prev;
    for (const auto& [k, v] : f) {
      EXPECT_TRUE(got.empty() || prev < k) << "sorted, unique keys";
      prev = k;
      got[std::string(k)] = std::string(v);
    }
    EXPECT_EQ(got, want);
    for (const auto& k : keys) {
      const std::string_view* v = f.Find(k);
      ASSERT_EQ(v != nullptr, want.contains(k)) << k;
      if (v != nullptr) {
        EXPECT_EQ(*v, want[k]);
      }
    }
  }
}

struct FrameTest : ::testing::Test {
  testing::TestRun r;
  std::shared_ptr<loggly::Pusher> Make(std::string_view features = "log,metric",
                                       std::string name = "prod", std::string token = "tok-123") {
    auto p = test::Started(loggly::NewPusher(r.view, FeaturesOf(features), name,
                                             {.Token = token, .Endpoint = r.server.URL()}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(FrameTest, RetriesServerErrorsAndFailsOnOthersOnce) {
  // The pauses between attempts are the client's own few milliseconds.
  r.view.output.clock = &SystemClock();
  auto p = Make();
  r.server.Script({503, 503, 200});
  EXPECT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync())));
  EXPECT_EQ(r.server.Count(), 3u);

  r.server.ScriptAnswers({{400, "bad token", {}}});
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("b")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(r.server.Count(), 4u);
  EXPECT_EQ(failed.error().message(),
            "loggly returned unexpected status code: 400 response: bad token");
}

TEST_F(FrameTest, AnswersOverOneMebibyteAreNotRead) {
  auto p = Make();
  r.server.ScriptAnswers({{400, std::string((1 << 20) + 1, 'x'), {}}});
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("response body is larger than 1048576 bytes"));
  EXPECT_LT(failed.error().message().size(), 1000u);

  r.server.ScriptAnswers({{400, std::string(1 << 20, 'y'), {}}});
  failed = p->BatchPush(Batch({Group("log", "n", {Line("b")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("status code: 400 response: yyy"));
}

TEST_F(FrameTest, StoppedPusherRefusesBatchesAndStopsOnce) {
  auto p = Make();
  ASSERT_TRUE(p->Stop(Background()));
  auto refused = p->BatchPush(Batch({Group("log", "n", {Line("a")})}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Loggly-Pusher:prod is not running so cannot process BatchPush");
  const size_t lines = r.run.log.Lines().size();
  EXPECT_TRUE(p->Stop(Background()));
  EXPECT_EQ(r.run.log.Lines().size(), lines) << "a second stop logs nothing";
  EXPECT_TRUE(p->SaveHealth(Background(), {}));
  EXPECT_TRUE(p->SaveAlert({}, {})) << "a stopped pusher drops alerts";
  EXPECT_EQ(r.server.Count(), 0u);
}

// Built, a pusher has started nothing: what it is handed before Start is refused, not queued
// for workers that never come. A second Start does nothing, a stopped pusher does not start
// again, and one that never ran stops quietly.
TEST_F(FrameTest, APusherStartsOnceAndRefusesWorkBeforeItStarts) {
  auto built = loggly::NewPusher(r.view, FeaturesOf("log,alert"), "prod",
                                 {.Token = "tok", .Endpoint = r.server.URL()});
  ASSERT_TRUE(built) << built.error().message();
  auto& p = **built;
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.Health().Status, "nok");
  auto early = p.BatchPush(Batch({Group("log", "n", {Line("a")})}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "Loggly-Pusher:prod is not running so cannot process BatchPush");
  model::AlertRecord alert;
  alert.FQAC = "capture";
  EXPECT_TRUE(p.SaveAlert(alert, {})) << "a pusher that is not running drops alerts";

  ASSERT_TRUE(p.Start(Background()));
  EXPECT_TRUE(p.Start(Background())) << "a second start does nothing";
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(p.BatchPush(Batch({Group("log", "n", {Line("b")})}, Sync())));
  EXPECT_EQ(r.server.Count(), 1u);
  ASSERT_TRUE(p.Stop(Background()));
  auto again = p.Start(Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Loggly-Pusher:prod was stopped and does not start again");
  EXPECT_FALSE(p.running());

  auto idle = loggly::NewPusher(r.view, FeaturesOf("log"), "idle",
                                {.Token = "tok", .Endpoint = r.server.URL()});
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE((*idle)->Stop(Background()));
  EXPECT_FALSE(r.run.log.Has("Loggly-Pusher:idle"))
      << "a pusher that never ran does not say it stops";
  EXPECT_FALSE((*idle)->Start(Background())) << "stopped before it started";

  // A destination that takes work while stopped (its streamer refuses it then) and checks
  // alerts without asking whether it runs refuses both before Start all the same.
  appinsights::Settings s;
  s.APIKey = "ikey";
  s.Endpoint = r.server.URL("/v2/track");
  auto azure = appinsights::NewPusher(r.view, FeaturesOf("log,alert"), "ai", s);
  ASSERT_TRUE(azure) << azure.error().message();
  const struct {
    std::string what;
    std::function<Result<void>()> call;
  } calls[] = {
      {"BatchPush", [&] { return (*azure)->BatchPush(Batch({Group("log", "n", {Line("a")})})); }},
      {"SaveAlert", [&] { return (*azure)->SaveAlert(alert, {}); }}};
  for (const auto& c : calls) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(),
              "Azure-Pusher:ai is not running so cannot process " + c.what);
  }
  EXPECT_EQ(r.server.Count(), 1u) << "nothing more was sent";
}

TEST_F(FrameTest, AlertChecks) {
  model::AlertRecord no_capture;
  no_capture.MetricName = "errors";
  auto with_alert = Make("log,alert", "a");
  auto refused = with_alert->SaveAlert(no_capture, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AlertRecord must have FQAC");

  auto without_alert = Make("log", "b");
  EXPECT_TRUE(without_alert->SaveAlert(no_capture, {})) << "alerts are not enabled";
  EXPECT_EQ(r.server.Count(), 0u);
}

TEST_F(FrameTest, ClientNamesAreUniqueWhileTheyLive) {
  auto first = Make("log", "a");
  auto second = Make("log", "b");
  auto third = Make("log", "c");
  EXPECT_EQ(first->ClientName(), "Loggly");
  EXPECT_EQ(second->ClientName(), "Loggly/1");
  EXPECT_EQ(third->ClientName(), "Loggly/2");
  ASSERT_TRUE(first->Stop(Background()));
  auto fourth = Make("log", "d");
  EXPECT_EQ(fourth->ClientName(), "Loggly") << "a stopped client frees its name";
}

TEST_F(FrameTest, OutgoingStatisticsComeBackThroughBatchPush) {
  auto p = Make("log,metric");
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  // The reporter's tickers: the destination's and the backend's. Other calls may be armed
  // first, so the clock moves a minute at a time until a report arrives.
  ASSERT_TRUE(r.run.clock.WaitForArmed(2));
  bool reported = false;
  for (int minute = 0; minute < 5 && !reported; ++minute) {
    r.run.clock.Advance(60s);
    reported = r.server.WaitFor(2, minute < 4 ? Duration(2s) : Duration(20s));
  }
  ASSERT_TRUE(reported);
  const std::string body = r.server.Body(1);
  EXPECT_THAT(body, HasSubstr("outgoing_bytes.sum"));
  EXPECT_THAT(body, HasSubstr("outgoing_lines.count"));
}

TEST_F(FrameTest, FailuresNeverShowTheToken) {
  // Nothing listens on the discard port: every attempt fails in transport.
  r.view.output.clock = &SystemClock();
  auto p =
      test::Started(loggly::NewPusher(r.view, FeaturesOf("log"), "prod",
                                      {.Token = "secret-tok", .Endpoint = "http://127.0.0.1:9"}));
  ASSERT_TRUE(p);
  auto failed = (*p)->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("secret-tok")));
  for (const auto& line : r.run.log.Lines()) EXPECT_THAT(line, Not(HasSubstr("secret-tok")));
}

// A destination of the smallest kind, counting what the frame's making and deleting do to it.
struct ProbeSettings {
  bool refused = false;  // its Check fails
  std::map<std::string, std::string> CustomTags;
  int* set_up = nullptr;
  int* extras_stopped = nullptr;
};

frame::Values ProbeValues() {
  frame::Values v;
  v.name_format = "Probe:%s";
  v.core.streamer_name = "Probe";
  return v;
}

class Probe final : public frame::Destination<std::string, ProbeSettings> {
 public:
  explicit Probe(const Made& made) : Destination(made, ProbeValues()) {}
  static Result<void> Check(frame::View&, const ProbeSettings& s) {
    if (s.refused) return Errorf("probe refused");
    return Ok();
  }
  Result<std::vector<output::Converted<std::string>>> Convert(const model::Observations&,
                                                              const model::PushOptions&) override {
    return std::vector<output::Converted<std::string>>{};
  }
  output::SendOutcome Send(const Context&, const std::string&) override {
    return output::SendOutcome::Sent();
  }

 private:
  Result<void> Setup() override {
    ++*settings_.set_up;
    return ParseCustomTags("Probe", templates_);
  }
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }
  Result<void> StopExtras(const Context&) override {
    ++*settings_.extras_stopped;
    return Ok();
  }
  output::CustomTemplates templates_;
};

// Make runs the type's check before anything is made and its setup before Init; whatever it
// made is stopped, the destination's own stop work included, before it is deleted, whether the
// making failed, the destination never started, or it ran.
TEST(FrameMake, ChecksSetsUpAndStopsWhatItMadeBeforeDeletingIt) {
  const struct Case {
    std::string name;
    bool refused;
    std::map<std::string, std::string> tags;
    bool start;
    std::string error;  // empty: made
    int set_up, extras_stopped;
  } cases[] = {
      {"refused", true, {}, false, "probe refused", 0, 0},
      {"bad tags",
       false,
       {{"k", "{{ .Tag "}},
       false,
       "failed to craft Probe pusher custom tag templates, err: ",
       1,
       1},
      {"never started", false, {{"k", "{{ .Tag }}"}}, false, "", 1, 1},
      {"ran", false, {}, true, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRun r;
    int set_up = 0, extras_stopped = 0;
    {
      auto p = frame::Make<Probe>(r.view, FeaturesOf("log"), "p",
                                  {.refused = c.refused,
                                   .CustomTags = c.tags,
                                   .set_up = &set_up,
                                   .extras_stopped = &extras_stopped});
      if (!c.error.empty()) {
        ASSERT_FALSE(p);
        EXPECT_THAT(p.error().message(), HasSubstr(c.error));
      } else {
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ((*p)->Name(), "Probe:p");
        EXPECT_NE((*p)->streamer(), nullptr) << "Init built the streamer";
        if (c.start) {
          ASSERT_TRUE((*p)->Start(Background()));
        }
        EXPECT_EQ(extras_stopped, 0) << "alive";
      }
    }
    EXPECT_EQ(set_up, c.set_up);
    EXPECT_EQ(extras_stopped, c.extras_stopped);
  }
}

TEST(FrameRegistry, EveryTypeIsRegisteredOnce) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.workflow = &types}));
  for (const char* type :
       {"cloudmonitoring", "cloudwatch", "cribl", "eventhubstream", "humio", "kafka", "loggly",
        "logzio", "loki", "otlp", "scalyr", "splunk", "sumologic"})
    EXPECT_TRUE(types.Contains(type)) << type;
  auto make = types.Find("loggly");
  ASSERT_TRUE(make);
  model::testing::FakeRun run;
  ValueMap settings;
  settings["token"] = Value("t");
  settings["endpoint"] = Value("http://127.0.0.1:9");
  settings["type"] = Value("loggly");
  auto p = (**make)(output::testing::RuntimeFrom(run), FeaturesOf("log"), "x", Value(settings));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "Loggly-Pusher:x");
  EXPECT_TRUE((*p)->Stop(Background()));

  ValueMap wrong;
  wrong["grouped_events"] = Value("yes please");
  EXPECT_FALSE((**make)(output::testing::RuntimeFrom(run), FeaturesOf("log"), "x", Value(wrong)));
}

}  // namespace
}  // namespace fq::destinations
