// The Kubernetes metrics input: the line parser (and an independent parser on the same
// fixture), the catalogues, and the three collectors against a fake kubelet (the fake API
// server's HTTPS with its test CA and token check) and a fake node exporter that refuses any
// Authorization header, on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/codec/json.h"
#include "fq/graph/inputs/k8smetrics/tailer.h"
#include "fq/metrics/registry.h"
#include "fq/net/http_server.h"
#include "graph/inputs_fakes.h"
#include "support/peers.h"

namespace fq::graph::inputs::k8smetrics {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/fixtures/k8smetrics/" + std::string(name));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PrometheusLine, ParsesNamesLabelsValuesAndTimestamps) {
  struct Case {
    std::string line;
    Split split;
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
    int64_t ts;
    int skipped;
  };
  const Case cases[] = {
      {"up 1", Split::kSingleSpace, "up", {}, 1, 0, 0},
      {"up{} 1", Split::kSingleSpace, "up", {}, 1, 0, 1},
      {R"(up{job="api"} 2 1700000000000)",
       Split::kSingleSpace,
       "up",
       {{"job", "api"}},
       2,
       1700000000000,
       0},
      {R"(up{path="a,b",x="y"} 3)",
       Split::kSingleSpace,
       "up",
       {{"path", "a,b"}, {"x", "y"}},
       3,
       0,
       0},
      {R"(up{m="say \"hi\"",d="C:\\t"} 4)",
       Split::kSingleSpace,
       "up",
       {{"m", "say \"hi\""}, {"d", "C:\\t"}},
       4,
       0,
       0},
      {R"(up{a="1",junk,b="2"} 5)", Split::kSingleSpace, "up", {{"a", "1"}, {"b", "2"}}, 5, 0, 1},
      {R"(up{a="1",a="2"} 6)", Split::kSingleSpace, "up", {{"a", "2"}}, 6, 0, 0},
      {"up   7", Split::kRuns, "up", {}, 7, 0, 0},
      {"up +Inf", Split::kRuns, "up", {}, std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int skipped = 0;
    auto m = ParsePrometheusLine(c.line, c.split, [&](std::string_view) { ++skipped; });
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->Attributes, c.labels);
    EXPECT_EQ(m->Value, c.value);
    EXPECT_EQ(m->Timestamp, c.ts);
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST(PrometheusLine, Errors) {
  struct Case {
    std::string line;
    Split split;
    std::string error;
  };
  const Case cases[] = {
      {"", Split::kSingleSpace, "unexpected number of parts"},
      {"", Split::kRuns, "unexpected number of parts"},
      {"up", Split::kRuns, "unexpected number of parts"},
      {"up  1", Split::kSingleSpace, "failed to parse value:  to float"},
      {"up x", Split::kRuns, "failed to parse value: x to float"},
      {"up 1 y", Split::kRuns, "failed to parse value: y to int"},
      {R"(up{a="1" 1)", Split::kRuns,
       "failed to find last delimiter of metric name + attribute part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParsePrometheusLine(c.line, c.split);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message(), HasSubstr(c.error));
  }
}

TEST(PrometheusLine, AgreesWithAnIndependentParser) {
  const std::string python = test::FindProgram("python3");
  std::string module;
  if (!python.empty() &&
      test::RunShell(python + " -c 'import prometheus_client' 2>/dev/null").exit_code == 0) {
    module = "prometheus_client";
  }
  FQ_REQUIRE_PEER(module, "python3-prometheus-client");
  const std::string path = std::string(FQ_SOURCE_DIR) + "/tests/fixtures/k8smetrics/labels.prom";
  const std::string script =
      "import json,sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out=[]\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    out.append([s.name, dict(s.labels), repr(float(s.value))])\n"
      "print(json.dumps(out))\n";
  test::TempDir dir("promparse");
  std::ofstream(dir.Path("p.py")) << script;
  auto run = test::RunShell(python + " " + dir.Path("p.py") + " " + path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto parsed = codec::ParseJson(run.output);
  ASSERT_TRUE(parsed) << run.output;
  std::set<std::string> theirs, ours;
  for (const auto& s : *parsed->AsList()) {
    const auto& l = *s.AsList();
    std::string text = std::string(*l[0].AsText());
    for (const auto& [k, v] : *l[1].AsMap())
      text += "|" + std::string(k) + "=" + std::string(*v.AsText());
    theirs.insert(text);
  }
  std::istringstream in(Fixture("labels.prom"));
  for (std::string line; std::getline(in, line);) {
    auto m = ParsePrometheusLine(line, Split::kRuns);
    ASSERT_TRUE(m) << line;
    std::string text = m->Name;
    for (const auto& [k, v] : m->Attributes) text += "|" + k + "=" + v;
    ours.insert(text);
  }
  EXPECT_EQ(ours, theirs);
}

// A stream in pieces of the given sizes (in turn), which holds nothing to read in place.
class Streamed final : public net::Body {
 public:
  Streamed(std::string text, std::vector<size_t> pieces)
      : text_(std::move(text)), pieces_(std::move(pieces)) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min({out.size(), text_.size() - pos_, pieces_[turn_++ % pieces_.size()]});
    std::memcpy(out.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> Close() override { return {}; }

 private:
  std::string text_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0, turn_ = 0;
};

TEST(ReadLines, LineEndsAndTheLineLimit) {
  struct Collect final : LineSink {
    bool Line(std::string_view l) override {
      lines.emplace_back(l);
      return true;
    }
    std::vector<std::string> lines;
  };
  Collect a;
  auto body = net::StringBody("one\r\ntwo\n" + std::string(70000, 'x') + "\nthree\n");
  ASSERT_TRUE(ReadLines(*body, a));
  EXPECT_THAT(a.lines, ElementsAre("one", "two"));  // the long line ends the reading
  Collect b;
  std::string many;
  for (int i = 0; i < 20000; ++i) many += Sprintf("m%d %d\n", i, i);
  auto big = net::StringBody(many + "last 1");
  ASSERT_TRUE(ReadLines(*big, b));
  ASSERT_EQ(b.lines.size(), 20001u);
  EXPECT_EQ(b.lines[12345], "m12345 12345");
  EXPECT_EQ(b.lines.back(), "last 1");
  // A buffer kept from one reading to the next carries nothing over: not the unfinished last
  // line of a reading that a long line ended, nor the last line of one that ended.
  std::string kept;
  for (const std::string& text : {"one\n" + std::string(70000, 'x') + "\nlost\n", many + "last 1",
                                  std::string("a\nb"), std::string()}) {
    Collect with, without;
    auto first = net::StringBody(text);
    auto second = net::StringBody(text);
    ASSERT_TRUE(ReadLines(*first, with, kept));
    ASSERT_TRUE(ReadLines(*second, without));
    EXPECT_EQ(with.lines, without.lines);
  }
}

// A body held in memory is read in place; any other through the buffer, in whatever pieces it
// gives. Both hand out the same lines and stop at the same long line.
TEST(ReadLines, InPlaceAsThroughTheBuffer) {
  struct Collect final : LineSink {
    explicit Collect(size_t stop_after) : stop_after(stop_after) {}
    bool Line(std::string_view l) override {
      lines.emplace_back(l);
      return lines.size() < stop_after;
    }
    size_t stop_after;
    std::vector<std::string> lines;
  };
  const std::string at_limit(kMaxLineBytes, 'x');
  std::vector<std::string> texts = {
      "",
      "\n",
      "\n\n\r\n",
      "one",
      "one\r",
      "one\r\ntwo\n\nthree",
      "a\nb\n",
      at_limit + "\n" + at_limit,
      at_limit + "\r\nafter\n",  // the line's "\r" counts toward the limit
      at_limit + "y\nafter\n",
      "first\n" + at_limit + "y",
      "first\n" + std::string(3 * kMaxLineBytes, 'z') + "\nlast\n",
  };
  std::mt19937 rng(57);
  for (int i = 0; i < 30; ++i) {
    std::string t;
    const size_t n = std::uniform_int_distribution<size_t>(0, 3000)(rng);
    for (size_t j = 0; j < n; ++j) t.push_back("ab \r\n{}"[rng() % 7]);
    if (i % 5 == 0) t.insert(rng() % (t.size() + 1), std::string(kMaxLineBytes - 2 + rng() % 4, 'q'));
    texts.push_back(std::move(t));
  }
  const std::vector<std::vector<size_t>> piecings = {{1}, {7, 1, 300}, {64 * 1024}, {100000}};
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    for (size_t stop_after : {size_t{1}, size_t{3}, std::numeric_limits<size_t>::max()}) {
      Collect held(stop_after);
      auto body = net::StringBody(texts[i]);
      ASSERT_TRUE(ReadLines(*body, held));
      for (const auto& pieces : piecings) {
        Collect streamed(stop_after);
        Streamed stream(texts[i], pieces);
        std::string buffer;
        ASSERT_TRUE(ReadLines(stream, streamed, buffer));
        ASSERT_EQ(held.lines, streamed.lines);
      }
    }
  }
  // A body read in place counts as read, and a closed one reads nothing.
  auto body = net::StringBody(std::string("a\nb\n"));
  Collect all(100), again(100);
  ASSERT_TRUE(ReadLines(*body, all));
  ASSERT_TRUE(ReadLines(*body, again));
  EXPECT_EQ(all.lines.size(), 2u);
  EXPECT_TRUE(again.lines.empty());
  auto closed = net::StringBody(std::string("a\n"));
  ASSERT_TRUE(closed->Close());
  Collect none(100);
  EXPECT_FALSE(ReadLines(*closed, none));
}

// Integer parts are read by a shortcut; every other shape by the general parsers, and both
// must give the same numbers and errors.
TEST(PrometheusLine, SampleParts) {
  struct Case {
    std::string rest;
    double value;
    int64_t ts;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {" 0", 0, 0, ""},
      {" 007 0012", 7, 12, ""},
      {" 123456789012345 1700000000000", 123456789012345.0, 1700000000000, ""},
      {" 1234567890123456", 1234567890123456.0, 0, ""},          // 16 digits
      {" 12345678901234567890", 12345678901234567890.0, 0, ""},  // past 64 bits
      {" 1 123456789012345678", 1, 123456789012345678, ""},      // 18 digits
      {" 1 1234567890123456789", 1, 1234567890123456789, ""},
      {" 1 12345678901234567890", 0, 0, "failed to parse value: 12345678901234567890 to int"},
      {" 12.5 1", 12.5, 1, ""},
      {" -3 1", -3, 1, ""},
      {" +3 +1", 3, 1, ""},
      {" 1e3", 1000, 0, ""},
      {" 1 2 3", 1, 2, ""},
      {" 1 ", 0, 0, "failed to parse value:  to int"},
      {"  1", 0, 0, "failed to parse value:  to float"},
      {" 1  2", 0, 0, "failed to parse value:  to int"},
      {" 1 2x", 0, 0, "failed to parse value: 2x to int"},
      {" 1x", 0, 0, "failed to parse value: 1x to float"},
      // A character just outside the digits' range, anywhere in a part, is no digit.
      {" 12345678 87654321", 12345678, 87654321, ""},
      {" 1234567: 1", 0, 0, "failed to parse value: 1234567: to float"},
      {" 1 /2345678", 0, 0, "failed to parse value: /2345678 to int"},
      {" 1 1234567890123456x", 0, 0, "failed to parse value: 1234567890123456x to int"},
      // A byte that only shares a digit's low or high half is no digit, in the first eight
      // digits, the second or after them.
      {" 1234\xb3" "678 1", 0, 0, "failed to parse value: 1234\xb3" "678 to float"},
      {" 1 12345678123\x04" "567", 0, 0, "failed to parse value: 12345678123\x04" "567 to int"},
      {" 1 1234567812345678?1", 0, 0, "failed to parse value: 1234567812345678?1 to int"},
      {" 99999999 999999999999999999", 99999999, 999999999999999999, ""},
      {"1", 0, 0, "unexpected number of parts"},
      {"", 0, 0, "unexpected number of parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.rest + "'");
    double value = -1;
    int64_t ts = 0;
    auto parsed = ParseSampleParts(c.rest, Split::kSingleSpace, value, ts);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(ts, c.ts);
    // Runs of blanks read the same single-blank parts alike.
    double runs_value = -1;
    int64_t runs_ts = 0;
    ASSERT_TRUE(ParseSampleParts(c.rest, Split::kRuns, runs_value, runs_ts));
    EXPECT_EQ(runs_value, c.value);
    EXPECT_EQ(runs_ts, c.ts);
  }
}

// The value and timestamp of random digit parts, some with a character that is no digit, are
// what a plain reading of each part gives.
TEST(PrometheusLine, SamplePartsAgreeWithAPlainReading) {
  std::mt19937 random(7);
  auto digits = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + random() % 10));
    if (n > 0 && random() % 4 == 0) out[random() % n] = ":/x0"[random() % 4];
    return out;
  };
  auto plain_int = [](std::string_view part, int64_t& out) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  auto plain_float = [](std::string_view part, double& out) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string value = digits(1 + random() % 20);
    const bool with_ts = random() % 3 != 0;
    const std::string ts = with_ts ? digits(1 + random() % 20) : "";
    const std::string rest = " " + value + (with_ts ? " " + ts : "");
    SCOPED_TRACE("'" + rest + "'");
    double want_value = 0;
    int64_t want_ts = 0;
    const bool ok = plain_float(value, want_value) && (!with_ts || plain_int(ts, want_ts));
    double got_value = -1;
    int64_t got_ts = 0;
    auto parsed = ParseSampleParts(rest, Split::kSingleSpace, got_value, got_ts);
    ASSERT_EQ(bool(parsed), ok);
    if (!ok) continue;
    EXPECT_EQ(got_value, want_value);
    EXPECT_EQ(got_ts, want_ts);
  }
}

