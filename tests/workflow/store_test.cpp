// The metric store, its exposition views, alert hand-over, context sources, the store registry,
// the rule contexts and the static rate limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <thread>

#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/provider.h"
#include "workflow/fixture.h"

namespace fq::workflow::store {
namespace {

using namespace std::chrono_literals;
using metrics::histogram::KeyVal;

// Starts a store on a fresh engine. The providers are made in the constructor body because they
// need the views of e, by which time rules has been set by its own initializer.
struct StoreFixture {
  explicit StoreFixture(std::string name = "wf") {
    clusters = std::make_shared<DefaultClusterProvider>(*e.views->Store(), name);
    store = *NewProvider(*e.views->Store(), clusters, rules, e.run.health, {WithName(name)});
    EXPECT_TRUE(store->Start(Background()));
  }
  // Stopping also takes the name out of the process-wide registry, which is what lets the next
  // fixture use "wf" again.
  ~StoreFixture() { (void)store->Stop(Background()); }
  wftest::Engine e;
  std::shared_ptr<DefaultClusterProvider> clusters;
  std::shared_ptr<RuleContextLogProvider> rules = std::make_shared<RuleContextLogProvider>();
  std::shared_ptr<Provider> store;
};

// Takes nanoseconds since the epoch and cuts them down to whole seconds before formatting, so a
// fraction cannot show up in the text.
std::string Time(int64_t ns) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}",
                     std::chrono::time_point_cast<std::chrono::seconds>(
                         WallTime(std::chrono::duration_cast<WallTime::duration>(
                             std::chrono::nanoseconds(ns)))));
}

