// The workflow (v2) run: which workflows and outputs a run selects, and a whole run in-process
// with fakes in its slots (destinations that record, reporters that record), its start line, its
// failures and its stop order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/aws/s3rver.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/peer_process.h"
#include "fq/agent/workflow_run/outputs.h"
#include "fq/agent/workflow_run/run.h"
#include "fq/archive/archiver/client.h"
#include "fq/archive/destinations.h"
#include "fq/archive/writer.h"
#include "fq/backend/client/client.h"
#include "fq/backend/pusher/pusher.h"
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/holders/process_runtime.h"
#include "fq/ingest/discovery/kubernetes/pod_listener.h"
#include "fq/model/event.h"
#include "fq/model/features.h"
#include "fq/model/noop.h"
#include "fq/model/pusher.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/store/provider.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"
#include "support/listener_probe.h"
#include "support/observation_pusher.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace v2 = config::v2;

// A document that does not parse is reported as a test failure here, and an empty configuration
// comes back so that the caller can go on without dereferencing a failed result. Later failures in
// the same test may then only be the echo of this one.
v2::Config Parse(std::string_view text) {
  auto cfg = v2::Unmarshal(text);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? std::move(*cfg) : v2::Config{};
}

// Keeps the order of the list, so comparing its result with an expected vector checks both which
// workflows were selected and in what order.
std::vector<std::string> Names(const std::vector<v2::WorkflowConfig>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.Name);
  return out;
}

TEST(WorkflowSelection, FilterHostsExpiryAndClusterAgent) {
  // The document lists b before a, while the selection is expected sorted by key. The expected
  // name for b is "b" and not "display-b": a selected workflow carries its key as its Name. An
  // expiry without milliseconds, as in no-millis, is not accepted, so that workflow is left out
  // although its date is far away. HOST1 matches the host "host1", so case does not count.
  auto cfg = Parse(R"(
workflows:
  b: {name: display-b}
  a: {}
  team-x: {}
  other: {}
  hosted: {enabled_hosts: [HOST1]}
  expired: {expires_in: '2000-01-01T00:00:00.000Z'}
  no-millis: {expires_in: '2999-01-01T00:00:00Z'}
  future: {expires_in: '2999-01-01T00:00:00.000Z'}
  cluster: {cluster_agent_only: true}
)");
  test::CaptureLogger log;
  FakeClock clock;
  // The selection holds a pointer to the clock, which decides the expiries: 2000 must lie behind
  // it and 2999 ahead of it. The same object is changed between the cases below, so each case sets
  // cluster_agent anew.
  WorkflowSelection sel{.host = "host1", .clock = &clock};
  struct Case {
    std::string_view name;
    model::WorkflowFilter filter;
    bool cluster_agent;
    std::vector<std::string> want;
  };
  // Exact names and prefixes add up: {"a", "b"} with "team-" gives a, b and team-x, and drops
  // future, hosted and other, which an empty filter lets through. The cluster flag works in both
  // directions, since a normal agent leaves out cluster and a cluster agent leaves out the rest.
  const Case cases[] = {
      {"everything that runs here, by key", {}, false,
       {"a", "b", "future", "hosted", "other", "team-x"}},
      {"exact and prefix filters", {{"a", "b"}, {"team-"}}, false, {"a", "b", "team-x"}},
      {"a cluster agent runs only its own", {}, true, {"cluster"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sel.cluster_agent = c.cluster_agent;
    EXPECT_EQ(Names(GetActiveWorkflowsOrdered(cfg, c.filter, sel, log)), c.want);
  }
  // Only the log line matters in this last call, so the returned list is dropped. The filter is
  // empty here, which leaves the host as the reason for skipping hosted. The message shows the
  // host list as the document spells it.
  sel.host = "elsewhere";
  sel.cluster_agent = false;
  (void)GetActiveWorkflowsOrdered(cfg, {}, sel, log);
  EXPECT_TRUE(log.Has("Skipping workflow \"hosted\" because workflow enabled_hosts: [HOST1] does "
                      "not does not match the agent host: \"elsewhere\""));
}

TEST(WorkflowSelection, FilterOfEnvironmentSplitsAtColons) {
  // The settings are put into a Vars object and not into the process environment, so this test
  // leaves nothing behind for others. "a:b" becomes the two exact names a and b.
  runtime::Vars vars;
  vars.Set("FQ_WORKFLOWS", "a:b");
  vars.Set("FQ_WORKFLOW_PREFIXES", "team-");
  auto f = WorkflowFilterFromVars(vars);
  EXPECT_THAT(f.ExactMatches, ElementsAre("a", "b"));
  EXPECT_THAT(f.Prefixes, ElementsAre("team-"));
  EXPECT_TRUE(PassesWorkflowFilter(f, "team-1"));
  EXPECT_FALSE(PassesWorkflowFilter(f, "c"));
  // A filter with neither names nor prefixes lets any workflow pass; the first selection case
  // above relies on the same rule.
  EXPECT_TRUE(PassesWorkflowFilter({}, "c"));
}

TEST(WorkflowSelection, ApplicableOutputsOncePerNameAndNoNotifiersForAProcessor) {
  // Both workflows name s, yet one stream is expected: outputs are collected once per name and not
  // once per reference. The name "missing" has no definition, which costs a log line but does not
  // fail the call.
  auto cfg = Parse(R"(
outputs:
  streams: [{name: s, type: fqport, host: h, port: 1}]
  archives: [{name: ar, type: s3}]
  triggers: [{name: t, type: slack}]
workflows:
  one: {destinations: [s, t, ar, missing]}
  two: {destinations: [s]}
)");
  test::CaptureLogger log;
  auto out = GetApplicableOutputs(cfg, {}, "standalone", log);
  EXPECT_EQ(out.Streams.size(), 1u);
  EXPECT_EQ(out.Archives.size(), 1u);
  EXPECT_EQ(out.Triggers.size(), 1u);
  EXPECT_TRUE(log.Has(
      "Destination \"missing\" is referred by workflow \"one\" but not defined. Will ignore it"));
  // The same document in processor mode loses its trigger. The name t is then reported just like
  // an undefined one, although the document defines it; the first call found t, so that line can
  // only come from this call.
  auto processor = GetApplicableOutputs(cfg, {}, "processor", log);
  EXPECT_TRUE(processor.Triggers.empty());
  EXPECT_TRUE(log.Has("Destination \"t\" is referred by workflow \"one\" but not defined"));
}

// ---- a whole run --------------------------------------------------------------------------

// Who stopped, in order.
struct StopLog {
  // Guards order, because stops are recorded on the thread that runs the workflow run while a test
  // may read them from its own.
  std::mutex mu;
  std::vector<std::string> order;
  void Add(std::string n) {
    std::lock_guard lock(mu);
    order.push_back(std::move(n));
  }
  // Hands out a copy made under the lock, so a caller can search it and keep iterators into it
  // while further stops are added.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return order;
  }
};

// Records its stop as "reporter " plus its name and reports success, so it never adds an error to
// the run's stopping. It keeps a reference to the log, which therefore has to outlive the run that
// holds the reporter.
class FakeReporter final : public runtime::Stopper {
 public:
  FakeReporter(std::string n, StopLog& log) : n_(std::move(n)), log_(log) {}
  std::string Name() const override { return n_; }
  Result<void> Stop(const Context&) override {
    log_.Add("reporter " + n_);
    return {};
  }

 private:
  std::string n_;
  StopLog& log_;
};

// The fixture of a whole run. The callbacks that Parts() returns capture this object, and Params()
// hands out a pointer to its logger, so it must stay in place and outlive the run. Destinations
// and reporters write into the same stop log, which is what makes their relative order testable.
struct WfRun {
  test::TempDir dir{"wfrun"};
  test::CaptureLogger log;
  StopLog stops;
  std::vector<WorkflowReporterRequest> requests;
  // Guards requests and made while the run fills them. The tests read both without the lock, which
  // is sound only once RunConfig or Start has returned.
  std::mutex mu;
  // Every destination the factory built, by name.
  std::map<std::string, std::shared_ptr<test::ObservationPusher>> made;

  // Fills the slots of the run with fakes. The "host" setting of a destination picks its
  // behaviour: "refuse" fails the build, "unstartable" builds a pusher whose start fails, and
  // other values give a working one. Only the type "fqport" is registered, so a document naming
  // another type meets an unknown one.
  WorkflowRunParts Parts() {
    WorkflowRunParts parts;
    parts.register_destinations = [this](output::WorkflowDestinationRegistry& types) {
      if (auto r = types.Register(
              "fqport",
              [this](const output::StreamerView&, const model::Features& f, std::string_view name,
                     const Value& settings) -> Result<std::shared_ptr<model::StoppablePusher>> {
                // The setting may be absent, so both comparisons test the pointer first; a
                // destination without a host gets a working pusher.
                const Value* host = settings.AsMap()->Find("host");
                // Returns before a pusher exists, so a refused destination appears neither in made
                // nor in the stop log.
                if (host && host->AsText() == "refuse") return Errorf("refused %s", name);
                auto pusher = std::make_shared<test::ObservationPusher>(std::string(name), f);
                if (host && host->AsText() == "unstartable") pusher->FailStart("cannot start");
                // The name arrives as a view, and the hook runs long after this call has ended, so
                // the hook carries its own copy. The entry reads "pusher ok" for the destination
                // ok.
                pusher->OnStop([this, n = std::string(name)] { stops.Add("pusher " + n); });
                {
                  std::lock_guard lock(mu);
                  // Stores a second reference, so a test can still ask the pusher for its number
                  // of starts after the run has let go of it. The copy has to come before the move
                  // in the return below.
                  made[std::string(name)] = pusher;
                }
                return std::shared_ptr<model::StoppablePusher>(std::move(pusher));
              });
          !r)
        return r;
      return Ok();
    };
    // Called for each workflow that is built. It keeps a copy of the request for the test and
    // answers with one reporter named after the workflow, so workflow a later leaves "reporter a"
    // in the stop log.
    parts.reporters = [this](const Context&, const WorkflowReporterRequest& req)
        -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> {
      std::lock_guard lock(mu);
      requests.push_back(req);
      return std::vector<std::shared_ptr<runtime::Stopper>>{
          std::make_shared<FakeReporter>(req.workflow, stops)};
    };
    return parts;
  }

  // The argument is pasted as YAML list items below "streams:", so its lines must bring their own
  // four spaces of indentation. Both workflows name only ok as destination; a test that adds
  // others must also change the workflows' destinations, or the new ones are not selected.
  // Workflow b stands first and alone names the cluster processor, which the tests of order and of
  // cluster rules use.
  std::shared_ptr<const v2::Config> Config(std::string_view destinations) {
    return std::make_shared<const v2::Config>(Parse(Sprintf(R"(
agent_settings:
  tag: t
inputs:
  files:
    - {labels: app, path: '%s/*.log'}
processors:
  cluster: {name: patterns}
  regexes:
    - {name: slow, pattern: 'took (?P<ms>\d+)ms', interval: 10s}
outputs:
  streams:
%s
workflows:
  b: {input_labels: [app], processors: [patterns, slow], destinations: [ok]}
  a: {input_labels: [app], processors: [slow], destinations: [ok]}
)",
                                                            dir.path().string(), destinations)));
  }
  WorkflowRunParams Params(std::shared_ptr<const v2::Config> cfg) {
    WorkflowRunParams p;
    p.Logger = &log;
    p.Config = std::move(cfg);
    p.StartMethod = "on-start";
    return p;
  }
  // Runs until the run is loaded and running, then cancels it; the run's result.
  Result<void> RunUntilRunning(const WorkflowRunParams& params, const WorkflowRunParts& parts) {
    // RunConfig blocks until its context is done, so it needs a thread of its own. The result is
    // written there and read only after join(), which orders the two accesses.
    auto [ctx, cancel] = WithCancel(Background());
    Result<void> result;
    std::thread t([&] { result = RunConfig(ctx, params, parts); });
    // The outcome is kept and checked after the join. Whether or not the line came, the run is
    // cancelled and its thread joined, because destroying a joinable std::thread ends the whole
    // process.
    const bool running = log.WaitFor("Configuration loaded and running");
    cancel();
    t.join();
    EXPECT_TRUE(running) << "the run never reported running";
    return result;
  }
};

