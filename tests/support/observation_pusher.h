// The destination of every test that looks at what a first-generation pusher was handed: it keeps
// each observation batch and alert, counts the pushes, health saves and stops, and can fail its
// pushes (from now on or the next N), hold them until released, or run a hook on stop.
//
//   auto out = std::make_shared<test::ObservationPusher>("backend");
//   out->Fail("store unavailable");
//   ...
//   ASSERT_TRUE(out->WaitForAttempts(2));
//   EXPECT_EQ(out->Attempted().size(), 2u);   // refused ones included
//   EXPECT_TRUE(out->Batches().empty());      // accepted ones only
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/pusher.h"

namespace fq::test {

class ObservationPusher final : public model::InternalPusher {
 public:
  // `name` is what Name() answers, `features` the data-type list ("archive", "metric,log", ...;
  // empty for none).
  explicit ObservationPusher(std::string name = "recording", std::string_view features = "")
      : name_(std::move(name)),
        features_(features.empty() ? model::Features{} : *model::NewFeatures(features)) {}
  ObservationPusher(std::string name, model::Features features)
      : name_(std::move(name)), features_(std::move(features)) {}

  Result<void> BatchPush(const model::Observations& batch) override {
    std::unique_lock lock(mu_);
    ++attempts_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    attempted_.push_back(batch);
    const std::optional<std::string> failure = TakeFailure();
    if (!failure) batches_.push_back(batch);
    cv_.notify_all();
    if (failure) return Error(*failure);
    return Ok();
  }
  model::Features Features() const override { return features_; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes&) override {
    std::lock_guard lock(mu_);
    alerts_.push_back(alert);
    if (failing_) return Error(message_);
    return Ok();
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    std::lock_guard lock(mu_);
    ++health_saves_;
    if (fail_all_) return Error(message_);
    return Ok();
  }
  int64_t TotalBytes() const override { return bytes_; }
  std::string Name() const override { return name_; }
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    ++starts_;
    if (!start_failure_.empty()) return Error(start_failure_);
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    std::function<void()> hook;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mu_);
      ++stops_;
      hook = on_stop_;
      if (fail_all_) failure = message_;
    }
    if (hook) hook();
    if (failure) return Error(*failure);
    return Ok();
  }
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const override {
    return std::nullopt;
  }

  // From now on pushes and alerts fail with `message` (the batch and the alert are still kept as
  // attempted). With `everything`, health saves and stops fail too.
  void Fail(std::string message, bool everything = false) {
    std::lock_guard lock(mu_);
    failing_ = true;
    fail_all_ = everything;
    message_ = std::move(message);
  }
  // The next `n` pushes fail with `message`; the ones after are accepted.
  void FailNext(int n, std::string message) {
    std::lock_guard lock(mu_);
    fail_next_ = n;
    message_ = std::move(message);
  }
  // Pushes are accepted again.
  void Accept() {
    std::lock_guard lock(mu_);
    failing_ = false;
    fail_all_ = false;
    fail_next_ = 0;
  }
  // While held, a push is counted as an attempt and then waits until Hold(false).
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // From now on Start fails with `message`.
  void FailStart(std::string message) {
    std::lock_guard lock(mu_);
    start_failure_ = std::move(message);
  }
  // Runs (outside the lock) on every Stop.
  void OnStop(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_stop_ = std::move(hook);
  }
  void SetTotalBytes(int64_t bytes) { bytes_ = bytes; }
  // Forgets the alerts kept so far.
  void ClearAlerts() {
    std::lock_guard lock(mu_);
    alerts_.clear();
  }

  // Batches accepted, in order.
  std::vector<model::Observations> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Every batch handed over once its push went through the hold, refused ones included.
  std::vector<model::Observations> Attempted() const {
    std::lock_guard lock(mu_);
    return attempted_;
  }
  // The counts and the i-th batch of the two lists above, without copying them.
  size_t BatchCount() const {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  size_t AttemptedCount() const {
    std::lock_guard lock(mu_);
    return attempted_.size();
  }
  model::Observations AttemptedAt(size_t i) const {
    std::lock_guard lock(mu_);
    return attempted_.at(i);
  }
  // Pushes begun (a held one included).
  int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<model::AlertRecord> Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  int HealthSaves() const {
    std::lock_guard lock(mu_);
    return health_saves_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

  // These wait in real time, generously: they return as soon as the outcome is there.
  bool WaitForAttempts(int n, Duration timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return attempts_ >= n; });
  }
  bool WaitForAttempted(size_t n, Duration timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return attempted_.size() >= n; });
  }
  bool WaitForBatches(size_t n, Duration timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return batches_.size() >= n; });
  }

 private:
  // Under mu_: the message the current push fails with, if it fails.
  std::optional<std::string> TakeFailure() {
    if (fail_next_ > 0) {
      --fail_next_;
      return message_;
    }
    if (failing_) return message_;
    return std::nullopt;
  }

  const std::string name_;
  const model::Features features_;
  std::atomic<int64_t> bytes_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<model::Observations> batches_;
  std::vector<model::Observations> attempted_;
  std::vector<model::AlertRecord> alerts_;
  std::function<void()> on_stop_;
  std::string message_;
  std::string start_failure_;
  int attempts_ = 0;
  int health_saves_ = 0;
  int stops_ = 0;
  int starts_ = 0;
  int fail_next_ = 0;
  bool failing_ = false;
  bool fail_all_ = false;
  bool hold_ = false;
};

}  // namespace fq::test
