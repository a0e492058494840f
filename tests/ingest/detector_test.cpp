/*
 * Runs the detector that finds new sources in the messages of a parent source, with fakes for the
 * controller, the aggregator and the event bus. The Fixture starts a detector and registers two
 * pipeline templates for one parent; Detect then hands it a message under that parent's group
 * name. A new source leads to one pipeline per template and a single ingester, which later
 * messages of the same source share. The tests follow a source from its mapped values through
 * pipeline creation to its removal by idle time or with its parent. Time is a fake clock, so
 * nothing expires until a test advances it.
 */
#include "fq/ingest/detection/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fq/ingest/attributes/provider.h"
#include "support/capture_logger.h"

namespace fq::ingest::detection {
namespace detector_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Drops its messages. Tests compare the pointers to these ingesters to tell whether two detections
// gave the same source.
class NamedIngester final : public model::Ingester {
 public:
  explicit NamedIngester(std::string name) : name_(std::move(name)) {}
  void Ingest(const model::Message&) override {}
  std::string Name() const override { return name_; }
  Result<void> Stop(const Context&) override { return Ok(); }

 private:
  std::string name_;
};

// Records the pipelines it is given; `fail_add` refuses them.
class FakeController final : public model::PipelineController {
 public:
  Result<std::shared_ptr<model::MessageChannel>> Add(const model::PipelineDef& def) override {
    // One test detects from a second thread while the first goes on, so the fake guards its
    // records.
    std::lock_guard lock(mu);
    // Refused before anything is recorded, so `added` holds only the pipelines that were accepted.
    if (fail_add) return Errorf("workflow: %s not registered to pipeline", def.Workflow);
    added.push_back(def);
    return std::make_shared<model::MessageChannel>(1);
  }
  Result<std::shared_ptr<model::Ingester>> CreateIngester(
      const model::PipelineDef& def, std::shared_ptr<model::MessageChannel>) override {
    std::lock_guard lock(mu);
    // Counted apart from the pipelines, because a source with two pipelines must still get one
    // ingester.
    ++ingesters;
    return std::make_shared<NamedIngester>(def.Source.Name());
  }
  void Remove(const model::PipelineDef& def) override {
    std::lock_guard lock(mu);
    // One entry per pipeline, so a source made from two templates adds two when it goes.
    removed.push_back(def.Name());
  }
  std::mutex mu;
  bool fail_add = false;
  std::vector<model::PipelineDef> added;
  std::vector<std::string> removed;
  int ingesters = 0;
};

// An aggregator that fails, or hangs until its context ends.
class FakeAggregator final : public Announcer {
 public:
  // Adding and removing end in the same helper and both give an error, so a detection that
  // succeeds has done so in spite of the aggregator.
  Result<void> AddPipelineDef(const Context& ctx, const Announcement& a) override {
    return Answer(ctx, "add " + a.Source.Type);
  }
  Result<void> RemovePipelineDef(const Context& ctx, const Announcement& a) override {
    return Answer(ctx, "remove " + a.Source.Type);
  }
  std::atomic<bool> hang{false};
  // A promise can be set only once, and a second set_value would throw; the call count in Answer
  // guards against that.
  std::promise<void> entered;
  std::atomic<int> calls{0};

 private:
  // With `hang` set, the first call signals `entered` and blocks until its context ends; later
  // calls fail at once. The count goes up even when not hanging, so a test must set `calls` back
  // to 0 before it asks for a hang.
  Result<void> Answer(const Context& ctx, const std::string&) {
    if (calls.fetch_add(1) == 0 && hang) {
      entered.set_value();
      ctx.Done().Wait();
      return Errorf("context deadline exceeded");
    }
    return Errorf("aggregator unavailable");
  }
};

class FakeEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData&) override { return true; }
  Result<void> Subscribe(std::string_view type, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    // A refused subscription is not recorded.
    if (fail) return Errorf("bus closed");
    subscribed.push_back(std::string(type));
    return Ok();
  }
  void Unsubscribe(std::string_view type, std::string_view, const model::Subscriber&) override {
    unsubscribed.push_back(std::string(type));
  }
  bool fail = false;
  std::vector<std::string> subscribed, unsubscribed;
};

