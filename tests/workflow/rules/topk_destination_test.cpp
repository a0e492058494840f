/*
 * Runs a standalone top-K processor against a real TCP destination and reads the bytes that
 * arrive. Lines are counted by user, the fake clock ends the period, and the report travels
 * through the multi pusher and the port pusher to a local receiver. The test then checks that the
 * data is JSON, that only the top two users are there in order of count, and that they carry one
 * timestamp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fq/destinations/port/pusher.h"
#include "fq/metrics/registry.h"
#include "fq/output/multi_pusher.h"
#include "fq/workflow/rules/topk/topk.h"
#include "output/output_test_support.h"
#include "support/started.h"
#include "support/tcp_receiver.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;

// Supplies the tag the multi pusher's metrics ask for.
class Tags final : public metrics::GaugeRuntime {
 public:
  std::string GetTag() const override { return "tag"; }
};

TEST(TopKProcessor, StandaloneReportReachesATcpDestinationAsJson) {
  model::testing::FakeRun run;
  const output::StreamerView out = output::testing::RuntimeFrom(run);
  fq::test::TcpReceiver sink;
  auto port = fq::test::Started(destinations::port::NewPusher(out, *model::NewFeatures("topk"),
                                                              {.Type = "fqport",
                                                               .Name = "dest",
                                                               .Host = "127.0.0.1",
                                                               .Port = sink.port(),
                                                               .PoolSize = 1,
                                                               .Schema = "FlattenedObservation"}));
  // The port is moved into the multi pusher just below, so a failed start has to end the test
  // here.
  ASSERT_TRUE(port) << port.error().message();
  Tags tags;
  std::shared_ptr<output::MultiPusher> pusher =
      output::NewMultiPusher("wf", {std::shared_ptr<model::StoppablePusher>(std::move(*port))},
                             tags, metrics::NewRegistry("test", *run.log.logger), run.log.logger);

  Env env;
  model::TopKDef def;
  auto attrs = std::make_shared<model::ObservationAttributes>();
  attrs->Name = "users.topk";
  attrs->LogType = "topk";
  def.Attributes = attrs;
  def.Pattern = Regex::MustCompile(R"(user=(?P<user>\w+))");
  def.K = 2;
  def.Interval = 60s;
  auto p = topk::NewForAgentMode(env.Static(), "wf-src-rule", def,
                                 {.pusher = pusher, .mode = "standalone"});
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  // Fed out of count order, so that neither the ranking nor the missing carol can come from the
  // order of arrival.
  for (auto [user, times] : {std::pair{"carol", 1}, {"alice", 3}, {"bob", 2}}) {
    for (int i = 0; i < times; ++i) {
      auto line = Raw(Sprintf("login user=%s", user));
      (*p)->Process(line);
    }
  }
  // Moving the clock before the report timer is armed could lose the tick, and the wait on the
  // receiver would then fail.
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  // Data can arrive in pieces. bob=2 ranks last in the report, so once it is there alice has
  // arrived as well.
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d.find("bob=2") != d.npos; }))
      << ::testing::PrintToString(env.log->Lines());
  // The processor stops first, because it may still push while stopping; the pusher stops after
  // it, within ten seconds.
  ASSERT_TRUE((*p)->Stop(Background()));
  ASSERT_TRUE(pusher->Stop(WithTimeout(Background(), 10s).first));

  const std::string data = sink.Data();
  EXPECT_EQ(data.front(), '[') << data;
  const auto alice = data.find("\"message\":\"alice=3\""), bob = data.find("\"message\":\"bob=2\"");
  ASSERT_NE(alice, std::string::npos) << data;
  EXPECT_LT(alice, bob);                             // highest count first
  EXPECT_EQ(data.find("carol"), std::string::npos);  // K is 2
  // A set folds equal stamps together, so exactly one element means that all records share the
  // same time.
  std::set<std::string> stamps;
  const std::regex stamp(R"re("timestamp":(\d+))re");
  for (std::sregex_iterator it(data.begin(), data.end(), stamp), end; it != end; ++it) {
    stamps.insert((*it)[1]);
  }
  // One report timestamp: the report's time, in nanoseconds.
  EXPECT_THAT(
      stamps,
      ::testing::ElementsAre(std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock.Now().time_since_epoch())
              .count())))
      << data;
}

}  // namespace
}  // namespace fq::workflow::rules::test
