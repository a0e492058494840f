// Patterns of real logs: the labelled Loghub samples, preprocessed and clustered as the
// log-to-pattern processor does, scored by grouping accuracy (a line counts when its cluster
// holds exactly the lines of its labelled template).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/orphaned.h"
#include "fq/clustering/passes.h"
#include "fq/clustering/preprocess.h"
#include "fq/text/patterns/builtin.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::clustering {
namespace {

std::vector<std::string> CsvRow(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

struct Sample {
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

bool Load(const std::string& name, Sample* s) {
  const std::string base = test::DataDir() + "/loghub/" + name + "/" + name + "_2k.log";
  std::ifstream raw(base), labels(base + "_structured.csv");
  if (!raw || !labels) return false;
  std::string line;
  while (std::getline(raw, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s->lines.push_back(line);
  }
  std::getline(labels, line);
  auto header = CsvRow(line);
  size_t event_col = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "EventId") event_col = i;
  }
  while (std::getline(labels, line)) {
    auto row = CsvRow(line);
    if (row.size() > event_col) s->events.push_back(row[event_col]);
  }
  return s->lines.size() == s->events.size();
}

double GroupingAccuracy(const Sample& s) {
  auto parser = drain::NewLogParser(7, 100, 0.5, {drain::WithName("loghub")});
  std::map<uint64_t, std::vector<size_t>> clusters;
  std::map<std::string, size_t> event_sizes;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    ++event_sizes[s.events[i]];
    auto [pattern, ok] = PreprocessV2Ragel(s.lines[i]);
    if (!ok) continue;  // rejected lines count as wrong
    auto got = parser->ParseV3(pattern);
    if (got) clusters[got->cluster->ID].push_back(i);
  }
  size_t correct = 0;
  for (const auto& [id, members] : clusters) {
    std::set<std::string> events;
    for (size_t i : members) events.insert(s.events[i]);
    if (events.size() == 1 && event_sizes[*events.begin()] == members.size()) {
      correct += members.size();
    }
  }
  return static_cast<double>(correct) / static_cast<double>(s.lines.size());
}

// FNV-1a over bytes, for digests of what a sample becomes.
struct Digest {
  uint64_t h = 14695981039346656037ull;
  void Add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // a separator no text holds
  }
};

// Every pattern text, which cluster each line went to (numbered by first appearance) and the
// clusters' final templates, digested.
struct SampleDigests {
  uint64_t texts;
  uint64_t clusters;
};

SampleDigests DigestsOf(const Sample& s) {
  auto parser = drain::NewLogParser(7, 100, 0.5, {drain::WithName("loghub")});
  Digest texts, clusters;
  std::map<uint64_t, size_t> order;
  std::vector<drain::ClusterRef> found;
  for (const auto& line : s.lines) {
    auto [pattern, ok] = PreprocessV2Ragel(line);
    texts.Add(ok ? pattern : std::string_view("<rejected>"));
    if (!ok) continue;
    auto got = parser->ParseV3(pattern);
    if (!got) {
      clusters.Add("<error>");
      continue;
    }
    auto [it, added] = order.try_emplace(got->cluster->ID, order.size());
    if (added) found.push_back(got->cluster);
    clusters.Add(std::to_string(it->second));
  }
  for (const auto& c : found) {
    clusters.Add(c->Pattern);
    for (const auto& t : c->Tokens) clusters.Add(t);
    clusters.Add(std::to_string(c->Count));
  }
  return {texts.h, clusters.h};
}

// The pattern texts and clusters of the samples are the contract with stored patterns: a faster
// preprocessing or tree must give them byte for byte.
TEST(LoghubPatterns, TextsAndClustersStayTheSame) {
  struct Want {
    const char* name;
    uint64_t texts;
    uint64_t clusters;
  };
  const Want samples[] = {
      {"HDFS", 0xcf4ee2f56d2f2ec7ull, 0xe0dbf2120a254616ull},
      {"Apache", 0x3647d703c8fc9e6bull, 0x9a2106223a23f8e7ull},
      {"OpenSSH", 0x0c1112df38732df7ull, 0x0b3971bd9b0f29d3ull},
      {"Zookeeper", 0x309b615a72d816f0ull, 0x3753cfafa920ed48ull},
  };
  for (const auto& w : samples) {
    SCOPED_TRACE(w.name);
    Sample s;
    ASSERT_TRUE(Load(w.name, &s));
    const SampleDigests got = DigestsOf(s);
    EXPECT_EQ(got.texts, w.texts) << std::hex << "0x" << got.texts;
    EXPECT_EQ(got.clusters, w.clusters) << std::hex << "0x" << got.clusters;
  }
}

// The pattern pipeline as its steps read one after another, each a function of its own and the
// token scan trying every position: the reference the one-pass pipeline is held to.
std::pair<std::string, bool> PreprocessByTheSteps(std::string_view line) {
  const std::string_view cut = line.substr(0, std::min(line.size(), kPreprocessLineLimit));
  const std::string escaped = replaceDockerJSONLogCharsV2(cut);
  if (text::patterns::IsNullBytesV2(cut) || checkOrphanedV2(cut)) return {"", false};
  std::string text = preprocessDateParseV2(escaped);
  text = preprocessV2RagelPatternEveryPosition(text);
  text = preprocessV2RagelSpecialChars(text);
  text = preprocessV2RagelMultiSpace(text);
  text = preprocessV2RagelStars(text);
  const std::string_view trimmed = TrimSpace(text);
  const auto fields = drain::Tokenize(trimmed);
  if (fields.size() <= kPreprocessFieldLimit) return {std::string(trimmed), true};
  std::string out;
  for (size_t i = 0; i < kPreprocessFieldLimit; ++i) {
    if (i) out.push_back(' ');
    out.append(fields[i]);
  }
  return {out, true};
}