model::SourceDetection Detection(std::string type, std::string mode,
                                 std::map<std::string, std::string> mappings) {
  // The result is dereferenced unchecked, so a case has to pass a type, mode and mappings that the
  // constructor accepts.
  return *model::NewSourceDetection(std::move(type), false, std::move(mode), mappings);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  // This is a view and not a copy, so the text must outlive the call that reads it.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

model::FilterDef Filter(std::string type) {
  model::FilterDef f;
  f.Name = type;
  f.Type = type;
  return f;
}

// Members are destroyed in reverse order, so the log and the clock come first: the provider and
// the detector are built on them and must go before they do.
struct Fixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<attributes::Provider> provider = attributes::NewProvider(log, clock, {});
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeAggregator> aggregator = std::make_shared<FakeAggregator>();
  std::shared_ptr<DynamicSourceDetector> d;
  model::SourceDef parent;

  explicit Fixture(DetectorOptions options = {}, bool processor = false) {
    // The template lookups, attributes and pipelines of each test meet in this one detector. Its
    // construction is not checked, as a failure here would leave nothing to test.
    d = *NewDynamicSourceDetector({.logger = &log,
                                   .clock = &clock,
                                   .attributes = provider,
                                   .events = events,
                                   .host = "h1",
                                   .tag = "t1",
                                   .processor = processor,
                                   .aggregator = aggregator},
                                  options);
    // Must come before the templates are registered, because a detector that is not started
    // refuses them.
    d->Start(controller);
    parent.Type = "Port";
    parent.Protocol = "tcp";
    parent.Port = 4000;
    parent.Tag = "t1";
    parent.Host = "h1";
    parent.Attributes = {{"env", "prod"}};
    // The two source-detection entries are there for the trimming test: only what follows the
    // first one goes to a detected source, and the second one is left out. Of these five, regex
    // and json remain.
    parent.FilterDefs = {Filter("mask"), Filter("source-detection"), Filter("regex"),
                         Filter("source-detection"), Filter("json")};
    // The two templates share the parent source and the rule name and differ only in workflow, so
    // each detected source should give two pipelines.
    model::PipelineDef a, b;
    a.Workflow = "wf1";
    a.Rule.Name = "r1";
    a.Source = parent;
    b = a;
    b.Workflow = "wf2";
    EXPECT_TRUE(d->RegisterPipelineDefs({a, b}));
  }
  // The detector is stopped before the provider it was given.
  ~Fixture() {
    (void)d->Stop(Context());
    (void)provider->Stop(Context());
  }
  Result<model::RegisteredSource> Detect(const model::SourceDetection& det, std::string_view msg,
                                         bool from_parent = false) {
    // Templates are looked up by the parent's group name, so this key has to match the source
    // registered in the constructor.
    return d->RegisterIfNewSrc(Bytes(msg), det, parent.GroupName(), from_parent);
  }
};

// Leaves out the attributes, host, tag and aggregator, which is enough for tests that start and
// stop a detector but detect nothing.
DetectorRuntime Bare(runtime::Logger& log, Clock& clock, std::shared_ptr<FakeEvents> events) {
  DetectorRuntime rt;
  rt.logger = &log;
  rt.clock = &clock;
  rt.events = std::move(events);
  return rt;
}

