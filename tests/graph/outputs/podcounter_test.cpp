// The graph's pod-count strategy: one "pod_count.value" item per namespace and controller, in one
// push through the backend pusher, an empty push for an empty table, the pusher's error returned.
#include "fq/graph/outputs/podcounter/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/item/typed.h"
#include "model/fake_run.h"

namespace fq::graph::outputs::podcounter {
namespace {

using ingest::discovery::kubernetes::PodCountStats;

class RecordingPusher final : public StoppablePusher {
 public:
  Result<void> BatchPush(const std::vector<item::Item*>& items,
                         const model::PushOptions& options) override {
    ++calls;
    last_options = options;
    pushed.clear();
    for (auto* i : items) pushed.push_back(i->DeepCopy());
    if (fail) return Errorf("backend down");
    return {};
  }
  model::Features Features() const override { return *model::NewFeaturesV3("metric"); }
  int64_t TotalBytes() const override { return 0; }
  std::string Name() const override { return "recording"; }
  Result<void> Stop(const Context&) override { return {}; }

  int calls = 0;
  bool fail = false;
  model::PushOptions last_options{true, true, true};
  item::Items pushed;
};

struct PodCountTest : ::testing::Test {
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
  static std::string Text(const ValueMap& m, std::string_view key) {
    const Value* v = m.Find(key);
    return v && v->AsText() ? std::string(*v->AsText()) : std::string("<absent>");
  }

  FakeClock clock;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
};

TEST_F(PodCountTest, OneItemPerControllerWithItsPodCountInOnePush) {
  PodCountStats stats;
  stats["shop"][{"web", "Deployment"}] = {"web-1", "web-2", "web-3"};
  stats["shop"][{"nightly", "CronJob"}] = {"nightly-1"};
  stats["tools"][{"idle", "StatefulSet"}] = {};
  ASSERT_TRUE(Make()->Report(stats));
  ASSERT_EQ(pusher->calls, 1);
  EXPECT_EQ(pusher->last_options, model::PushOptions{});
  ASSERT_EQ(pusher->pushed.size(), 3u);

  std::map<std::string, double> values;
  for (auto& it : pusher->pushed) {
    auto metric = factory->NewMetricItem(*it);
    ASSERT_TRUE(metric) << metric.error().message();
    EXPECT_EQ((*metric)->GetName(), "pod_count.value");
    EXPECT_EQ((*metric)->GetStatType(), "count");
    const ValueMap* fq = it->GetData()->Find(item::key::kFq)->AsMap();
    ASSERT_NE(fq, nullptr);
    EXPECT_EQ(Text(*fq, "tag"), "tag-1");
    EXPECT_EQ(Text(*fq, "config_id"), "cfg-1");
    EXPECT_EQ(Text(*fq, "host"), "node-host");
    EXPECT_EQ(Text(*fq, "src_type"), "K8s");
    auto value = (*metric)->GetValue();
    ASSERT_TRUE(value);
    values[Text(*fq, "k8s_namespace") + "/" + Text(*fq, "k8s_controller_kind") + "/" +
           Text(*fq, "k8s_controller_logical_name")] = *value;
  }
  EXPECT_THAT(values, ::testing::ElementsAre(::testing::Pair("shop/CronJob/nightly", 1.0),
                                             ::testing::Pair("shop/Deployment/web", 3.0),
                                             ::testing::Pair("tools/StatefulSet/idle", 0.0)));
}

TEST_F(PodCountTest, AnEmptyTablePushesAnEmptyBatchAndThePushersErrorComesBack) {
  auto strategy = Make();
  ASSERT_TRUE(strategy->Report({}));
  EXPECT_EQ(pusher->calls, 1);
  EXPECT_TRUE(pusher->pushed.empty());
  pusher->fail = true;
  auto failed = strategy->Report({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backend down");
}

}  // namespace
}  // namespace fq::graph::outputs::podcounter