TEST(WorkflowRun, BuildsEveryWorkflowRunsAndStopsReportersBeforePushers) {
  WfRun run;
  auto [ctx, cancel] = WithCancel(Background());
  auto params = run.Params(
      run.Config("    - {name: ok, type: fqport, host: h, port: 1, token: top-secret-token}"));
  auto parts = run.Parts();
  // Filled on the run's thread and read after the join. Holding the shared pointers keeps the
  // strategies alive past the run, so the comparison below cannot be fooled by a reused address.
  std::vector<std::shared_ptr<workflow::ptypes::UsageBeaterStrategy>> heartbeats;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext& c) {
    heartbeats.push_back(c.UsageBeaterStrategy);
  };
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  // One heartbeat strategy for the run, handed to every workflow; its beater lives as long as
  // the run.
  ASSERT_EQ(heartbeats.size(), 2u);
  // Checked before the equality, since two null pointers would also be equal.
  EXPECT_TRUE(heartbeats[0]);
  EXPECT_EQ(heartbeats[0], heartbeats[1]);
  EXPECT_TRUE(run.log.Has("heartbeat component started"));
  EXPECT_TRUE(run.log.Has("heartbeat component stopped"));
  // So does the capture flush watcher the workflows register with.
  EXPECT_TRUE(run.log.Has("CaptureFlushWatcher started with mode"));
  EXPECT_TRUE(run.log.Has("CaptureFlushWatcher stopped"));
  EXPECT_TRUE(run.log.Has("RunConfig started with FQ api disabled, tag: \"t\""));
  EXPECT_TRUE(run.log.Has("Workflow \"a\" is built"));
  EXPECT_TRUE(run.log.Has("context is done so returning from RunConfig"));
  EXPECT_TRUE(run.log.Has("Running with configuration"));
  // The token stands in the document given to the run, and the line before proves that the
  // configuration was dumped; without that check a run that dumps nothing would pass too.
  EXPECT_FALSE(run.log.Has("top-secret-token")) << "the configuration dump masks credentials";
  ASSERT_EQ(run.requests.size(), 2u);
  // The document lists b first, so a at index 0 shows that the order comes from the keys and not
  // from the text.
  EXPECT_EQ(run.requests[0].workflow, "a") << "built in key order";
  EXPECT_FALSE(run.requests[0].cluster_pusher) << "a names no cluster rule";
  // Workflow b names the processor "patterns", which the document defines as its cluster rule, so
  // its request carries a cluster pusher.
  EXPECT_TRUE(run.requests[1].cluster_pusher);
  EXPECT_TRUE(run.requests[1].store);

  // Reporters (default priority) stop before the destinations they write to (priority 0).
  auto order = run.stops.Get();
  ASSERT_FALSE(order.empty());
  // The bound is the first stop of the destination. Both reporters must lie before it, while their
  // order among themselves is left open: "reporter b, reporter a, pusher ok" passes as well.
  auto first_pusher = std::find(order.begin(), order.end(), "pusher ok");
  ASSERT_NE(first_pusher, order.end());
  for (const char* r : {"reporter a", "reporter b"}) {
    auto it = std::find(order.begin(), order.end(), r);
    ASSERT_NE(it, order.end()) << r;
    EXPECT_LT(it, first_pusher) << r;
  }
}

