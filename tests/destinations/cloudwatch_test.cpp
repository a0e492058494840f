/*
 * Checks how log lines become CloudWatch Logs events, which group and stream they go to, and what
 * is left after a failure. Most pusher tests put an in-memory repository behind the pusher and
 * read back the puts it accepted. The service tests run the real upload repository against a local
 * fake of the service, with the pusher left unstarted so that the lifecycle can be followed from
 * the beginning. The naming rules are tested directly as a table, without a pusher.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "destinations/destination_support.h"
#include "fq/base/utf8.h"
#include "fq/destinations/cloudwatch/cloudwatch.h"
#include "stores/aws_support.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using cloudwatch::DestinationConf;
using ::testing::HasSubstr;

// One accepted call, with its events copied so that they outlive the request they came from.
struct Put {
  std::string group;
  std::string stream;
  std::vector<stores::aws::cloudwatch::InputLogEvent> events;
};

// Keeps every put; fails the streams it is told to.
class FakeRepository final : public cloudwatch::LogRepository {
 public:
  // A refused stream returns before anything is stored, so puts holds accepted calls alone. The
  // lock covers the list and the name against calls from other threads. The line count is not
  // filled in here, yet a test below expects it in the outcome, so it has to come from the pusher.
  Result<model::StreamStats> PutLogEvents(
      const Context&, std::string_view group, std::string_view stream,
      const std::vector<stores::aws::cloudwatch::InputLogEvent>& events) override {
    std::lock_guard lock(mu);
    if (stream == failing) return Errorf("put to %s refused", stream);
    puts.push_back({std::string(group), std::string(stream), events});
    model::StreamStats s;
    for (const auto& e : events) s.NumBytes += static_cast<int32_t>(e.Message.size() + 4);
    return s;
  }
  std::mutex mu;
  std::vector<Put> puts;
  std::string failing;
};

// The repository is shared between the test and the pusher, so a test can change which stream
// fails between two sends and read the puts afterwards.
struct CloudWatchTest : ::testing::Test {
  TestRun r;
  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  stores::aws::Settings seen;
  bool seen_auto_create = false;
  // The factory notes the settings the pusher derived for AWS before it returns the fake, which
  // lets a test check them without a real client.
  std::shared_ptr<cloudwatch::Pusher> Make(cloudwatch::Settings s, std::string_view features = "log") {
    auto p = test::Started(cloudwatch::NewPusher(
        r.view, FeaturesOf(features), "cw", s,
        [this](const stores::aws::Settings& aws,
               bool auto_create) -> Result<std::shared_ptr<cloudwatch::LogRepository>> {
          seen = aws;
          seen_auto_create = auto_create;
          return std::shared_ptr<cloudwatch::LogRepository>(repo);
        }));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  static cloudwatch::Settings Base() {
    cloudwatch::Settings s;
    s.LogGroupName = "grp";
    s.LogStreamName = "str";
    s.Region = "eu-west-1";
    s.AWSKeyID = "AKID";
    s.AWSSecretKey = "secret";
    s.AutoCreate = true;
    return s;
  }
};

// The pusher is given every data type here, and still the captures, patterns and alerts must not
// reach the repository.
TEST_F(CloudWatchTest, OnlyLogLinesCutOnCodePointsAndSameSourcesAppend) {
  auto p = Make(Base(), "log,metric,fqac,cluster_pattern,alert");
  EXPECT_EQ(p->Name(), "CloudWatch-Pusher");
  EXPECT_EQ(seen.Endpoint->Region, "eu-west-1");
  EXPECT_EQ(seen.Endpoint->AccessKeyID, "AKID");
  EXPECT_TRUE(seen_auto_create);
  // One byte followed by two-byte characters puts every character boundary at an odd offset. A cut
  // at 250,000 would split a character, so the message must end at 249,999 bytes.
  std::string long_line = "a";
  while (long_line.size() < 300'000) long_line += "\xC3\xA9";
  // The metric beside the long line has no text and yields no event, which is why the put holds
  // two events and not three.
  auto first = Group("log", "n", {Line(long_line), Metric(1)});
  auto second = Group("log", "n", {Line("second group")});
  auto batch = Batch({first, Group("fqac", "c", {Line("capture")}),
                      Group("cluster_pattern", "p", {Line("pattern")}), second},
                     Sync());
  ASSERT_TRUE(p->BatchPush(batch));
  // Both log groups have the same source, so their lines are joined into one put in batch order,
  // although other groups stand between them.
  ASSERT_EQ(repo->puts.size(), 1u);
  const Put& put = repo->puts[0];
  EXPECT_EQ(put.group, "grp");
  EXPECT_EQ(put.stream, "str");
  ASSERT_EQ(put.events.size(), 2u);
  EXPECT_EQ(put.events[0].Message.size(), 249'999u);
  EXPECT_TRUE(utf8::Valid(put.events[0].Message));
  // Events carry milliseconds, so the nanoseconds are divided by a million and the remainder is
  // lost.
  EXPECT_EQ(put.events[0].Timestamp, kTimeNanos / 1'000'000);
  EXPECT_EQ(put.events[1].Message, "second group");
  EXPECT_EQ(first->Observations[0]->StringValue->size(), long_line.size()) << "batch untouched";

  model::AlertRecord a;
  a.FQAC = "cap";
  // An alert is accepted without an error but adds no put.
  EXPECT_TRUE(p->SaveAlert(a, {}));
  EXPECT_EQ(repo->puts.size(), 1u);
}

TEST_F(CloudWatchTest, OneFailingStreamKeepsTheOthers) {
  auto s = Base();
  s.LogStreamPrefix = "pre";
  auto p = Make(s);
  // The fake compares the final stream name, so it must be given the prefix, a dash and the source
  // name.
  repo->failing = "pre-/b";
  auto a = Group("log", "n", {Line("to a")});
  a->Attributes->SourceName = "/a";
  auto b = Group("log", "n", {Line("to b")});
  b->Attributes->SourceName = "/b";
  auto failed = p->BatchPush(Batch({a, b}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("put to pre-/b refused"));
  ASSERT_EQ(repo->puts.size(), 1u);
  EXPECT_EQ(repo->puts[0].stream, "pre-/a") << "the prefix wins over the stream name";
  EXPECT_EQ(p->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"log", 1}}))
      << "only the failed stream's line is lost";

  // What a send leaves to send again is the failed stream alone: the one put is never repeated.
  cloudwatch::Inputs both;
  both["/a"].Events = {{.Message = "to a", .Timestamp = 1}};
  both["/b"].Events = {{.Message = "to b", .Timestamp = 1}, {.Message = "b again", .Timestamp = 1}};
  output::SendOutcome out = p->Send(Background(), both);
  ASSERT_FALSE(out.ok());
  ASSERT_TRUE(out.rest);
  const auto* rest = out.rest->Find<cloudwatch::Inputs>();
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->begin()->first, "/b");
  // The failed stream holds two events, and both are counted as remaining; the single line in the
  // statistics belongs to "/a".
  EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{"log", 2}}));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->NumLines, 1) << "the stream that was put";
  repo->failing.clear();
  ASSERT_TRUE(p->Send(Background(), *rest).ok());
  // The puts in order are the one from BatchPush, "/a" from the partly failed send and "/b" from
  // the repeat. A second "/a" after that would mean duplicate lines in the log.
  ASSERT_EQ(repo->puts.size(), 3u);
  EXPECT_EQ(repo->puts[1].stream, "pre-/a");
  EXPECT_EQ(repo->puts[2].stream, "pre-/b");

  // Nothing put: the failure leaves the whole request.
  repo->failing = "pre-/b";
  cloudwatch::Inputs only_b;
  only_b["/b"] = both["/b"];
  out = p->Send(Background(), only_b);
  ASSERT_FALSE(out.ok());
  // With nothing put there is no part to separate, so rest stays empty and the whole request
  // counts as unsent.
  EXPECT_FALSE(out.rest);
}

DestinationConf Conf(std::string group, std::string name, std::string prefix,
                     bool override_labels = false, bool auto_configure = false) {
  DestinationConf c;
  c.LogGroupName = std::move(group);
  c.LogStreamName = std::move(name);
  c.LogStreamPrefix = std::move(prefix);
  c.AllowLabelOverride = override_labels;
  c.AutoConfigure = auto_configure;
  return c;
}

// A pusher of group "grp" and stream prefix "app" whose client speaks to a local fake of the
// service; nothing started.
struct WithFakeService {
  fq::test::aws::CloudWatchFake fake{stores::test::TestKeys()};
  TestRun r;

  // Returns the pusher before Start, so each test decides when, or whether, it runs.
  Result<std::shared_ptr<cloudwatch::Pusher>> Make(bool auto_create) {
    cloudwatch::Settings s;
    s.LogGroupName = "grp";
    s.LogStreamPrefix = "app";
    s.Region = "us-east-2";
    s.AWSKeyID = stores::test::kKeyID;
    s.AWSSecretKey = stores::test::kSecret;
    s.AutoCreate = auto_create;
    return cloudwatch::NewPusher(
        r.view, FeaturesOf("log"), "cw", s, [this](const stores::aws::Settings& aws, bool create) {
          auto with_fake = aws;
          // Replacing the base configuration leads the "logs" service to the fake's address and
          // the log to the test's own. The rest of the path, from the pusher to the client, is the
          // real code.
          with_fake.Base = stores::test::BaseConfig({{"logs", fake.URL()}}, SystemClock(),
                                                    stores::test::FakeEnv(), r.run.log.logger);
          return cloudwatch::CreateUploadRepo(with_fake, create);
        });
  }
};

TEST(CloudWatchService, LinesReachTheServiceThroughItsClient) {
  WithFakeService svc;
  auto& fake = svc.fake;
  ASSERT_TRUE(fake.Start());
  auto p = test::Started(svc.Make(/*auto_create=*/true));
  ASSERT_TRUE(p) << p.error().message();
  auto g = Group("log", "n", {Line("one"), Line("two")});
  // A colon is not allowed in a stream name, so "web:1" must arrive as "web_1" behind the prefix.
  g->Attributes->SourceName = "web:1";
  auto pushed = (*p)->BatchPush(Batch({g}, Sync()));
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(fake.HasStream("grp", "app-web_1")) << "created, with the name cleaned";
  EXPECT_EQ(fake.Messages("grp", "app-web_1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE((*p)->Stop(Background()));
}

// The destination's lifecycle as its values set it: a batch before Start is refused under its
// fixed name, one after Stop goes on to the stopped streamer (the pusher refuses none itself), a
// stopped pusher does not start again, its health is its running state, and a stop says only
// that it stopped.
TEST(CloudWatchService, TheLifecycleItsValuesSet) {
  WithFakeService svc;
  ASSERT_TRUE(svc.fake.Start());
  auto& r = svc.r;
  auto p = svc.Make(/*auto_create=*/false);
  ASSERT_TRUE(p) << p.error().message();
  // The name has no configuration id, although the pusher was made with "cw".
  const std::string refusal = "CloudWatch-Pusher is not running so cannot process BatchPush";
  auto g = Group("log", "n", {Line("one")});
  auto before = (*p)->BatchPush(Batch({g}, Sync()));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), refusal);
  EXPECT_EQ((*p)->Health().Status, "nok");

  ASSERT_TRUE((*p)->Start(Background()));
  const fq::Health running = (*p)->Health();
  EXPECT_EQ(running.Status, "ok");
  ASSERT_NE(running.Metrics.Find("component"), nullptr);
  EXPECT_EQ(*running.Metrics.Find("component"), Value("pusher"));
  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_TRUE(r.run.log.Has("CloudWatch-Pusher stopped"));
  EXPECT_FALSE(r.run.log.Has("CloudWatch-Pusher is stopping"));

  auto after = (*p)->BatchPush(Batch({g}, Sync()));
  // Either outcome is accepted after Stop. What must not come back is the pusher's own refusal,
  // which belongs to the time before Start.
  if (!after) {
    EXPECT_NE(after.error().message(), refusal) << "the stopped streamer's own answer";
  }
  auto again = (*p)->Start(Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "CloudWatch-Pusher was stopped and does not start again");
}

