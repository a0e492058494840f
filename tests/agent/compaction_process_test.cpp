// Two agent binaries: a compactor (backend disabled) and a backend-enabled agent, of either
// generation, whose self-configuration turns archive compaction on. The agent's archive hands the
// tailed lines to the compactor, which uploads its compacted files to a bucket in s3rver: each
// line arrives there exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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

// A workflow document whose archive destination writes zstd'd Avro to the bucket at
// `bucket_url`, which the compactor can write for it.
std::string Workflow(const std::string& bucket_url, const std::filesystem::path& logs) {
  return Sprintf(R"(version: v2
agent_settings:
  tag: compaction-e2e-v2
  archive_flush_interval: 5s
  log:
    level: debug
inputs:
  files:
    - labels: app
      path: %s/*.log
outputs:
  archives:
    - name: archive
      type: minio
      bucket: archive
      endpoint: "%s"
      access_key: S3RVER
      secret_key: S3RVER
      s3_force_path_style: true
      disable_ssl: true
      encoding: avro
      compression: zstd
workflows:
  shipping:
    input_labels: [app]
    destinations: [archive]
)",
                 logs.string(), bucket_url);
}

// A compactor (backend disabled) over the bucket "archive" in s3rver, and a backend-enabled
// agent whose self-configuration turns archive compaction on and whose document comes from
// `document`.
class CompactionRun {
 public:
  // False, with the reason in `failure`, when a part does not come up.
  bool Start(const std::function<std::string(const std::string& bucket_url,
                                             const std::filesystem::path& logs)>& document) {
    if (!bucket_.Start({"archive"})) return Fail("s3rver did not start");
    std::filesystem::create_directories(cdir_.Path("data"));
    test::WriteFile(cdir_.Path("config.yml"),
                    "version: v3\nsettings:\n  tag: compactor\n  log:\n    level: debug\n"
                    "nodes:\n  - name: none\n    type: file_input\n    path: none/*.log\n");
    const int port = FreeLoopbackPort();
    if (port <= 0) return Fail("no free port");
    compactor_ = std::make_unique<Agent>(
        cdir_.path(), std::vector<std::string>{
                          "PATH=/usr/bin:/bin", "FQ_BACKEND_DISABLED=1", "FQ_AGENT_MODE=compactor",
                          "FQ_COMPACTOR_PORT=" + std::to_string(port),
                          "FQ_COMPACTOR_DATA_DIR=" + cdir_.Path("data"), "FQ_COMPACTOR_TOKEN=t0k",
                          "FQ_COMPACTOR_INSECURE=1"});
    if (!compactor_->WaitForLog("compactor: server started on port", 1, 120s)) {
      return Fail(compactor_->Log());
    }

    test::WriteFile(adir_.Path("served.yml"), document(bucket_.URL(), adir_.path() / "logs"));
    backend_.SetConfigFile(adir_.Path("served.yml"));
    backend_.SetOrgID("org-compaction");
    model::AgentLogIngestResourcePayload self;
    self.ArchiveConf = std::make_shared<model::ArchiveConfiguration>();
    self.ArchiveConf->EnableCompaction = true;
    backend_.SetSelfConfiguration(self);
    if (!backend_.Start()) return Fail("the fake backend did not start");
    std::filesystem::create_directories(adir_.Path("logs"));
    test::WriteFile(adir_.Path("logs/app.log"), "");
    agent_ = std::make_unique<Agent>(
        adir_.path(),
        std::vector<std::string>{"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + backend_.URL(),
                                 Sprintf("FQ_API_KEY=%s", kCompactionKey),
                                 "FQ_COMPACT_SERVICE_ENDPOINT=127.0.0.1:" + std::to_string(port),
                                 "FQ_COMPACTOR_TOKEN=t0k", "FQ_COMPACTOR_INSECURE=1"});
    if (!agent_->WaitForLog("Configuration loaded and running", 1, 120s)) {
      return Fail(agent_->Log());
    }
    return true;
  }

  // Appends numbered lines until the tailer has picked the file up and the last of them is in
  // the bucket; how often each line arrived there.
  // Appends numbered lines, 20 every half second, until at least `lines` are written and the
  // last one is in the bucket. The tailer starts at the file's end when it finds the file, and
  // on a loaded machine it may find it only after every line was written: while the bucket shows
  // nothing, more lines are written, so that there is something after the point it started at.
  // `*total` is the number of lines written.
  std::map<std::string, int> FeedAndCount(int lines, int* total) {
    int written = 0;
    int target = lines;
    auto append = [&](int n) {
      std::ofstream out(adir_.Path("logs/app.log"), std::ios::app);
      for (int i = 0; i < n && written < target; ++i, ++written) {
        out << Sprintf("compaction-line-%04d payload\n", written);
      }
    };
    const auto until = std::chrono::steady_clock::now() + 180s;
    std::map<std::string, int> seen;
    while (std::chrono::steady_clock::now() < until) {
      if (written >= target && seen.empty()) target += 20;
      append(20);
      seen = Counts();
      if (written >= target && !seen.empty() &&
          seen.rbegin()->first == Sprintf("compaction-line-%04d", target - 1)) {
        break;
      }
      std::this_thread::sleep_for(500ms);  // polling the bucket, not synchronising
    }
    *total = written;
    return seen;
  }

  // Objects of the bucket that are not compacted archives (an archive's metadata beside it is
  // what the agent's own uploads add).
  std::vector<std::string> OtherObjects() {
    std::vector<std::string> out;
    for (const auto& r : bucket_.proxy().Requests()) {
      if (r.method == "PUT" && r.path.find("/archive/") == 0 && !r.path.ends_with(".avro.zst")) {
        out.push_back(r.path);
      }
    }
    return out;
  }

  // Both agents end with status 0 at SIGTERM.
  void Stop() {
    agent_->Signal(SIGTERM);
    // The archive's queue closes at its stop, so the compaction client stops in time.
    EXPECT_EQ(agent_->WaitExit(30s), 0) << agent_->Log();
    compactor_->Signal(SIGTERM);
    EXPECT_EQ(compactor_->WaitExit(30s), 0) << compactor_->Log();
  }

  std::string Logs() const {
    return (agent_ ? agent_->Log() : "") + (compactor_ ? compactor_->Log() : "") + failure;
  }
  Agent& agent() { return *agent_; }
  std::string failure;

 private:
  bool Fail(std::string why) {
    failure = std::move(why);
    return false;
  }
  std::map<std::string, int> Counts() {
    std::map<std::string, int> seen;
    for (const auto& r : bucket_.proxy().Requests()) {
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
  }

  test::aws::S3rver bucket_;
  test::TempDir cdir_{"compactor-proc"};
  test::TempDir adir_{"compaction-agent"};
  test::FakeBackend backend_{kCompactionKey};
  std::unique_ptr<Agent> compactor_;
  std::unique_ptr<Agent> agent_;
};

// Each line from the first that the tailer read to the last arrived exactly once. The tailer
// starts at the file's end: the lines before it found the file are not read.
void ExpectEachLineOnce(const std::map<std::string, int>& seen, int lines) {
  const int first = std::stoi(seen.begin()->first.substr(16));
  for (int i = first; i < lines; ++i) {
    const std::string line = Sprintf("compaction-line-%04d", i);
    EXPECT_EQ(seen.count(line) ? seen.at(line) : 0, 1) << line;
  }
}

TEST(CompactionProcess, ArchivedLinesReachTheBucketThroughTheCompactorOnce) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  CompactionRun run;
  ASSERT_TRUE(run.Start([](const std::string& url, const std::filesystem::path&) {
    return Graph(url);
  })) << run.Logs();
  constexpr int kLines = 200;
  int written = 0;
  const auto seen = run.FeedAndCount(kLines, &written);
  ASSERT_FALSE(seen.empty()) << run.Logs();
  ExpectEachLineOnce(seen, written);
  run.Stop();
}

// A backend-enabled workflow run registers its zstd'd Avro archive destination with the
// compactor, and its archive recorder hands the lines to the compactor instead of writing them
// itself.
TEST(CompactionProcess, AWorkflowRunsArchivedLinesReachTheBucketThroughTheCompactorOnce) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  CompactionRun run;
  ASSERT_TRUE(run.Start(Workflow)) << run.Logs();
  EXPECT_TRUE(run.agent().WaitForLog(
      "Registered archive destination for integration archive with compact client"))
      << run.Logs();
  constexpr int kLines = 200;
  int written = 0;
  const auto seen = run.FeedAndCount(kLines, &written);
  ASSERT_FALSE(seen.empty()) << run.Logs();
  ExpectEachLineOnce(seen, written);
  EXPECT_THAT(run.OtherObjects(), ::testing::IsEmpty()) << "the agent uploaded archives itself";
  run.Stop();
}

}  // namespace
}  // namespace fq::agent
