// The destination of every graph test that looks at what an output node delivered: it keeps a
// copy of each item it is handed (the parts of a multi-item one by one), counts the calls and
// their sizes, and can refuse pushes or fail its stop.
//
//   auto out = std::make_shared<test::RecordingPusher>("metric");
//   ...
//   ASSERT_TRUE(out->WaitForMetric("app_errors.count", 10s));
//   EXPECT_EQ(out->Metric("app_errors.count"), 3);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/graph/types.h"
#include "fq/item/item.h"
#include "fq/item/typed.h"

namespace fq::test {

class RecordingPusher final : public graph::StoppableItemPusher {
 public:
  // `features` is the data-type list the output node gates on ("log", "metric", ...; empty for
  // none), `name` what Name() answers.
  explicit RecordingPusher(std::string features = "log", std::string name = "recording")
      : features_(std::move(features)), name_(std::move(name)) {}

  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back(items.size());
    last_options_ = options;
    if (refuse_) return std::unexpected(Error(*refuse_));
    for (item::Item* batch : items) {
      if (batch == nullptr) continue;
      for (item::Item* i : batch->Items()) {
        if (auto* m = dynamic_cast<item::MetricItem*>(i)) {
          const std::string name(m->GetName().value_or(""));
          const double value = m->GetValue().value_or(0);
          first_metrics_.emplace(name, value);
          last_metrics_[name] = value;
        }
        items_.push_back(i->DeepCopy());
      }
    }
    cv_.notify_all();
    return {};
  }
  model::Features Features() const override {
    if (features_.empty()) return {};
    return *model::NewFeaturesV3(features_);
  }
  int64_t TotalBytes() const override { return 0; }
  std::string Name() const override { return name_; }
  Result<void> Stop(const Context&) override {
    std::lock_guard lock(mu_);
    ++stops_;
    if (stop_error_) return std::unexpected(Error(*stop_error_));
    return {};
  }

  // From now on pushes fail with `message` (and keep nothing); nullopt accepts them again.
  void Refuse(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(message);
  }
  // Stop counts the call and fails with `message`.
  void FailStop(std::string message) {
    std::lock_guard lock(mu_);
    stop_error_ = std::move(message);
  }

  // Items kept so far.
  size_t Count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The data of each item kept, in order.
  std::vector<Value> Data() const {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& i : items_) out.push_back(i->GetData() ? Value(*i->GetData()) : Value());
    return out;
  }
  // The raw text of each log item kept, in order ("" for an item without one).
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& i : items_) {
      const Value* raw = i->GetData() ? i->GetData()->Find(item::key::kRaw) : nullptr;
      std::string line;
      if (raw && raw->AsBytesView()) line = std::string(*raw->AsBytesView());
      if (raw && raw->AsText()) line = std::string(*raw->AsText());
      out.push_back(std::move(line));
    }
    return out;
  }
  // The latest value of each metric name.
  std::map<std::string, double> Metrics() const {
    std::lock_guard lock(mu_);
    return last_metrics_;
  }
  // The first value the metric had; nullopt before one arrived.
  std::optional<double> FirstMetric(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = first_metrics_.find(name);
    if (it == first_metrics_.end()) return std::nullopt;
    return it->second;
  }
  // Sizes of the BatchPush calls, refused ones included.
  std::vector<size_t> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  model::PushOptions LastOptions() const {
    std::lock_guard lock(mu_);
    return last_options_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

  bool WaitForCount(size_t n, Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  bool WaitForMetric(const std::string& name, Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return last_metrics_.contains(name); });
  }

 private:
  const std::string features_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<item::Item>> items_;
  std::map<std::string, double> first_metrics_;
  std::map<std::string, double> last_metrics_;
  std::vector<size_t> calls_;
  model::PushOptions last_options_{true, true, true, {}, {}};
  std::optional<std::string> refuse_;
  std::optional<std::string> stop_error_;
  int stops_ = 0;
};

}  // namespace fq::test