// Resolve takes the source name and the labels and returns the group and the stream. Any prefix,
// configured or from a label, gives prefix, dash and source name, so "p" and "src" make "p-src".
TEST(CloudWatchResolve, SettingsAndOverrides) {
  struct Case {
    std::string name;
    DestinationConf conf;
    std::map<std::string, std::string> labels;
    std::string group, stream;
  };
  // Labels count when overriding is allowed: a stream label beats a configured prefix, and a
  // prefix label beats both. Automatic configuration ignores these overrides and builds the names
  // from the ECS labels, with fixed words for missing ones. The task id is the part after the
  // ARN's first slash, so "task/abc/def" gives "abc", and an ARN without a slash counts as
  // unknown.
  const Case cases[] = {
      {"name only", Conf("g", "s", ""), {}, "g", "s"},
      {"prefix wins",
       Conf("g", "s", "p"),
       {},
       "g",
       "p-src"},
      {"labels ignored without override",
       Conf("g", "s", ""),
       {{"labels.fq_log_group_name", "lg"}},
       "g",
       "s"},
      {"stream label beats a configured prefix",
       Conf("g", "", "p", true),
       {{"labels.fq_log_group_name", "lg"}, {"labels.fq_log_stream_name", "ls"}},
       "lg",
       "ls"},
      {"prefix label",
       Conf("g", "s", "", true),
       {{"labels.fq_log_stream_prefix", "lp"}},
       "g",
       "lp-src"},
      {"both labels: the prefix",
       Conf("g", "s", "", true),
       {{"labels.fq_log_stream_prefix", "lp"}, {"labels.fq_log_stream_name", "ls"}},
       "g",
       "lp-src"},
      {"auto without labels",
       Conf("", "", "", false, true),
       {},
       "/ecs/unknown-task-family-name",
       "ecs/unknown-container-name/unknown-task-id"},
      {"auto ignores overrides, an ARN without a slash",
       Conf("", "", "", true, true),
       {{"labels.fq_log_group_name", "lg"},
        {"labels.com.amazonaws.ecs.task-definition-family", "fam"},
        {"labels.com.amazonaws.ecs.task-arn", "no-slash"}},
       "/ecs/fam",
       "ecs/unknown-container-name/unknown-task-id"},
      {"auto with the task",
       Conf("", "", "", false, true),
       {{"labels.com.amazonaws.ecs.task-definition-family", "fam"},
        {"labels.com.amazonaws.ecs.container-name", "web"},
        {"labels.com.amazonaws.ecs.task-arn", "arn:aws:ecs:us-east-1:1:task/abc/def"}},
       "/ecs/fam",
       "ecs/web/abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [group, stream] = c.conf.Resolve("src", c.labels);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(stream, c.stream);
  }
}

}  // namespace
}  // namespace fq::destinations
