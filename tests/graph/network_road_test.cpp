// The network road end to end with every node real: tcp_input -> tcp_output to a receiver in the
// test, with the incoming-statistics and item-buffer nodes the flow inserts. Lines sent to the
// input's port reach the receiver each once, in the order they were sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string_view>

#include "fakes/peer_process.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/register.h"
#include "graph/inputs_fakes.h"
#include "support/graph_run.h"
#include "support/listener_probe.h"
#include "support/tcp_receiver.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether every "line-<i>" for i below n appears once in `data`, in order.
bool AllOnceInOrder(const std::string& data, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    const std::string needle = Sprintf("\"line-%05d\"", i);
    size_t found = data.find(needle, at);
    if (found == std::string::npos) return false;
    if (data.find(needle, found + 1) != std::string::npos) return false;
    at = found + needle.size();
  }
  return true;
}

TEST(NetworkRoad, LinesSentToTheTcpInputReachTheTcpOutputOnceInOrder) {
  testing::InputsRun r;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  fq::test::TcpReceiver sink;
  const int port = fq::test::FreePort();
  ASSERT_GT(port, 0);

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto cfg = config::v3::Unmarshal(Sprintf(R"(
nodes:
  - {name: in, type: tcp_input, port: %d, listen: 127.0.0.1, read_timeout: 2s}
  - {name: out, type: tcp_output, host: 127.0.0.1, port: %d}
links:
  - {from: in, to: out}
)",
                                           port, sink.port()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto flow = test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue,
                                     {.events = r.events, .tune_services = [](FlowServices& rt) {
                                        rt.item_buffer_flush_interval = 1s;
                                      }});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  ASSERT_TRUE(g.Start(Background()));
  auto& clock = r.run.clock;

  // The input opens its port once its source has been announced.
  int fd = -1;
  for (int step = 0; step < 600 && fd < 0; ++step) {
    fd = Connect(port);
    if (fd < 0) {
      clock.Advance(100ms);
      (void)sink.WaitFor([](const std::string&) { return false; }, 10ms);
    }
  }
  ASSERT_GE(fd, 0) << "the tcp input listens on " << port;
  test::ExpectSaysWhereItListens(r.run.log, Sprintf("fq-tcp-port-tailer-%d", port), "127.0.0.1",
                                 static_cast<uint16_t>(port));
  // The node's read_timeout bounds a connection from its accept.
  auto silent = std::async(std::launch::async, [port] {
    return test::TimeUntilDropped(static_cast<uint16_t>(port), {.how = test::Holding::kSilent},
                                  30s);
  });
  constexpr int kLines = 500;
  std::string payload;
  for (int i = 0; i < kLines; ++i) payload += Sprintf("line-%05d\n", i);
  ASSERT_EQ(::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(payload.size()));
  ::close(fd);

  bool all = false;
  for (int step = 0; step < 120 && !all; ++step) {
    clock.Advance(500ms);
    all = sink.WaitFor([](const std::string& data) { return AllOnceInOrder(data, kLines); }, 250ms);
  }
  ASSERT_TRUE(all) << sink.Data().substr(0, 2000);
  // Later flushes add nothing.
  for (int step = 0; step < 6; ++step) {
    clock.Advance(1s);
    (void)sink.WaitFor([](const std::string&) { return false; }, 20ms);
  }
  EXPECT_TRUE(AllOnceInOrder(sink.Data(), kLines));
  const auto dropped = silent.get();
  ASSERT_TRUE(dropped) << "a silent client kept its connection";
  EXPECT_GE(*dropped, 2s);
  ASSERT_TRUE((*flow)->Stop());
}

}  // namespace
}  // namespace fq::graph