// A reader that keeps the last timestamp reads every line as ParseSampleParts does: lines of
// a few timestamps, in runs and mixed, with values and timestamps of other shapes between them.
TEST(PrometheusLine, SampleReaderReadsAsParseSampleParts) {
  std::mt19937 random(11);
  auto digits = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + random() % 10));
    return out;
  };
  const std::vector<std::string> stamps = {
      "1700000000000", "1700000000001", "17000000000", "1", "123456789012345678", "0017"};
  auto part = [&](bool stamp) {
    switch (random() % 12) {
      case 0:
        return digits(14 + random() % 6);  // around the shortcut's limits
      case 1:
        return "-" + digits(1 + random() % 3);
      case 2:
        return digits(2) + "." + digits(1);
      case 3:
        return std::string();
      case 4:
        return digits(3) + "x";
      case 5:
        return std::string("1e3");
      default:
        return stamp ? stamps[random() % stamps.size()] : digits(1 + random() % 6);
    }
  };
  size_t taken = 0;
  for (Split split : {Split::kSingleSpace, Split::kRuns}) {
    SampleReader reader, one_pass;
    for (int round = 0; round < 20000; ++round) {
      std::string rest = " " + part(false);
      switch (random() % 8) {
        case 0:
          break;  // no timestamp
        case 1:
          rest += "  " + part(true);
          break;
        case 2:
          rest += " " + part(true) + " 9";
          break;
        case 3:
          rest = part(false) + " " + part(true);
          break;
        default:
          rest += " " + part(true);
          break;
      }
      SCOPED_TRACE("'" + rest + "'");
      double want_value = -1, got_value = -1;
      int64_t want_ts = -1, got_ts = -1;
      auto want = ParseSampleParts(rest, split, want_value, want_ts);
      auto got = reader.Read(rest, split, got_value, got_ts);
      if (split == Split::kSingleSpace) {
        // The same parts read up to the line's end, which is not looked for first: what the
        // line without its end gives, or nothing read.
        const char* ends[] = {"\n", "\r\n", "", "\r", "\r\r\n", " \n"};
        const std::string end = ends[random() % std::size(ends)];
        double value = -2;
        int64_t ts = -2;
        const size_t at = one_pass.ReadToLineEnd(rest + end + "next 1", value, ts);
        if (at == std::string::npos) {
          EXPECT_EQ(value, -2);
          EXPECT_EQ(ts, -2);
        } else {
          ++taken;
          ASSERT_TRUE(want);
          EXPECT_TRUE(end == "\n" || end == "\r\n") << end.size();
          EXPECT_EQ(at, rest.size() + end.size() - 1);
          EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(want_value));
          EXPECT_EQ(ts, want_ts == -1 ? 0 : want_ts);  // -1: the line has none
        }
      }
      ASSERT_EQ(bool(got), bool(want));
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(got_value), std::bit_cast<uint64_t>(want_value));
      EXPECT_EQ(got_ts, want_ts);
    }
  }
  EXPECT_GT(taken, 1000u);  // the shape the shortcut reads came often enough
}

