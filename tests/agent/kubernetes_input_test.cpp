// A v3 run on a Kubernetes node: the graph assembly's pod listener follows the node's pods at the
// fake API server, a "kubernetes_input" lists the containers' log files of a temporary pod log
// tree, and every line reaches a "tcp_output" receiver tagged with its pod and root controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/agent/graph_run/run.h"
#include "fq/base/format.h"
#include "fq/config/v3/config.h"
#include "fq/holders/agent_runtime.h"
#include "support/capture_logger.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using test::kubernetes::FakeApiServer;
using test::kubernetes::PodJson;
using test::kubernetes::WorkloadJson;
using ::testing::HasSubstr;

const std::string kWebUID = "0a1b2c3d-0000-4000-8000-00000000web1";

struct KubernetesRun : ::testing::Test {
  void SetUp() override {
    api.Start();
    vars.Set("FQ_K8S_NODE_NAME", "n1");
    vars.Set("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY", "1");
    api.Apply("deployments", WorkloadJson("Deployment", "web", "shop", "dep-uid"));
    api.Apply("replicasets", WorkloadJson("ReplicaSet", "web-7d", "shop", "rs-uid",
                                          {{"Deployment", "web", "dep-uid", true}}));
    api.Apply("pods", PodJson({.name = "web-1",
                               .ns = "shop",
                               .uid = kWebUID,
                               .node = "n1",
                               .labels = {{"app", "web"}},
                               .owners = {{"ReplicaSet", "web-7d", "rs-uid", true}},
                               .containers = {{.name = "app",
                                               .id = "containerd://abc",
                                               .image = "registry.example/app:1.2"}}}));
    log_file = dir.Path("var/log/pods/shop_web-1_" + kWebUID + "/app/0.log");
    std::filesystem::create_directories(std::filesystem::path(log_file).parent_path());
    test::WriteFile(log_file, "");
  }

  GraphAssemblyOptions Options() {
    GraphAssemblyOptions o;
    o.vars = &vars;
    o.clock = &clock;
    o.getenv = api.Getenv();
    o.in_cluster = api.InCluster();
    o.pod_log_root = dir.path().string();
    o.on_assembled = [this](holders::AgentRuntime& rt, const graph::FlowServices&) {
      listener_name = rt.GetPodListener()->Name();
      counter_name = rt.GetPodCounter()->Name();
    };
    return o;
  }

  test::TempDir dir{"fq-k8s-run"};
  FakeApiServer api;
  FakeClock clock;
  runtime::Vars vars;
  test::CaptureLogger log;
  test::TcpReceiver receiver;
  std::string log_file;
  std::string listener_name, counter_name;
};

TEST_F(KubernetesRun, PodLogLinesReachTheOutputTaggedWithPodAndController) {
  auto cfg = config::v3::Unmarshal(Sprintf(
      "nodes:\n"
      "  - {name: pods, type: kubernetes_input, include: ['k8s_namespace=shop']}\n"
      "  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}\n"
      "links:\n"
      "  - {from: pods, to: out}\n",
      receiver.port()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  RunV3Params params;
  params.Logger = &log;
  params.Config = std::make_shared<const config::v3::Config>(std::move(*cfg));
  params.StartReason = "on-start";

  auto [ctx, cancel] = WithCancel(Background());
  Result<void> result = Ok();
  std::atomic<bool> done = false;
  std::thread run([&, ctx = ctx] {
    result = RunConfigV3(ctx, params, NewGraphBuild(Options()));
    done = true;
  });
  // The watcher lists the pod log folder 5 s after the start and the tailers read on ticks of the
  // run's clock: the clock moves while the test waits for the lines (with a generous bound),
  // which are written once the file's tailer runs.
  auto both = [](const std::string& data) {
    return data.find("first line") != std::string::npos &&
           data.find("second line") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool appended = false;
  while (!done && !receiver.WaitFor(both, 200ms) && std::chrono::steady_clock::now() < deadline) {
    if (!appended && log.Has("File tailer started for: " + log_file)) {
      // Lines the container runtime writes (time, stream, tag, text) once the file is followed.
      std::ofstream(log_file, std::ios::app)
          << "2026-12-17T10:00:00.000000001Z stdout F first line\n"
          << "2026-12-17T10:00:00.000000002Z stderr F second line\n";
      appended = true;
    }
    if (log.Has("Configuration loaded and running")) clock.Advance(1s);
  }
  const std::string data = receiver.Data();
  cancel();
  run.join();
  ASSERT_TRUE(result) << result.error().message();
  if (!both(data)) {
    for (const auto& line : log.Messages()) {
      if (line.size() < 600) ADD_FAILURE() << line;
    }
  }
  ASSERT_TRUE(both(data)) << data;

  EXPECT_EQ(listener_name, "PodListener-fq-agent");
  EXPECT_EQ(counter_name, "NoOpPodCounter") << "without the backend no pods are counted";
  EXPECT_THAT(data, HasSubstr("web-1"));
  EXPECT_THAT(data, HasSubstr("\"k8s_controller_logical_name\":\"web\""));
  EXPECT_THAT(data, HasSubstr("\"k8s_controller_kind\":\"Deployment\""));
  EXPECT_THAT(data, HasSubstr("\"k8s_namespace\":\"shop\""));
  EXPECT_GE(api.Requests("WATCH", "pods"), 1u);
}

TEST_F(KubernetesRun, OutsideAClusterTheRunHasTheNoOpListener) {
  auto cfg = config::v3::Unmarshal(
      Sprintf("nodes:\n  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}\n",
              receiver.port()));
  ASSERT_TRUE(cfg);
  RunV3Params params;
  params.Logger = &log;
  params.Config = std::make_shared<const config::v3::Config>(std::move(*cfg));
  GraphAssemblyOptions o = Options();
  o.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // the run ends as soon as it is up
  ASSERT_TRUE(RunConfigV3(ctx, params, NewGraphBuild(std::move(o))));
  EXPECT_EQ(listener_name, "NoOpPodListener");
  EXPECT_EQ(api.Requests("GET", "pods"), 0u);
}

// The pod counter counts only what it can report: with the backend and inside a cluster.
TEST(RunPodCounter, OnlyWithTheBackendInsideACluster) {
  holders::AgentConfig settings;
  settings.ConfigID = "cfg-9";
  holders::AgentRuntime rt(settings);
  FakeClock clock;
  EXPECT_EQ(NewRunPodCounter(rt, false, true, clock)->Name(), "NoOpPodCounter");
  EXPECT_EQ(NewRunPodCounter(rt, true, false, clock)->Name(), "NoOpPodCounter");
  EXPECT_EQ(NewRunPodCounter(rt, true, true, clock)->Name(), "PodCounter-cfg-9");
}

}  // namespace
}  // namespace fq::agent
