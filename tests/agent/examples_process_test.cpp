// The documents under examples/ as users run them: the agent binary on each example, its ports
// and endpoints pointed at receivers of the test's own, and what each example promises checked
// where it arrives. A changed example that no longer has the address a test replaces fails
// here, so the example and its test change together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/process_support.h"
#include "fakes/elastic/elastic_fake.h"
#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "support/eventually.h"
#include "support/http_receiver.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using process::Agent;
using process::LocalEnv;

std::string Example(std::string_view name) {
  return test::ReadFile(std::string(FQ_SOURCE_DIR) + "/examples/" + std::string(name));
}

// `text` with `from` replaced by `to`; `from` must be there exactly once.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the example no longer has " << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " is there more than once";
  return text.replace(at, from.size(), to);
}

// The agent runs as a process of its own: its receivers are asked every 50 ms, for 2 minutes
// unless said otherwise.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
  return test::Eventually(done, bound, 50ms);
}

std::string TextOf(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return "";
  if (auto t = v->AsText()) return std::string(*t);
  return Sprintf("%v", *v);
}

// The records of JSON-lines bodies.
std::vector<ValueMap> JsonLines(std::string_view body) {
  std::vector<ValueMap> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    auto parsed = codec::ParseJson(body.substr(start, nl - start));
    if (parsed && parsed->AsMap() != nullptr) out.push_back(*parsed->AsMap());
    start = nl + 1;
  }
  return out;
}