// Read from the process environment (they are not in the settings table), as the workflow
// document's own decoding does.
TEST(WorkflowRun, TagOverrideAndOrgIDComeFromTheProcessEnvironment) {
  ::setenv("FQ_TAG_OVERRIDE", "forced-tag", 1);
  ::setenv("FQ_ORG_ID", "org-from-env", 1);
  WfRun run;
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  auto parts = run.Parts();
  // Stays empty when the hook is never called, which the test checks before it reads the pair.
  std::optional<std::pair<std::string, std::string>> seen;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext&) {
    // The holder is shared by the whole process. Reading it inside the hook shows that the tag and
    // organisation are in place by the time a workflow is built, not merely at the end of the run.
    auto& holder = holders::ProcessRuntime::Process();
    seen.emplace(holder.GetTag(), holder.GetOrgID());
  };
  Result<void> result = run.RunUntilRunning(params, parts);
  ::unsetenv("FQ_TAG_OVERRIDE");
  ::unsetenv("FQ_ORG_ID");
  // Both variables are already unset at this point. An ASSERT returns from the test when it fails,
  // and variables left set would change the runs of later tests in this process.
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(run.log.Has("RunConfig started with FQ api disabled, tag: \"forced-tag\""));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "forced-tag");
  EXPECT_EQ(seen->second, "org-from-env");
}

TEST(WorkflowRun, TheAgentStatisticsSettingAddsItsWorkflow) {
  WfRun run;
  auto [ctx, cancel] = WithCancel(Background());
  // No workflow, input or output is given, so whatever the hook reports was added by the run
  // itself. It also shows that a run without destinations reaches the running state.
  auto params = run.Params(std::make_shared<const v2::Config>(Parse(R"(
agent_settings:
  tag: t
  agent_stats_enabled: true
workflows: {}
)")));
  auto parts = run.Parts();
  std::vector<std::string> built;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext& c) { built.push_back(c.Name); };
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(built, std::vector<std::string>{"fq-agent-stats-workflow"});
  EXPECT_TRUE(run.log.Has("Workflow \"fq-agent-stats-workflow\" is built"));
  // The caller still shares this configuration, so the added workflow may live only in the run's
  // own view of it.
  EXPECT_FALSE(params.Config->Workflows.contains("fq-agent-stats-workflow"))
      << "the document itself stays as it was";
}

class WordsBackend final : public test::ForwardingAdminClient {
 public:
  // The word list is set once and returned by copy from the call below. The field is public so
  // that a test can compare what reached the holder with what was served.
  WordsBackend() { words.NegativeWords = std::map<std::string, bool>{{"meltdown", true}}; }
  model::SentimentWordsResult GetSentimentWords(const Context&) override {
    return {.words = words, .error = std::nullopt};
  }
  model::SentimentWords words;
};

// FQ_TAG_OVERRIDE and FQ_ORG_ID of the process environment win over the document's tag and
// organisation.
TEST(WorkflowRun, TheEnvironmentsTagAndOrganisationWinOverTheDocuments) {
  struct Case {
    std::string tag_env, org_env, tag, org;
  };
  // The first case sets both variables and expects their values. In the second the empty strings
  // mean unset, so the document's "t" and "org-doc" must come through. The second case would also
  // catch a value left over from the first run.
  const Case cases[] = {{"over", "org-env", "over", "org-env"}, {"", "", "t", "org-doc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    WfRun run;
    // The fixture hands out a const document, and tests that need a variation change it through
    // this cast. Such changes belong before the call that starts the run, which reads the document
    // from its own thread in many of these tests.
    auto cfg = std::const_pointer_cast<v2::Config>(
        run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
    cfg->OrgID = "org-doc";
    auto params = run.Params(cfg);
    params.BackendEnabled = true;
    params.DisableOnboarding = true;
    params.APIKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
    auto admin = std::make_shared<WordsBackend>();
    params.AdminClient = admin;
    auto parts = run.Parts();
    // With this slot filled, the run does not make its own backend services, so the test needs no
    // backend server to answer them.
    parts.backend_services = [](const Context&, runtime::StopRegister&) -> Result<void> {
      return Ok();
    };
    // An empty value removes the variable instead of setting it to "", as the two are different
    // states of the environment. The same helper therefore also cleans up after the run.
    auto set = [](const char* name, const std::string& value) {
      if (value.empty()) {
        unsetenv(name);
      } else {
        setenv(name, value.c_str(), 1);
      }
    };
    set("FQ_TAG_OVERRIDE", c.tag_env);
    set("FQ_ORG_ID", c.org_env);
    auto [ctx, cancel] = WithCancel(Background());
    // A context that is done beforehand does not keep the run from being assembled; it returns
    // success right after. The call can then be made on this thread, with no waiting for a log
    // line.
    cancel();  // assembled, then stopped at once
    auto result = RunConfig(ctx, params, parts);
    set("FQ_TAG_OVERRIDE", "");
    set("FQ_ORG_ID", "");
    ASSERT_TRUE(result) << result.error().message();
    // %q puts the values in quotes, so the first case looks for orgID: "org-env", tag: "over" and
    // the second for orgID: "org-doc", tag: "t".
    EXPECT_TRUE(run.log.Has(Sprintf("orgID: %q, tag: %q", c.org, c.tag)))
        << ::testing::PrintToString(run.log.Messages());
    // The backend's sentiment words score the run's cluster patterns.
    EXPECT_EQ(holders::ProcessRuntime::Process().GetSentimentWords().NegativeWords,
              admin->words.NegativeWords);
  }
}

// Inside a cluster (KUBERNETES_SERVICE_HOST set, even empty) the run follows the node's pods;
// elsewhere its pod listener is the no-op one.
TEST(WorkflowRun, InsideAClusterTheRunHasTheNodesPodListener) {
  for (bool in_cluster : {true, false}) {
    SCOPED_TRACE(in_cluster);
    WfRun run;
    auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
    // The value is deliberately empty: the presence of the variable decides, not its content. The
    // pass with false comes second and needs the variable gone, which the unsetenv after the run
    // takes care of.
    if (in_cluster) setenv("KUBERNETES_SERVICE_HOST", "", 1);
    auto [ctx, cancel] = WithCancel(Background());
    cancel();  // assembled, then stopped at once
    auto result = RunConfig(ctx, params, run.Parts());
    unsetenv("KUBERNETES_SERVICE_HOST");
    ASSERT_TRUE(result) << result.error().message();
    // The holder still hands out the listener after the run has returned, so the test can examine
    // its type and its name here.
    auto pods = holders::ProcessRuntime::Process().GetPodListener();
    EXPECT_EQ(dynamic_cast<ingest::discovery::kubernetes::PodListener*>(pods.get()) != nullptr,
              in_cluster);
    EXPECT_EQ(pods->Name(), in_cluster ? "PodListener-fq-agent" : "NoOpPodListener");
  }
}

// The cursor store stops last, after the pipeline, its ingesters and the destinations: lines
// finished while the run stops reach its last save, and that save holds the position of every
// line the run read.
TEST(WorkflowRun, TheCursorStoreStopsAfterEverythingThatFinishesLines) {
  WfRun run;
  // Written before the run starts, so the file input finds complete lines to read. The cursor path
  // in the same folder has no .log ending and so does not match the input's pattern.
  const std::string log_file = (run.dir.path() / "app.log").string();
  test::WriteFile(log_file, "took 1ms\ntook 2ms\n");
  // The flush interval of one hour lies far beyond the length of the test, which leaves the save
  // at the stop as the one that matters.
  std::string doc = Sprintf(R"(
agent_settings:
  tag: t
  persisting_cursor_settings: {path: '%s', flush_interval: 1h}
inputs:
  files:
    - {labels: app, path: '%s/*.log', enable_persisting_cursor: true}
processors:
  regexes:
    - {name: slow, pattern: 'took (?P<ms>\d+)ms', interval: 10s}
outputs:
  streams:
    - {name: ok, type: fqport, host: h, port: 1}
workflows:
  a: {input_labels: [app], processors: [slow], destinations: [ok]}
)",
                            (run.dir.path() / "cursors").string(), run.dir.path().string());
  auto params = run.Params(std::make_shared<const v2::Config>(Parse(doc)));
  ASSERT_TRUE(run.RunUntilRunning(params, run.Parts()));
  std::vector<std::string> order;
  // The stop order is read from the log: a line made of the stopper's name, " stopping " and a
  // component's name is cut down to that last part, such as "cursor-provider".
  const std::string prefix = Sprintf("%s stopping ", kWorkflowRunStopperName);
  for (const auto& line : run.log.Messages()) {
    if (line.starts_with(prefix)) order.push_back(line.substr(prefix.size()));
  }
  ASSERT_FALSE(order.empty()) << ::testing::PrintToString(run.log.Messages());
  EXPECT_EQ(order.back(), "cursor-provider") << ::testing::PrintToString(order);
  // Finding the destination in the list, together with the store being its last entry, gives the
  // order between the two. Without this check a list holding only the store would pass.
  EXPECT_NE(std::find(order.begin(), order.end(), "ok"), order.end())
      << "the destination stops first: " << ::testing::PrintToString(order);
}

// The aggregator client of a processor run logs to that run's logger: a run after it that is
// not a processor must not leave that client in the holder, where its heartbeat and rule
// histograms would find it.
TEST(WorkflowRun, ARunThatIsNotAProcessorDropsTheAggregatorClientOfTheRunBefore) {
  auto previous = std::make_shared<rpc::v1::NoOpAggClient>();
  // Plants the client a previous processor run would have left in the process-wide holder, without
  // having to run one.
  holders::ProcessRuntime::Process().WithOptions({holders::WithAggregatorClient(previous)});
  WfRun run;
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // assembled, then stopped at once
  auto result = RunConfig(ctx, params, run.Parts());
  ASSERT_TRUE(result) << result.error().message();
  auto client = holders::ProcessRuntime::Process().GetAggregatorClient();
  // The holder must hold a client and not null, and it must be another one. The test keeps its own
  // reference to the old client, so a new object cannot appear at the same address and spoil the
  // comparison.
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client, previous);
}

// Every destination type a workflow document may name has its constructor in this agent.
TEST(WorkflowRun, EveryDestinationTypeOfTheDocumentIsRegistered) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(RegisterWorkflowDestinations(types));
  // Walks the types the document format knows and looks each one up in the registry. A type added
  // to the format without a constructor fails here, with its name in the message.
  for (const std::string& type : workflow::adaptor::KnownDestinationTypes()) {
    EXPECT_TRUE(types.Contains(type)) << type;
  }
}