TEST(Detector, RefusesWorkBeforeStartAndAfterStop) {
  test::CaptureLogger log;
  FakeClock clock;
  auto events = std::make_shared<FakeEvents>();
  auto d = *NewDynamicSourceDetector(Bare(log, clock, events));
  EXPECT_EQ(d->Name(), "dynamic-source-detector");
  // The subscription is made by the constructor, before Start.
  EXPECT_THAT(events->subscribed, ElementsAre("pipeline-def-removed"));
  auto det = Detection("Docker", "json", {});
  EXPECT_EQ(d->RegisterPipelineDefs({}).error().message(),
            "unable to register workflow since source detector is not started");
  EXPECT_EQ(d->RegisterIfNewSrc(Bytes("{}"), det, "k", false).error().message(),
            "unable to parse log and obtain ingester since source detector is not started");
  d->Start(std::make_shared<FakeController>());
  EXPECT_TRUE(d->RegisterPipelineDefs({}));
  EXPECT_TRUE(d->Stop(Context()));
  // Stopping twice succeeds, and the check below shows that the second call doesn't unsubscribe
  // again.
  EXPECT_TRUE(d->Stop(Context()));
  EXPECT_THAT(events->unsubscribed, ElementsAre("pipeline-def-removed"));
  EXPECT_FALSE(d->RegisterPipelineDefs({}));

  // Without the removal event the children of a removed parent would stay behind, so a failed
  // subscription fails the construction.
  events->fail = true;
  auto failed = NewDynamicSourceDetector(Bare(log, clock, events));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to subscribe for pipeline def removed event, err: bus closed");
}

TEST(Detector, JSONMappingsBuildTheSourceDefinition) {
  struct Case {
    std::string name, type;
    std::map<std::string, std::string> mappings;
    std::string message;
    // Called without a null test when a case succeeds, so it may be null only where `error` is
    // set.
    std::function<void(const model::SourceDef&)> check;
    std::string error;
  };
  // A mapping's value is a path into the message: "files.1" is the second element of the array,
  // and an escaped dot finds the key "a.b" and not the nested one. A lone dash is taken as the
  // value itself. Only text counts as found, so {"id":5} is refused. The K8s file path may be
  // missing where the pod name may not, and a custom source needs just one of its mappings to
  // match.
  const Case cases[] = {
      {"docker",
       "Docker",
       {{"docker_container_id", "id"}, {"docker_container_image", "img.name"}},
       R"({"id":"abc123","img":{"name":"nginx"}})",
       [](const model::SourceDef& s) {
         EXPECT_EQ(s.Type, "Docker");
         EXPECT_EQ(s.ContainerID, "abc123");
         EXPECT_EQ(s.ContainerImage, "nginx");
         EXPECT_EQ(s.Host, "h1");
         EXPECT_EQ(s.Tag, "t1");
       },
       ""},
      {"dash and escaped dot",
       "Docker",
       {{"docker_container_id", "-"}, {"docker_container_image", R"(a\.b)"}},
       R"({"a.b":"top","a":{"b":"nested"}})",
       [](const model::SourceDef& s) {
         EXPECT_EQ(s.ContainerID, "-");
         EXPECT_EQ(s.ContainerImage, "top");
       },
       ""},
      {"array index",
       "File",
       {{"file_path", "files.1"}, {"file_glob_path", "-"}},
       R"({"files":["/a","/b"]})",
       [](const model::SourceDef& s) { EXPECT_EQ(s.Path, "/b"); },
       ""},
      {"number is missing",
       "Docker",
       {{"docker_container_id", "id"}, {"docker_container_image", "-"}},
       R"({"id":5})",
       nullptr,
       R"(expected mapping for "docker_container_id" for source type "Docker")"},
      {"k8s optional path",
       "K8s",
       {{"k8s_namespace", "ns"},
        {"k8s_pod_name", "pod"},
        {"k8s_container_name", "c"},
        {"k8s_container_image", "i"},
        {"k8s_logfile_path", "nope"}},
       R"({"ns":"default","pod":"p1","c":"app","i":"img"})",
       [](const model::SourceDef& s) {
         EXPECT_EQ(s.PodName, "p1");
         EXPECT_EQ(s.Path, "");
       },
       ""},
      {"k8s pod name missing",
       "K8s",
       {{"k8s_namespace", "ns"},
        {"k8s_pod_name", "pod"},
        {"k8s_container_name", "c"},
        {"k8s_container_image", "i"}},
       R"({"ns":"default","c":"app","i":"img"})",
       nullptr,
       R"(expected mapping for "k8s_pod_name" for source type "K8s")"},
      {"custom keeps what it finds",
       "Custom",
       {{"team", "t"}, {"svc", "s"}, {"zone", "z"}},
       R"({"s":"api"})",
       [](const model::SourceDef& s) {
         EXPECT_EQ(s.Type, "Custom");
         EXPECT_EQ(s.MetadataFields, (std::map<std::string, std::string>{{"svc", "api"}}));
       },
       ""},
      {"custom finds nothing",
       "Custom",
       {{"team", "t"}},
       R"({})",
       nullptr,
       R"(expected value(s) according to mapping(s) for source type "Custom")"},
      {"not json",
       "Docker",
       {},
       "plain",
       nullptr,
       R"(failed to parse given message for source detection with mode "json", err: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own detector, so a source found earlier can't turn a new one into a known
    // one.
    Fixture f;
    auto got = f.Detect(Detection(c.type, "json", c.mappings), c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->ingester);
      // A null ingester is also a valid answer, meaning that nothing was detected, so the success
      // of the call alone would prove little.
      EXPECT_TRUE(got->is_new);
      c.check(*got->source);
      EXPECT_EQ(got->source->ParentSourceName, f.parent.ShortName());
      EXPECT_EQ(got->source->ParentGroupName, f.parent.ShortGroupName());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      // The mapping must fail before any pipeline is handed to the controller.
      EXPECT_THAT(f.controller->added, IsEmpty());
    }
  }
}

