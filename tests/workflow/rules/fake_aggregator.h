// An in-process aggregator of the first service version that keeps the distinct-count and top-K
// requests it gets and fails them while told to.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "aggregator.pb.h"
#include "fq/rpc/aggregator.h"

namespace fq::workflow::rules::test {

// Calls may come from a sender's thread while the test looks on, so the lists are guarded by mu_
// and the getters return copies. Cluster patterns, pipeline definitions and alert queries are kept
// too. Each wait gives up with false after 30 seconds of real time.
class FakeAggregator final : public rpc::v1::Aggregator {
 public:
  // Affects distinct-count, top-K and cluster-pattern requests; pipeline definitions and alert
  // queries are answered regardless.
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // Counts accepted requests. One refused while down is not kept and shows up in WaitForFailures
  // instead.
  bool WaitForDistinct(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return distinct_.size() >= n; });
  }
  bool WaitForTopK(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return topk_.size() >= n; });
  }
  // Counts refusals of all three kinds together since the fake was made, so a test that mixes
  // kinds cannot tell them apart here.
  bool WaitForFailures(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return failures_ >= n; });
  }
  std::vector<rpc::v1::AddToDistinctCountRequest> Distinct() const {
    std::lock_guard lock(mu_);
    return distinct_;
  }
  std::vector<rpc::v1::AddToTopKRequest> TopK() const {
    std::lock_guard lock(mu_);
    return topk_;
  }

  Result<rpc::v1::AddToDistinctCountResponse> AddToDistinctCount(
      const Context&, const rpc::v1::AddToDistinctCountRequest& r) override {
    std::lock_guard lock(mu_);
    // Notifying before the request is stored is fine, because the lock is held until the method
    // returns: a woken waiter can check its condition only after the list or the failure count has
    // changed.
    cv_.notify_all();
    if (down_) {
      ++failures_;
      return Errorf("aggregator is down");
    }
    distinct_.push_back(r);
    return rpc::v1::AddToDistinctCountResponse();
  }
  Result<rpc::v1::AddToTopKResponse> AddToTopK(const Context&,
                                               const rpc::v1::AddToTopKRequest& r) override {
    // Follows the same steps as AddToDistinctCount, with a list of its own.
    std::lock_guard lock(mu_);
    cv_.notify_all();
    if (down_) {
      ++failures_;
      return Errorf("aggregator is down");
    }
    topk_.push_back(r);
    return rpc::v1::AddToTopKResponse();
  }
  Result<rpc::v1::AddClusterPatternsResponse> AddClusterPatterns(
      const Context&, const rpc::v1::AddClusterPatternsRequest& r) override {
    // The order matters here as above: while down, the count rises and the request is not stored,
    // so a retry after SetDown(false) appears once.
    std::lock_guard lock(mu_);
    cv_.notify_all();
    if (down_) {
      ++failures_;
      return Errorf("aggregator is down");
    }
    clusters_.push_back(r);
    return rpc::v1::AddClusterPatternsResponse();
  }
  bool WaitForClusters(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return clusters_.size() >= n; });
  }
  std::vector<rpc::v1::AddClusterPatternsRequest> Clusters() const {
    std::lock_guard lock(mu_);
    return clusters_;
  }
  Result<rpc::v1::AddPipelineDefResponse> AddPipelineDef(
      const Context&, const rpc::v1::AddPipelineDefRequest& r) override {
    // Neither looks at down_ nor wakes a waiter, since no wait is offered for definitions.
    std::lock_guard lock(mu_);
    added_defs.push_back(r);
    return rpc::v1::AddPipelineDefResponse();
  }
  Result<rpc::v1::AddToHistogramResponse> AddToHistogram(
      const Context&, const rpc::v1::AddToHistogramRequest&) override {
    return Errorf("not served");
  }
  // Answers in order the scripted alert answers; "not served" once they run out.
  Result<rpc::v1::GetAlertsResponse> GetAlerts(const Context&,
                                               const rpc::v1::GetAlertsRequest& r) override {
    std::lock_guard lock(mu_);
    // The query is noted before an answer is looked for, so WaitForAlertQueries also counts
    // queries that got "not served".
    alert_froms_.push_back(r.from_seq_no());
    cv_.notify_all();
    if (alert_answers_.empty()) return Errorf("not served");
    // The answer is moved out before its slot is erased. With answers A and B scripted, the first
    // query gets A, the second B and the third an error.
    auto a = std::move(alert_answers_.front());
    alert_answers_.erase(alert_answers_.begin());
    return a;
  }
  // Takes a Result, so a test can script an error between two good answers.
  void AnswerAlerts(Result<rpc::v1::GetAlertsResponse> a) {
    std::lock_guard lock(mu_);
    alert_answers_.push_back(std::move(a));
  }
  bool WaitForAlertQueries(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return alert_froms_.size() >= n; });
  }
  // The from_seq_no of each alert query, in order.
  std::vector<int64_t> AlertFroms() const {
    std::lock_guard lock(mu_);
    return alert_froms_;
  }
  Result<rpc::v1::PingResponse> Ping(const Context&, const rpc::v1::PingRequest&) override {
    return Errorf("not served");
  }
  Result<rpc::v1::RemovePipelineDefResponse> RemovePipelineDef(
      const Context&, const rpc::v1::RemovePipelineDefRequest& r) override {
    std::lock_guard lock(mu_);
    removed_defs.push_back(r);
    return rpc::v1::RemovePipelineDefResponse();
  }
  // The pipeline announcements received, in order.
  std::vector<rpc::v1::AddPipelineDefRequest> added_defs;
  // Kept apart from the additions, so the order between an addition and a removal is not recorded.
  // Both lists are public and the lock is not, so read them when no call can still be running.
  std::vector<rpc::v1::RemovePipelineDefRequest> removed_defs;
  Result<rpc::v1::SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context&, const rpc::v1::SynchronizePipelineDefsRequest&) override {
    return Errorf("not served");
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
  // Grows for as long as the fake lives; SetDown(false) does not reset it.
  size_t failures_ = 0;
  std::vector<rpc::v1::AddToDistinctCountRequest> distinct_;
  std::vector<rpc::v1::AddToTopKRequest> topk_;
  std::vector<rpc::v1::AddClusterPatternsRequest> clusters_;
  std::vector<Result<rpc::v1::GetAlertsResponse>> alert_answers_;
  std::vector<int64_t> alert_froms_;
};

}  // namespace fq::workflow::rules::test