TEST(WorkflowRun, ADestinationThatCannotBeBuiltEndsTheRunAndStopsTheOthers) {
  WfRun run;
  // Four destinations with three different faults: bad is refused by the factory, odd has a type
  // the document format does not know, and later has a known type that the fixture does not
  // register. Only ok can be built.
  auto params = run.Params(run.Config(
      "    - {name: ok, type: fqport, host: h, port: 1}\n"
      "    - {name: bad, type: fqport, host: refuse, port: 1}\n"
      "    - {name: odd, type: carrier-pigeon}\n"
      "    - {name: later, type: datadog}"));
  // Every workflow names them all, so every one is built.
  auto cfg = std::const_pointer_cast<v2::Config>(params.Config);
  for (auto& [k, w] : cfg->Workflows) w.Destinations = {"ok", "bad", "odd", "later"};
  // This context is never cancelled, so the call can return only because the run gives up by
  // itself.
  auto result = RunConfig(Background(), params, run.Parts());
  ASSERT_FALSE(result);
  const std::string& msg = result.error().message();
  // The count of three shows that building goes on past the first fault and gathers the errors, so
  // a user sees all bad destinations at once.
  EXPECT_THAT(msg, HasSubstr("failed to initialize output streams, err: 3 errors occurred"));
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: fqport, err: refused bad"));
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: carrier-pigeon, err: unknown streaming "
                             "pusher type \"carrier-pigeon\" for config"));
  // A type the document knows that the registry does not hold.
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: datadog, err: unknown destination type "
                             "\"datadog\""));
  // The refused destination never became a pusher and the other two had no constructor, so ok is
  // the only one with something to stop.
  EXPECT_THAT(run.stops.Get(), ElementsAre("pusher ok")) << "what was built is stopped";
  EXPECT_TRUE(run.requests.empty()) << "no workflow was built";
  EXPECT_FALSE(run.log.Has("Configuration loaded and running"));
}

// Every destination is built before any starts; one that does not start fails the run the
// way a failed build does, the others are started all the same, and every built one is stopped.
TEST(WorkflowRun, ADestinationThatCannotStartEndsTheRunAndStopsWhatWasBuilt) {
  WfRun run;
  auto params =
      run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}\n"
                            "    - {name: stuck, type: fqport, host: unstartable, port: 1}"));
  auto cfg = std::const_pointer_cast<v2::Config>(params.Config);
  // Both workflows get both destinations, since a destination that no workflow names would not be
  // built.
  for (auto& [k, w] : cfg->Workflows) w.Destinations = {"ok", "stuck"};
  auto result = RunConfig(Background(), params, run.Parts());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              HasSubstr("failed to initialize output streams, err: 1 errors occurred"));
  EXPECT_THAT(result.error().message(),
              HasSubstr("failed to create pusher: fqport, err: cannot start"));
  ASSERT_EQ(run.made.size(), 2u);
  EXPECT_EQ(run.made["ok"]->Starts(), 1);
  // The failed attempt counts as a start too. One on each side means that neither pusher was tried
  // again, and that the failure of one did not keep the other from being started.
  EXPECT_EQ(run.made["stuck"]->Starts(), 1);
  // The order is left open here, unlike in the tests with a single pusher. The stuck one must be
  // stopped as well, because it was built even though it never started.
  EXPECT_THAT(run.stops.Get(), UnorderedElementsAre("pusher ok", "pusher stuck"));
  EXPECT_TRUE(run.requests.empty()) << "no workflow was built";
  EXPECT_FALSE(run.log.Has("Configuration loaded and running"));
}