TEST(Detector, RegexAndAttributeModes) {
  Fixture f;
  // The value is whatever the group named `field` captures. For "img=;" the image pattern matches
  // while its optional group takes no part, which gives an empty image and not an error.
  auto regex = Detection("Docker", "regex",
                         {{"docker_container_id", "id=(?P<field>\\w+)"},
                          {"docker_container_image", "img=(?P<field>\\w+)?;"},
                          {"docker_container_name", "-"}});
  auto got = f.Detect(regex, "id=c1 img=;");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source->ContainerID, "c1");
  EXPECT_EQ(got->source->ContainerImage, "");  // the group took no part
  auto tags = f.provider->GetCustomTags(got->source->GroupName()).Tags;
  // The dash given as the container's name ends up as a custom tag of the new source.
  EXPECT_EQ(tags["containerName"], "-");
  EXPECT_EQ(tags["env"], "prod");  // the parent's attributes
  EXPECT_TRUE(tags.contains("logicalSource"));
  EXPECT_EQ(f.provider->GetCustomTags(got->source->GroupName()).Metadata["env"].Type, "source");
  // With no match there is no value for the container ID, so the detection fails.
  EXPECT_FALSE(f.Detect(regex, "nothing here"));

  model::TagsData parent_tags;
  // In attribute mode the mapping names a tag of the parent, so this has to be registered under
  // the parent's group before detecting.
  parent_tags.Add("cid", "from-tags", "source");
  f.provider->RegisterCustomTags(f.parent.GroupName(), parent_tags);
  auto attr = Detection("Docker", "attribute",
                        {{"docker_container_id", "cid"}, {"docker_container_image", "-"}});
  auto a1 = f.Detect(attr, "ignored");
  // The text differs from the first message, yet the source is the same, because the values come
  // from the parent's tags alone.
  auto a2 = f.Detect(attr, "also ignored");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->source->ContainerID, "from-tags");
  EXPECT_TRUE(a1->is_new);
  EXPECT_FALSE(a2->is_new);
  EXPECT_EQ(a1->ingester, a2->ingester);
}

