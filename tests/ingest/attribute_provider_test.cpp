/*
 * Checks how the attribute provider registers, merges, serves and deletes the custom tags of a
 * source. A fixture gives each test a provider on a fake clock with a capturing logger and an
 * event manager that records what is emitted, so results show up as returned tags, log lines and
 * event order. Deletion is tested in two ways: by calling DeleteMarked with chosen times, and by
 * advancing the clock until the provider's own background task does it. The second way crosses
 * threads, so it waits for timers to be armed first and polls for the event afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/ingest/attributes/provider.h"
#include "support/capture_logger.h"

namespace fq::ingest::attributes {
namespace provider_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every emitted event in order, in the emitting task.
class RecordingEvents final : public model::EventManager {
 public:
  // Stores "type:scope". The lock is needed because the provider's deletion task emits from its
  // own thread while the test reads Seen.
  bool Emit(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(e.Type) + ":" + e.Scope);
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

model::TagsData Tags(std::map<std::string, std::string> tags) {
  model::TagsData t;
  for (const auto& [k, v] : tags) t.Add(k, v, "enrichment");
  return t;
}

struct Fixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Declared last, so the provider is built after the logger, clock and events it is given and is
  // released before they are.
  std::shared_ptr<Provider> p;
  explicit Fixture(Duration expire = 10min) {
    p = NewProvider(log, clock, {.expire = expire, .events = events});
  }
  ~Fixture() { (void)p->Stop(Context()); }
};

TEST(AttributeProvider, TagsAreServedAsSoonAsTheyAreRegisteredAndMergeByKey) {
  Fixture f;
  EXPECT_EQ(f.p->Name(), "attribute-provider");
  EXPECT_THAT(f.p->GetCustomTags("src").Tags, IsEmpty());
  f.p->RegisterCustomTags("src", Tags({{"team", "core"}, {"env", "dev"}}));
  f.clock.Advance(1s);
  EXPECT_EQ(f.p->GetCustomTags("src").Tags.at("team"), "core") << "no wait for the cache";
  // The second registration adds to the first: env turns from dev to prod, while team, not named
  // again, stays. Metadata ends with one entry per key, two rather than three.
  f.p->RegisterCustomTags("src", Tags({{"env", "prod"}}));
  f.clock.Advance(1s);
  auto tags = f.p->GetCustomTags("src");
  EXPECT_EQ(tags.Tags, (std::map<std::string, std::string>{{"env", "prod"}, {"team", "core"}}));
  EXPECT_EQ(tags.Metadata.size(), 2u);
  EXPECT_EQ(f.p->GetDummyKey("src"), DummyKeyOf("src"));
  EXPECT_EQ(DummyKeyOf("src"), "src|dummy.3c336d69-0562-4a19-b067-507fe1e8b449");
  EXPECT_THAT(f.events->Seen(),
              ElementsAre("register-custom-tags:src", "register-custom-tags:src"));
}

TEST(AttributeProvider, MetricAttributesCarryTheSourcesIdentityAndTags) {
  Fixture f;
  // The source itself contains both '|' and '.', so a key such as "...app.log|Error Count.count"
  // comes apart correctly only at its last '|' and the last '.' after it.
  const std::string source = "t|h|File|app|/var/log/app.log";
  f.p->RegisterCustomTags(source, Tags({{"team", "core"}}));
  auto a = f.p->Get(source + "|Error Count.count");
  EXPECT_EQ(a.Source, source);
  EXPECT_EQ(a.StatType, "count");
  EXPECT_EQ(a.CustomTags.at("team"), "core");
  EXPECT_FALSE(a.Name.empty());
}

TEST(AttributeProvider, AnUnregisteredSourceIsDeletedOneLifetimeLaterUnlessItRegistersAgain) {
  Fixture f;
  f.p->RegisterCustomTags("a", Tags({{"k", "v"}}));
  f.p->RegisterHiddenCustomTags("a", {{"annotation", "x"}});
  f.p->RegisterCustomTags("b", Tags({{"k", "v"}}));
  // The fake clock does not move in this test, so t0 is also the moment at which both sources are
  // unregistered.
  const WallTime t0 = f.clock.Now();
  f.p->UnregisterSource("a");
  f.p->UnregisterSource("b");
  f.p->RegisterCustomTags("b", Tags({{"k", "w"}}));  // cancels b's deletion
  f.p->DeleteMarked(t0 + 10min);
  EXPECT_TRUE(f.p->GetHiddenCustomTags("a")) << "kept for the whole lifetime";
  // The bound is strict: a pass at exactly t0 + 10min keeps the source, one a millisecond later
  // deletes it.
  f.p->DeleteMarked(t0 + 10min + 1ms);
  EXPECT_FALSE(f.p->GetHiddenCustomTags("a"));
  auto seen = f.events->Seen();
  // The size is asserted first because the next check steps back two places from the end. Hidden
  // tags are reported before the ordinary ones.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(seen.end() - 2, seen.end()),
              ElementsAre("unregister-hidden-custom-tags:a", "unregister-custom-tags:a"));
  EXPECT_EQ(f.p->GetCustomTags("b").Tags.at("k"), "w");
  EXPECT_TRUE(f.log.Has("Source tags for a is deleted"));
}

TEST(AttributeProvider, TheDeletionTaskTicksEveryFifthOfTheLifetime) {
  // Two lifetimes show that the tick follows the setting: 10min ticks every 2min and 40min every
  // 8min, so six ticks reach 12min and 48min.
  for (Duration expire : {Duration(10min), Duration(40min)}) {
    SCOPED_TRACE(expire.count());
    Fixture f(expire);
    f.p->RegisterCustomTags("a", Tags({{"k", "v"}}));
    f.p->UnregisterSource("a");
    // Both timers must be armed before the clock moves; a task that armed its timer later would
    // miss the ticks already passed.
    ASSERT_TRUE(f.clock.WaitForArmed(2)) << "the cache's sweeper and the deletion task";
    // Tick by tick to just past the lifetime: the first tick after it deletes.
    for (int i = 0; i < 6; ++i) f.clock.Advance(expire / 5);
    // Advancing the clock only wakes the task. Its event comes some real time later, so the test
    // polls for up to 20 seconds and leaves as soon as the event is last in the list.
    bool deleted = false;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !deleted && std::chrono::steady_clock::now() < end;) {
      auto seen = f.events->Seen();
      deleted = !seen.empty() && seen.back() == "unregister-custom-tags:a";
      if (!deleted) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(deleted);
  }
}

}  // namespace provider_test
}  // namespace fq::ingest::attributes