// The first step refuses what the document alone decides, with the start's texts, and builds
// nothing; the second reports a failure only the build finds, after stopping what it built,
// or returns once the run is running.
TEST(WorkflowRun, PreparingRefusesTheDocumentsFaultsAndStartingReportsTheBuilds) {
  {
    WfRun run;
    auto params =
        run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}\n"
                              "    - {name: odd, type: carrier-pigeon}"));
    auto cfg = std::const_pointer_cast<v2::Config>(params.Config);
    // The type of odd can be judged from the document alone, so the first step already refuses it
    // and never calls the factory for ok.
    for (auto& [k, w] : cfg->Workflows) w.Destinations = {"ok", "odd"};
    auto prepared = PrepareWorkflowRun(Background(), params, run.Parts());
    ASSERT_FALSE(prepared);
    EXPECT_THAT(prepared.error().message(),
                HasSubstr("failed to initialize output streams, err: 1 errors occurred"));
    EXPECT_THAT(prepared.error().message(),
                HasSubstr("failed to create pusher: carrier-pigeon, err: unknown streaming "
                          "pusher type \"carrier-pigeon\" for config"));
    EXPECT_TRUE(run.stops.Get().empty()) << "nothing was built";
    EXPECT_FALSE(run.log.Has("RunConfig started"));
  }
  {
    WfRun run;
    auto params =
        run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}\n"
                              "    - {name: bad, type: fqport, host: refuse, port: 1}"));
    auto cfg = std::const_pointer_cast<v2::Config>(params.Config);
    for (auto& [k, w] : cfg->Workflows) w.Destinations = {"ok", "bad"};
    auto prepared = PrepareWorkflowRun(Background(), params, run.Parts());
    ASSERT_TRUE(prepared) << prepared.error().message();
    // The document is well formed here, and only the factory knows that the host "refuse" fails.
    // Preparing therefore succeeds and the error appears at this second step, which has cleaned up
    // by the time it returns.
    auto started = (*prepared)->Start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), HasSubstr("failed to create pusher: fqport, err: "
                                                     "refused bad"));
    EXPECT_THAT(run.stops.Get(), ElementsAre("pusher ok")) << "what was built is stopped";
    EXPECT_FALSE(run.log.Has("Configuration loaded and running"));
  }
  {
    WfRun run;
    auto [ctx, cancel] = WithCancel(Background());
    auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
    auto prepared = PrepareWorkflowRun(ctx, params, run.Parts());
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_FALSE(run.log.Has("RunConfig started")) << "preparing builds nothing";
    // Start returns as soon as the run is running, unlike RunConfig, which stays until the end.
    // That is why this block needs no thread.
    ASSERT_TRUE((*prepared)->Start());
    EXPECT_TRUE(run.log.Has("Configuration loaded and running")) << "Start returns once running";
    EXPECT_EQ(run.made.at("ok")->Starts(), 1) << "the run starts the destinations it builds";
    // Has to come before Wait, which blocks until the context is done.
    cancel();
    EXPECT_TRUE((*prepared)->Wait());
    EXPECT_TRUE(run.log.Has("context is done so returning from RunConfig"));
  }
}

// A configuration test ends the agent at its first "stop-agent-execution"; later ones do
// nothing.
TEST(WorkflowRun, TheExternalStopperCancelsOnce) {
  WfRun run;
  auto [ctx, cancel] = WithCancel(Background());
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  params.RunningConfigTest = true;
  std::atomic<int> cancels{0};
  // Stands in for the agent's own cancel function and merely counts, so the run goes on after the
  // event and the test ends it itself. The counter is atomic because the callback may be called
  // from another thread than the one that reads it.
  params.CancelSelfShutdown = [&] { ++cancels; };
  auto parts = run.Parts();
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  // Taken while the run is up, since the stopper listens on the event manager that the run put
  // into the holder.
  auto events = holders::ProcessRuntime::Process().GetEventManager();
  for (int i = 0; i < 2; ++i)
    events->Emit({std::string(model::kStopAgentExecutionEvent), "", {}, true, false});
  // Checked right after the second Emit with no waiting, so the test counts on delivery inside the
  // call. An EXPECT is used so that a wrong count still reaches the cancel and join below.
  EXPECT_EQ(cancels.load(), 1);
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
}

