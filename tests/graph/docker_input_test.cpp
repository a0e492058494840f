// The graph's Docker input against the fake container engine: through the graph input factory
// into a collecting node, and end to end as docker_input -> tcp_output, where the Docker
// strategy finds the container and a receiver in the test gets each line once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/docker/fake_engine.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/factory.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/register.h"
#include "fq/platform/docker/client.h"
#include "graph/inputs_fakes.h"
#include "support/graph_run.h"
#include "support/tcp_receiver.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;
using test::docker::FakeDockerEngine;
using test::docker::Frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class GraphDockerInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.Start()); }
  inputs::InputsView View() {
    auto view = r.View();
    view.docker_client = [this] { return platform::docker::NewClient(engine.Host()); };
    return view;
  }
  FakeDockerEngine engine;
  testing::InputsRun r;
};

TEST_F(GraphDockerInputTest, FactoryMakesTheGraphsOwnInputOnAnOpenStream) {
  auto& stream = engine.Logs("c1");
  auto node = std::make_shared<testing::CollectingInputNode>("docker");
  model::SourceDef source;
  source.Type = "Docker";
  source.ContainerID = "c1";
  auto view = View();
  auto made = inputs::NewTailer(view, node, {{"team", "web"}}, nullptr, {}, source);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(stream.WaitForRequests(1)) << "the stream is opened when the input is made";
  EXPECT_EQ((*made)->Name(), source.Name() + "-tailer");
  ASSERT_TRUE((*made)->Start(Background()));
  EXPECT_TRUE(r.run.log.Has(source.Name() + "-tailer tailer started for: \"c1\""));
  stream.Push(Frame(1, "out line\n") + Frame(2, "err "));
  stream.Push(Frame(2, "line\n"));
  ASSERT_TRUE(node->Wait(2));
  EXPECT_THAT(node->Lines(), ElementsAre("out line", "err line"));
  ASSERT_FALSE(node->SourceMaps().empty());
  EXPECT_EQ((*made)->Health().Status, "ok");

  auto done = std::async(std::launch::async, [&] { return (*made)->Stop(Context()); });
  for (int i = 0; i < 20000 && done.wait_for(1ms) != std::future_status::ready; ++i) {
    r.run.clock.Advance(100ms);
  }
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(r.run.log.Has("-tailer stopped for \"c1\""));
  EXPECT_TRUE(r.run.log.Has("Reader for: 'c1' is closed, read function is terminating."));
  EXPECT_TRUE((*made)->Stop(Context())) << "a second stop does nothing";

  // A container the engine does not know: the stream cannot be opened.
  source.ContainerID = "gone";
  auto refused = inputs::NewTailer(view, node, {}, nullptr, {}, source);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("unable to create: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("No such container: gone"));

  // Lower-case "docker" is no graph-own type: the first-generation table refuses it.
  source.Type = "docker";
  auto other = inputs::NewTailer(view, node, {}, nullptr, {}, source);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported source type");
}

TEST_F(GraphDockerInputTest, DockerInputToTcpOutputDeliversEachLineOnce) {
  r.run.settings.SourceDiscoveryInterval = 1s;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  engine.SetContainers(
      R"([{"Id":"c9","Names":["/web"],"Image":"nginx:1"},{"Id":"c8","Names":["/db"],"Image":"pg"}])");
  auto& stream = engine.Logs("c9");
  fq::test::TcpReceiver sink;

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto cfg = config::v3::Unmarshal(Sprintf(R"(
nodes:
  - {name: containers, type: docker_input, include: ['docker_image_name=^nginx']}
  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}
links:
  - {from: containers, to: out}
)",
                                           sink.port()));
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow = test::GraphRun::Create(
      r.run, r.factory, *cfg, registry, catalogue,
      {.events = r.events,
       .tune_inputs =
           [this](inputs::InputsView& view) {
             view.docker_client = [this] { return platform::docker::NewClient(engine.Host()); };
           },
       .tune_services = [](FlowServices& rt) { rt.item_buffer_flush_interval = 5s; }});
  ASSERT_TRUE(flow) << flow.error().message();
  ASSERT_TRUE((*flow)->graph().Start(Background()));

  auto& clock = r.run.clock;
  // The watcher's first listing finds the nginx container and its input opens the stream.
  bool opened = false;
  for (int step = 0; step < 60 && !opened; ++step) {
    clock.Advance(1s);
    opened = stream.WaitForRequests(1, 200ms);
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(engine.Logs("c8").Requests(), 0) << "the filtered-out container is not read";
  const std::string frames =
      Frame(1, "alpha-line\n") + Frame(2, "beta-line\ngam") + Frame(1, "ma-line\n");
  stream.Push(frames.substr(0, 7));
  stream.Push(frames.substr(7));
  bool delivered = false;
  for (int step = 0; step < 60 && !delivered; ++step) {
    clock.Advance(1s);
    delivered = sink.WaitFor(
        [](const std::string& data) {
          return data.find("alpha-line") != std::string::npos &&
                 data.find("beta-line") != std::string::npos &&
                 data.find("gamma-line") != std::string::npos;
        },
        200ms);
  }
  ASSERT_TRUE(delivered) << sink.Data();
  for (int step = 0; step < 10; ++step) {
    clock.Advance(1s);
    (void)sink.WaitFor([](const std::string&) { return false; }, 20ms);
  }
  const std::string data = sink.Data();
  EXPECT_EQ(Occurrences(data, "alpha-line"), 1u) << data;
  EXPECT_EQ(Occurrences(data, "beta-line"), 1u) << data;
  EXPECT_EQ(Occurrences(data, "gamma-line"), 1u) << data;

  auto stopped = std::async(std::launch::async, [&] { return (*flow)->Stop(); });
  for (int i = 0; i < 20000 && stopped.wait_for(1ms) != std::future_status::ready; ++i) {
    clock.Advance(100ms);
  }
  ASSERT_TRUE(stopped.get());
}

TEST(RefuseUnverifiedCommands, OnlyABackendConfigurationOverAnUnverifiedConnection) {
  auto cfg = config::v3::Unmarshal(R"(
nodes:
  - {name: job, type: exec_input, command: 'uptime', run_interval: 1m}
  - {name: logs, type: file_input, path: /var/log/app.log}
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(inputs::RefuseUnverifiedCommands(*cfg, false, true)) << "a local file";
  EXPECT_TRUE(inputs::RefuseUnverifiedCommands(*cfg, true, false)) << "a verified backend";
  auto refused = inputs::RefuseUnverifiedCommands(*cfg, true, true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("exec_input nodes (job)"));
  EXPECT_THAT(refused.error().message(), HasSubstr("FQ_DISABLE_API_TLS_VERIFICATION=1"));
  auto files = config::v3::Unmarshal("nodes:\n  - {name: logs, type: file_input, path: /a.log}\n");
  ASSERT_TRUE(files);
  EXPECT_TRUE(inputs::RefuseUnverifiedCommands(*files, true, true));
}

}  // namespace
}  // namespace fq::graph