TEST(MetricStore, EnqueueKeepsTheFirstAttributesAndStampsSeconds) {
  StoreFixture f;
  // Two values under one name before a dequeue become one observation, with the last value and the
  // first attributes. The third field is a time in seconds, and the observation carries it in
  // nanoseconds.
  f.store->Enqueue({"a", 1, 0}, {{"k", "first"}});
  f.store->Enqueue({"a", 2, 1'700'000'000}, {{"k", "second"}});
  auto groups = f.store->DequeueAll();
  ASSERT_EQ(groups.Groups.size(), 1u);
  const auto& o = *groups.Groups[0]->Observations[0];
  EXPECT_EQ(*o.FloatValue, 2);
  EXPECT_EQ(o.Tags.at("k"), "first");
  EXPECT_EQ(o.TagsMetadata.at("k").Type, "metric_dimension");
  EXPECT_EQ(Time(o.Timestamp), "2023-11-14 22:13:20");
  EXPECT_TRUE(f.store->DequeueAll().Groups.empty()) << "the queue is emptied";

  // A time of 0 means that none was given, and the store stamps its own clock's current time.
  f.store->Enqueue({"b", 1, 0}, {});
  EXPECT_EQ(f.store->DequeueAll().Groups[0]->Observations[0]->Timestamp,
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                f.e.run.clock.Now().time_since_epoch())
                .count());
}

TEST(MetricStore, EnqueueAllReplacesAndPeekCopies) {
  StoreFixture f;
  f.store->EnqueueAll({{"a", 1}}, {{"k", "first"}});
  // In contrast to Enqueue, the later attributes win here.
  f.store->EnqueueAll({{"a", 2}}, {{"k", "second"}});
  auto peeked = *f.store->Peek();
  f.store->EnqueueAll({{"a", 3}}, {});
  EXPECT_EQ(peeked["a"]->Value, 2) << "a peek is a copy";
  EXPECT_EQ(peeked["a"]->Attrs, (std::vector<KeyVal>{{"k", "second"}}));
}

TEST(MetricStore, TheNameOverridePairRenamesInsteadOfTagging) {
  StoreFixture f;
  f.e.attributes->SetTags("wf|x.count", {});
  f.store->EnqueueAll({{"src|x.count", 1}},
                      {{std::string(metrics::histogram::kMetricNameOverrideKey), "renamed"}});
  auto groups = f.store->DequeueAll();
  ASSERT_EQ(groups.Groups.size(), 1u);
  // The override pair is taken out of the attributes and used as the group's name, with a dot
  // after it, so no tag is left.
  EXPECT_TRUE(groups.Groups[0]->Observations[0]->Tags.empty());
  EXPECT_EQ(groups.Groups[0]->Attributes->Name, "renamed.");
}

TEST(MetricStore, ThePrometheusView) {
  StoreFixture f;
  f.e.attributes->SetTags("fq|rule|h|File|app|errors.count", {{"team", "a"}});
  // A full name has six parts. The last one names the sample and the five before it become the
  // labels tag, metricType, host, sourceType and source; the store adds its own name as workflow,
  // and registered tags such as "team" are merged in.
  f.store->EnqueueAll({{"fq|rule|h|File|app|errors.count", 3},
                       {"fq|rule|h|File|app|latency.avg", 3},
                       {"fq|rule|h|K8s|pod|restarts.count", 1},
                       {"malformed|name", 1}},
                      {});
  // How a second value is merged depends on the suffix: the count adds up, 3 + 4 = 7, while the
  // average is replaced by 4.
  f.store->EnqueueAll({{"fq|rule|h|File|app|errors.count", 4}, {"fq|rule|h|File|app|latency.avg", 4}},
                      {});
  auto samples = f.store->PromStats();
  ASSERT_EQ(samples.size(), 3u) << "the malformed name is skipped, the rest shown";
  std::map<std::string, metrics::exp::PromMetric> by_name;
  for (auto& s : samples) by_name[s.Name] = s;
  EXPECT_EQ(by_name["errors.count"].Value, 7);
  EXPECT_EQ(by_name["latency.avg"].Value, 4);
  EXPECT_EQ(by_name["errors.count"].Labels,
            (std::map<std::string, std::string>{{"team", "a"},
                                                {"tag", "fq"},
                                                {"metricType", "rule"},
                                                {"host", "h"},
                                                {"sourceType", "File"},
                                                {"source", "app"},
                                                {"workflow", "wf"}}));
  // For the K8s source type the source is left out of the labels, although the name contains one.
  EXPECT_FALSE(by_name["restarts.count"].Labels.contains("source"));

  // At 20s only the average is refreshed. When the expiry runs at 31s, the other two names are 31s
  // old and go, while the average is 11s old and stays.
  f.e.run.clock.Advance(20s);
  f.store->EnqueueAll({{"fq|rule|h|File|app|latency.avg", 5}}, {});
  f.e.run.clock.Advance(11s);
  f.store->ExpirePromStats();
  samples = f.store->PromStats();
  ASSERT_EQ(samples.size(), 1u) << "only the name updated within 30 seconds stays";
  EXPECT_EQ(samples[0].Name, "latency.avg");
}

TEST(MetricStore, PublishesItsViewsWhileItRuns) {
  // Declared before the engine because its callbacks hold references to both vectors and must not
  // outlive them.
  std::vector<std::string> published, withdrawn;
  wftest::Engine e([&](RunViewsConfig& c) {
    c.prom_enabled = true;
    c.publish_prom = [&](std::string_view n, metrics::exp::PromFunc) { published.emplace_back(n); };
    c.unpublish_prom = [&](std::string_view n) { withdrawn.emplace_back(n); };
  });
  auto store = *NewProvider(*e.views->Store(),
                            std::make_shared<DefaultClusterProvider>(*e.views->Store(), "pub"),
                            nullptr, e.run.health, {WithName("pub")});
  // Counted before Start, so armed + 1 stands for the timer of the expiry task.
  const size_t armed = e.run.clock.Armed();
  ASSERT_TRUE(store->Start(Background()));
  EXPECT_THAT(published, ::testing::ElementsAre("pub", "pub_clusters"));
  ASSERT_TRUE(e.run.clock.WaitForArmed(armed + 1)) << "the expiry task ticks";
  ASSERT_TRUE(store->Stop(Background()));
  EXPECT_THAT(withdrawn, ::testing::ElementsAre("pub", "pub_clusters"));
  EXPECT_TRUE(e.run.log.Has("Store provider cleanup pub stopped"));
}

TEST(MetricStore, NamesAreUnique) {
  wftest::Engine e;
  auto cp = std::make_shared<DefaultClusterProvider>(*e.views->Store(), "x");
  // A name belongs to one store at a time. The second attempt fails and leaves the first store
  // registered under it.
  auto first = NewProvider(*e.views->Store(), cp, nullptr, e.run.health, {WithName("dup")});
  ASSERT_TRUE(first);
  auto second = NewProvider(*e.views->Store(), cp, nullptr, e.run.health, {WithName("dup")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "duplicate store provider registration with name dup");
  EXPECT_EQ(LookupProvider("dup"), *first);

  // Without WithName the store makes up a name of its own beginning with "store-", so unnamed
  // stores do not collide.
  auto a = *NewProvider(*e.views->Store(), cp, nullptr, e.run.health);
  auto b = *NewProvider(*e.views->Store(), cp, nullptr, e.run.health);
  EXPECT_NE(a->Name(), b->Name());
  EXPECT_THAT(a->Name(), ::testing::StartsWith("store-"));
  ASSERT_TRUE((*first)->Stop(Background()));
  EXPECT_EQ(LookupProvider("dup"), nullptr) << "a stopped store leaves the registry";
  EXPECT_TRUE(NewProvider(*e.views->Store(), cp, nullptr, e.run.health, {WithName("dup")}));
}

TEST(MetricStore, AnAlertWaitsForItsReceiverUntilTheStoreStops) {
  StoreFixture f;
  // The receiver needs its own thread, since EnqueueAlert does not return until someone takes the
  // alert. Joining it before the next part makes sure that no receiver is left to take the second
  // alert.
  std::thread reporter([&] {
    auto got = f.store->AlertsChannel().Receive(Background());
    EXPECT_TRUE(got);
  });
  EXPECT_TRUE(f.store->EnqueueAlert(Background(), std::make_shared<metrics::Alert>()));
  reporter.join();

  std::thread checker([&] {
    auto sent = f.store->EnqueueAlert(Background(), std::make_shared<metrics::Alert>());
    EXPECT_FALSE(sent) << "no receiver: the stop releases the hand-over";
  });
  ASSERT_TRUE(f.store->Stop(Background()));
  checker.join();
  // Read before the next call, so that the alert refused after the stop cannot affect the count.
  EXPECT_EQ(f.store->DroppedAlerts(), 1u);
  EXPECT_FALSE(f.store->EnqueueAlert(Background(), std::make_shared<metrics::Alert>()));
}

class Lines final : public ptypes::ContextProvider {
 public:
  explicit Lines(int n) : n_(n) {}
  std::vector<std::shared_ptr<model::Log>> Read() override {
    // The entries all point to one and the same Log, so tests can rely on the number of lines but
    // not on distinct contents.
    return std::vector<std::shared_ptr<model::Log>>(static_cast<size_t>(n_),
                                                    std::make_shared<model::Log>());
  }

 private:
  int n_;
};

TEST(MetricStore, ContextSources) {
  StoreFixture f;
  // An unknown source gives an empty list and a log line, not an error.
  EXPECT_TRUE(f.store->ReadContext("src").empty());
  EXPECT_TRUE(f.e.run.log.Has("Couldn't find context log provider for source: src"));
  f.store->RegisterContextSource("src", std::make_shared<Lines>(2));
  EXPECT_EQ(f.store->ReadContext("src").size(), 2u);
  f.store->UnRegisterContextSource("src");
  EXPECT_TRUE(f.store->ReadContext("src").empty());

  // Workflow and rule names are stored in lower case with underscores for spaces, so "My WF" is
  // found as "my_wf" and "Login Errors" as "login_errors".
  f.store->RegisterRuleContextSource("My WF", "src", "Login Errors", "desc", std::make_shared<Lines>(3));
  f.store->RegisterRuleContextSource("other", "src", "x", "", std::make_shared<Lines>(1));
  auto found = f.store->GetRuleContextSource("my_wf", "src", "login_errors");
  ASSERT_TRUE(found) << "both sides of the key are metric-friendly";
  EXPECT_EQ(found->LastLogs.size(), 3u);
  EXPECT_EQ(found->Description, "desc");
  EXPECT_FALSE(f.store->GetRuleContextSource("my_wf", "other-src", "login_errors"));
  // Removal goes by source alone, so it takes the rules of both workflows with it.
  f.store->UnRegisterRuleContextSource("src");
  EXPECT_FALSE(f.store->GetRuleContextSource("my_wf", "src", "login_errors"));
  EXPECT_FALSE(f.store->GetRuleContextSource("other", "src", "x"));
  EXPECT_EQ(f.rules->Name(), "rule-provider");
}

TEST(StaticRateLimits, UnknownNamesHaveNoLimit) {
  StaticRateLimitProvider p;
  // The provider does not fill in kDefaultStaticRateLimit for an unknown name; it returns nothing,
  // so a caller can tell a missing limit from one that was set.
  EXPECT_FALSE(p.GetStaticRateLimit("x"));
  p.SetStaticRateLimit("x", 416);
  EXPECT_EQ(p.GetStaticRateLimit("x"), 416);
  EXPECT_EQ(kDefaultStaticRateLimit, 200);
}

TEST(ClusterProviderFactory, AggregatorModeNeedsTheAggregatorStore) {
  wftest::Engine e([](RunViewsConfig& c) { c.agent_mode = "aggregator"; });
  // Aggregator mode without a factory is an error; it does not fall back to the default provider.
  auto none = NewClusterProvider(*e.views->Store(), "wf");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("no aggregator cluster store"));
  // The factory hands back an ordinary default provider, because what counts here is that a
  // factory is given, not which provider it makes.
  const AggregatorClusterStoreFactory aggregator =
      [](const StoreView& rt, const std::string& wf, std::shared_ptr<model::EventManager>)
      -> Result<std::shared_ptr<ClusterProvider>> {
    return std::make_shared<DefaultClusterProvider>(rt, wf);
  };
  EXPECT_TRUE(NewClusterProvider(*e.views->Store(), "wf", aggregator));
  // An engine in its default mode needs no factory and gets the default provider.
  wftest::Engine local;
  EXPECT_TRUE(std::dynamic_pointer_cast<DefaultClusterProvider>(
      *NewClusterProvider(*local.views->Store(), "wf")));
}

}  // namespace
}  // namespace fq::workflow::store
