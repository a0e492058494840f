// The graph's pod-count strategy: one "pod_count.value" item per namespace and controller, in one
// push through the backend pusher, an empty push for an empty table, the pusher's error returned.
#include "fq/graph/outputs/podcounter/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/fake_run.h"
#include "support/recording_pusher.h"

namespace fq::graph::outputs::podcounter {
namespace {

using ingest::discovery::kubernetes::PodCountStats;

// GoogleTest builds a new fixture for each test, so the recording pusher starts without calls and
// a refusal set in one test can't reach the next.
struct PodCountTest : ::testing::Test {
  // The view gets the address of the fixture's clock, so a strategy made here must not outlive the
  // fixture. The pusher is shared, which lets a test read what the strategy pushed.
  std::shared_ptr<DefaultPodCounterStrategy> Make() {
    PodCountView view;
    view.fq_pusher = pusher;
    view.config_id = "cfg-1";
    view.tag = "tag-1";
    view.item_factory = factory;
    view.clock = &clock;
    view.hostname = [] { return std::string("node-host"); };
    return New(std::move(view));
  }
  // A missing key and a value that isn't text both give "<absent>", so a wrong field shows as a
  // readable mismatch instead of a null dereference, and stays distinct from an empty string.
  static std::string Text(const ValueMap& m, std::string_view key) {
    const Value* v = m.Find(key);
    return v && v->AsText() ? std::string(*v->AsText()) : std::string("<absent>");
  }

  FakeClock clock;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<test::RecordingPusher> pusher = std::make_shared<test::RecordingPusher>("metric");
};

TEST_F(PodCountTest, OneItemPerControllerWithItsPodCountInOnePush) {
  PodCountStats stats;
  stats["shop"][{"web", "Deployment"}] = {"web-1", "web-2", "web-3"};
  stats["shop"][{"nightly", "CronJob"}] = {"nightly-1"};
  // A controller without pods must still be reported, with the value 0, rather than left out.
  stats["tools"][{"idle", "StatefulSet"}] = {};
  ASSERT_TRUE(Make()->Report(stats));
  // Calls() holds one batch size per push, so a push for each namespace would show as 2 and 1
  // instead of a single 3.
  EXPECT_THAT(pusher->Calls(), ::testing::ElementsAre(3u)) << "one push for the whole table";
  EXPECT_EQ(pusher->LastOptions(), model::PushOptions{});

  // The map sorts by its joined key, so the expectation below doesn't depend on the order of the
  // items in the push. Three items giving three keys also rules out a controller reported twice.
  std::map<std::string, double> values;
  for (const Value& data : pusher->Data()) {
    const ValueMap* m = data.AsMap();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(*m, item::key::kName), "pod_count.value");
    ASSERT_NE(m->Find(item::key::kStatType), nullptr);
    EXPECT_EQ(m->Find(item::key::kStatType)->AsTagged(TextTag::kStatType), "count");
    const ValueMap* fq = m->Find(item::key::kFq)->AsMap();
    ASSERT_NE(fq, nullptr);
    EXPECT_EQ(Text(*fq, "tag"), "tag-1");
    EXPECT_EQ(Text(*fq, "config_id"), "cfg-1");
    EXPECT_EQ(Text(*fq, "host"), "node-host");
    EXPECT_EQ(Text(*fq, "src_type"), "K8s");
    const Value* value = m->Find(item::key::kValue);
    ASSERT_NE(value, nullptr);
    // A value that isn't a float becomes -1, which no pod count can be, so it fails the comparison
    // below.
    values[Text(*fq, "k8s_namespace") + "/" + Text(*fq, "k8s_controller_kind") + "/" +
           Text(*fq, "k8s_controller_logical_name")] = value->AsFloat64().value_or(-1);
  }
  EXPECT_THAT(values, ::testing::ElementsAre(::testing::Pair("shop/CronJob/nightly", 1.0),
                                             ::testing::Pair("shop/Deployment/web", 3.0),
                                             ::testing::Pair("tools/StatefulSet/idle", 0.0)));
}

TEST_F(PodCountTest, AnEmptyTablePushesAnEmptyBatchAndThePushersErrorComesBack) {
  auto strategy = Make();
  ASSERT_TRUE(strategy->Report({}));
  // One call of size 0, which is different from no call at all: the empty table still reaches the
  // pusher.
  EXPECT_THAT(pusher->Calls(), ::testing::ElementsAre(0u));
  // Set only after the first report has succeeded, so the same strategy is seen to work and then
  // to fail.
  pusher->Refuse("backend down");
  auto failed = strategy->Report({});
  ASSERT_FALSE(failed);
  // The whole message is compared, so the strategy may not wrap the pusher's error or add a
  // prefix.
  EXPECT_EQ(failed.error().message(), "backend down");
}

}  // namespace
}  // namespace fq::graph::outputs::podcounter
