// The distance clusterer: a line joins the first cluster of the caller's list (ordered by how
// often each was seen) whose tokens are within the similarity threshold, or starts a new one.
//
//   std::vector<clustering::ClusterRef> clusters;          // the caller's, kept by count
//   auto [cluster, is_new] = clustering::update(clusters, pattern);
//   if (is_new) clusters.push_back(cluster);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/cluster.h"

namespace fq::clustering {

using ClusterRef = std::shared_ptr<model::ClusterData>;

// A score equal to the threshold counts as similar.
inline constexpr double kSimilarityThreshold = 0.84;

// Joins the first similar member (adding 1 to its Count and re-sorting the list when it now
// outranks its predecessor) or makes a new cluster with the next process-wide ID; the list
// gains no member here.
std::pair<ClusterRef, bool> update(std::vector<ClusterRef>& clusters, std::string_view pattern);
// update, as the first-generation clusterer calls it; never fails.
Result<std::pair<ClusterRef, bool>> ApplyV1(std::vector<ClusterRef>& clusters,
                                            std::string_view pattern);
// By Count, greatest first; equal counts in no fixed order.
void sortData(std::vector<ClusterRef>& clusters);
// Pieces between single spaces, empty ones included; a piece that is exactly one tab is left out.
std::vector<std::string> tokenize(std::string_view text);
// Edit distance with each token one symbol.
int64_t TokenDistance(const std::vector<std::string>& a, const std::vector<std::string>& b);
double SimilarityScoreOfTokens(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);
bool isSameClusterWithTokens(std::string_view pattern, const std::vector<std::string>& tokens,
                             const model::ClusterData& cluster);
// Edit distance over code points (an invalid byte is one U+FFFD).
int64_t Distance(std::string_view a, std::string_view b);
// 1 - Distance / the longer length in bytes.
double SimilarityScore(std::string_view a, std::string_view b);
bool isSameCluster(std::string_view pattern, const std::vector<std::string>& tokens,
                   const model::ClusterData& cluster);

}  // namespace fq::clustering