TEST(Detector, CraftsOnePipelinePerTemplateWithTrimmedFilters) {
  Fixture f;
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  auto first = f.Detect(det, R"({"id":"c1"})", true);
  ASSERT_TRUE(first) << first.error().message();
  // One pipeline for each of the two registered templates, in the order they were registered.
  ASSERT_THAT(f.controller->added, SizeIs(2));
  EXPECT_EQ(f.controller->ingesters, 1);
  const model::PipelineDef& pd = f.controller->added[0];
  EXPECT_EQ(pd.Workflow, "wf1");
  EXPECT_EQ(f.controller->added[1].Workflow, "wf2");
  ASSERT_THAT(pd.Source.FilterDefs, SizeIs(2));
  // The parent has mask, source-detection, regex, source-detection and json. What comes up to the
  // first source-detection is cut, and the later one is dropped, so a child doesn't start
  // detecting by itself.
  EXPECT_EQ(pd.Source.FilterDefs[0].Type, "regex");
  EXPECT_EQ(pd.Source.FilterDefs[1].Type, "json");
  // The link to the parent travels with the pipeline definition.
  ASSERT_TRUE(pd.ParentSource);
  EXPECT_EQ(pd.ParentSource->Name(), f.parent.Name());
  // The detected source's own definitions become templates under its group.
  EXPECT_EQ(f.d->TemplateCount(first->source->GroupName()), 2u);

  auto again = f.Detect(det, R"({"id":"c1"})");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  // The same pointer comes back, so messages of one source all go to one ingester.
  EXPECT_EQ(again->ingester, first->ingester);
  EXPECT_THAT(f.controller->added, SizeIs(2));

  // Unknown parent key: nothing to do.
  auto none = f.d->RegisterIfNewSrc(Bytes(R"({"id":"c1"})"), det, "other", false);
  // An unknown key is a success without an ingester, so callers must test the ingester as well as
  // the result.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ingester);
  // A source type without converters: nothing to do either.
  model::SourceDetection unknown = det;
  unknown.SourceType = "Other";
  auto nothing = f.Detect(unknown, R"({"id":"c1"})");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->ingester);
  EXPECT_THAT(f.controller->added, SizeIs(2));
}

// Messages of a known source get the definition their own values and the parent's current
// logical source give, though the source is found without building one.
TEST(Detector, AKnownSourceAnswersWithTheDefinitionOfTheMessage) {
  Fixture f;
  auto det = Detection("K8s", "json",
                       {{"k8s_namespace", "ns"},
                        {"k8s_pod_name", "pod"},
                        {"k8s_container_name", "c"},
                        {"k8s_container_image", "img"}});
  // The parent's logical source is read from its tags, so it is set before the first detection.
  model::TagsData logical;
  logical.Add("logicalSource", "before", "source");
  f.provider->RegisterCustomTags(f.parent.GroupName(), logical);
  // The two messages differ only in the image tag, which must change the definition returned but
  // not the source found.
  const std::string v1 = R"({"ns":"n","pod":"p","c":"app","img":"app:1"})";
  const std::string v2 = R"({"ns":"n","pod":"p","c":"app","img":"app:2"})";
  auto first = f.Detect(det, v1);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->source->ParentLogicalSource, "before");
  // The image is no part of the source's name: the same source, the message's own image.
  auto other = f.Detect(det, v2);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->is_new);
  EXPECT_EQ(other->ingester, first->ingester);
  // A definition remembered from the first message would still say app:1.
  EXPECT_EQ(other->source->ContainerImage, "app:2");
  // Going back to the first message checks that the second one did not overwrite what later
  // answers are made from.
  auto again = f.Detect(det, v1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source->ContainerImage, "app:1");
  EXPECT_EQ(again->source->Name(), first->source->Name());

  // The tags are registered again under the same group, as if the parent had been given new
  // attributes while its child was running.
  logical.Tags["logicalSource"] = "after";
  f.provider->RegisterCustomTags(f.parent.GroupName(), logical);
  auto later = f.Detect(det, v1);
  ASSERT_TRUE(later);
  // A change in the parent's logical source shows in the definition, and the source keeps its
  // ingester.
  EXPECT_EQ(later->ingester, first->ingester);
  EXPECT_EQ(later->source->ParentLogicalSource, "after");
  // Detections with another image and another logical source have passed by now, and none of them
  // made a second ingester.
  EXPECT_EQ(f.controller->ingesters, 1);
  // A message the plain reading refuses is read in full: invalid UTF-8 elsewhere in it is
  // repaired, and its source found all the same.
  auto repaired = f.Detect(det, "{\"ns\":\"n\",\"pod\":\"p\",\"c\":\"app\",\"img\":\"app:1\",\"log\":\"\xff\"}");
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(repaired->ingester, first->ingester);
  EXPECT_EQ(repaired->source->ContainerImage, "app:1");
  // A message that is no JSON still fails, though its parent's sources are known.
  auto broken = f.Detect(det, R"({"ns":)");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(),
              HasSubstr("failed to parse given message for source detection with mode \"json\""));
}