// Only "stop-agent-execution" stops, whatever its scope or payload, and only once: other
// types pass by, and a later delivery is ignored without a line.
TEST(WorkflowRun, TheExternalStopperActsOnItsOwnEventOnly) {
  std::vector<std::string> lines;
  // This hook belongs to a process-wide instance and refers to the local vector, so it must be
  // replaced before the test returns; the no-op set near the end does that.
  runtime::DefaultInstance().SetRecordSelfLogFunc(
      [&](std::string_view text, runtime::Level) { lines.emplace_back(text); });
  int cancels = 0;
  auto stopper = NewExternalStopper([&] { ++cancels; });
  EXPECT_EQ(stopper->Name(), "agent-external-stopper");
  stopper->ProcessEvent({"source-added", "", {}, true, false});
  // One letter more than the real type, which shows that the whole type is compared and not just
  // its beginning.
  stopper->ProcessEvent({"stop-agent-executions", "", {}, true, false});
  EXPECT_EQ(cancels, 0);
  // Differs from the other events in scope, payload and both flags, and must still cancel.
  stopper->ProcessEvent({std::string(model::kStopAgentExecutionEvent), "any scope",
                         model::Payload(std::string("x")), false, true});
  EXPECT_EQ(cancels, 1);
  stopper->ProcessEvent({std::string(model::kStopAgentExecutionEvent), "", {}, true, false});
  EXPECT_EQ(cancels, 1);
  runtime::DefaultInstance().SetRecordSelfLogFunc(runtime::NoOpRecordSelfLog);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

class RecordingBeater final : public model::StatBeater {
 public:
  void Activate(model::StatBeatType type, std::string_view workflow,
                std::optional<Duration> interval) override {
    std::lock_guard lock(mu);
    // Writes a call as type number, workflow and interval, with "-" for a missing interval. A call
    // of type 0 for workflow a with 30 seconds becomes "0 a 30s".
    calls.push_back(Sprintf("%d %s %v", static_cast<int>(type), workflow,
                            interval ? FormatDuration(*interval) : std::string("-")));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Each workflow tells the statistics beater which statistics its inputs switch on.
TEST(WorkflowRun, WorkflowsActivateTheStatisticsTheyRead) {
  WfRun run;
  auto cfg = std::const_pointer_cast<v2::Config>(
      run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  // Both workflows read the label "app", so each of the two inputs concerns both of them. The
  // first has an interval and the second has none, which must arrive as missing and not as a
  // default: "0 a 30s", then "4 a -", and the same pair for b.
  cfg->Sources.SystemStats = {"app", true, std::chrono::seconds(30)};
  cfg->Sources.AgentStats = {"app", true, std::nullopt};
  auto params = run.Params(cfg);
  auto parts = run.Parts();
  auto beater = std::make_shared<RecordingBeater>();
  // Replaces the run's own beater with the recording one; the test keeps a reference to read the
  // calls afterwards.
  parts.stat_beater = beater;
  Result<void> result = run.RunUntilRunning(params, parts);
  ASSERT_TRUE(result) << result.error().message();
  std::lock_guard lock(beater->mu);
  EXPECT_THAT(beater->calls, ElementsAre("0 a 30s", "4 a -", "0 b 30s", "4 b -"));
}

// An archiver runs only the agent-statistics workflow, yet the statistics inputs of the others
// still activate the beater.
TEST(WorkflowSelection, AnArchiverRunsOnlyTheAgentStatisticsWorkflow) {
  auto cfg = Parse(R"(
inputs:
  system_stats: {labels: sys, enabled: true, interval: 30s}
workflows:
  app: {input_labels: [sys]}
  fq-agent-stats-workflow: {name: fq-agent-stats-workflow}
)");
  // The selection below stores only a pointer to this map, so it has to be a named variable that
  // lives as long as the selection is used.
  const auto inputs = cfg.GetInputsMap(cfg.Sources);
  RecordingBeater beater;
  test::CaptureLogger log;
  WorkflowSelection sel;
  sel.agent_mode = "archiver";
  sel.inputs = &inputs;
  sel.beater = &beater;
  // Selecting is also what activates the beater: app is missing from the result, yet its system
  // statistics input still shows up as "0 app 30s". The other workflow has no input labels and so
  // adds no call.
  EXPECT_THAT(Names(GetActiveWorkflowsOrdered(cfg, {}, sel, log)),
              ElementsAre("fq-agent-stats-workflow"));
  std::lock_guard lock(beater.mu);
  EXPECT_THAT(beater.calls, ElementsAre("0 app 30s"));
}

// Puts one log line on each line of text, to make the message of a failed check readable.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A backend-enabled run against the fake backend, without onboarding.
void UseBackend(WorkflowRunParams& params, const test::FakeBackend& backend, const char* key,
                std::shared_ptr<model::AdminClient> client) {
  params.BackendEnabled = true;
  params.APIEndpoint = backend.URL();
  params.APIKey = key;
  params.DisableOnboarding = true;
  params.AdminClient = std::move(client);
}

// A backend client of the fake backend for host "host-a".
Result<std::shared_ptr<backend::client::Client>> NewBackendClient(test::FakeBackend& backend,
                                                                  const char* key,
                                                                  runtime::Logger& log) {
  backend::client::Options opts;
  // A fixed host name keeps the requests independent of the machine the test runs on.
  opts.host_source = [] { return std::string("host-a"); };
  return backend::client::Client::NewClient(
      std::make_shared<backend::client::StaticRuntime>("t", key), log, backend.URL(), key, false,
      std::move(opts));
}

class PreferringBackend final : public test::ForwardingAdminClient {
 public:
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    model::DataPreferences p;
    // Only "metric" gets toggles, so a test that finds this entry knows that the preferences came
    // from this client.
    p.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
        {"metric", {.Ingest = true, .FrontEnd = true}}};
    return p;
  }
};

TEST(WorkflowRun, TheBackendEnabledRunTakesTheOrganisationsPreferences) {
  WfRun run;
  auto [ctx, cancel] = WithCancel(Background());
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  params.BackendEnabled = true;
  params.AdminClient = std::make_shared<PreferringBackend>();
  auto parts = run.Parts();
  int services = 0;
  // Counts how often the run asks for its backend services, and starts none. One call is expected
  // for the whole run, although the document has two workflows.
  parts.backend_services = [&](const Context&, runtime::StopRegister&) -> Result<void> {
    ++services;
    return {};
  };
  std::optional<model::DataPreferences> seen;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext&) {
    // Copied inside the hook, which proves that the preferences reach the holder before the
    // workflows are built; reading them after the run would not show that.
    seen = holders::ProcessRuntime::Process().GetDataPreferences();
  };
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(services, 1);
  // Both the optional and its toggles are tested first, because the next line dereferences them.
  ASSERT_TRUE(seen && seen->Toggles);
  EXPECT_TRUE(seen->Toggles->at("metric").Ingest) << "the workflows see the backend's preferences";
  EXPECT_TRUE(run.log.Has("RunConfig started with FQ api endpoint"));
}

// With the backend enabled and no services given, the run makes its own against the backend:
// the self-configuration loader, the throttle manager and the backend pusher reach the holder,
// the workflows see them, and they stop with the run.
TEST(WorkflowRun, TheBackendEnabledRunMakesItsBackendServices) {
  constexpr const char* kKey = "5d1c7e3a-9b2f-4c6d-8e1a-0f3b5c7d9e2a";
  test::FakeBackend backend(kKey);
  ASSERT_TRUE(backend.Start());
  model::DataPreferences prefs;
  prefs.Toggles.emplace();
  (*prefs.Toggles)["metric"] = {.Ingest = true, .FrontEnd = true};
  // Has to be set before the run starts, because the run asks for the preferences while it is
  // being assembled.
  backend.SetDataPreferences(prefs);
  WfRun run;
  auto client = NewBackendClient(backend, kKey, run.log);
  ASSERT_TRUE(client) << client.error().message();

  auto [ctx, cancel] = WithCancel(Background());
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  UseBackend(params, backend, kKey, *client);
  auto parts = run.Parts();
  struct Seen {
    std::string pusher;
    bool loader = false, throttle = false;
  };
  std::optional<Seen> seen;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext&) {
    auto& holder = holders::ProcessRuntime::Process();
    // The pusher is recognised by its name. The loader and the throttle manager count as real when
    // they are not the no-op kinds; the loader is tested for null as well, since a failed cast of
    // a null pointer would otherwise look like a real one.
    seen = Seen{holder.FQPusher()->Name(),
                holder.GetSelfConfigurationLoader() != nullptr &&
                    !std::dynamic_pointer_cast<model::NoOpSelfConfigurationLoader>(
                        holder.GetSelfConfigurationLoader()),
                !std::dynamic_pointer_cast<model::NoOpThrottleManager>(
                    holder.GetThrottleManager())};
  };
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  // The throttle manager's first request may come after the run reports running, so the test polls
  // for it, up to 3000 times 10 ms or about 30 seconds. Cancelling at once could end the run
  // before it asked.
  for (int i = 0; i < 3000 && backend.Requests("throttle_status").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pusher, backend::pusher::kPusherName);
  EXPECT_TRUE(seen->loader);
  EXPECT_TRUE(seen->throttle);
  EXPECT_FALSE(backend.Requests("throttle_status").empty());
  EXPECT_FALSE(backend.Requests("discovery/agent_log_ingest").empty()) << "the loader asked";
  EXPECT_FALSE(backend.Requests("settings/data-preferences").empty());
  EXPECT_TRUE(run.log.Has("RunConfig started with FQ api endpoint"));
  // Looks through the whole captured log and not just the configuration dump, so a key printed by
  // any part that logs here is found.
  for (const auto& line : run.log.Lines())
    EXPECT_EQ(line.find(kKey), std::string::npos) << "the key appears only masked: " << line;
}

// The gunzipped text of the archives s3rver took; every request's signature holds.
std::string ArchivedText(test::aws::S3rver& s3) {
  std::string text;
  // Goes through all recorded requests on each call, so text found once is found again later, and
  // the texts of several archives are joined in the order they arrived. The signature is checked
  // for metadata uploads too, before the filter on the file name.
  for (const auto& r : s3.proxy().Requests()) {
    if (r.method != "PUT") continue;
    EXPECT_TRUE(r.signature_ok) << r.signature_error;
    if (!r.path.ends_with(".log.gz")) continue;
    auto reader = codec::GzipReader::Open(r.body);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) continue;
    // Reads at most 1 << 20 bytes, about one million, of unpacked text from an archive, far more
    // than the two short records of the test.
    if (auto t = reader->ReadAll(1 << 20)) text += *t;
  }
  return text;
}