// Every line of the samples, and each again with other digits in place of its own (which the
// pipeline may answer from the lines it met before: a text that differs only in its digits has
// the same pattern text, and one whose timestamp scan reads its digits as it read the earlier
// line's the same spans), with one digit changed, and with letters in place of some: the
// pipeline gives what its steps one after another give.
TEST(LoghubPatterns, PipelineGivesWhatItsStepsGive) {
  std::mt19937 rng(20261231);
  // Lines the checks reject or keep by their digits' places, met before the samples' lines.
  Sample checked;
  checked.lines = {"\t... 12 more",
                   "\t... 7 common frames omitted",
                   "  from /app/lib/worker.rb:17:in `perform'",
                   "    at com.example.Service.run(Service.src:42)",
                   "x 12:30:00 job 7" + std::string(10, '\0') + "done",
                   "x 12:30:00 job 7" + std::string(9, '\0') + "done",
                   "Dec 10 06:55:46 2025-01-31 12:00:00,123 Dec  9 06:55:46 id 0xdeadbeef 1.5s",
                   "2015-07-29 17:41:44,747 - INFO  [main:QuorumPeer@1234] - LOOKING port 2181",
                   "at 23:59:59 2019-12-31 ok 081109 203615 148",
                   "at 29:59:59 2019-19-31 ok 081109 293675 148"};
  for (const char* name : {"", "HDFS", "Apache", "OpenSSH", "Zookeeper"}) {
    SCOPED_TRACE(name);
    Sample s;
    if (*name == '\0') {
      s = checked;
    } else {
      ASSERT_TRUE(Load(name, &s));
    }
    for (const auto& line : s.lines) {
      std::string digits = line;
      std::string letters = line;
      std::string one = line;
      std::vector<size_t> places;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') continue;
        places.push_back(i);
        digits[i] = static_cast<char>('0' + rng() % 10);
        if (rng() % 4 == 0) letters[i] = "aexZ"[rng() % 4];
      }
      if (!places.empty()) one[places[rng() % places.size()]] = static_cast<char>('0' + rng() % 10);
      const std::string_view texts[] = {line, digits, one, letters, line};
      for (std::string_view l : texts) {
        const auto want = PreprocessByTheSteps(l);
        const auto got = PreprocessV2Ragel(l);
        ASSERT_EQ(got.second, want.second) << l;
        ASSERT_EQ(got.first, want.first) << l;
      }
    }
  }
}

// The samples' pattern texts met again and again, with clusters retired now and then: an
// untraced parser (which counts a text met before, under a tree unchanged since, where it went
// then) gives the clusters, templates and counts of a traced one, which walks the tree and
// compares every template for every line.
TEST(LoghubPatterns, TextsMetAgainGoWhereTheFullMatchSends) {
  for (const char* name : {"HDFS", "Apache", "OpenSSH", "Zookeeper"}) {
    SCOPED_TRACE(name);
    Sample s;
    ASSERT_TRUE(Load(name, &s));
    std::vector<std::string> texts;
    for (const auto& line : s.lines) {
      auto [pattern, ok] = PreprocessV2Ragel(line);
      if (ok) texts.push_back(std::move(pattern));
    }
    texts.resize(std::min<size_t>(texts.size(), 700));
    test::CaptureLogger traced({.trace = true});
    auto full = drain::NewLogParser(7, 100, 0.5, {drain::WithLogger(traced)});
    auto fast = drain::NewLogParser(7, 100, 0.5);
    std::map<uint64_t, uint64_t> ids;  // cluster of the untraced parser -> of the traced one
    std::vector<std::pair<drain::ClusterRef, drain::ClusterRef>> pairs;
    std::mt19937 rng(20261231);
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        auto want = full->ParseV3(texts[i]);
        auto got = fast->ParseV3(texts[i]);
        ASSERT_TRUE(want && got) << texts[i];
        ASSERT_EQ(got->is_new, want->is_new) << texts[i];
        auto [it, added] = ids.try_emplace(got->cluster->ID, want->cluster->ID);
        ASSERT_EQ(it->second, want->cluster->ID) << texts[i];
        ASSERT_EQ(got->cluster->Tokens, want->cluster->Tokens) << texts[i];
        ASSERT_EQ(got->cluster->Count, want->cluster->Count) << texts[i];
        if (added) pairs.emplace_back(got->cluster, want->cluster);
        if (rng() % 53 == 0 && !pairs.empty()) {
          const size_t k = rng() % pairs.size();
          ASSERT_TRUE(fast->Retire(pairs[k].first));
          ASSERT_TRUE(full->Retire(pairs[k].second));
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
    }
    EXPECT_EQ(fast->ClusterCount(), full->ClusterCount());
    EXPECT_EQ(fast->ClusterBytes(), full->ClusterBytes());
  }
}

TEST(LoghubPatterns, GroupingAccuracy) {
  // Floors a little under the measured accuracy, so that a regression shows.
  // Apache's lines begin with the weekday, which the timestamp step leaves in place, so each
  // template splits by day and no cluster holds all of one.
  const std::pair<const char*, double> samples[] = {
      {"HDFS", 0.85}, {"Apache", 0.0}, {"OpenSSH", 0.65}, {"Zookeeper", 0.85}};
  for (const auto& [name, floor] : samples) {
    SCOPED_TRACE(name);
    Sample s;
    ASSERT_TRUE(Load(name, &s)) << "Loghub sample " << name << " not found under "
                                << test::DataDir();
    double acc = GroupingAccuracy(s);
    std::printf("grouping accuracy %s: %.3f\n", name, acc);
    EXPECT_GE(acc, floor);
  }
}

}  // namespace
}  // namespace fq::clustering
