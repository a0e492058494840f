// The aggregator's watch master: pipelines per logical source and workflow, made for the first
// announced source and removed with the last, the group mapping events, the announced tags'
// dropped columns, and sends that end when the run stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggregator.pb.h"
#include "fq/model/proto_convert.h"
#include "fq/workflow/discovery/aggregator_master.h"
#include "model/fake_run.h"

namespace fq::workflow::discovery {
namespace aggregator_master_test {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Keeps only the custom tags it is given and answers every lookup with nothing. That is enough
// here, because the tests check what the master registers and never read tags back through the
// provider.
class Attributes final : public model::AttributeProvider {
 public:
  model::ObservationAttributes Get(std::string_view) override { return {}; }
  model::TagsData GetCustomTags(std::string_view) override { return {}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "Attributes"; }
  // Assignment replaces the tags of a source registered earlier, so the size of the map counts
  // distinct sources and not calls.
  void RegisterCustomTags(std::string_view source, const model::TagsData& tags) override {
    std::lock_guard lock(mu);
    registered[std::string(source)] = tags;
  }
  void RegisterHiddenCustomTags(std::string_view,
                                const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
  // Guards registered; the tests take it too before they read the map.
  std::mutex mu;
  std::map<std::string, model::TagsData> registered;
};

// Records the mapping events.
class Mappings final : public model::Subscriber {
 public:
  std::string Name() const override { return "mappings"; }
  // The payload has to be a map from string to string. Each entry becomes one text such as
  // "logical-source-group-mapping A -> B", with the event type in front because one subscriber
  // receives both the mapping and the unmapping events.
  void ProcessEvent(const model::EventData& e) override {
    const auto* m = e.Payload.As<std::map<std::string, std::string>>();
    std::lock_guard lock(mu);
    for (const auto& [from, to] : *m) seen.push_back(e.Type + " " + from + " -> " + to);
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Members are destroyed in reverse order, so run comes first: the register logs through
// run.log.logger and the master uses the run's services. The destructor stops the register before
// any member goes, so the master ends while what it uses is still alive.
struct Fixture {
  model::testing::FakeRun run;
  std::shared_ptr<Attributes> attributes = std::make_shared<Attributes>();
  std::shared_ptr<Mappings> mappings = std::make_shared<Mappings>();
  std::unique_ptr<runtime::StopRegister> run_register =
      runtime::NewStopRegister("run", 1s, *run.log.logger);
  std::shared_ptr<AggregatorWatchMaster> master;
  std::vector<std::string> registered_defs;

  // The flag goes unchanged into granular_incoming_metrics, which decides whether announced tags
  // keep the columns that are otherwise dropped.
  explicit Fixture(bool granular = false) {
    run.settings.AgentMode = std::string(model::kAgentModeAggregator);
    auto view = std::make_shared<adaptor::StaticView>();
    // The mode is stated in the settings and in the view, and the host in the view and in the
    // runtime, so the two sources of each value agree whichever one is read.
    view->agent_mode = "aggregator";
    view->host = "agg";
    view->logger = run.log.logger;
    AggregatorMasterRuntime rt;
    rt.rt.run = run.Services();
    rt.rt.attributes = attributes;
    rt.rt.host = "agg";
    // Captures this, so the fixture must stay where it is while the master can still call. Each
    // definition is kept as "workflow source" without a lock; the tests read the list only after a
    // synchronous delivery has returned.
    rt.rt.register_pipeline_defs = [this](const std::vector<model::PipelineDef>& defs) {
      for (const auto& d : defs) registered_defs.push_back(d.Workflow + " " + d.Source.Name());
      return Result<void>{};
    };
    rt.events = run.events;
    rt.adaptor = view;
    rt.granular_incoming_metrics = granular;
    // rt is moved from here and must not be used afterwards. The register is passed along so that
    // stopping it also stops the master.
    auto m = NewAggregatorWatchMaster(std::move(rt), *run_register);
    EXPECT_TRUE(m) << m.error().message();
    master = *m;
    // The same subscriber takes both kinds of event, so seen holds mappings and unmappings in one
    // list, in order of arrival.
    EXPECT_TRUE(run.events->Subscribe(model::kLogicalSourceGroupMappingEvent, "", mappings));
    EXPECT_TRUE(run.events->Subscribe(model::kLogicalSourceGroupUnmappingEvent, "", mappings));
  }
  // The result is ignored because a test may already have stopped the register itself.
  ~Fixture() { (void)run_register->Stop(Background()); }

  // The workflow has no pipeline definitions of its own, so whatever reaches the queue comes from
  // announcements. A capacity of 16 lets a delivery on the test's thread queue its operations with
  // nobody reading; with 0 a send has to wait for a reader.
  std::shared_ptr<PipelineQueue> AddWorkflow(const std::string& name, size_t capacity = 16) {
    auto queue = std::make_shared<PipelineQueue>(capacity);
    auto doc = std::make_shared<WorkflowDocument>();
    doc->workflow.Name = name;
    WorkflowSources wf{name, queue, {}, doc};
    EXPECT_TRUE(master->Add(wf));
    return queue;
  }
};

::aggregator::SourceDef Announced(const std::string& host, const std::string& pod,
                                const std::string& logical = "") {
  // Filled as the model's type and then converted, so that a test can turn it back with
  // SrcDefFromProto and derive the expected names from it. When logical is left empty, the
  // request's logicalSource tag names the logical source.
  model::SourceDef s;
  s.Tag = "prod";
  s.Host = host;
  s.Type = "K8s";
  s.PodNamespace = "ns";
  s.PodName = pod;
  s.ContainerName = "app";
  s.LogicalSource = logical;
  return model::ToProto(s);
}

// Builds an add, remove or attribute sync request from the fields the three have in common. extra
// is used by the add request alone and is silently ignored for the other two types.
template <class Req>
Req Request(const std::string& workflow, const ::aggregator::SourceDef& src,
            const std::string& logical_tag, std::map<std::string, std::string> extra = {}) {
  Req r;
  r.set_host(src.host());
  r.set_workflow(workflow);
  *r.mutable_source() = src;
  (*r.mutable_custom_tags()->mutable_tags())["logicalSource"] = logical_tag;
  // Has to be decided at compile time, since the other request types are not expected to have
  // logical_source_tags. The logicalSource entry is written after the extras, so it wins over an
  // extra of the same name.
  if constexpr (std::is_same_v<Req, rpc::v1::AddPipelineDefRequest>) {
    for (const auto& [k, v] : extra) (*r.mutable_logical_source_tags())[k] = v;
    (*r.mutable_logical_source_tags())["logicalSource"] = logical_tag;
  }
  return r;
}

// Synchronous mode makes Emit run the subscribers before it returns, which is why the tests can
// check queues, logs and counts on the next line without waiting.
void Deliver(Fixture& f, std::string_view type, model::Payload payload) {
  model::EventData e;
  e.Type = std::string(type);
  e.Payload = std::move(payload);
  e.SyncMode = true;
  f.run.events->Emit(e);
}

// Takes everything queued at the moment and never waits. Since it empties the queue, a later call
// shows only the operations sent since the one before.
std::vector<std::string> Drain(PipelineQueue& q) {
  std::vector<std::string> out;
  while (auto op = q.TryReceive()) out.push_back(op->Operation + " " + op->Source.Name());
  return out;
}

// The count for the logical group goes 0, 1, 2 with the two adds and 1, 0 with the two removals.
// Only the steps from 0 to 1 and from 1 to 0 send an operation.
TEST(AggregatorWatchMaster, PipelinesAreMadeForTheFirstAnnouncedSourceAndRemovedWithTheLast) {
  Fixture f;
  auto queue = f.AddWorkflow("wf");
  EXPECT_THAT(Drain(*queue), IsEmpty()) << "adding a workflow sends nothing";

  const auto a = Announced("proc1", "web-1");
  const auto b = Announced("proc2", "web-2");
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("wf", a, "deploy/web"));
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("wf", b, "deploy/web"));