// Names are read eight bytes at a time: the end falls in every position of a word, and in the
// bytes after the last whole word.
TEST(PrometheusLine, MetricNameOfEveryLength) {
  for (size_t n = 0; n <= 20; ++n) {
    const std::string name(n, 'm');
    for (std::string_view after : {"{a=\"b\"} 1", " 1", "\t1", ""}) {
      const std::string line = name + std::string(after);
      SCOPED_TRACE(line);
      EXPECT_EQ(MetricNameOf(line), name);
      EXPECT_EQ(MetricNameOf(line).data(), line.data());
    }
  }
  EXPECT_EQ(MetricNameOf("up_total_x  {a} 1"), "up_total_x");
  EXPECT_EQ(MetricNameOf("container_cpu_usage_seconds_total{\"cpu\"} 1"),
            "container_cpu_usage_seconds_total");
}

// Names read many bytes at a time end where a plain walk over the bytes ends them, in random
// lines of every length with the ending byte anywhere or nowhere.
TEST(PrometheusLine, MetricNameOfAgreesWithAPlainWalk) {
  auto plain = [](std::string_view line) {
    size_t end = 0;
    while (end < line.size() && line[end] != '{' && line[end] != ' ' && line[end] != '\t') ++end;
    return line.substr(0, end);
  };
  std::mt19937 random(5);
  const std::string bytes = std::string("{ \tz_:09az") + "\x80\xfb\x7b\xa0\x09";
  for (int round = 0; round < 20000; ++round) {
    std::string line(random() % 80, 'm');
    for (char& c : line) {
      if (random() % 24 == 0) c = bytes[random() % bytes.size()];
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(MetricNameOf(line), plain(line));
  }
}

TEST(Catalogues, SizesNamesAndAttributes) {
  EXPECT_EQ(CAdvisorCatalogue().size(), 18u);
  EXPECT_EQ(KubeletCatalogue().size(), 33u);
  EXPECT_EQ(NodeExporterCatalogue().size(), 17u);
  const auto& cpu = CAdvisorCatalogue().at("container_cpu_usage_seconds_total");
  EXPECT_EQ(cpu.convertedName, "fq_k8s_metric_container_cpu_usage_seconds.value");
  const auto& bucket = KubeletCatalogue().at("kubelet_pod_start_duration_seconds_bucket");
  EXPECT_EQ(bucket.convertedName, "fq_k8s_metric_kubelet_pod_start_duration_seconds.histogram");
  EXPECT_EQ(bucket.convertedType, "histogram");
  EXPECT_EQ(NodeExporterCatalogue().at("node_memory_MemAvailable_bytes").convertedName,
            "fq_k8s_metric_node_memory_mem_available_bytes.value");
  EXPECT_FALSE(NodeExporterCatalogue().contains("node_memory_memfree_bytes"));

  PrometheusMetric line{
      "container_cpu_usage_seconds_total", 1, 0, {{"cpu", "0"}, {"id", "/"}, {"container", "x"}}};
  EXPECT_THAT(ObtainMetricAttributes(line, CAdvisorCatalogue(), "cadvisor"),
              ElementsAre(Pair("__metric_category", "K8s/cadvisor"), Pair("cpu", "0")));
  PrometheusMetric fs{"node_filesystem_avail_bytes", 1, 0, {{"device", "sda"}}};
  auto attrs = ObtainMetricAttributes(fs, NodeExporterCatalogue(), "node_exporter");
  EXPECT_EQ(attrs.at("fstype"), "");
}

TEST(Catalogues, InCAdvisorCatalogueIsTheCatalogue) {
  for (const auto& [name, _] : CAdvisorCatalogue()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(InCAdvisorCatalogue(name));
    EXPECT_FALSE(InCAdvisorCatalogue(name.substr(0, name.size() - 1)));
    EXPECT_FALSE(InCAdvisorCatalogue(name + "s"));
    std::string other = name;
    other.back() = other.back() == 'x' ? 'y' : 'x';
    EXPECT_FALSE(InCAdvisorCatalogue(other));
  }
  for (std::string_view name : {"", "container_memory_cache", "container_tasks_state",
                                "node_memory_MemAvailable_bytes", "kubelet_running_pods"}) {
    EXPECT_FALSE(InCAdvisorCatalogue(name)) << name;
  }
  EXPECT_FALSE(InCAdvisorCatalogue(std::string(200, 'c')));
  // A line's name, refused from its first bytes where they begin no catalogued name.
  std::vector<std::string> lines = {"", "c", "container_cpu_cf", "container_cpu_cfs_periods_tota"};
  for (const auto& [name, _] : CAdvisorCatalogue()) {
    for (std::string_view after : {"", "{", " 1", "{a=\"b\"} 1", "s 1", "\t1"}) {
      lines.push_back(name + std::string(after));
      lines.push_back(name.substr(0, 16) + std::string(after));
      lines.push_back("x" + name + std::string(after));
      std::string other = name + std::string(after);
      other[name.size() / 2] ^= 1;
      lines.push_back(other);
    }
  }
  for (const auto& line : lines) {
    EXPECT_EQ(NamesCAdvisorMetric(line), InCAdvisorCatalogue(MetricNameOf(line))) << line;
  }
}

// The node's pods as the pod listener hands them out.
class FakePods final : public model::PodListener {
 public:
  std::vector<model::Pod> GetPodList() override { return {}; }
  std::map<std::string, model::Pod> GetPodMap() override {
    std::lock_guard lock(mu);
    return pods;
  }
  std::map<std::string, model::K8sController> GetRootControllerMap() override {
    std::lock_guard lock(mu);
    return roots;
  }
  std::string Name() const override { return "fake-pods"; }
  Result<void> Stop(const Context&) override { return {}; }
  Result<void> SubscribeToPodListener(std::string_view who, bool, bool) override {
    std::lock_guard lock(mu);
    subscribers.insert(std::string(who));
    return {};
  }
  Result<void> UnsubscribeFromPodListener(std::string_view who) override {
    std::lock_guard lock(mu);
    subscribers.erase(std::string(who));
    return {};
  }
  std::mutex mu;
  std::map<std::string, model::Pod> pods;
  std::map<std::string, model::K8sController> roots;
  std::set<std::string> subscribers;
};

struct Seen {
  std::string name, type;
  double value = 0;
  int64_t ts = 0;
  std::map<std::string, std::string> attrs;
  std::map<std::string, std::string> fq;
  bool given_up = false;
  size_t batch = 0;  // the number of the node call that brought it
};

class RecordingNode final : public InputNode {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "recording"; }
  void ProcessBatch(const Context& ctx, item::ItemSpan items) override {
    {
      std::lock_guard lock(mu_);
      ++batches_;
    }
    InputNode::ProcessBatch(ctx, items);
  }
  void Process(const Context&, item::Item& item) override {
    Seen s;
    s.given_up = item.GivenUp();
    for (const auto& [k, v] : *item.GetData()) {
      if (k == item::key::kName) s.name = std::string(v.AsText().value_or("<not text>"));
      if (k == item::key::kStatType) s.type = std::string(v.AsText().value_or("<not text>"));
      if (k == item::key::kValue) s.value = v.AsFloat64().value_or(-1);
      if (k == item::key::kTimestamp) s.ts = v.AsInt64().value_or(-1);
      if (k == item::key::kFq) {
        for (const auto& [fk, fv] : *v.AsMap()) {
          if (auto t = fv.AsText()) s.fq[std::string(fk)] = std::string(*t);
        }
      }
      if (auto t = v.AsText(); t && item::IsUserAttributeKey(k)) s.attrs[std::string(k)] = *t;
      if (k == item::key::kMetricCategory) s.attrs[std::string(k)] = std::string(*v.AsText());
    }
    std::lock_guard lock(mu_);
    s.batch = batches_;
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t batches_ = 0;
};

class K8sMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.Start();
    vars.Set("FQ_K8S_NODE_NAME", "n1");
    api.Apply("nodes", R"({"metadata":{"name":"n1"},"status":{"addresses":[)"
                       R"({"type":"Hostname","address":"n1"},)"
                       R"({"type":"InternalIP","address":"127.0.0.1"}]}})");
    api.SetInterceptor([this](const net::ServerRequest& req, net::ServerResponse& resp) {
      if (req.path != "/metrics" && req.path != "/metrics/cadvisor") return false;
      if (req.header.Get("Authorization") != "Bearer fake-service-account-token") {
        resp.status = 401;
        return true;
      }
      resp.body = req.path == "/metrics" ? Fixture("kubelet.prom") : Fixture("cadvisor.prom");
      return true;
    });
    exporter.Handle("GET", "/metrics",
                    [this](const net::ServerRequest& req, net::ServerResponse& resp) {
                      if (!req.header.Get("Authorization").empty()) {
                        ADD_FAILURE() << "the node exporter received an Authorization header";
                        token_leaks++;
                      }
                      resp.body = Fixture("node_exporter.prom");
                    });
    ASSERT_TRUE(exporter.Start());
    model::Pod pod;
    pod.Name = "web-1";
    pod.Namespace = "shop";
    pod.UID = "0a1b2c3d-0000-1111-2222-333344445555";
    pod.Labels = {{"app", "web"}};
    pod.OwnerReferences = {{"ReplicaSet", "web-7d9f8", "r1", true}};
    pods->pods[pod.UID] = pod;
    pods->roots[pod.UID] = {"web", "Deployment"};
  }

  MetricsView View() {
    MetricsView v;
    v.logger = run.log.logger;
    v.health = run.health;
    v.items = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    v.pods = pods;
    v.clock = &run.clock;
    v.config_id = "conf";
    v.vars = &vars;
    v.in_cluster = api.InCluster();
    v.endpoint = [this](std::string_view type, std::string_view host) {
      if (type == "node_exporter") return Sprintf("http://%s:%d/metrics", host, exporter.Port());
      if (type == "kubelet") return Sprintf("https://%s:%s/metrics", host, api.Port());
      return Sprintf("https://%s:%s/metrics/cadvisor", host, api.Port());
    };
    return v;
  }
  // Starts an input, lets one collection period pass and stops it.
  void CollectOnce(const MetricsView& v, const TailerParams& params) {
    auto made = NewTailer(v, params);
    ASSERT_TRUE(made) << made.error().message();
    const size_t armed = run.clock.Armed();
    ASSERT_TRUE((*made)->Start(Background()));
    ASSERT_TRUE(run.clock.WaitForArmed(armed + 2));  // the period and the series sweep
    run.clock.Advance(10s);
    ASSERT_TRUE((*made)->Stop(Background()));
  }
  TailerParams Params(std::set<std::string> exclude = {}) {
    TailerParams p;
    p.SourceDefinition.Type = "K8sMetrics";
    p.SourceDefinition.Tag = "tag";
    p.SourceDefinition.K8sMetricsExclude = std::move(exclude);
    p.IP = "10.1.1.1";
    p.Node = node;
    p.CollectionInterval = 10s;
    return p;
  }

  model::testing::FakeRun run;
  test::kubernetes::FakeApiServer api;
  net::HttpServer exporter{net::ServerOptions{.name = "node-exporter", .address = "127.0.0.1"}};
  runtime::Vars vars;
  std::shared_ptr<FakePods> pods = std::make_shared<FakePods>();
  std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();
  std::atomic<int> token_leaks{0};
};

