// The online log-template miner: a fixed-depth prefix tree over preprocessed lines.
//
//   auto parser = drain::NewLogParser(7, 100, 0.5, {drain::WithName("group-a")});
//   auto got = parser->ParseV3("user * logged in");
//   if (got && got->is_new) ...;        // got->cluster is shared: later lines change its Count
//   parser->Retire(got->cluster);       // when the caller's retention expires
//
// Lines are split at Unicode white space only; variable parts are expected to be "*" already.
// The tree path of a line is keyed by its token count, then its first depth-1 tokens; a token
// with a number in it always goes through the "*" child, and a node holds at most maxChild
// children so that high-cardinality positions fold into "*".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/model/cluster.h"

namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::clustering::drain {

using ClusterRef = std::shared_ptr<model::ClusterData>;

struct ParseResult {
  ClusterRef cluster;
  bool is_new = false;
};

class LogParser;
using Option = std::function<void(LogParser&)>;

// Names the parser "<name>-drain".
Option WithName(std::string_view name);
// Trace lines go to `logger` (default: the process logger). The logger must outlive the parser.
Option WithLogger(runtime::Logger& logger);

class LogParser {
 public:
  ~LogParser();
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;

  const std::string& Name() const { return name_; }
  // Matches `line` against the known templates, widening the best one or starting a cluster.
  // `clusters` is not consulted.
  Result<ParseResult> Parse(std::span<const ClusterRef> clusters, std::string_view line);
  Result<ParseResult> ParseV3(std::string_view line);
  // ParseV3 of each line in order, under one hold of the tree: `out` gets one result a line.
  void ParseV3Batch(std::span<const std::string_view> lines, std::vector<Result<ParseResult>>& out);
  // Removes the cluster from its leaf; a cluster no longer there is no error.
  Result<void> Retire(const ClusterRef& cluster);
  // Drops the whole tree without the lock: the owner calls it once no Parse or Retire can run
  // any more, and discards the parser afterwards.
  void RetireAll(bool skip_walk);
  // Status "ok"; "cluster_count", "cluster_byte", "component" = "drain".
  fq::Health Health() const;

  // Lines of any length share one key and templates are cut to the shorter length.
  bool InMergeMode = false;

  int64_t depth() const { return depth_; }
  int64_t max_child() const { return max_child_; }
  double similarity_threshold() const { return st_; }
  int64_t ClusterCount() const { return clusters_count_.load(std::memory_order_relaxed); }
  uint64_t ClusterBytes() const { return clusters_byte_.load(std::memory_order_relaxed); }

  struct Node;

 private:
  friend std::unique_ptr<LogParser> NewLogParser(int64_t, int64_t, double,
                                                 std::initializer_list<Option>);
  friend Option WithName(std::string_view);
  friend Option WithLogger(runtime::Logger&);
  LogParser();

  // Under mu_; `trace`: the logger traces (read once for a batch).
  Result<ParseResult> ParseLocked(std::string_view line, bool trace);
  Node* TreeSearch(std::span<const std::string_view> tokens) const;
  // The best template of the leaf for the line; `widens` tells whether the line differs from it
  // at a token other than "*" (kUnknown when that was not found out on the way).
  enum class Widens { kNo, kYes, kUnknown };
  Result<ClusterRef> FastMatch(const Node& leaf, std::string_view line,
                               std::span<const std::string_view> tokens, Widens* widens) const;
  void AddSeqToPrefixTree(const ClusterRef& cluster);
  int64_t KeyOf(size_t token_count) const;
  // A new stamp for a tree that changed (a cluster made, widened or retired): what a line came
  // to under the old one may no longer be what it comes to.
  void Changed();

  int64_t depth_ = 0;
  double st_ = 0;
  // Per token count below 64, the fewest equal tokens that reach st_, plus one (0: not yet
  // known); kept under mu_.
  mutable std::array<uint32_t, 64> need_of_{};
  int64_t max_child_ = 0;
  bool keep_para_ = true;
  std::unique_ptr<Node> root_;
  mutable std::mutex mu_;
  std::string name_;
  runtime::Logger* logger_ = nullptr;
  std::atomic<int64_t> clusters_count_{0};
  std::atomic<uint64_t> clusters_byte_{0};
  // The tree's state, a number no other tree's state ever had; renewed by Changed (under mu_).
  uint64_t stamp_ = 0;
};

// Depth 0 means 4 and the inner depth is depth - 2; maxChild 0 means 100; a threshold of exactly
// 0 means 0.4. Options apply in order.
std::unique_ptr<LogParser> NewLogParser(int64_t depth, int64_t max_child, double st,
                                        std::initializer_list<Option> options = {});

namespace internal {
// Bit i % 64 of blank[i / 64] set where line[i] is ASCII white space, of wide[i / 64] where it
// is a byte of a multi-byte rune (0x80 and up), the bits past the line clear; each array holds
// (line.size() + 63) / 64 words. Sixteen bytes at a time where SSE2 is there, through
// bytes::Classify elsewhere.
void TokenMasks(std::string_view line, uint64_t* blank, uint64_t* wide);
}  // namespace internal

// Splits at runs of Unicode white space after trimming; no token is empty.
std::vector<std::string_view> Tokenize(std::string_view line);
// How many tokens Tokenize would give, counting no further than `limit`.
size_t CountTokens(std::string_view line, size_t limit);
// True when a rune of `token` (invalid bytes as U+FFFD) is in the Unicode number category.
bool HasNumbers(std::string_view token);
// Byte length of Pattern + FriendlyName + 40 + the byte lengths of the tokens.
uint64_t ByteEstimate(const model::ClusterData& cluster);
// The next cluster ID of the process, shared with every parser (never 0).
uint64_t NextClusterID();

}  // namespace fq::clustering::drain