  // The expected logical source is the first announced source with its logical name, host and
  // agent mode replaced. It is built from a and not from b because the first announcement is the
  // one that makes the pipeline.
  model::SourceDef logical = model::SrcDefFromProto(a);
  logical.LogicalSource = "deploy/web";
  // Equal to the plain name because "deploy/web" has no comma to escape.
  logical.EscapedLogicalSource = "deploy/web";
  logical.Host = "agg";
  logical.AgentMode = std::string(model::kAgentModeAggregator);
  const std::string group = logical.GroupName();
  EXPECT_THAT(group, HasSubstr("agg")) << "the logical source carries the aggregator's host";

  const auto ops = Drain(*queue);
  ASSERT_EQ(ops.size(), 1u) << "one rule, made once for both announcements";
  EXPECT_EQ(ops[0], "Add " + logical.Name());
  EXPECT_EQ(f.master->Count(group, "wf"), 2);
  EXPECT_THAT(f.registered_defs, ElementsAre("wf " + logical.Name()));
  // The left side of a mapping is the group name of the announced source without its agent mode,
  // and the right side is the shared logical group. Two announcements therefore give two mappings,
  // although there is a single Add.
  const std::string a_group = model::SrcDefFromProto(a).GroupNameModeIndependent();
  const std::string b_group = model::SrcDefFromProto(b).GroupNameModeIndependent();
  EXPECT_THAT(f.mappings->seen,
              ElementsAre("logical-source-group-mapping " + a_group + " -> " + group,
                          "logical-source-group-mapping " + b_group + " -> " + group));

