#include "fq/model/noop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fq/model/event.h"
#include "support/temp_dir.h"

namespace fq::model {
namespace {

class TempFile {
 public:
  // The directory member is initialized before the constructor body runs, so path() is already
  // valid here.
  explicit TempFile(std::string_view content) { test::WriteFile(path(), content); }
  std::string path() const { return dir_.Path("sentiment.json"); }

 private:
  test::TempDir dir_{"fq_sentiment"};
};

TEST(SentimentWords, BuiltinsHold52NegativeAnd5PositivePatterns) {
  const auto& words = BuiltinSentimentWords();
  ASSERT_TRUE(words.NegativeWords && words.PositiveWords);
  EXPECT_EQ(words.NegativeWords->size(), 52u);
  EXPECT_EQ(words.PositiveWords->size(), 5u);
  // The patterns are looked up as literal map keys, not matched, so any change to a pattern's text
  // makes at() throw.
  EXPECT_TRUE(words.NegativeWords->at(R"((^|[=\s\*]+)bad([=\s\*]+|$))"));
  EXPECT_TRUE(words.PositiveWords->at(R"((^|[=\s\*]+)set.*timeout)"));
}

TEST(SentimentWords, FileCases) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> content;  // nullopt: no file
    bool builtin;
    bool error;
    std::optional<size_t> negatives;  // nullopt: absent map
    std::optional<size_t> positives;
  };
  // A missing file gives the builtins without an error, while bad JSON or a wrong type gives the
  // builtins with one. A file that parses replaces both lists: with negatives alone the positive
  // map is absent, not builtin. An entry set to false still counts, hence 2 for oops and meh, and
  // the unknown key z is ignored.
  const Case cases[] = {
      {"missing file", std::nullopt, true, false, 52, 5},
      {"only negatives", R"({"negative_words": {"oops": true, "meh": false}})", false, false, 2,
       std::nullopt},
      {"both", R"({"negative_words": {"x": true}, "positive_words": {"y": true}, "z": 1})", false,
       false, 1, 1},
      {"empty object", "{}", false, false, std::nullopt, std::nullopt},
      {"malformed", R"({"negative_words": {"x": tru)", true, true, 52, 5},
      {"wrong value type", R"({"negative_words": {"x": "yes"}})", true, true, 52, 5},
      {"not an object", "[1,2]", true, true, 52, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the file's owner lives until the load below has finished.
    std::optional<TempFile> file;
    std::string path = "/nonexistent/dir/sentiment_words.json";
    if (c.content) {
      file.emplace(*c.content);
      path = file->path();
    }
    auto [words, err] = LoadSentimentWords(path);
    EXPECT_EQ(err.has_value(), c.error);
    // Keeps an absent map apart from an empty one, which a bare size of 0 could not do.
    auto size = [](const auto& m) -> std::optional<size_t> {
      return m ? std::optional<size_t>(m->size()) : std::nullopt;
    };
    EXPECT_EQ(size(words.NegativeWords), c.negatives);
    EXPECT_EQ(size(words.PositiveWords), c.positives);
  }
}

TEST(SentimentWords, UnreadableFileGivesBuiltinsAndTheError) {
  // A directory exists but cannot be read as a file, so unlike a missing path it must report an
  // error, and the builtins still come back with it.
  auto [words, err] = LoadSentimentWords(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(words.NegativeWords->size(), 52u);
}

TEST(NoOpServices, NamesAndAnswers) {
  EXPECT_EQ(NoOpThrottleManager().Name(), "NoOpThrottleManager");
  EXPECT_EQ(NoOpPodListener().Name(), "NoOpPodListener");
  EXPECT_EQ(NoOpPodCounter().Name(), "NoOpPodCounter");
  EXPECT_EQ(NoOpMetricColumnFilterConfigurator().Name(), "NoOpMetricColumnFilterConfigurator");
  EXPECT_EQ(NoOpReportIntervalConfigurator(std::chrono::seconds(2)).Name(),
            "NoOpReportIntervalConfigurator");
  EXPECT_EQ(NoOpAttributeProvider().Name(), "NoOpAttributeProvider");
  EXPECT_EQ(NoOpFQPusher().Name(), "NoOpFQPusher");

  NoOpThrottleManager throttle;
  EXPECT_FALSE(throttle.IsElasticThrottled() || throttle.IsInfluxThrottled() ||
               throttle.IsS3Throttled());
  EXPECT_TRUE(throttle.Start(Background()));

  NoOpPodListener pods;
  EXPECT_TRUE(pods.GetPodList().empty());
  EXPECT_TRUE(pods.GetPodMap().empty());
  EXPECT_TRUE(pods.GetRootControllerMap().empty());
  EXPECT_TRUE(pods.SubscribeToPodListener("x", true, false));
  EXPECT_TRUE(pods.UnsubscribeFromPodListener("x"));

  // One constructor argument serves as both the initial and the regular interval.
  NoOpReportIntervalConfigurator two(std::chrono::seconds(2));
  EXPECT_EQ(two.InitialReportInterval(), std::chrono::seconds(2));
  EXPECT_EQ(two.ReportInterval(), std::chrono::seconds(2));

  NoOpSelfConfigurationLoader loader;
  auto a = loader.Get();
  auto b = loader.Get();
  ASSERT_TRUE(a && b);
  // Each call makes a new configuration, so a caller that changes its own does not affect
  // another's.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->MetricReportConf, nullptr);

  NoOpMetricColumnFilterConfigurator columns;
  std::map<std::string, std::string> attrs = {{"k", "v"}};
  columns.DropAttributeColumns(attrs, "m");
  // The attributes are passed by reference and must come back untouched, since no column filter is
  // configured.
  EXPECT_EQ(attrs.size(), 1u);

  NoOpAttributeProvider provider;
  // Absence takes three forms here: no key, no hidden tags at all, and custom tags that exist but
  // are empty.
  EXPECT_EQ(provider.GetDummyKey("s"), std::nullopt);
  EXPECT_FALSE(provider.GetHiddenCustomTags("s").has_value());
  EXPECT_TRUE(provider.GetCustomTags("s").Tags.empty());

  EXPECT_EQ(FqacS3Payload().UniqueCode(), "S3_Fqac_Payload");
  EXPECT_EQ(HealthS3Payload().UniqueCode(), "S3_Health_Payload");
}

TEST(NoOpServices, BackendPusherAcceptsNoKind) {
  NoOpFQPusher pusher;
  const auto features = pusher.Features();
  // An unconfigured pusher must claim no kind of data, so a caller that asks first sends it
  // nothing. A push made anyway still reports success.
  for (std::string_view kind : {"metric", "fqac", "log", "alert", "health", "archive"}) {
    EXPECT_FALSE(features.Contains(kind)) << kind;
  }
  EXPECT_EQ(pusher.TotalBytes(), 0);
  EXPECT_TRUE(pusher.BatchPush(Observations{}));
  EXPECT_FALSE(pusher.GetArchiveStoreConf().has_value());
}

}  // namespace
}  // namespace fq::model