TEST_F(K8sMetricsTest, ScrapesTheThreeEndpointsOnePeriodAfterStart) {
  auto made = NewTailer(View(), Params());
  ASSERT_TRUE(made) << made.error().message();
  auto& t = **made;
  ASSERT_EQ(t.collectors().size(), 3u);
  const size_t armed = run.clock.Armed();
  ASSERT_TRUE(t.Start(Background()));
  EXPECT_THAT(pods->subscribers,
              ElementsAre("cadvisor-cadvisor-collector", "kubelet-kubelet-collector"));
  ASSERT_TRUE(run.clock.WaitForArmed(armed + 2));  // the period and the series sweep
  run.clock.Advance(10s);
  // cAdvisor 3 (two lines of the pod, one network line), kubelet 9, node exporter 3.
  ASSERT_TRUE(node->Wait(15));
  ASSERT_TRUE(t.Stop(Background()));
  EXPECT_TRUE(pods->subscribers.empty());
  std::map<std::string, std::vector<Seen>> by_name;
  for (const auto& s : node->seen()) by_name[s.name].push_back(s);

  // cAdvisor: the pod's container, its source map and its attributes.
  const auto& cpu = by_name.at("fq_k8s_metric_container_cpu_usage_seconds.value");
  ASSERT_EQ(cpu.size(), 1u);  // the node's own cgroup ("/") names no pod
  EXPECT_EQ(cpu[0].value, 12.5);
  EXPECT_EQ(cpu[0].ts, 1700000000123);
  EXPECT_THAT(cpu[0].attrs,
              ElementsAre(Pair("__metric_category", "K8s/cadvisor"), Pair("cpu", "total")));
  EXPECT_EQ(cpu[0].fq.at("ip"), "10.1.1.1");
  EXPECT_THAT(by_name,
              Contains(::testing::Key("fq_k8s_metric_container_memory_usage_bytes.value")));
  EXPECT_EQ(by_name.at("fq_k8s_metric_container_memory_usage_bytes.value").size(), 1u);
  EXPECT_EQ(
      by_name.at("fq_k8s_metric_container_memory_usage_bytes.value")[0].ts,
      std::chrono::duration_cast<std::chrono::milliseconds>(run.clock.Now().time_since_epoch())
          .count());

  // kubelet: the bucket ranges, restarting after the series' sum.
  const auto& buckets = by_name.at("fq_k8s_metric_kubelet_pod_start_duration_seconds.histogram");
  ASSERT_EQ(buckets.size(), 3u);
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& b : buckets) {
    EXPECT_FALSE(b.attrs.contains("le"));
    ranges.emplace_back(b.attrs.at("bucket_start"), b.attrs.at("bucket_end"));
  }
  EXPECT_THAT(ranges, ElementsAre(Pair("0.0", "0.5"), Pair("0.5", "1"), Pair("1", "+Inf")));
  // A histogram outside the catalogue moves the bound all the same.
  EXPECT_EQ(by_name.at("fq_k8s_metric_kubelet_pleg_relist_duration_seconds.histogram")[0].attrs.at(
                "bucket_start"),
            "0.1");
  EXPECT_EQ(by_name.at("fq_k8s_metric_kubelet_runtime_operations.value")[0].value, 42);
  EXPECT_FALSE(
      by_name.at("fq_k8s_metric_kubelet_running_containers.value")[0].attrs.contains("extra"));
  EXPECT_TRUE(run.log.Has("Failed to read line: not a metric line"));

  // node exporter: no token, exact names, the double blank refused.
  EXPECT_EQ(by_name.at("fq_k8s_metric_node_memory_mem_free_bytes.value")[0].value, 2.5e9);
  EXPECT_EQ(by_name.at("fq_k8s_metric_node_cpu_seconds.value").size(), 1u);
  EXPECT_EQ(by_name.at("fq_k8s_metric_node_filesystem_avail_bytes.value")[0].attrs.at("fstype"),
            "");
  EXPECT_EQ(token_leaks.load(), 0);
}