  Deliver(f, model::kRemotePipelineDefRemovedEvent,
          Request<rpc::v1::RemovePipelineDefRequest>("wf", a, "deploy/web"));
  EXPECT_THAT(Drain(*queue), IsEmpty()) << "the second source still holds the pipelines";
  // The count falls from 2 to 1 without an operation, so the pipelines stay for the source that is
  // left.
  EXPECT_EQ(f.master->Count(group, "wf"), 1);
  Deliver(f, model::kRemotePipelineDefRemovedEvent,
          Request<rpc::v1::RemovePipelineDefRequest>("wf", b, "deploy/web"));
  EXPECT_THAT(Drain(*queue), ElementsAre("Remove " + logical.Name()));
  EXPECT_EQ(f.master->Count(group, "wf"), 0);
  EXPECT_THAT(f.mappings->seen, Contains("logical-source-group-unmapping " + b_group + " -> " +
                                         group));

  // A removal never counted changes nothing.
  Deliver(f, model::kRemotePipelineDefRemovedEvent,
          Request<rpc::v1::RemovePipelineDefRequest>("wf", b, "deploy/web"));
  // The count is already 0, so this repeated removal must neither send a second Remove nor push
  // the count below zero; it is only logged.
  EXPECT_THAT(Drain(*queue), IsEmpty());
  EXPECT_THAT(f.run.log.Lines(), Contains(HasSubstr("couldn't find logical source")));
}

// The same source is announced to both workflows under one logical name, so the group is the same
// and only the workflow tells the two counts apart.
TEST(AggregatorWatchMaster, EachWorkflowCountsItsOwnAnnouncements) {
  Fixture f;
  auto one = f.AddWorkflow("one");
  auto two = f.AddWorkflow("two");
  const auto a = Announced("proc1", "web-1");
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("one", a, "deploy/web"));
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("two", a, "deploy/web"));
  EXPECT_EQ(Drain(*one).size(), 1u);
  EXPECT_EQ(Drain(*two).size(), 1u);
  Deliver(f, model::kRemotePipelineDefRemovedEvent,
          Request<rpc::v1::RemovePipelineDefRequest>("one", a, "deploy/web"));
  // This one operation is the removal, as the Add was drained above. The count of "one" went from
  // 1 to 0 while that of "two" is still 1.
  EXPECT_EQ(Drain(*one).size(), 1u);
  EXPECT_THAT(Drain(*two), IsEmpty()) << "the other workflow keeps its pipelines";
}

// The source brings its own logical name "a,b", so the tag's value "ignored" must not appear
// anywhere in the group. The plain name keeps its comma, while the escaped form turns it into "##"
// and is the one the group name uses.
TEST(AggregatorWatchMaster, AnOwnLogicalSourceWinsAndCommasAreEscaped) {
  Fixture f;
  auto queue = f.AddWorkflow("wf");
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("wf", Announced("p", "x-1", "a,b"), "ignored"));
  auto op = queue->TryReceive();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Source.LogicalSource, "a,b");
  EXPECT_EQ(op->Source.EscapedLogicalSource, "a##b");
  EXPECT_THAT(op->Source.GroupName(), HasSubstr("a##b"));
  EXPECT_THAT(op->Source.GroupName(), ::testing::Not(HasSubstr("ignored")));
}