TEST(Detector, FailedPipelineAddRecordsNothingAndTriesAgain) {
  Fixture f;
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  // The controller turns down the pipelines after the values were mapped, so this tests what is
  // left behind when a detection fails halfway.
  f.controller->fail_add = true;
  auto got = f.Detect(det, R"({"id":"c1"})");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              HasSubstr("failed to create pipeline definition for new source type, err: "));
  EXPECT_THAT(f.d->DetectedSources(), IsEmpty());
  f.controller->fail_add = false;
  auto retry = f.Detect(det, R"({"id":"c1"})");
  ASSERT_TRUE(retry);
  // Had the failed attempt been recorded, the retry would be taken for a known source and never
  // get its pipelines.
  EXPECT_TRUE(retry->is_new);
}

TEST(Detector, EvictionAndReDetectionDoNotGrowTemplates) {
  // Passes run here only: the task's ticks are a day apart.
  Fixture f({.time_to_live = 60s, .eviction_tick = 24h});
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  std::string group;
  // Three rounds of the same source show whether templates or pipelines pile up each time it is
  // found again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto got = f.Detect(det, R"({"id":"c1"})");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_new);
    group = got->source->GroupName();
    f.clock.Advance(59s);
    ASSERT_TRUE(f.Detect(det, R"({"id":"c1"})"));  // pushes the eviction back
    f.clock.Advance(59s);
    // The source was last seen 59 s ago, though it was created 118 s ago, so it stays: the time to
    // live runs from the latest message.
    f.d->Evict();
    EXPECT_THAT(f.d->DetectedSources(), SizeIs(1));
    // Now it has been idle for exactly 60 s, which is already enough to evict it.
    f.clock.Advance(1s);
    f.d->Evict();
    EXPECT_THAT(f.d->DetectedSources(), IsEmpty());
    // The child's own templates must go with it, or each new detection would add two more.
    EXPECT_EQ(f.d->TemplateCount(group), 0u);
  }
  // Three rounds with two pipelines each.
  EXPECT_THAT(f.controller->removed, SizeIs(6));
  // Evicting a child leaves the parent's templates alone, which is why the next round can detect
  // it again.
  EXPECT_EQ(f.d->TemplateCount(f.parent.GroupName()), 2u);
}

