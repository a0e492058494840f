/*
 * Places a pattern in the first cluster of the caller's list that is similar enough, or builds a
 * new cluster for the caller to add. update splits the pattern into tokens, scores them against
 * each cluster's Tokens in list order, and on a match raises the count and restores the order if
 * needed. One edit-distance template serves both the token scores used there and the code point
 * scores of SimilarityScore. The ID counter and the count mutex are shared by the whole process,
 * while the list belongs to the caller.
 */
#include "fq/clustering/distance.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "fq/base/utf8.h"
#include "fq/metrics/names.h"

namespace fq::clustering {

namespace {

std::atomic<uint64_t> cluster_id_counter{0};
// Serialises every count increment and re-sort across all callers in the process.
std::mutex count_mu;

// One row of the Levenshtein table over the shorter sequence.
template <class Seq>
int64_t Levenshtein(const Seq& a, const Seq& b) {
  if (a.empty()) return static_cast<int64_t>(b.size());
  if (b.empty()) return static_cast<int64_t>(a.size());
  if (a == b) return 0;
  const Seq& longer = a.size() >= b.size() ? a : b;
  const Seq& shorter = a.size() >= b.size() ? b : a;
  std::vector<int64_t> row(shorter.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = static_cast<int64_t>(j);
  for (size_t i = 1; i <= longer.size(); ++i) {
    int64_t carry = static_cast<int64_t>(i);
    for (size_t j = 1; j <= shorter.size(); ++j) {
      int64_t next;
      if (longer[i - 1] == shorter[j - 1]) {
        next = row[j - 1];
      } else {
        // Here row[j - 1] and row[j] still hold the previous row, and carry is the cell to the
        // left in the new one: substitute, insert or delete.
        next = std::min({row[j - 1] + 1, carry + 1, row[j] + 1});
      }
      // Written one step late, because the old value was the diagonal this step needed.
      row[j - 1] = carry;
      carry = next;
    }
    row[shorter.size()] = carry;
  }
  return row[shorter.size()];
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = utf8::DecodeRune(s);
    out.push_back(static_cast<char32_t>(r));
    // Moves on at least one byte, so the loop ends even if the decoder reports no width.
    s.remove_prefix(w > 0 ? w : 1);
  }
  return out;
}

}  // namespace

void sortData(std::vector<ClusterRef>& clusters) {
  std::sort(clusters.begin(), clusters.end(),
            [](const ClusterRef& a, const ClusterRef& b) { return a->Count > b->Count; });
}

// "a  b" gives "a", "", "b"; an empty text gives one empty token, and a lone tab gives none.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(' ', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece != "\t") out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

int64_t TokenDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Levenshtein(a, b);
}

double SimilarityScoreOfTokens(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  const size_t longest = std::max(a.size(), b.size());
  if (longest == 0) return 1;
  // One differing token in seven scores about 0.857 and passes the threshold; one in six scores
  // about 0.833 and does not.
  return 1 - static_cast<double>(TokenDistance(a, b)) / static_cast<double>(longest);
}

bool isSameClusterWithTokens(std::string_view, const std::vector<std::string>& tokens,
                             const model::ClusterData& cluster) {
  return SimilarityScoreOfTokens(tokens, cluster.Tokens) >= kSimilarityThreshold;
}

int64_t Distance(std::string_view a, std::string_view b) { return Levenshtein(Runes(a), Runes(b)); }

double SimilarityScore(std::string_view a, std::string_view b) {
  const size_t longest = std::max(a.size(), b.size());
  if (longest == 0) return 1;
  return 1 - static_cast<double>(Distance(a, b)) / static_cast<double>(longest);
}

bool isSameCluster(std::string_view pattern, const std::vector<std::string>&,
                   const model::ClusterData& cluster) {
  return SimilarityScore(pattern, cluster.Pattern) >= kSimilarityThreshold;
}

std::pair<ClusterRef, bool> update(std::vector<ClusterRef>& clusters, std::string_view pattern) {
  auto tokens = tokenize(pattern);
  for (size_t i = 0; i < clusters.size(); ++i) {
    // A copy, not a reference: after sortData, clusters[i] may be another cluster, and member is
    // still returned.
    const ClusterRef member = clusters[i];
    if (!isSameClusterWithTokens(pattern, tokens, *member)) continue;
    std::lock_guard lock(count_mu);
    member->Count += 1;
    // Only this count grew, so in a sorted list a look at the predecessor is enough.
    if (i > 0 && clusters[i - 1]->Count < member->Count) sortData(clusters);
    return {member, false};
  }
  auto cluster = std::make_shared<model::ClusterData>();
  // fetch_add returns the old value, so the first ID is 1.
  cluster->ID = cluster_id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  cluster->Pattern = std::string(pattern);
  cluster->Count = 1;
  cluster->Tokens = std::move(tokens);
  cluster->FriendlyName = metrics::ToMetricFriendlyName(pattern);
  return {cluster, true};
}

Result<std::pair<ClusterRef, bool>> ApplyV1(std::vector<ClusterRef>& clusters,
                                            std::string_view pattern) {
  return update(clusters, pattern);
}

}  // namespace fq::clustering