// Each endpoint's client counts its exchanges as every named client does: as the client's
// health under its name and as counters in the process's metric registry, both gone with the
// input.
TEST_F(K8sMetricsTest, TheEndpointsExchangesAreCounted) {
  api.RotateToken("another");  // the kubelet's answers are refused, so failures show too
  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.path != "/metrics" && req.path != "/metrics/cadvisor") return false;
    resp.status = 403;
    return true;
  });
  auto made = NewTailer(View(), Params());
  ASSERT_TRUE(made) << made.error().message();
  const auto health = run.health->Reporters();
  for (const char* name : {"cadvisor", "kubelet", "node-exporter"}) {
    EXPECT_TRUE(health.contains(name)) << name;
    EXPECT_TRUE(health.contains(Sprintf("%s.latency", name))) << name;
  }
  const size_t armed = run.clock.Armed();
  ASSERT_TRUE((*made)->Start(Background()));
  ASSERT_TRUE(run.clock.WaitForArmed(armed + 2));
  run.clock.Advance(10s);
  ASSERT_TRUE(node->Wait(3));  // the node exporter's lines
  ASSERT_TRUE((*made)->Stop(Background()));

  auto metrics_of = [&](const std::string& name) {
    std::map<std::string, Value> out;
    for (const auto& [k, v] : run.health->Reporters().at(name)->Health().Metrics) out[k] = v;
    return out;
  };
  EXPECT_THAT(metrics_of("node-exporter"), ElementsAre(Pair("component", Value("http_client")),
                                                       Pair("node-exporter.failure", Value(0.0)),
                                                       Pair("node-exporter.request", Value(1.0)),
                                                       Pair("status_code_200", Value(1.0))));
  // A refused answer is not retried (403), so one exchange each.
  for (const char* name : {"cadvisor", "kubelet"}) {
    auto m = metrics_of(name);
    EXPECT_EQ(m[Sprintf("%s.request", name)], Value(1.0)) << name;
    EXPECT_EQ(m["status_code_403"], Value(1.0)) << name;
  }
  auto values = metrics::DefaultRegistry()->Values();
  EXPECT_EQ(values["node-exporter.request"], 1);
  EXPECT_EQ(values["node-exporter.status.200"], 1);
  EXPECT_EQ(values["kubelet.status.403"], 1);
  EXPECT_EQ(values["cadvisor.status.403"], 1);

  made->reset();
  for (const auto& [name, _] : run.health->Reporters()) {
    EXPECT_FALSE(name.starts_with("cadvisor") || name.starts_with("kubelet") ||
                 name.starts_with("node-exporter"))
        << name;
  }
  values = metrics::DefaultRegistry()->Values();
  EXPECT_FALSE(values.contains("node-exporter.request"));
  EXPECT_FALSE(values.contains("cadvisor.status.403"));
}

// A collection reaches the node as one batch of items given up, so a buffer behind the node
// keeps them instead of copying each.
TEST_F(K8sMetricsTest, HandsACollectionOverAsOneBatchGivenUp) {
  auto made = NewTailer(View(), Params());
  ASSERT_TRUE(made) << made.error().message();
  auto& t = **made;
  const size_t armed = run.clock.Armed();
  ASSERT_TRUE(t.Start(Background()));
  ASSERT_TRUE(run.clock.WaitForArmed(armed + 2));
  run.clock.Advance(10s);
  ASSERT_TRUE(node->Wait(15));
  ASSERT_TRUE(t.Stop(Background()));
  const auto seen = node->seen();
  ASSERT_EQ(seen.size(), 15u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.given_up) << s.name;
    EXPECT_EQ(s.batch, 1u) << s.name;
  }
}

TEST_F(K8sMetricsTest, ExcludedTypesAndConstructionErrors) {
  auto none = NewTailer(View(), Params({"cadvisor", "kubelet", "node_exporter"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->collectors().empty());
  ASSERT_TRUE((*none)->Start(Background()));
  ASSERT_TRUE((*none)->Stop(Background()));

  auto outside = View();
  outside.in_cluster.getenv = [](const char*) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto refused = NewTailer(outside, Params());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("failed to create collector: cadvisor, err: failed to get node internal "
                        "IP, err: failed to get in-cluster K8s config, err: "));

  vars.Set("FQ_K8S_NODE_NAME", "missing");
  auto unknown = GetNodeInternalIP(View());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("failed to fetch node details for missing"));
  api.Apply("nodes", R"({"metadata":{"name":"bare"},"status":{"addresses":[)"
                     R"({"type":"Hostname","address":"bare"}]}})");
  vars.Set("FQ_K8S_NODE_NAME", "bare");
  auto no_ip = GetNodeInternalIP(View());
  ASSERT_FALSE(no_ip);
  EXPECT_EQ(no_ip.error().message(), "failed to find internal IP of node: bare");
}

TEST_F(K8sMetricsTest, AWrongTokenFailsTheKubeletCollectorsOnly) {
  api.RotateToken("another");
  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.path != "/metrics" && req.path != "/metrics/cadvisor") return false;
    resp.status = req.header.Get("Authorization") == "Bearer another" ? 403 : 401;
    return true;
  });
  CollectOnce(View(), Params({"node_exporter"}));
  EXPECT_TRUE(
      run.log.Has("Failed to collect from collector: cadvisor-cadvisor-collector, err: "
                  "failed to get 200 from metric request, err: 403 Forbidden"));
  EXPECT_TRUE(run.log.Has("failed to get kubelet metrics from URL:"));
}