// The extras are put in logical_source_tags alone, so finding them registered shows that an add
// takes its tags from that map. Without granular metrics the six extras and logicalSource shrink
// from seven keys to two.
TEST(AggregatorWatchMaster, AnnouncedTagsLoseTheDroppedColumnsUnlessGranular) {
  const std::map<std::string, std::string> extra{{"docker_id", "d"},
                                                 {"pod_name", "p"},
                                                 {"pod_id", "i"},
                                                 {"labels.app", "web"},
                                                 {"annotations.x", "y"},
                                                 {"namespace_name", "ns"}};
  struct Case {
    bool granular;
    // Listed in sorted order, because the registered tags are walked in key order and the two
    // vectors are compared element by element.
    std::vector<std::string> keys;
  };
  for (const Case& c : {Case{false, {"logicalSource", "namespace_name"}},
                        Case{true,
                             {"annotations.x", "docker_id", "labels.app", "logicalSource",
                              "namespace_name", "pod_id", "pod_name"}}}) {
    SCOPED_TRACE(c.granular);
    // A fresh fixture for each case keeps the registered map down to one source, which the size
    // check and begin() depend on.
    Fixture f(c.granular);
    f.AddWorkflow("wf");
    Deliver(f, model::kRemotePipelineDefAddedEvent,
            Request<rpc::v1::AddPipelineDefRequest>("wf", Announced("p", "w-1"), "l", extra));
    // Declared after the fixture, so the lock is released before the fixture's destructor stops
    // the register.
    std::lock_guard lock(f.attributes->mu);
    ASSERT_EQ(f.attributes->registered.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.attributes->registered.begin()->second.Tags) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
}

// A change reads the request's custom tags, drops pod_id as an add would, and registers the
// remaining two. No add comes first, so registering does not depend on a counted source, and no
// pipeline operation follows.
TEST(AggregatorWatchMaster, ChangedAttributesAreRegisteredForTheLogicalSource) {
  Fixture f;
  auto queue = f.AddWorkflow("wf");
  auto req = Request<::aggregator::SyncPipelineDefAttributesRequest>("wf", Announced("p", "w-1"),
                                                                    "deploy/web");
  (*req.mutable_custom_tags()->mutable_tags())["pod_id"] = "dropped";
  (*req.mutable_custom_tags()->mutable_tags())["team"] = "core";
  Deliver(f, model::kRemotePipelineDefChangedEvent, req);
  EXPECT_THAT(Drain(*queue), IsEmpty());
  std::lock_guard lock(f.attributes->mu);
  ASSERT_EQ(f.attributes->registered.size(), 1u);
  EXPECT_THAT(f.attributes->registered.begin()->second.Tags,
              UnorderedElementsAre(Pair("logicalSource", "deploy/web"), Pair("team", "core")));
}

// Each of the three deliveries must leave the queue of "wf" empty and end in a log line: one names
// the workflow that was not found, the others the request type that was expected.
TEST(AggregatorWatchMaster, UnknownWorkflowsAndWrongPayloadsChangeNothing) {
  Fixture f;
  auto queue = f.AddWorkflow("wf");
  Deliver(f, model::kRemotePipelineDefAddedEvent,
          Request<rpc::v1::AddPipelineDefRequest>("absent", Announced("p", "w-1"), "l"));
  // A payload of the wrong type has to be noticed before it is used as a request; a text and a
  // number stand for the add and the remove handler.
  Deliver(f, model::kRemotePipelineDefAddedEvent, std::string("not a request"));
  Deliver(f, model::kRemotePipelineDefRemovedEvent, 42);
  EXPECT_THAT(Drain(*queue), IsEmpty());
  EXPECT_THAT(f.mappings->seen, IsEmpty()) << "no mapping for a workflow this agent lacks";
  const auto lines = f.run.log.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("AggregatorWatchMaster couldn't find workflow absent")));
  EXPECT_THAT(lines, Contains(HasSubstr("expected *svc.AddPipelineDefRequest")));
  EXPECT_THAT(lines, Contains(HasSubstr("expected *svc.RemovePipelineDefRequest")));
}

TEST(AggregatorWatchMaster, AStopLetsGoOfAnEventWhoseSendNobodyTakes) {
  Fixture f;
  // With no capacity and no reader the send of the Add cannot complete, so the event handler stays
  // inside it until the master stops.
  auto queue = f.AddWorkflow("wf", 0);  // a manager that never reads
  // Delivery is synchronous and would block the test here, so it gets a thread of its own and
  // leaves this one free to stop the register.
  std::thread rpc([&] {
    Deliver(f, model::kRemotePipelineDefAddedEvent,
            Request<rpc::v1::AddPipelineDefRequest>("wf", Announced("p", "w-1"), "l"));
  });
  // The register's stop ends the master, whose stop ends the waiting send.
  ASSERT_TRUE(f.run_register->Stop(Background()));
  // The join is a check in itself: it returns only if the stop released the waiting send. The log
  // line then tells that the Add was given up and not handed over.
  rpc.join();
  EXPECT_TRUE(f.master->Stopped());
  EXPECT_THAT(f.run.log.Lines(), Contains(HasSubstr("stopped before handing Add")));
}

}  // namespace aggregator_master_test
}  // namespace fq::workflow::discovery