TEST(ExampleDocuments, JsonWarningsAndErrorsReachTheHttpCollector) {
  test::TempDir dir("example-json");
  std::filesystem::create_directories(dir.path() / "logs");
  test::HttpReceiver collector;
  test::WriteFile(dir.Path("config.yml"),
                  Replaced(Example("json-warnings-to-http.yml"), "http://127.0.0.1:8080/ingest",
                           collector.URL("/ingest")));
  // Every kind of line the route meets: levels it keeps and levels it drops, a line without a
  // level and one that is not JSON.
  const std::vector<std::string> kept = {
      R"({"level":"warn","msg":"slow query","n":1})",
      R"({"level":"error","msg":"payment failed","n":2})",
      R"({"level":"error","msg":"connection reset","n":5})",
  };
  test::WriteFile(dir.Path("logs/app.log"), R"({"level":"info","msg":"started","n":0})"
                                            "\n" +
                                                kept[0] + "\n" + kept[1] +
                                                "\n"
                                                R"({"level":"debug","msg":"cache miss","n":3})"
                                                "\n"
                                                R"({"msg":"no level","n":4})"
                                                "\n"
                                                "plain text n=6\n" +
                                                kept[2] + "\n");

  Agent agent(dir.path(), LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h"}));
  std::multiset<std::string> raws;
  std::string content_types;
  auto received = [&] {
    raws.clear();
    for (const auto& req : collector.Requests()) {
      content_types += req.header.Get("Content-Type") + " ";
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, "/ingest");
      for (const auto& record : JsonLines(req.body)) raws.insert(TextOf(record, "_raw"));
    }
    return raws.size() >= kept.size();
  };
  ASSERT_TRUE(Eventually(received)) << agent.Log();
  EXPECT_EQ(raws, std::multiset<std::string>(kept.begin(), kept.end()));
  EXPECT_THAT(content_types, ::testing::HasSubstr("application/json"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
  // Nothing else arrived while it stopped.
  received();
  EXPECT_EQ(raws.size(), kept.size());
}

// The README's first configuration, run as its steps say: the agent started on the document, a
// line appended afterwards to a file that did not exist, and that line in an archive file
// within the seconds the README promises. Only the folders move into the test's own.
TEST(ExampleDocuments, TheReadmeFirstConfigurationArchivesALineAddedAfterTheStart) {
  const std::string readme = test::ReadFile(std::string(FQ_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("## A first configuration");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("```yaml\n", section);
  const size_t close = readme.find("```\n", open + 8);
  ASSERT_NE(close, std::string::npos);
  std::string doc = readme.substr(open + 8, close - open - 8);
  // The line the README tells the reader to add, and where.
  const size_t echo = readme.find("    echo \"", close);
  ASSERT_NE(echo, std::string::npos);
  const size_t quote_end = readme.find('"', echo + 10);
  const std::string line = readme.substr(echo + 10, quote_end - echo - 10);
  const std::string target =
      readme.substr(quote_end + 5, readme.find('\n', quote_end) - quote_end - 5);
  EXPECT_EQ(target, "/var/log/myapp/app.log");

  test::TempDir dir("example-readme");
  doc = Replaced(doc, "/var/log/myapp/", dir.Path("myapp/"));
  doc = Replaced(doc, "/var/lib/fernquill/archive", dir.Path("archive"));
  doc = Replaced(doc, "/var/lib/fernquill/cursors", dir.Path("cursors"));
  test::WriteFile(dir.Path("first.yml"), doc);
  std::filesystem::create_directories(dir.path() / "myapp");  // mkdir -p /var/log/myapp

  Agent agent(dir.path(), LocalEnv(), {"-c", "first.yml"});
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();
  {
    std::ofstream out(dir.Path("myapp/app.log"), std::ios::app);
    out << line << "\n"
        << "2026-12-28 INFO all is well\n";
  }
  std::vector<std::string> raws;
  auto archived = [&] {
    raws.clear();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path() / "archive", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (!path.ends_with(".log.gz")) continue;
      // <date and hour>/myapp/<host>/<id>.log.gz, its metadata in _<id>.info.json beside it.
      EXPECT_THAT(path, ::testing::HasSubstr("/myapp/"));
      const std::filesystem::path info =
          it->path().parent_path() /
          ("_" +
           it->path().filename().string().substr(0, it->path().filename().string().size() - 7) +
           ".info.json");
      // The metadata is written beside the archive once the archive is whole.
      if (!std::filesystem::exists(info)) continue;
      auto unzipped = test::RunShell("zcat '" + path + "' 2>/dev/null");
      if (unzipped.exit_code != 0) continue;
      for (const auto& record : JsonLines(unzipped.output)) raws.push_back(TextOf(record, "raw"));
    }
    return !raws.empty();
  };
  // "Within about 15 s": the discovery's 5 s and the 10 s flush, with room on a loaded machine.
  ASSERT_TRUE(Eventually(archived, 60s)) << agent.Log();
  EXPECT_THAT(raws, ::testing::ElementsAre(line)) << "the INFO line is filtered out";
  EXPECT_EQ(agent.Stderr(), "") << "no warning of the document";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

TEST(ExampleDocuments, SyslogOverTcpAndUdpLandsInLocalFiles) {
  const std::string logger = test::FindProgram("logger");
  FQ_REQUIRE_PEER(logger, "logger (bsdutils)");
  test::TempDir dir("example-syslog");
  const uint16_t tcp = test::FreePort();
  uint16_t udp = test::FreePort();
  while (udp == tcp) udp = test::FreePort();
  std::string doc = Example("syslog-to-file.yml");
  doc = Replaced(doc, "port: 5140", Sprintf("port: %d", tcp));
  doc = Replaced(doc, "port: 5141", Sprintf("port: %d", udp));
  test::WriteFile(dir.Path("config.yml"), doc);

  Agent agent(dir.path(), LocalEnv());
  ASSERT_TRUE(agent.WaitForLog(
      Sprintf("fq-tcp-port-tailer-%d is listening on 127.0.0.1:%d", tcp, tcp), 1, 120s))
      << agent.Log();
  ASSERT_TRUE(agent.WaitForLog(
      Sprintf("fq-udp-port-tailer-%d is listening on 127.0.0.1:%d", udp, udp), 1, 120s))
      << agent.Log();
  auto sent =
      test::RunShell(Sprintf("%s --tcp -n 127.0.0.1 -P %d -t checkout 'order 17 paid' && "
                             "%s --udp -n 127.0.0.1 -P %d -t checkout 'order 18 refunded'",
                             logger, tcp, logger, udp));
  ASSERT_EQ(sent.exit_code, 0) << sent.output;

  // The archive files (gzip'd JSON lines under archive/<date and hour>/syslog/<host>/), read
  // whole each time: a file being written does not decompress yet.
  std::map<std::string, std::string> source_of;  // message -> the source type it came over
  auto archived = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path() / "archive", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      if (!path.ends_with(".log.gz")) continue;
      EXPECT_THAT(path, ::testing::HasSubstr("/syslog/")) << "the tag is in the path";
      auto unzipped = test::RunShell("zcat '" + path + "' 2>/dev/null");
      if (unzipped.exit_code != 0) continue;
      for (const auto& record : JsonLines(unzipped.output)) {
        const std::string raw = TextOf(record, "raw");
        for (const char* message : {"order 17 paid", "order 18 refunded"}) {
          if (raw.find(message) == std::string::npos) continue;
          // The message as the sender framed it: priority user.notice, the tag, the text.
          EXPECT_TRUE(raw.starts_with("<13>")) << raw;
          EXPECT_THAT(raw, ::testing::HasSubstr("checkout"));
          source_of[message] = TextOf(record, "source_type");
        }
      }
    }
    return source_of.size() == 2;
  };
  ASSERT_TRUE(Eventually(archived)) << agent.Log();
  EXPECT_EQ(source_of["order 17 paid"], "tcp");
  EXPECT_EQ(source_of["order 18 refunded"], "udp");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// "name{labels} value" lines of an exposition, by name (the last value of each).
std::map<std::string, double> Samples(std::string_view text) {
  std::map<std::string, double> out;
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         size_t start = 0;
         while (start < text.size()) {
           size_t nl = text.find('\n', start);
           if (nl == std::string_view::npos) nl = text.size();
           lines.emplace_back(text.substr(start, nl - start));
           start = nl + 1;
         }
         return lines;
       }()) {
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of("{ ");
    const size_t value_at = line.rfind(' ');
    if (name_end == std::string::npos || value_at == std::string::npos) continue;
    out[line.substr(0, name_end)] = std::strtod(line.c_str() + value_at + 1, nullptr);
  }
  return out;
}

TEST(ExampleDocuments, LatencyPercentilesReachTheMetricsEndpointAndThePrometheusPage) {
  test::TempDir dir("example-latency");
  std::filesystem::create_directories(dir.path() / "logs");
  test::HttpReceiver sink;
  const uint16_t prom = test::FreePort();
  test::WriteFile(dir.Path("config.yml"),
                  Replaced(Example("latency-percentiles.yml"),
                           "http://127.0.0.1:9091/metrics/job/fernquill", sink.URL("/push")));
  // 40 requests taking 5, 10, ... 200 ms, and lines the pattern does not measure.
  std::string lines;
  for (int i = 1; i <= 40; ++i) {
    lines += Sprintf(
        "2026-03-02T09:00:%02d.062Z INFO  orderly-api request GET /api/orders/%d took %dms "
        "status=200\n",
        i, i, i * 5);
    if (i % 10 == 0) lines += "2026-03-02T09:00:00.262Z ERROR orderly-api connection reset\n";
  }
  test::WriteFile(dir.Path("logs/app.log"), lines);

  Agent agent(dir.path(),
              LocalEnv({"FQ_FRESH_FILE_AGE_LIMIT=1h", Sprintf("FQ_PROM_PORT=%d", prom)}));
  std::map<std::string, double> pushed;
  std::string body;
  size_t first_report = 0;  // index of the request that carried it
  ASSERT_TRUE(Eventually([&] {
    // The lines are all there before the start and read in one go: the first report holds
    // every request.
    const auto requests = sink.Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].body.find("request_latency_ms_p99") == std::string::npos) continue;
      body = requests[i].body;
      pushed = Samples(body);
      first_report = i;
      return true;
    }
    return false;
  })) << agent.Log();
  EXPECT_TRUE(body.ends_with("\n# EOF") || body.ends_with("\n# EOF\n")) << body;
  EXPECT_EQ(pushed["request_latency_ms_count"], 40) << body;
  EXPECT_DOUBLE_EQ(pushed["request_latency_ms_avg"], 102.5) << body;
  // Percentiles of 5..200 ms from a sketch: near the true ranks, and in order.
  EXPECT_NEAR(pushed["request_latency_ms_p95"], 192.5, 5) << body;
  EXPECT_NEAR(pushed["request_latency_ms_p99"], 198, 4) << body;
  EXPECT_LE(pushed["request_latency_ms_p95"], pushed["request_latency_ms_p99"]) << body;

  // The same statistics on the Prometheus page the two switches turn on.
  auto client = net::Client::NewClient({"prom-test"}, net::DefaultClient(10s));
  std::string page;
  ASSERT_TRUE(Eventually(
      [&] {
        auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d/metrics", prom));
        if (!resp || resp->status_code != 200) return false;
        auto text = net::ReadAll(*resp->body);
        if (!text) return false;
        page = *text;
        return page.find("fernquill_request_latency_ms_p99 ") != std::string::npos;
      },
      60s))
      << page << agent.Log();
  auto scraped = Samples(page);
  EXPECT_DOUBLE_EQ(scraped["fernquill_request_latency_ms_avg"], 102.5) << page;
  EXPECT_NEAR(scraped["fernquill_request_latency_ms_p99"], 198, 4) << page;
  // The count is a counter: every window adds the requests it measured.
  EXPECT_EQ(scraped["fernquill_request_latency_ms_count"], 40) << page;

  // Ten more requests: the reports after the first count them and nothing else (a window
  // with no request reports nothing, zeros being left out), and the counter adds them once.
  std::string more;
  for (int i = 1; i <= 10; ++i) {
    more += Sprintf(
        "2026-03-02T09:01:%02d.062Z INFO  orderly-api request GET /api/orders/%d took 300ms "
        "status=200\n",
        i, 100 + i);
  }
  {
    std::ofstream out(dir.Path("logs/app.log"), std::ios::app);
    out << more;
  }
  double later = 0;
  std::string later_bodies;
  ASSERT_TRUE(Eventually([&] {
    later = 0;
    later_bodies.clear();
    const auto requests = sink.Requests();
    for (size_t i = first_report + 1; i < requests.size(); ++i) {
      auto samples = Samples(requests[i].body);
      if (!samples.contains("request_latency_ms_count")) continue;
      later += samples["request_latency_ms_count"];
      later_bodies += requests[i].body + "\n";
    }
    return later >= 10;
  })) << agent.Log();
  EXPECT_EQ(later, 10) << "a window was reported again:\n" << later_bodies;
  ASSERT_TRUE(Eventually(
      [&] {
        auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d/metrics", prom));
        if (!resp || resp->status_code != 200) return false;
        auto text = net::ReadAll(*resp->body);
        if (!text) return false;
        page = *text;
        return Samples(page)["fernquill_request_latency_ms_count"] >= 50;
      },
      60s))
      << page << agent.Log();
  EXPECT_EQ(Samples(page)["fernquill_request_latency_ms_count"], 50) << page;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