// An address no request can be made for fails each collection in its collector's words.
TEST_F(K8sMetricsTest, AnAddressNoRequestCanBeMadeForFailsTheCollection) {
  MetricsView v = View();
  v.endpoint = [](std::string_view type, std::string_view host) {
    return Sprintf("%s://%s:no-port/metrics", type == "node_exporter" ? "http" : "https", host);
  };
  CollectOnce(v, Params());
  EXPECT_TRUE(
      run.log.Has("cadvisor-cadvisor-collector, err: failed to craft metric request, err: "
                  "not an absolute http or https URL with a host"));
  EXPECT_TRUE(run.log.Has(
      "err: failed to create http request for URL: \"https://127.0.0.1:no-port/metrics\", err: "));
}

// What the series tests share: a run's clock, a logger, the input's view and one pod, whose
// containers' cgroup paths the lines name.
class CAdvisorSeriesTest : public ::testing::Test {
 protected:
  CAdvisorSeriesTest() {
    v.logger = log.logger;
    v.items = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    v.clock = &run.clock;
    pod.Name = "p";
    pod.Namespace = "ns";
    pod.UID = "0a1b2c3d-0000-1111-2222-333344445555";
  }
  // An item's data as JSON, "null" for none.
  static std::string ItemJson(const std::unique_ptr<item::Item>& it) {
    if (!it) return "null";
    auto j = codec::ToJson(Value(*it->GetData()));
    return j ? *j : j.error().message();
  }

  model::testing::FakeRun run;
  test::CaptureLogger log{{.trace = true}};
  MetricsView v;
  model::Pod pod;
};

TEST_F(CAdvisorSeriesTest, KeepsTheFirstSourceMapUntilSwept) {
  CAdvisorSeries series(v, {}, "ip", 10s);
  pod.Labels = {{"v", "1"}};
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  auto line = ParsePrometheusLine(
      R"(container_memory_usage_bytes{id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab"} 1)",
      Split::kSingleSpace);
  ASSERT_TRUE(line);
  // The pod label's value as the series' source map carries it.
  auto label = [](item::Item& it) -> std::string {
    const ValueMap* data = it.GetData();
    const Value* fq = data ? data->Find(item::key::kFq) : nullptr;
    auto json = fq ? codec::ToJson(*fq) : Result<std::string>(Errorf("no source map"));
    if (!json) return json.error().message();
    if (json->find(R"("v":"1")") != std::string::npos) return "1";
    if (json->find(R"("v":"2")") != std::string::npos) return "2";
    return *json;
  };
  auto first = series.Craft("k", *line, pods, {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(label(*first), "1");
  pods[pod.UID].Labels["v"] = "2";
  run.clock.Advance(10s);
  auto second = series.Craft("k", *line, pods, {});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(label(*second), "1");  // kept while it appears
  run.clock.Advance(16s);
  series.Sweep();
  EXPECT_EQ(series.size(), 0u);
  auto third = series.Craft("k", *line, pods, {});
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(label(*third), "2");  // rebuilt from the pod's state
  auto nohost =
      ParsePrometheusLine(R"(container_memory_usage_bytes{id="/"} 1)", Split::kSingleSpace);
  ASSERT_TRUE(nohost);
  EXPECT_EQ(series.Craft("k2", *nohost, pods, {}), nullptr);
  auto noid = ParsePrometheusLine("container_memory_usage_bytes 1", Split::kSingleSpace);
  ASSERT_TRUE(noid);
  EXPECT_EQ(series.Craft("k3", *noid, pods, {}), nullptr);
  EXPECT_TRUE(log.Has("'id' attribute not found for key: k3"));
}

// The series of one container share one source map; another container, or a new series after
// its pod changed, gets a map of its own with what it is made of.
TEST_F(CAdvisorSeriesTest, TheSeriesOfOneContainerShareItsSourceMap) {
  CAdvisorSeries series(v, {}, "ip", 10s);
  pod.Labels = {{"v", "1"}};
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  const std::string id = R"(id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab")";
  auto craft = [&](const std::string& line) {
    auto made = series.CraftLine(line, pods, {});
    EXPECT_TRUE(made) << line;
    EXPECT_TRUE(made && *made) << line;
    return made && *made ? std::move(*made) : nullptr;
  };
  auto source = [](item::Item* it) -> const ValueMap* {
    auto* d = it == nullptr ? nullptr : dynamic_cast<item::DefaultItem*>(it);
    return d == nullptr ? nullptr : d->GetFqMap();
  };
  auto memory = craft("container_memory_usage_bytes{container=\"c\"," + id + "} 1");
  auto cpu = craft("container_cpu_usage_seconds_total{container=\"c\"," + id + "} 2");
  auto other = craft("container_memory_usage_bytes{container=\"d\"," + id + "} 3");
  ASSERT_NE(source(memory.get()), nullptr);
  EXPECT_EQ(source(memory.get()), source(cpu.get()));
  EXPECT_NE(source(memory.get()), source(other.get()));
  pods[pod.UID].Labels["v"] = "2";
  auto later = craft("container_processes{container=\"c\"," + id + "} 4");
  auto again = craft("container_memory_usage_bytes{container=\"c\"," + id + "} 5");
  EXPECT_NE(source(later.get()), source(memory.get()));
  EXPECT_EQ(source(again.get()), source(memory.get()));  // a known series keeps its map
  auto json = [&](item::Item* it) {
    auto j = codec::ToJson(Value(*source(it)));
    return j ? *j : j.error().message();
  };
  EXPECT_THAT(json(later.get()), HasSubstr(R"("v":"2")"));
  EXPECT_THAT(json(memory.get()), HasSubstr(R"("v":"1")"));
}

// A known series reads only the value parts of its later lines: the items, errors and pod checks
// must be those of a full parse.
TEST_F(CAdvisorSeriesTest, AKnownSeriesLineGivesWhatAFullParseGives) {
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  const std::string labels =
      R"({container="c",id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab",cpu="total"})";
  const std::string name = "container_cpu_usage_seconds_total";
  auto json = &ItemJson;
  struct Case {
    std::string line;
  };
  const std::vector<Case> cases = {
      {name + labels + " 12.5 1700000000000"},
      {name + labels + " 13"},  // no timestamp: the clock's time
      {name + labels + " 14 1700000000001 extra"},
      {name + labels + " x"},
      {name + labels + "  1"},
      {name + labels},
      {name + labels + " 1 y"},
      {name + R"({id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab",odd} 1)"},
      {name + R"({id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab",a="} b"} 1)"},
  };
  CAdvisorSeries cached(v, {}, "ip", 10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh cache parses in full every time.
    CAdvisorSeries fresh(v, {}, "ip", 10s);
    auto want = fresh.CraftLine(c.line, pods, {});
    auto first = cached.CraftLine(c.line, pods, {});
    auto again = cached.CraftLine(c.line, pods, {});
    ASSERT_EQ(want.has_value(), again.has_value());
    ASSERT_EQ(want.has_value(), first.has_value());
    if (!want) {
      EXPECT_EQ(again.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(json(*again), json(*want));
    EXPECT_EQ(json(*first), json(*want));
  }
  // A known series whose pod is gone gives nothing, as a full parse does.
  pods.clear();
  auto gone = cached.CraftLine(cases[0].line, pods, {});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  EXPECT_TRUE(log.Has("not found in pod map"));
}

// A sample's timestamp is the endpoint's to write: one beyond the years a time holds (about
// 1677 to 2262) gives the nearest time it holds, not an overflow.
TEST_F(CAdvisorSeriesTest, SampleTimestampsBeyondTheTimeRangeAreHeldToIt) {
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  const std::string series =
      R"(container_cpu_usage_seconds_total{container="c",id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab",cpu="total"} 1 )";
  const int64_t max_ms = INT64_MAX / 1'000'000;
  const int64_t min_ms = INT64_MIN / 1'000'000;
  struct Case {
    std::string ts;
    int64_t want_ms;
  };
  const std::vector<Case> cases = {
      {"1700000000000", 1700000000000},
      {"9000000000000", 9000000000000},    // 2255
      {"17000000000000", max_ms},          // 2508: past the range
      {std::to_string(max_ms), max_ms},
      {std::to_string(max_ms + 1), max_ms},
      {"17000000000000000", max_ms},
      {"9223372036854775807", max_ms},
      {"-1", -1},
      {std::to_string(min_ms), min_ms},
      {"-17000000000000000", min_ms},
      {"-9223372036854775808", min_ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    CAdvisorSeries s(v, {}, "ip", 10s);
    auto got = s.CraftLine(series + c.ts, pods, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_NE(*got, nullptr);
    const Value* ts = (*got)->GetData()->Find(item::key::kTimestamp);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->AsInt64(), c.want_ms);
  }
}

