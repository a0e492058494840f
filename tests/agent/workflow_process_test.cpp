// The agent binary on a workflow (v2) document: a file input with a persisted cursor, a regex
// rule and an fqport stream to a loopback receiver; a reload by touching the document, and
// SIGTERM. Waits are on outcomes with generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "agent/process_support.h"
#include "fakes/peer_process.h"
#include "fq/agent/workflow_run/run.h"
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/net/http_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::AppendLines;
using process::LocalEnv;

// Sums the "count" values of the rule's metric records, whichever way the stream frames them
// (one JSON object a line, or a JSON list of them), and keeps the cluster patterns that arrive.
class MetricReceiver {
 public:
  MetricReceiver() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~MetricReceiver() { Stop(); }
  uint16_t Port() const { return port_; }
  int64_t Count() const { return count_.load(); }
  std::vector<std::string> Patterns() const {
    std::lock_guard lock(mu_);
    return patterns_;
  }
  bool WaitForPattern(std::chrono::milliseconds timeout) const {
    return test::Eventually([&] { return !Patterns().empty(); }, timeout, 20ms);
  }
  bool WaitForCount(int64_t want, std::chrono::milliseconds timeout) const {
    return test::Eventually([&] { return count_.load() >= want; }, timeout, 20ms);
  }
  void Stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        process::ReadLines(fd, stopping_, true, [this](std::string_view l) { Record(l); });
      });
    }
  }
  void RecordOne(const Value& v) {
    const ValueMap* m = v.AsMap();
    if (m == nullptr) return;
    auto text = [&](std::string_view key) -> std::string {
      const Value* f = m->Find(key);
      if (f == nullptr) return "";
      if (auto t = f->AsText()) return std::string(*t);
      return Sprintf("%v", *f);
    };
    if (text("log_type") == "cluster_pattern" && !text("message").empty()) {
      std::lock_guard lock(mu_);
      patterns_.push_back(text("message"));
      return;
    }
    if (text("stat_type") != "count" || text("name").find("slow") == std::string::npos) return;
    count_ += std::llround(std::strtod(text("metric_value").c_str(), nullptr));
  }
  void Record(std::string_view line) {
    auto parsed = codec::ParseJson(line);
    if (!parsed) return;
    if (const ValueList* list = parsed->AsList()) {
      for (const auto& e : *list) RecordOne(e);
    } else {
      RecordOne(*parsed);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> count_{0};
  std::thread accept_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> patterns_;
};

// `tag` is the run's tag; without `persisted` the file's cursor is not stored.
std::string Document(const std::filesystem::path& dir, uint16_t port,
                     std::string_view tag = "wfprocess", bool persisted = true) {
  const std::string cursors =
      persisted ? Sprintf("  persisting_cursor_settings:\n    path: %s\n    flush_interval: 1s\n",
                          (dir / "cursors").string())
                : "";
  return Sprintf(R"(version: v2
agent_settings:
  tag: %s
%sinputs:
  files:
    - labels: app
      path: logs/*.log
      enable_persisting_cursor: %v
processors:
  cluster:
    name: patterns
    num_of_clusters: 10
    samples_per_cluster: 1
    reporting_frequency: 30s
  regexes:
    - name: slow
      pattern: 'worker seq=(?P<seq>\d+)'
      interval: 5s
outputs:
  streams:
    - name: receiver
      type: fqport
      host: 127.0.0.1
      port: %d
      schema: FlattenedObservation
      encoder: json
workflows:
  counting:
    input_labels: [app]
    processors: [patterns, slow]
    destinations: [receiver]
)",
                 tag, cursors, persisted, port);
}

TEST(AgentWorkflowProcess, RunsAWorkflowDocumentReloadsAndExitsZeroOnSigterm) {
  test::TempDir dir("agentwf");
  std::filesystem::create_directories(dir.path() / "logs");
  MetricReceiver receiver;
  test::WriteFile(dir.Path("config.yml"), Document(dir.path(), receiver.Port()));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 200);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("Workflow \"counting\" is built")) << agent.Log();
  ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();
  // The cluster reporter's patterns reach the stream as well.
  ASSERT_TRUE(receiver.WaitForPattern(120s)) << agent.Log();
  EXPECT_THAT(receiver.Patterns(), ::testing::Contains(::testing::HasSubstr("worker seq")));

  // A touched document reloads the run; the cursor carries the file's position over.
  std::filesystem::last_write_time(dir.Path("config.yml"),
                                   std::filesystem::last_write_time(dir.Path("config.yml")) + 10s);
  test::Eventually([&] { return agent.Count("Configuration loaded and running") >= 2; }, 60s, 20ms);
  ASSERT_EQ(agent.Count("Configuration loaded and running"), 2u) << agent.Log();
  AppendLines(log, next, 300);
  EXPECT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << " of " << next << "\n"
                                                 << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  receiver.Stop();
  EXPECT_EQ(receiver.Count(), next) << "each line counted once";
}

// Ten reloads that each change the tag, on an idle file whose lines were all counted, with and
// without persisted cursors: a file is handed over by its path and the file it is, not by the
// tag, so every run resumes where the last one left it and no line is counted twice. Each run
// lists its files as soon as it starts, so every one of the ten makes a tailer before the next
// reload.
TEST(AgentWorkflowProcess, ReloadsThatChangeTheTagCountEachLineOnce) {
  for (const bool persisted : {false, true}) {
    SCOPED_TRACE(persisted ? "persisted cursors" : "no persisted cursors");
    test::TempDir dir("agentwftag");
    std::filesystem::create_directories(dir.path() / "logs");
    std::filesystem::create_directories(dir.path() / "cursors");
    MetricReceiver receiver;
    const std::string config = dir.Path("config.yml");
    test::WriteFile(config, Document(dir.path(), receiver.Port(), "tag0", persisted));
    const std::string log = dir.Path("logs/app.log");
    int64_t next = 0;
    AppendLines(log, next, 1000);
    Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
    ASSERT_TRUE(agent.WaitForLog("File tailer started for", 1, 90s)) << agent.Log();
    ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();

    for (int generation = 1; generation <= 10; ++generation) {
      process::RewriteConfig(
          config, Document(dir.path(), receiver.Port(), Sprintf("tag%d", generation), persisted),
          std::chrono::seconds(10 * generation));
      ASSERT_TRUE(agent.WaitForLog("File tailer started for", generation + 1, 90s))
          << agent.Log();
    }
    AppendLines(log, next, 100);
    EXPECT_TRUE(receiver.WaitForCount(next, 120s))
        << receiver.Count() << " of " << next << "\n"
        << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();
    receiver.Stop();
    // The stopped runs' counts are all sent by now: a run that read the file again from its
    // start would have counted those lines twice.
    EXPECT_EQ(receiver.Count(), next) << "each line counted once\n" << agent.Log();
    EXPECT_EQ(agent.Count("where the previous run left it"), 10u) << agent.Log();
  }
}

// A changed document whose stream dials a port no socket takes is refused before the running
// workflows stop: they go on delivering, and the agent does not end.
TEST(AgentWorkflowProcess, AReloadToAnImpossibleStreamPortKeepsTheRunningWorkflows) {
  test::TempDir dir("agentwfport");
  std::filesystem::create_directories(dir.path() / "logs");
  MetricReceiver receiver;
  const std::string config = dir.Path("config.yml");
  test::WriteFile(config, Document(dir.path(), receiver.Port()));
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 100);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();

  std::string impossible = Document(dir.path(), receiver.Port());
  const std::string port_line = Sprintf("port: %d\n", receiver.Port());
  impossible.replace(impossible.find(port_line), port_line.size(), "port: 70000\n");
  process::RewriteConfig(config, impossible, 10s);
  ASSERT_TRUE(
      agent.WaitForLog("port 70000 is out of range 1-65535 for fqport stream receiver", 1, 60s))
      << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("so the running config goes on", 1, 60s)) << agent.Log();
  AppendLines(log, next, 100);
  if (DefaultWorkflowReporters()) {
    EXPECT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << " of " << next << "\n"
                                                   << agent.Log();
  }
  EXPECT_EQ(agent.Count("Stopping existing workflows"), 0u) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// A changed document that passes validation but whose stream cannot be built (its buffer
// folder lies below a regular file) is found only when the new run starts: the previous
// document starts again, says why, and its lines keep arriving; the agent does not end.
TEST(AgentWorkflowProcess, AReloadThatFailsToStartBringsThePreviousWorkflowsBack) {
  test::TempDir dir("agentwfstart");
  std::filesystem::create_directories(dir.path() / "logs");
  MetricReceiver receiver;
  const std::string config = dir.Path("config.yml");
  const std::string running = Document(dir.path(), receiver.Port());
  test::WriteFile(config, running);
  test::WriteFile(dir.Path("not-a-folder"), "a file\n");
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 100);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  ASSERT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << "\n" << agent.Log();

  std::string unstartable = running;
  const std::string encoder_line = "      encoder: json\n";
  unstartable.replace(
      unstartable.find(encoder_line), encoder_line.size(),
      encoder_line + "      buffer_path: " + dir.Path("not-a-folder/buffer") + "\n");
  process::RewriteConfig(config, unstartable, 10s);
  ASSERT_TRUE(agent.WaitForLog("so the previous config starts again", 1, 60s)) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("error creating output buffer directory")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("Configuration loaded and running", 2, 60s)) << agent.Log();
  AppendLines(log, next, 100);
  EXPECT_TRUE(receiver.WaitForCount(next, 120s)) << receiver.Count() << " of " << next << "\n"
                                                 << agent.Log();
  EXPECT_EQ(agent.Count("FATAL"), 0u) << agent.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  receiver.Stop();
  EXPECT_EQ(receiver.Count(), next) << "each line counted once";
}

// A collector that answers the first post of every body with 429 and "Retry-After: 2", and
// keeps when each post of a body arrived.
class ThrottlingCollector {
 public:
  ThrottlingCollector() : server_({.address = "127.0.0.1", .threads = 2}) {
    server_.Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      std::lock_guard lock(mu_);
      auto& times = posts_[req.body];
      times.push_back(std::chrono::steady_clock::now());
      if (times.size() == 1) {
        resp.status = 429;
        resp.header.Set("Retry-After", "2");
      }
    });
    EXPECT_TRUE(server_.Start());
  }
  ~ThrottlingCollector() { server_.Stop(5s); }
  std::string URL() const { return server_.URL() + "/v0/collect"; }
  // The gaps between a body's first post and its second, for every body posted again.
  std::vector<std::chrono::steady_clock::duration> Gaps() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::duration> out;
    for (const auto& [body, times] : posts_)
      if (times.size() >= 2) out.push_back(times[1] - times[0]);
    return out;
  }

 private:
  net::HttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> posts_;
};

// A stream over HTTP to a collector that throttles: the agent's second try of a post comes no
// earlier than the two seconds the answer asked for.
TEST(AgentWorkflowProcess, AThrottledPostIsNotTriedAgainBeforeItsRetryAfter) {
  test::TempDir dir("agentwfthrottle");
  std::filesystem::create_directories(dir.path() / "logs");
  ThrottlingCollector collector;
  std::string doc = Document(dir.path(), 1);
  const std::string target = "      host: 127.0.0.1\n      port: 1\n";
  doc.replace(doc.find(target), target.size(), "      endpoint: " + collector.URL() + "\n");
  test::WriteFile(dir.Path("config.yml"), doc);
  const std::string log = dir.Path("logs/app.log");
  int64_t next = 0;
  AppendLines(log, next, 100);
  Agent agent(dir.path(), LocalEnv({"FQ_CONF_CHECK_INTERVAL=1s", "FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running")) << agent.Log();
  test::Eventually([&] { return !collector.Gaps().empty(); }, 120s, 20ms);
  const auto gaps = collector.Gaps();
  ASSERT_FALSE(gaps.empty()) << "no post was tried again\n" << agent.Log();
  for (const auto& gap : gaps) {
    EXPECT_GE(gap, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                       << " ms between a post and its second try";
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// A workflow document whose archive destination "cold" goes through the archiver on `port`:
// the sender writes Parquet archives of its lines and posts them; the archiver (agent mode
// "archiver") serves the destination's upload endpoint and re-archives the rows below `out`.
std::string ArchiveDocument(const std::filesystem::path& dir, uint16_t port, bool archiver) {
  const std::string format = archiver ? ""
                                      : "      encoding: parquet\n"
                                        "      compression: snappy\n"
                                        "      use_native_compression: true\n";
  return Sprintf(R"(version: v2
agent_settings:
  tag: %s
  archive_flush_interval: 2s
  log:
    level: debug
inputs:
  files:
    - labels: app
      path: %s/*.log
outputs:
  archives:
    - name: cold
      type: localstorage
      mounted_path: %s
%s      archiver:
        endpoint: http://127.0.0.1:%d
        token: process-archiver-token
workflows:
  shipping:
    input_labels: [app]
    destinations: [cold]
)",
                 archiver ? "archiver" : "sender", (dir / "logs").string(),
                 (dir / (archiver ? "out" : "unused")).string(), format, port);
}

// The text of every gzip file below `dir`.
std::string GunzippedBelow(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".gz") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto reader = codec::GzipReader::Open(bytes);
    if (!reader) continue;
    if (auto text = reader->ReadAll(64 << 20)) out += *text;
  }
  return out;
}

TEST(AgentWorkflowProcess, AnArchiverReceivesASendersArchives) {
  test::TempDir dir("agentarch");
  const auto sender_dir = dir.path() / "sender";
  const auto archiver_dir = dir.path() / "archiver";
  std::filesystem::create_directories(sender_dir / "logs");
  std::filesystem::create_directories(archiver_dir / "logs");
  const uint16_t port = test::FreePort();
  test::WriteFile((archiver_dir / "config.yml").string(), ArchiveDocument(archiver_dir, port, true));
  test::WriteFile((sender_dir / "config.yml").string(), ArchiveDocument(sender_dir, port, false));

  Agent archiver(archiver_dir,
                 LocalEnv({"FQ_AGENT_MODE=archiver", "FQ_ARCHIVER_PORT=" + std::to_string(port),
                           "FQ_ARCHIVER_TOKEN=process-archiver-token",
                           "FQ_ARCHIVER_DUMP_FOLDER=" + (archiver_dir / "staging").string(),
                           "FQ_ARCHIVER_ENTRY_CHECK_INTERVAL=1s"}));
  ASSERT_TRUE(archiver.WaitForLog("Configuration loaded and running")) << archiver.Log();
  ASSERT_TRUE(archiver.WaitForLog("Starting to listen and serve archiver server on"))
      << archiver.Log();

  int64_t next = 0;
  AppendLines((sender_dir / "logs/app.log").string(), next, 50);
  Agent sender(sender_dir, LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  ASSERT_TRUE(sender.WaitForLog("Configuration loaded and running")) << sender.Log();

  ASSERT_TRUE(archiver.WaitForLog("Obtained a parquet file", 1, 120s))
      << sender.Log() << "\n" << archiver.Log();
  // The sender's stop posts what it still holds.
  sender.Signal(SIGTERM);
  EXPECT_EQ(sender.WaitExit(30s), 0) << sender.Log();
  EXPECT_FALSE(std::filesystem::exists(sender_dir / "unused")) << "posted, not stored locally";
  // Two entry checks that found nothing left to hand on: every file posted before the sender
  // ended has gone to the destination's writers.
  constexpr std::string_view kIdle = "Discovered 0 suitable files";
  ASSERT_TRUE(archiver.WaitForLog(kIdle, archiver.Count(kIdle) + 2, 120s)) << archiver.Log();
  // Its writers flush at the run's archive flush interval.
  test::Eventually(
      [&] {
        return GunzippedBelow(archiver_dir / "out").find("worker seq=49") != std::string::npos;
      },
      60s, 100ms);
  const std::string archived = GunzippedBelow(archiver_dir / "out");
  EXPECT_THAT(archived, ::testing::HasSubstr("worker seq=0")) << archiver.Log();
  EXPECT_THAT(archived, ::testing::HasSubstr("worker seq=49"));
  archiver.Signal(SIGTERM);
  EXPECT_EQ(archiver.WaitExit(30s), 0) << archiver.Log();
  EXPECT_GE(archiver.Count("[Archiver] Server is closed"), 1u) << archiver.Log();
}

}  // namespace
}  // namespace fq::agent
