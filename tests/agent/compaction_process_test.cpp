// Two agent binaries: a compactor (backend disabled) and a backend-enabled graph agent whose
// self-configuration turns archive compaction on. The graph agent's archive output hands the
// tailed lines to the compactor, which uploads its compacted files to a bucket in s3rver: each
// line arrives there exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/process_support.h"
#include "fakes/aws/s3rver.h"
#include "fakes/backend/fake_backend.h"
#include "fq/codec/compress/stream.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;

constexpr const char* kCompactionKey = "2b7e4c1d-8a3f-4e6b-9c5d-1f2a3b4c5d6e";

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string Graph(const std::string& bucket_url) {
  return Sprintf(R"(version: v3
settings:
  tag: compaction-e2e
  log:
    level: debug
nodes:
  - name: app_logs
    type: file_input
    path: logs/*.log
  - name: archive
    type: minio_output
    bucket: archive
    region: us-east-1
    endpoint: "%s"
    access_key: S3RVER
    secret_key: S3RVER
    s3_force_path_style: true
    disable_ssl: true
    flush_interval: 5s
links:
  - from: app_logs
    to: archive
)",
                 bucket_url);
}

TEST(CompactionProcess, ArchivedLinesReachTheBucketThroughTheCompactorOnce) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  test::aws::S3rver bucket;
  ASSERT_TRUE(bucket.Start({"archive"}));

  // The compactor.
  test::TempDir cdir("compactor-proc");
  std::filesystem::create_directories(cdir.Path("data"));
  test::WriteFile(cdir.Path("config.yml"),
                  "version: v3\nsettings:\n  tag: compactor\n  log:\n    level: debug\nnodes:\n"
                  "  - name: none\n    type: file_input\n    path: none/*.log\n");
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Agent compactor(cdir.path(), {"PATH=/usr/bin:/bin", "FQ_BACKEND_DISABLED=1",
                                "FQ_AGENT_MODE=compactor",
                                "FQ_COMPACTOR_PORT=" + std::to_string(port),
                                "FQ_COMPACTOR_DATA_DIR=" + cdir.Path("data"),
                                "FQ_COMPACTOR_TOKEN=t0k", "FQ_COMPACTOR_INSECURE=1"});
  ASSERT_TRUE(compactor.WaitForLog("compactor: server started on port", 1, 120s))
      << compactor.Log();

  // The graph agent, its configuration and self-configuration from the fake backend.
  test::TempDir adir("compaction-agent");
  test::FakeBackend backend{kCompactionKey};
  test::WriteFile(adir.Path("served.yml"), Graph(bucket.URL()));
  backend.SetConfigFile(adir.Path("served.yml"));
  backend.SetOrgID("org-compaction");
  model::AgentLogIngestResourcePayload self;
  self.ArchiveConf = std::make_shared<model::ArchiveConfiguration>();
  self.ArchiveConf->EnableCompaction = true;
  backend.SetSelfConfiguration(self);
  ASSERT_TRUE(backend.Start());
  std::filesystem::create_directories(adir.Path("logs"));
  test::WriteFile(adir.Path("logs/app.log"), "");
  Agent agent(adir.path(),
              {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + backend.URL(),
               std::string("FQ_API_KEY=") + kCompactionKey,
               "FQ_COMPACT_SERVICE_ENDPOINT=127.0.0.1:" + std::to_string(port),
               "FQ_COMPACTOR_TOKEN=t0k", "FQ_COMPACTOR_INSECURE=1"});
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();

  // Lines are appended until the tailer has picked the file up, then counted in the bucket.
  constexpr int kLines = 200;
  int written = 0;
  auto append = [&](int n) {
    std::ofstream out(adir.Path("logs/app.log"), std::ios::app);
    for (int i = 0; i < n && written < kLines; ++i, ++written) {
      out << Sprintf("compaction-line-%04d payload\n", written);
    }
  };
  auto counts = [&] {
    std::map<std::string, int> seen;
    for (const auto& r : bucket.proxy().Requests()) {
      if (r.method != "PUT" || r.path.find("/archive/") != 0) continue;
      auto avro = codec::compress::ZstdDecompress(r.body, 1 << 26);
      if (!avro) continue;
      size_t at = 0;
      while ((at = avro->find("compaction-line-", at)) != std::string::npos) {
        seen[avro->substr(at, 20)]++;
        at += 20;
      }
    }
    return seen;
  };
  const auto until = std::chrono::steady_clock::now() + 180s;
  std::map<std::string, int> seen;
  while (std::chrono::steady_clock::now() < until) {
    append(20);
    seen = counts();
    if (written >= kLines && seen.size() >= 1 &&
        seen.rbegin()->first == Sprintf("compaction-line-%04d", kLines - 1)) {
      break;
    }
    std::this_thread::sleep_for(500ms);  // polling the bucket, not synchronising
  }
  ASSERT_FALSE(seen.empty()) << agent.Log() << compactor.Log();
  // The tailer starts at the file's end: the lines before it found the file are not read.
  const int first = std::stoi(seen.begin()->first.substr(16));
  for (int i = first; i < kLines; ++i) {
    const std::string line = Sprintf("compaction-line-%04d", i);
    EXPECT_EQ(seen[line], 1) << line;
  }
  agent.Signal(SIGTERM);
  // The archive output's queue closes at its stop, so the compaction client stops in time.
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  compactor.Signal(SIGTERM);
  EXPECT_EQ(compactor.WaitExit(30s), 0);
}

}  // namespace
}  // namespace fq::agent