// Series are found from the order of the scrape before: lines in another order, a series not
// seen before and series swept away still give the item of their own line.
TEST_F(CAdvisorSeriesTest, LinesInAnyOrderGiveTheirOwnItems) {
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  auto line = [](std::string_view name, std::string_view container, int value) {
    return std::string(name) + R"({container=")" + std::string(container) +
           R"(",id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab",cpu="total"} )" +
           std::to_string(value) + " 1700000000000";
  };
  auto json = &ItemJson;
  const std::vector<std::string> series = {
      line("container_cpu_usage_seconds_total", "a", 0),
      line("container_memory_usage_bytes", "a", 0),
      line("container_cpu_usage_seconds_total", "b", 0),
      line("container_processes", "b", 0),
  };
  auto scrape_line = [&](size_t i, int value) {
    std::string l = series[i];
    l.replace(l.rfind(" 0 "), 3, " " + std::to_string(value) + " ");
    return l;
  };
  CAdvisorSeries cached(v, {}, "ip", 10s);
  const std::vector<std::vector<size_t>> scrapes = {
      {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {2, 0, 3, 1}, {3, 3, 0}, {1, 2}};
  int value = 1;
  for (size_t s = 0; s < scrapes.size(); ++s) {
    SCOPED_TRACE(s);
    if (s == 4) {
      // Series 1 and 2 go unseen past the sweep; they are made again later.
      run.clock.Advance(16s);
      for (size_t i : {0, 3}) ASSERT_TRUE(cached.CraftLine(scrape_line(i, 0), pods, {}));
      cached.Sweep();
      EXPECT_EQ(cached.size(), 2u);
    }
    for (size_t i : scrapes[s]) {
      const std::string l = scrape_line(i, value++);
      CAdvisorSeries fresh(v, {}, "ip", 10s);
      auto want = fresh.CraftLine(l, pods, {});
      auto got = cached.CraftLine(l, pods, {});
      ASSERT_TRUE(want && got);
      EXPECT_EQ(json(*got), json(*want)) << l;
    }
  }
}

// A scrape reads every line of the body: comments and uncatalogued lines give nothing, the
// others what CraftLine gives, and a series' pod is looked up once per scrape against that
// scrape's pod map, so a pod that left or came back between two scrapes is seen at once.
TEST_F(CAdvisorSeriesTest, AScrapeLooksPodsUpInItsOwnPodMap) {
  const std::string id = R"(id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab")";
  const std::vector<std::string> body = {
      "# HELP container_cpu_usage_seconds_total Cumulative cpu time consumed",
      "container_cpu_usage_seconds_total{cpu=\"total\"," + id + "} 1 1700000000000",
      "container_memory_cache{" + id + "} 9 1700000000000",
      "container_memory_usage_bytes{" + id + "} 2 1700000000000",
      "container_processes{" + id + "} 3.5 1700000000000",
      "container_processes{" + id + "} x",
  };
  auto json = &ItemJson;
  // What each line gives in a scrape against `pods`, and what a fresh cache's CraftLine gives.
  auto scrape = [&](CAdvisorSeries& series, const std::map<std::string, model::Pod>& pods) {
    std::vector<std::string> got, want;
    CAdvisorSeries::Scrape s(series, pods, {});
    for (const auto& line : body) {
      auto made = s.Line(line);
      got.push_back(made ? json(*made) : made.error().message());
      CAdvisorSeries fresh(v, {}, "ip", 10s);
      const bool catalogued = !line.starts_with("# ") && InCAdvisorCatalogue(MetricNameOf(line));
      auto direct = catalogued ? fresh.CraftLine(line, pods, {})
                               : Result<std::unique_ptr<item::Item>>(nullptr);
      want.push_back(direct ? json(*direct) : direct.error().message());
    }
    EXPECT_EQ(got, want);
    return got;
  };
  std::map<std::string, model::Pod> with{{pod.UID, pod}}, without;
  CAdvisorSeries series(v, {}, "ip", 10s);
  for (const auto* pods : {&with, &with, &without, &with, &without, &without, &with}) {
    SCOPED_TRACE(pods == &with ? "with the pod" : "without it");
    auto got = scrape(series, *pods);
    ASSERT_EQ(got.size(), body.size());
    EXPECT_EQ(got[0], "null");
    EXPECT_EQ(got[2], "null");
    EXPECT_THAT(got[5], HasSubstr("failed to parse value: x to float"));
    for (size_t i : {1, 3, 4}) {
      if (pods == &with) {
        EXPECT_THAT(got[i], HasSubstr(R"("_value":)")) << i;
      } else {
        EXPECT_EQ(got[i], "null") << i;
      }
    }
    run.clock.Advance(1s);
  }
  EXPECT_EQ(series.size(), 3u);
}

// A scrape holds the cache while it is open: a sweep meanwhile drops nothing until the scrape
// ends and then drops what it would have; a scrape opened while another holds the cache reads
// its lines as well.
TEST_F(CAdvisorSeriesTest, ASweepDuringAScrapeWaitsForItsEnd) {
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  auto line = [](std::string_view name, int value) {
    return std::string(name) +
           R"({container="c",id="/kubepods/pod0a1b2c3d-0000-1111-2222-333344445555/ab"} )" +
           std::to_string(value) + " 1700000000000";
  };
  const std::string a = "container_memory_usage_bytes", b = "container_processes";
  auto want = [&](const std::string& l) {
    CAdvisorSeries fresh(v, {}, "ip", 10s);
    auto made = fresh.CraftLine(l, pods, {});
    return made ? ItemJson(*made) : made.error().message();
  };
  auto read = [&](CAdvisorSeries::Scrape& s, const std::string& l) {
    auto made = s.Line(l);
    return made ? ItemJson(*made) : made.error().message();
  };
  CAdvisorSeries series(v, {}, "ip", 10s);
  {
    CAdvisorSeries::Scrape s(series, pods, {});
    EXPECT_EQ(read(s, line(a, 1)), want(line(a, 1)));
    EXPECT_EQ(read(s, line(b, 2)), want(line(b, 2)));
  }
  EXPECT_EQ(series.size(), 2u);
  run.clock.Advance(16s);
  {
    CAdvisorSeries::Scrape s(series, pods, {});
    series.Sweep();
    EXPECT_EQ(series.size(), 2u);  // not while the scrape reads
    EXPECT_EQ(read(s, line(a, 3)), want(line(a, 3)));
    {
      CAdvisorSeries::Scrape inner(series, pods, {});
      EXPECT_EQ(read(inner, line(a, 4)), want(line(a, 4)));
    }
    EXPECT_EQ(series.size(), 2u);  // the inner scrape's end does not sweep
    EXPECT_EQ(read(s, line(a, 5)), want(line(a, 5)));
  }
  EXPECT_EQ(series.size(), 1u);  // b, unseen for 16 s, went at the scrape's end
  {
    CAdvisorSeries::Scrape s(series, pods, {});
    EXPECT_EQ(read(s, line(b, 6)), want(line(b, 6)));
    EXPECT_EQ(read(s, line(a, 7)), want(line(a, 7)));
  }
  series.Sweep();  // no scrape open: at once
  EXPECT_EQ(series.size(), 2u);
}

