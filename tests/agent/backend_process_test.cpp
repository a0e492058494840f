// The agent binary with the backend enabled, against the fake backend and a fake Elasticsearch
// that the backend assigns for logs and metrics: the graph configuration is downloaded, the
// tailed lines become patterns and metrics in the assigned stores, heartbeats arrive, a throttled
// store stops only what it throttles, and a workflow run archives the lines in the s3rver bucket
// the backend's presigned links point at, and the agent's own profiles go up when the backend
// asks. Waits are on outcomes, with generous bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/process_support.h"
#include "fakes/aws/s3rver.h"
#include "fakes/backend/fake_backend.h"
#include "fakes/elastic/elastic_fake.h"
#include "fq/codec/gzip.h"
#include "fq/codec/record.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/pprof.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;

constexpr const char* kKey = "7c2e9a41-3b5d-4f8e-9a1c-2d3e4f5a6b7c";
constexpr const char* kOrg = "org-e2e";

constexpr std::string_view kGraph = R"(version: v3
settings:
  tag: backend-e2e
  log:
    level: debug
nodes:
  - name: app_logs
    type: file_input
    path: logs/*.log
  - name: patterns
    type: log_to_pattern
    reporting_frequency: 2s
  - name: latency
    type: log_to_metric
    pattern: 'request (?P<method>[A-Z]+) \S+ took (?P<latency_ms>\d+)ms'
    interval: 2s
  - name: fq_patterns
    type: fq_patterns_output
  - name: fq_metrics
    type: fq_metrics_output
links:
  - from: app_logs
    to: patterns
  - from: app_logs
    to: latency
  - from: patterns
    to: fq_patterns
  - from: latency
    to: fq_metrics
)";

// The agent runs as a process of its own: the fakes are asked every 50 ms, for 2 minutes
// unless said otherwise.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  return test::Eventually(done, bound, 50ms);
}

size_t CountWhere(const std::vector<test::elastic::StoredDocument>& docs, std::string_view key,
                  std::string_view value) {
  size_t n = 0;
  for (const auto& d : docs) {
    const ValueMap* m = d.doc.AsMap();
    if (m == nullptr) continue;
    const Value* v = m->Find(key);
    if (v != nullptr && v->AsText() && *v->AsText() == value) ++n;
  }
  return n;
}

// The values of `key` in the stored documents, for failure messages.
std::string ValuesOf(const std::vector<test::elastic::StoredDocument>& docs, std::string_view key) {
  std::string out;
  for (const auto& d : docs) {
    const ValueMap* m = d.doc.AsMap();
    const Value* v = m != nullptr ? m->Find(key) : nullptr;
    out += (v != nullptr && v->AsText()) ? std::string(*v->AsText()) + " " : "? ";
  }
  return out;
}

struct BackendRun {
  BackendRun() {
    EXPECT_TRUE(es.Start());
    model::ElasticResourcePayload store;
    store.Addresses = {es.URL()};
    store.Index = "fq-logs";
    model::OrgResource r;
    r.Type = "elasticco";
    r.Payload = *codec::EncodeJson(store);
    backend.SetDiscovery("elasticco", {r});
    backend.SetDiscovery("metricprovider", {r});
    model::DataPreferences prefs;
    prefs.Toggles.emplace();
    for (const char* set : {"cluster_pattern", "cluster_sample", "metric", "heartbeat", "log"}) {
      (*prefs.Toggles)[set] = {.Ingest = true, .FrontEnd = true};
    }
    backend.SetDataPreferences(prefs);
    backend.SetOrgID(kOrg);
    test::WriteFile(dir.Path("served.yml"), kGraph);
    backend.SetConfigFile(dir.Path("served.yml"));
    EXPECT_TRUE(backend.Start());
    std::filesystem::create_directories(dir.Path("logs"));
    test::WriteFile(dir.Path("logs/app.log"), "");
  }
  // New lines, as the tailer reads a file from its end.
  void Append(int n) {
    std::ofstream out(dir.Path("logs/app.log"), std::ios::app);
    for (int i = 0; i < n; ++i, ++seq) {
      out << Sprintf("2026-03-02T09:00:%02d.062Z INFO api request GET /api/cart took %dms\n",
                     seq % 60, 10 + seq % 90);
    }
  }
  // Appends lines until `done`, polling the fake's store.
  bool FeedUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      Append(20);
      return done();
    });
  }
  int seq = 0;
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + backend.URL(),
            Sprintf("FQ_API_KEY=%s", kKey)};
  }
  test::TempDir dir{"backendproc"};
  test::elastic::ElasticFake es;
  test::FakeBackend backend{kKey};
};

TEST(BackendProcess, PatternsMetricsAndHeartbeatsReachTheAssignedStores) {
  BackendRun run;
  Agent agent(run.dir.path(), run.Env());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();
  EXPECT_FALSE(run.backend.Requests(std::string("confs/") + kKey).empty());

  ASSERT_TRUE(run.FeedUntil([&] {
    return CountWhere(run.es.Documents("fq-logs"), "type", "cluster_pattern") > 0;
  })) << agent.Log();
  auto patterns = run.es.Documents("fq-logs");
  EXPECT_GT(CountWhere(patterns, "type", "cluster_sample"), 0u);
  // Every record carries the run's organisation.
  EXPECT_EQ(CountWhere(patterns, "org_id", kOrg), patterns.size());

  ASSERT_TRUE(run.FeedUntil([&] {
    auto metrics = run.es.Documents("fq-agent-metric");
    return CountWhere(metrics, "metric_name", "heartbeat") > 0 &&
           CountWhere(metrics, "metric_name", "latency.count") > 0;
  })) << ValuesOf(run.es.Documents("fq-agent-metric"), "metric_name");
  for (const auto& d : run.es.Documents("fq-agent-metric"))
    EXPECT_EQ(d.pipeline, "fq_agent_metric");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

TEST(BackendProcess, AThrottledStoreRefusesMetricsWhileHeartbeatsGoOn) {
  BackendRun run;
  model::OrgThrottleStatus status;
  status.Throttles["elastic"].SampleRate = 0;
  run.backend.SetThrottleStatus(status);
  // The raw lines go to the backend too.
  Agent agent(run.dir.path(), run.Env());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();
  // Metrics to the throttled store are refused; patterns are never throttled and show that the
  // lines were read and reported; heartbeats are exempt.
  ASSERT_TRUE(run.FeedUntil([&] {
    return CountWhere(run.es.Documents("fq-logs"), "type", "cluster_pattern") > 0 &&
           CountWhere(run.es.Documents("fq-agent-metric"), "metric_name", "heartbeat") > 0;
  })) << agent.Log();
  EXPECT_EQ(CountWhere(run.es.Documents("fq-agent-metric"), "metric_name", "latency.count"), 0u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// The same road as a workflow document: the backend pusher that every workflow has carries the
// cluster rule's patterns, the regex rule's metrics and the heartbeat to the assigned stores.
constexpr std::string_view kWorkflow = R"(version: v2
agent_settings:
  tag: backend-v2
  log:
    level: debug
inputs:
  files:
    - labels: app
      path: logs/*.log
processors:
  cluster:
    name: patterns
    num_of_clusters: 50
    samples_per_cluster: 1
    reporting_frequency: 30s
  regexes:
    - name: latency
      pattern: 'request (?P<method>[A-Z]+) \S+ took (?P<latency_ms>\d+)ms'
      interval: 5s
workflows:
  app:
    input_labels: [app]
    processors: [patterns, latency]
)";

TEST(BackendProcess, AWorkflowRunPushesThroughTheBackendPusher) {
  BackendRun run;
  test::WriteFile(run.dir.Path("served.yml"), kWorkflow);
  Agent agent(run.dir.path(), run.Env());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();
  EXPECT_FALSE(run.backend.Requests("throttle_status").empty()) << "the throttle manager polls";
  ASSERT_TRUE(run.FeedUntil([&] {
    return CountWhere(run.es.Documents("fq-logs"), "type", "cluster_pattern") > 0;
  })) << agent.Log();
  ASSERT_TRUE(run.FeedUntil([&] {
    auto metrics = run.es.Documents("fq-agent-metric");
    return CountWhere(metrics, "metric_name", "heartbeat") > 0 &&
           CountWhere(metrics, "metric_name", "latency_latency_ms.count") > 0;
  })) << ValuesOf(run.es.Documents("fq-agent-metric"), "metric_name")
      << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// With an organisation that archives, a workflow run's tailed lines reach the archive store the
// backend assigns, through the backend's presigned links: gzip'd JSON records with their metadata
// beside them, at every window the store names.
TEST(BackendProcess, AWorkflowRunArchivesTheTailedLinesInTheAssignedStore) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"org-archives"}));
  BackendRun run;
  run.backend.SetArchiveStore({.url = s3.URL(),
                               .bucket = "org-archives",
                               .access_key = test::aws::kS3rverKey,
                               .secret_key = test::aws::kS3rverKey},
                              "5s");
  model::DataPreferences prefs;
  prefs.Toggles.emplace();
  for (const char* set : {"archive", "metric", "heartbeat"}) {
    (*prefs.Toggles)[set] = {.Ingest = true, .FrontEnd = true};
  }
  run.backend.SetDataPreferences(prefs);
  test::WriteFile(run.dir.Path("served.yml"), kWorkflow);
  Agent agent(run.dir.path(), run.Env());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();

  auto archived = [&] {
    std::string text;
    for (const auto& r : s3.proxy().Requests()) {
      if (r.method != "PUT" || !r.path.ends_with(".log.gz")) continue;
      auto reader = codec::GzipReader::Open(r.body);
      if (!reader) continue;
      if (auto t = reader->ReadAll(16 << 20)) text += *t;
    }
    return text;
  };
  auto metadata = [&] {
    size_t n = 0;
    for (const auto& r : s3.proxy().Requests()) n += r.path.ends_with(".info.json") ? 1 : 0;
    return n;
  };
  // Each archive goes up before its metadata.
  ASSERT_TRUE(run.FeedUntil([&] {
    return archived().find("api request GET /api/cart took") != std::string::npos && metadata() > 0;
  })) << agent.Log();
  for (const auto& r : s3.proxy().Requests()) {
    if (r.method != "PUT") continue;
    EXPECT_TRUE(r.signature_ok) << r.signature_error;
    EXPECT_THAT(r.path, ::testing::StartsWith("/org-archives/"));
  }
  EXPECT_NE(archived().find("\"tag\":\"backend-v2\""), std::string::npos);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// When the backend's self-configuration asks for profiles, the agent uploads each type through
// a presigned link as a gzip'd pprof profile, the samples with the agent's own stacks: the heap
// from its allocator's sampling, every thread's stack, where its tasks were started, where they
// waited.
TEST(BackendProcess, SelfProfilesGoUpWithTheAgentsStacks) {
  BackendRun run;
  model::DataPreferences prefs;
  prefs.Toggles.emplace();
  for (const char* set : {"cluster_pattern", "metric", "heartbeat", "agent_self_log"}) {
    (*prefs.Toggles)[set] = {.Ingest = true, .FrontEnd = true};
  }
  run.backend.SetDataPreferences(prefs);
  model::AgentLogIngestResourcePayload self;
  self.LogIngestEnabled = true;
  self.Window = std::chrono::hours(1);
  self.PProfInterval = std::chrono::seconds(1);
  for (const char* type : {"heap", "allocs", "goroutine", "threadcreate", "block", "mutex"}) {
    self.PProfTypes[type] = true;
  }
  run.backend.SetSelfConfiguration(self);
  // The uploader checks once a minute: the first profiles come at its first check.
  Agent agent(run.dir.path(), run.Env());
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();

  // The newest upload of each type, decoded.
  auto latest = [&] {
    std::map<std::string, perftools::profiles::Profile> out;
    for (const auto& [key, bytes] : run.backend.Objects()) {
      auto slash = key.rfind('/');
      auto dash = key.find('-', slash);
      if (slash == std::string::npos || dash == std::string::npos || !key.ends_with(".pb.gz")) {
        continue;
      }
      EXPECT_THAT(key, ::testing::HasSubstr(Sprintf("/%s/backend-e2e/", kOrg)));
      out[key.substr(slash + 1, dash - slash - 1)] = fq::test::DecodeProfile(bytes);
    }
    return out;
  };
  // A frame of the agent's own code in one of the type's samples.
  auto named = [](const perftools::profiles::Profile& p, std::string_view function) {
    return fq::test::SampleNaming(p, function) >= 0;
  };
  const bool heap_stacks = FQ_AGENT_SAMPLES_HEAP != 0;
  ASSERT_TRUE(Eventually(
      [&] {
        run.Append(20);  // lines to allocate for
        auto got = latest();
        if (got.size() < 6) return false;
        return named(got["goroutine"], "fq::") && named(got["threadcreate"], "StartNamedTask") &&
               named(got["block"], "fq::") &&
               (!heap_stacks || (named(got["heap"], "fq::") && named(got["allocs"], "fq::")));
      },
      240s))
      <<
      [&] {
        std::string out;
        for (auto& [type, p] : latest()) out += type + ":\n" + fq::test::DescribeStacks(p);
        return out;
      }()
      << agent.Log();
  auto got = latest();
  EXPECT_EQ(fq::test::SampleTypes(got["mutex"]),
            (std::vector<std::string>{"contentions", "delay"}));
  EXPECT_EQ(got["allocs"].string_table(got["allocs"].default_sample_type()), "alloc_space");
  EXPECT_FALSE(run.backend.Requests("agents/pprof_upload_link").empty());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