// The backend try-out of the README: the fake backend program serves examples/backend.yml for
// an organisation, with an Elasticsearch store for patterns and metrics; the agent in the
// backend mode delivers the patterns of the lines it tails there.
TEST(ExampleDocuments, TheBackendTryOutDeliversPatternsToTheAssignedStore) {
  constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";
  test::TempDir dir("example-backend");
  test::elastic::ElasticFake es;
  ASSERT_TRUE(es.Start());
  test::WriteFile(dir.Path("stores.json"),
                  Sprintf(R"([{"type": "elasticco", "payload": "{\"addresses\": [\"%s\"], )"
                          R"(\"index\": \"fq-logs\"}"}])",
                          es.URL()));
  process::FakeBackendProcess fake(
      {"--config", std::string(FQ_SOURCE_DIR) + "/examples/backend.yml", "--key", kKey, "--org",
       "try-out-org", "--discovery", "elasticco=" + dir.Path("stores.json"), "--discovery",
       "metricprovider=" + dir.Path("stores.json")});
  const std::string line = fake.FirstLine(30s);
  const std::string prefix = "fake backend listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;

  std::filesystem::create_directories(dir.path() / "logs");
  test::WriteFile(dir.Path("logs/app.log"), "");
  Agent agent(dir.path(),
              {"PATH=/usr/bin:/bin", "FQ_API_ENDPOINT=" + line.substr(prefix.size()),
               std::string("FQ_API_KEY=") + kKey},
              {});
  ASSERT_TRUE(agent.WaitForLog("Configuration loaded and running", 1, 120s)) << agent.Log();
  // A backend-mode run reads a file from its end: lines keep coming until patterns arrive.
  int seq = 0;
  auto patterns = [&] {
    size_t n = 0;
    for (const auto& d : es.Documents("fq-logs")) {
      const ValueMap* m = d.doc.AsMap();
      if (m != nullptr && TextOf(*m, "type") == "cluster_pattern") {
        EXPECT_EQ(TextOf(*m, "org_id"), "try-out-org");
        ++n;
      }
    }
    return n > 0;
  };
  ASSERT_TRUE(Eventually([&] {
    std::ofstream out(dir.Path("logs/app.log"), std::ios::app);
    for (int i = 0; i < 20; ++i, ++seq) {
      out << Sprintf("2026-03-02T09:00:%02d.062Z INFO api request GET /api/cart took %dms\n",
                     seq % 60, 10 + seq % 90);
    }
    out.close();
    return patterns();
  })) << agent.Log();
  EXPECT_THAT(agent.Log(), ::testing::Not(::testing::HasSubstr("Org ID is empty")));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(30s), 0) << agent.Log();
}

}  // namespace
}  // namespace fq::agent