// A scrape reads a line of the series that came next the scrape before in one pass, finding its
// end as it reads its parts, and takes the lines that give nothing itself: every line must give
// what the same line handed out whole gives, in place and through the buffer in any pieces,
// whatever its parts, its line end and its length.
TEST_F(CAdvisorSeriesTest, ALineReadInOnePassGivesWhatTheWholeLineGives) {
  // What each line of a reading gave, in order; `one_pass` off: every line handed out whole.
  struct Record final : LineSink {
    Record(CAdvisorSeries::Scrape& scrape, bool one_pass) : scrape(scrape), one_pass(one_pass) {}
    bool Line(std::string_view line) override {
      auto made = scrape.Line(line);
      got.push_back(made ? ItemJson(*made) : made.error().message());
      return true;
    }
    size_t LineAt(std::string_view text) override {
      if (!one_pass) return 0;
      size_t length = 0;
      auto made = scrape.LineAt(text, length);
      if (length == 0) {
        EXPECT_EQ(made, nullptr);
        return 0;
      }
      EXPECT_EQ(text[length - 1], '\n');
      got.push_back(ItemJson(made));
      return length;
    }
    CAdvisorSeries::Scrape& scrape;
    bool one_pass;
    std::vector<std::string> got;
  };
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  const std::string known = pod.UID, unknown = "0a1b2c3d-0000-1111-2222-999999999999";
  // Series of catalogued and other names, known and unknown pods, and label blocks that are
  // not the usual shape (no id, a blank and "}" in a value, a piece without "=", a long one).
  std::vector<std::string> keys;
  const char* names[] = {"container_cpu_usage_seconds_total", "container_memory_usage_bytes",
                         "container_processes", "container_memory_cache"};
  for (int i = 0; i < 40; ++i) {
    std::string labels = Sprintf(R"(container="c%d",cpu="total",id="/kubepods/pod%s/ab%d")", i % 3,
                                 i % 7 == 0 ? unknown : known, i);
    if (i % 11 == 0) labels = Sprintf(R"(container="c%d")", i);
    if (i % 13 == 0) labels += R"(,a="x} y")";
    if (i % 17 == 0) labels += ",odd";
    keys.push_back(Sprintf("%s{%s}", names[i % 4], labels));
  }
  // Its lines are kMaxLineBytes long with the parts " 1 1700000000000", one more with " 12 ...".
  const std::string id = R"(id="/kubepods/pod)" + known + R"(/ab")";
  const std::string long_key = "container_processes{" + id + ",v=\"" +
                               std::string(kMaxLineBytes - 16 - 26 - id.size(), 'v') + "\"}";
  ASSERT_EQ(long_key.size() + 16, kMaxLineBytes);
  const std::string before_long = "container_processes{" + id + ",before=\"long\"}";
  const std::string last_ts = "1700000000000";
  auto parts = [&]() -> std::string {
    const std::string v = std::to_string(next(1000));
    switch (next(24)) {  // half the lines of the usual shape
      case 0:
        return " " + v;
      case 1:
        return " " + v + " " + std::to_string(1700000000000 + next(3));
      case 2:
        return " 12.5 " + last_ts;
      case 3:
        return " " + v + " " + last_ts + " extra";
      case 4:
        return "  " + v;
      case 5:
        return " 1234567890123456 " + last_ts;
      case 6:
        return " " + v + " 1234567890123456789";
      case 7:
        return " " + v + " " + last_ts + "0";
      case 8:
        return " x";
      case 9:
        return "";
      case 10:
        return " " + v + " " + last_ts + "a";
      case 11:
        return " " + v + " 17000000000000\r";
      default:
        return " " + v + " " + last_ts;
    }
  };
  std::map<std::string, model::Pod> pods{{pod.UID, pod}};
  CAdvisorSeries one_pass(v, {}, "ip", 10s), whole(v, {}, "ip", 10s);
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t read_in_one_pass = 0;
  for (int scrape = 0; scrape < 16; ++scrape) {
    SCOPED_TRACE(scrape);
    if (scrape % 4 == 1) std::swap(order[next(order.size())], order[next(order.size())]);
    std::string body;
    for (size_t i : order) {
      if (next(10) == 0) body += "# HELP container_processes Number of processes\n";
      if (next(30) == 0) body += "\n";
      if (next(15) == 0) body += names[next(4)] + parts() + (next(2) == 0 ? "\r\n" : "\n");
      body += keys[i] + parts() + (next(5) == 0 ? "\r\n" : "\n");
    }
    // Names alone, whose line ends right after them.
    body += "container_processes\r\ncontainer_processes\ncontainer_memory_cache\r\nabc\r\n";
    if (scrape >= 10) {
      // A series that comes after one of its own, so that its lines are read in one pass;
      // one longer than kMaxLineBytes ends the reading.
      body += before_long + " 1 " + last_ts + "\n" + long_key;
      if (scrape == 12)
        body += " 1 " + last_ts + "\r\n";  // the "\r" counts
      else if (scrape == 14)
        body += " 12 " + last_ts + "\n";
      else
        body += " 1 " + last_ts + "\n";
    }
    if (scrape % 3 == 0) body += keys[2] + " 7 " + last_ts;  // no line feed at the end
    if (scrape == 8) {
      // Series unseen for longer than one and a half periods go; later lines make them again.
      run.clock.Advance(16s);
      one_pass.Sweep();
      whole.Sweep();
    }
    std::vector<std::string> want, got;
    {
      CAdvisorSeries::Scrape s(whole, pods, {});
      Record r(s, false);
      auto in_place = net::StringBody(body);
      ASSERT_TRUE(ReadLines(*in_place, r));
      want = std::move(r.got);
    }
    {
      CAdvisorSeries::Scrape s(one_pass, pods, {});
      Record r(s, true);
      if (scrape % 2 == 0) {
        auto in_place = net::StringBody(body);
        ASSERT_TRUE(ReadLines(*in_place, r));
      } else {
        Streamed streamed(body, {1 + next(400), 1 + next(40), 64 * 1024});
        std::string buffer;
        ASSERT_TRUE(ReadLines(streamed, r, buffer));
      }
      got = std::move(r.got);
      read_in_one_pass += s.read_in_one_pass();
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(one_pass.size(), whole.size());
    run.clock.Advance(1s);
  }
  EXPECT_GT(read_in_one_pass, 100u);  // the one-pass reading was taken
}

}  // namespace
}  // namespace fq::graph::inputs::k8smetrics