TEST(Detector, EvictionTaskRunsOnTheClock) {
  // The tick is left at its default, so the eviction task does the work here and Evict is not
  // called by the test.
  Fixture f({.time_to_live = 5s});
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  ASSERT_TRUE(f.Detect(det, R"({"id":"c1"})"));
  // Ticks the task has not taken yet are dropped, so the clock moves on until a pass has run
  // after the time to live; each step waits a little for the pass's outcome.
  auto gone = [&] {
    // Polls in real time, for about 50 ms at least, because the pass runs on another thread after
    // the fake clock has moved.
    for (int i = 0; i < 50; ++i) {
      if (f.d->DetectedSources().empty()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (int i = 0; i < 120 && !f.d->DetectedSources().empty(); ++i) {
    // Advancing before the task has its timer set would move the time with nobody waiting for it.
    ASSERT_TRUE(f.clock.WaitForArmed(1));
    f.clock.Advance(1s);
    // Steps count from 0, so after step 4 the clock has moved 5 s, the whole time to live. Before
    // that no eviction is due and waiting for one would only cost time.
    if (i >= 4 && gone()) break;
  }
  EXPECT_THAT(f.d->DetectedSources(), IsEmpty());
}

TEST(Detector, ParentRemovalRemovesItsChildren) {
  Fixture f;
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  ASSERT_TRUE(f.Detect(det, R"({"id":"c1"})"));
  ASSERT_TRUE(f.Detect(det, R"({"id":"c2"})"));
  // A parent with a different port, whose removal must not touch the children of this one.
  model::PipelineDef other;
  other.Source.Type = "Port";
  other.Source.Port = 1;
  f.d->ProcessEvent({std::string(model::kPipelineDefRemovedEvent), "", other});
  // An added event is ignored, even though it carries the pipeline of a detected source.
  f.d->ProcessEvent({std::string(model::kPipelineDefAddedEvent), "", f.controller->added[0]});
  EXPECT_THAT(f.d->DetectedSources(), SizeIs(2));
  // Only the source is filled in, so the children are found by their parent source and not by
  // workflow or rule.
  model::PipelineDef removed;
  removed.Source = f.parent;
  f.d->ProcessEvent({std::string(model::kPipelineDefRemovedEvent), "", removed});
  EXPECT_THAT(f.d->DetectedSources(), IsEmpty());
  // Two children with two pipelines each.
  EXPECT_THAT(f.controller->removed, SizeIs(4));
}

TEST(Detector, SourcesPerParentAreCapped) {
  Fixture f({.max_sources_per_parent = 2});
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  ASSERT_TRUE(f.Detect(det, R"({"id":"c1"})")->ingester);
  ASSERT_TRUE(f.Detect(det, R"({"id":"c2"})")->ingester);
  for (int i = 0; i < 3; ++i) {
    // With c1 and c2 the limit of 2 is reached. A third source is not an error: the call succeeds
    // without an ingester, and does so each time it is repeated.
    auto got = f.Detect(det, R"({"id":"c3"})");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ingester);
  }
  EXPECT_TRUE(f.Detect(det, R"({"id":"c1"})")->ingester);  // known ones still hit
  // Three refusals but one message, so a busy parent doesn't fill the log.
  EXPECT_EQ(f.log.Count("further sources are not detected"), 1u);
}

TEST(Detector, AggregatorFailuresAreLoggedAndHangsEndAtTheirDeadline) {
  // The processor flag is what makes the detector announce its pipelines to the aggregator.
  Fixture f({}, /*processor=*/true);
  auto det =
      Detection("Docker", "json", {{"docker_container_id", "id"}, {"docker_container_image", "-"}});
  // The aggregator refuses the announcement, and the source still gets its ingester; the failure
  // is only logged.
  ASSERT_TRUE(f.Detect(det, R"({"id":"c1"})")->ingester);
  EXPECT_TRUE(f.log.Has("Failed to send source detection pipelinedef add to aggregator"));

  // The first detection has already counted calls, and only a call that finds the count at 0
  // hangs.
  f.aggregator->calls = 0;
  f.aggregator->hang = true;
  // Taken before the other thread starts, so that the wait below has a future to wait on.
  auto entered = f.aggregator->entered.get_future();
  // Runs on a thread of its own because the announcement blocks until the clock is advanced
  // further down.
  auto crafting = std::async(std::launch::async, [&] { return f.Detect(det, R"({"id":"c2"})"); });
  // From here on the detection of c2 is known to be inside the aggregator call.
  entered.wait();
  // A hit on a known source is not held up by the hanging call.
  auto hit = f.Detect(det, R"({"id":"c1"})");
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->is_new);
  // If the clock moved before the deadline was set, the deadline would be counted from the later
  // time and the blocked call might never end.
  ASSERT_TRUE(f.clock.WaitForArmed(2));  // the call's deadline and the eviction ticker
  // Far enough for the call's deadline to pass, which ends its context and lets the fake return.
  f.clock.Advance(10s);
  auto got = crafting.get();
  ASSERT_TRUE(got) << got.error().message();
  // A call that timed out is treated like one that failed: the new source is kept and can be used.
  EXPECT_TRUE(got->ingester);
}

}  // namespace detector_test
}  // namespace fq::ingest::detection