// With an organisation that archives, what the workflows record into the run's backend archive
// reaches the assigned store through the backend pusher and the backend's presigned links: at an
// alert (with archive_flush_on_fqac), and what is left at the run's stop, the backend pusher
// stopping after the archive's reporter.
TEST(WorkflowRun, TheBackendArchiveIsPushedAtAnAlertAndAtTheStop) {
  FQ_REQUIRE_PEER(test::FindNodePeer("s3rver"), "npm s3rver");
  test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"archives"}));
  constexpr const char* kKey = "5d1c7e3a-9b2f-4c6d-8e1a-0f3b5c7d9e2a";
  test::FakeBackend backend(kKey);
  backend.SetArchiveStore({.url = s3.URL(),
                           .bucket = "archives",
                           .access_key = test::aws::kS3rverKey,
                           .secret_key = test::aws::kS3rverKey},
                          "1h");  // the window does not pass in the test
  model::DataPreferences prefs;
  // The archive toggle is what switches the backend archive on for the organisation; the hook
  // below checks that the workflows see it enabled.
  prefs.Toggles.emplace();
  (*prefs.Toggles)["archive"] = {.Ingest = true, .FrontEnd = true};
  backend.SetDataPreferences(prefs);
  ASSERT_TRUE(backend.Start());
  WfRun run;
  auto client = NewBackendClient(backend, kKey, run.log);
  ASSERT_TRUE(client) << client.error().message();

  auto [ctx, cancel] = WithCancel(Background());
  auto cfg = std::const_pointer_cast<v2::Config>(
      run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  cfg->OrgID = "org-archiving";
  cfg->FQSettings.ArchiveFlushOnFQAC = true;
  auto params = run.Params(cfg);
  UseBackend(params, backend, kKey, *client);
  auto parts = run.Parts();
  std::vector<std::pair<bool, std::shared_ptr<model::RawObservationsWriter>>> archives;
  parts.on_workflow = [&](const workflow::ptypes::WorkflowContext& c) {
    archives.emplace_back(c.FQArchiveEnabled, c.FQObservationWriter);
  };
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  // Ends the run on every way out of the test. The ASSERTs below return early, and a thread still
  // joinable when destroyed would end the process. It is declared after the thread and the result,
  // so it is destroyed before them. On the normal path the thread is already joined, and only
  // cancel is called a second time.
  struct Join {
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, t};
  EXPECT_TRUE(run.log.WaitFor("Configuration loaded and running"))
      << "the run never reported running";
  ASSERT_EQ(archives.size(), 2u) << Joined(run.log.Lines());
  for (const auto& [enabled, writer] : archives) {
    EXPECT_TRUE(enabled);
    EXPECT_EQ(writer, archives[0].second) << "one archive for the run";
  }
  // The records are written straight into the run's archive and not through a log file. The vector
  // keeps the writer alive, so the raw pointer stays valid for the rest of the test.
  auto* writer = dynamic_cast<archive::ArchiveWriter*>(archives[0].second.get());
  ASSERT_NE(writer, nullptr);
  auto record = [&](std::string raw) {
    model::ArchiveLogPayload line;
    line.Raw = std::move(raw);
    line.Source = "/var/log/app.log";
    // The size is taken from line.Raw, as the parameter has been moved from by now.
    return writer->WritePayload(line, static_cast<int64_t>(line.Raw.size()));
  };

  ASSERT_TRUE(record("archived at the alert"));
  EXPECT_TRUE(s3.proxy().Requests().empty()) << "held until the window, an alert or the stop";
  holders::ProcessRuntime::Process().GetEventManager()->Emit(
      {std::string(model::kAlertTriggeredEvent), "", {}, true, false});
  // The reporter looks every 5 seconds.
  for (int i = 0; i < 600 && ArchivedText(s3).find("archived at the alert") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the outcome
  EXPECT_THAT(ArchivedText(s3), HasSubstr("\"raw\":\"archived at the alert\""));

  // This record comes after the last alert, and the window is an hour, so only the stop can bring
  // it out. It arrives only if the archive's reporter stops while the backend pusher still works.
  ASSERT_TRUE(record("archived at the stop"));
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  const std::string archived = ArchivedText(s3);
  EXPECT_THAT(archived, HasSubstr("\"raw\":\"archived at the stop\"")) << Joined(run.log.Lines());
  size_t metadata = 0;
  for (const auto& r : s3.proxy().Requests()) {
    if (r.method != "PUT") continue;
    EXPECT_THAT(r.path, ::testing::StartsWith("/archives/"));
    if (r.path.ends_with(".info.json")) ++metadata;
  }
  // Two flushes, one at the alert and one at the stop, give two metadata files. A third would mean
  // that an archive was also sent at another moment.
  EXPECT_EQ(metadata, 2u) << "each archive's metadata beside it";
  EXPECT_FALSE(backend.Requests("agents/s3_archive_upload_link").empty());
}

TEST(WorkflowRun, TheBackendServicesFailWhenThePreferencesCannotBeRead) {
  constexpr const char* kKey = "5d1c7e3a-9b2f-4c6d-8e1a-0f3b5c7d9e2a";
  test::FakeBackend backend(kKey);
  ASSERT_TRUE(backend.Start());
  // Queues twenty refusals, so that a client asking several times in a row would still not get an
  // answer.
  backend.Script("settings/data-preferences", std::vector<int>(20, 403));
  WfRun run;
  auto client = NewBackendClient(backend, kKey, run.log);
  ASSERT_TRUE(client) << client.error().message();
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  params.BackendEnabled = true;
  params.APIKey = kKey;
  params.DisableOnboarding = true;
  params.AdminClient = *client;
  // The slot for backend services is left empty, so the run makes its own and meets the refusal
  // there. The context is never cancelled; the run has to return by itself.
  auto r = RunConfig(Background(), params, run.Parts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to initialize agent runtime, err: failed to "
                                             "get data preferences of the org"));
  EXPECT_FALSE(run.log.Has("Configuration loaded and running"));
}

TEST(WorkflowRun, AProcessorNeedsItsAggregator) {
  WfRun run;
  auto params = run.Params(run.Config("    - {name: ok, type: fqport, host: h, port: 1}"));
  // The mode is the only thing changed from a document that runs well in other tests, and no
  // aggregator destination is given, so the error can be traced to the mode.
  params.AgentMode = "processor";
  auto processor = RunConfig(Background(), params, run.Parts());
  ASSERT_FALSE(processor);
  EXPECT_THAT(processor.error().message(),
              HasSubstr("FQ_AGGREGATOR_DESTINATION must be set when agent is running in "
                        "'processor' mode"));
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

namespace fs = std::filesystem;

// A Parquet archive of `n` log records, as a sending agent's archive destination writes it.
std::string ParquetArchive(int n) {
  test::CaptureLogger log;
  archive::WriterConfig c;
  c.InitSize = 1 << 16;
  c.Encoding = "parquet";
  c.Compression = "snappy";
  c.UseNativeCompression = true;
  auto w = archive::NewLogEncodeCompressBinaryWriter(log.logger, std::move(c));
  EXPECT_TRUE(w);
  for (int i = 0; i < n; ++i) {
    model::ArchiveLogPayload r;
    r.Timestamp = 1'700'000'000'000 + i;
    r.Host = "sender-1";
    r.Tag = "prod";
    r.SourceType = "File";
    r.Source = "/var/log/app.log";
    r.Raw = Sprintf("line %d", i);
    r.Length = static_cast<int64_t>(r.Raw.size());
    EXPECT_TRUE((*w)->WritePayload(r, 10));
  }
  auto batch = (*w)->GetDataAsObservationsAndReset();
  EXPECT_TRUE(batch && batch->has_value());
  // Takes the first observation of the first group as the whole archive, which expects the writer
  // to put such a small number of records into one block.
  const auto& o = (**batch).Groups.at(0)->Observations.at(0);
  return std::string(o->Bytes.begin(), o->Bytes.end());
}

// An archiver-mode run serves its archive destinations' upload endpoints on FQ_ARCHIVER_PORT:
// a sender with the token is staged and re-archived into the destination, one without it is
// refused, and the port closes when the run ends.
TEST(WorkflowRun, AnArchiverServesItsUploadPort) {
  test::TempDir dir{"wfarchiver"};
  constexpr const char* kToken = "archiver-run-token-7f3a";
  // Picked at run time, so the test does not depend on a fixed port being unused. The same number
  // goes into the variables, the expected log lines and the sender's URL.
  const uint16_t port = test::FreePort();
  runtime::Vars vars;
  vars.Set("FQ_ARCHIVER_PORT", std::to_string(port));
  vars.Set("FQ_ARCHIVER_TOKEN", kToken);
  vars.Set("FQ_ARCHIVER_DUMP_FOLDER", (fs::path(dir.path()) / "staging").string());
  FakeClock clock;
  test::CaptureLogger log;
  // The endpoint's host lies under the reserved .invalid domain, which does not resolve, so
  // nothing can be delivered there. The sender below is given the local URL instead, and the rows
  // have to reach the mounted folder through the archiver's own destination.
  auto cfg = std::make_shared<const v2::Config>(Parse(Sprintf(R"(
agent_settings:
  tag: t
inputs:
  files:
    - {labels: app, path: '%s/*.log'}
outputs:
  archives:
    - name: cold
      type: localstorage
      mounted_path: '%s/out'
      archiver: {endpoint: 'http://archiver.invalid:1'}
workflows:
  a: {input_labels: [app], destinations: [cold]}
)",
                                                              dir.path().string(),
                                                              dir.path().string())));
  WorkflowRunParams params;
  params.Logger = &log;
  params.Config = cfg;
  params.StartMethod = "on-start";
  params.AgentMode = "archiver";
  WorkflowRunParts parts;
  // The run reads its settings and its time from these two objects through pointers, so both are
  // declared ahead of the thread and outlive it.
  parts.vars = &vars;
  parts.clock = &clock;
  // The real archive destinations are registered here in place of the fakes, because the test
  // looks for files that they write.
  parts.register_destinations = [](output::WorkflowDestinationRegistry& types) {
    return archive::RegisterDestinations(types);
  };
  parts.reporters = [](const Context&, const WorkflowReporterRequest&)
      -> Result<std::vector<std::shared_ptr<runtime::Stopper>>> { return {}; };
  auto [ctx, cancel] = WithCancel(Background());
  Result<void> result;
  std::thread t([&] { result = RunConfig(ctx, params, parts); });
  EXPECT_TRUE(log.WaitFor("Configuration loaded and running")) << "the run never reported running";
  const std::string bound = Sprintf("0.0.0.0:%d", port);
  ASSERT_TRUE(log.Has("Starting to listen and serve archiver server on " + bound));
  EXPECT_TRUE(log.Has("archiver-server is listening on every interface (" + bound + ")"));
  // A sender that connects and says nothing is let go when its headers are 10 s overdue.
  auto silent = std::async(std::launch::async, [port] {
    return test::TimeUntilDropped(port, {.how = test::Holding::kSilent}, std::chrono::seconds(40));
  });

  archive::WriterView art;
  art.logger = log.logger;
  art.clock = &clock;
  art.host = "sender-1";
  art.tag = "prod";
  auto client = archive::archiver::NewClient(art, "Localstorage", "cold",
                                             {.token = kToken, .base = {}});
  model::ArchiveData archive;
  const std::string bytes = ParquetArchive(5);
  archive.RawData.assign(bytes.begin(), bytes.end());
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto sent = client->FlushToHandler(Background(), {archive}, "p", "cold", "LocalStorage", url);
  EXPECT_TRUE(sent) << sent.error().message();
  // Same archive, same URL and same names as the client before, with a different token, so the 401
  // can only be about the token.
  auto stranger = archive::archiver::NewClient(art, "Localstorage", "cold",
                                               {.token = "guess", .base = {}});
  auto refused =
      stranger->FlushToHandler(Background(), {archive}, "p", "cold", "LocalStorage", url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));

  // The entry check re-archives the staged rows through the destination, whose reporter
  // flushes them into the folder: the fake clock moves on until a file is there.
  auto archived = [&] {
    // The output folder may not exist yet. The error code overloads turn that into a count of zero
    // instead of an exception, and the polling goes on. Files whose names start with "_" are left
    // out of the count.
    size_t n = 0;
    std::error_code ec;
    const auto out = fs::path(dir.path()) / "out";
    for (auto it = fs::recursive_directory_iterator(out, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && !it->path().filename().string().starts_with("_")) ++n;
    return n;
  };
  // The limit is measured in real time, since the fake clock is what the loop itself moves: each
  // round adds ten fake seconds for about two real milliseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (archived() == 0 && std::chrono::steady_clock::now() < until) {
    clock.Advance(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the folder
  }
  EXPECT_GT(archived(), 0u) << "the posted rows reach the archiver's own destination";
  // Waited for before the run is cancelled. Otherwise the closing server could drop the
  // connection, and the test could not tell that from the time limit on headers.
  const auto dropped = silent.get();
  ASSERT_TRUE(dropped) << "a silent sender kept its connection";
  EXPECT_GE(*dropped, std::chrono::seconds(10));
  cancel();
  t.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(log.Has("[Archiver] Server is closed"));
  // The client, token and URL worked a moment ago, so a failure now comes from the closed port.
  auto after = client->FlushToHandler(Background(), {archive}, "p", "cold", "LocalStorage", url);
  EXPECT_FALSE(after) << "the port is closed with the run";
}

TEST(WorkflowRun, AnArchiverWithoutAValidPortFails) {
  test::TempDir dir{"wfarchiver"};
  runtime::Vars vars;
  // Not a number on purpose; the error must repeat it, so that a user sees which value was read.
  vars.Set("FQ_ARCHIVER_PORT", "port");
  test::CaptureLogger log;
  WorkflowRunParams params;
  params.Logger = &log;
  params.Config = std::make_shared<const v2::Config>(Parse(Sprintf(R"(
outputs:
  archives:
    - {name: cold, type: localstorage, mounted_path: '%s', archiver: {endpoint: 'http://a:1'}}
workflows:
  a: {destinations: [cold]}
)",
                                                                   dir.path().string())));
  params.AgentMode = "archiver";
  // Destinations and reporters are left at their defaults, since the run is expected to end over
  // the port and not to reach the running state.
  WorkflowRunParts parts;
  parts.vars = &vars;
  auto r = RunConfig(Background(), params, parts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("FQ_ARCHIVER_PORT must be a port number for archiver mode, got \"port\""));
}

}  // namespace
}  // namespace fq::agent
