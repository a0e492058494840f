// Fakes for the health manager's tests: a logger whose lines can be awaited, an event bus that
// records what is emitted, a forwarder and pushers that record what they receive, and
// reporters with a settable health.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"
#include "fq/stats/health/manager.h"

namespace fq::stats::health::testing {

inline constexpr auto kWait = std::chrono::seconds(30);

class WaitableLines final : public runtime::LogWriter {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return Ok();
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return CountLocked(needle);
  }
  // Waits (in real time, at most kWait) until `n` lines hold `needle`.
  bool WaitFor(std::string_view needle, size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return CountLocked(needle) >= n; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(std::string_view needle) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct TestLogger {
  explicit TestLogger(bool trace = false) {
    runtime::DefaultLoggerOptions options;
    options.writer = lines;
    auto l = runtime::NewDefaultLogger(options);
    l->SetLevel(runtime::Level::kDebug);
    if (trace) l->UpdateTraceFiles(std::vector<std::string>{"*"}, true);
    logger = std::move(l);
  }
  std::shared_ptr<WaitableLines> lines = std::make_shared<WaitableLines>();
  std::shared_ptr<runtime::Logger> logger;
};

// Records subscriptions and every emitted report.
class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    if (event.Type == model::kComponentHealthReportedEvent) {
      const auto* entries = event.Payload.As<std::vector<model::HealthEntry>>();
      reports_.push_back(entries ? *entries : std::vector<model::HealthEntry>{});
      sync_.push_back(event.SyncMode);
      if (keep_payloads_) kept_.push_back(event.Payload);
      cv_.notify_all();
    }
    return true;
  }
  Result<void> Subscribe(std::string_view type, std::string_view scope,
                         const std::shared_ptr<model::Subscriber>& s) override {
    std::lock_guard lock(mu_);
    if (subscribe_error_) return *subscribe_error_;
    subscribed_[model::Topic(type, scope)] = s->Name();
    return Ok();
  }
  void Unsubscribe(std::string_view type, std::string_view scope,
                   const model::Subscriber&) override {
    std::lock_guard lock(mu_);
    subscribed_.erase(model::Topic(type, scope));
  }

  void FailSubscriptions(Error e) { subscribe_error_ = std::move(e); }
  // Holds on to every report's payload, as a subscriber that hands it on later would.
  void KeepPayloads() { keep_payloads_ = true; }
  // The n-th kept report's entries as the payload holds them now (1-based).
  std::vector<model::HealthEntry> Kept(size_t n) const {
    std::lock_guard lock(mu_);
    const auto* entries = kept_.at(n - 1).As<std::vector<model::HealthEntry>>();
    return entries ? *entries : std::vector<model::HealthEntry>{};
  }
  bool Subscribed(std::string_view topic) const {
    std::lock_guard lock(mu_);
    return subscribed_.contains(std::string(topic));
  }
  // Waits until `n` reports have been emitted; returns the n-th (1-based).
  std::vector<model::HealthEntry> WaitReport(size_t n) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return reports_.size() >= n; })) return {};
    return reports_[n - 1];
  }
  size_t Reports() const {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  bool AllSync() const {
    std::lock_guard lock(mu_);
    return std::all_of(sync_.begin(), sync_.end(), [](bool b) { return b; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<model::HealthEntry>> reports_;
  std::vector<bool> sync_;
  std::map<std::string, std::string> subscribed_;
  std::optional<Error> subscribe_error_;
  bool keep_payloads_ = false;
  std::vector<model::Payload> kept_;
};

class RecordingForwarder final : public model::HealthForwarder {
 public:
  void Forward(const Context& ctx, const std::vector<model::HealthEntry>& entries) override {
    std::lock_guard lock(mu_);
    forwarded_.push_back(entries);
    cancelled_.push_back(ctx.IsDone());
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return forwarded_.size();
  }
  std::vector<model::HealthEntry> Last() const {
    std::lock_guard lock(mu_);
    return forwarded_.empty() ? std::vector<model::HealthEntry>{} : forwarded_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<model::HealthEntry>> forwarded_;
  std::vector<bool> cancelled_;
};

class FakeReporter final : public model::Reporter {
 public:
  FakeReporter(std::string type, std::string status = "ok") {
    health_.Status = std::move(status);
    if (!type.empty()) health_.Metrics.Set("component", Value(type));
  }
  model::Health Health() override {
    std::lock_guard lock(mu_);
    ++calls_;
    return health_;
  }
  // Told from the health it holds, as a real reporter tells it from its state.
  std::optional<model::HealthSummary> Summary() override {
    std::lock_guard lock(mu_);
    const Value* c = health_.Metrics.Find("component");
    return model::HealthSummary{.unhealthy = health_.Status == model::kHealthNOK,
                                .kind = c ? c->AsText().value_or("") : std::string_view()};
  }
  void Set(model::Health h) {
    std::lock_guard lock(mu_);
    health_ = std::move(h);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  model::Health health_;
  int calls_ = 0;
};

// Another reporter's health alone, without a summary: a report asks it for its health in full
// every time.
class HealthOnly final : public model::Reporter {
 public:
  explicit HealthOnly(std::shared_ptr<model::Reporter> inner) : inner_(std::move(inner)) {}
  model::Health Health() override {
    ++calls_;
    return inner_->Health();
  }
  int calls() const { return calls_.load(); }

 private:
  std::shared_ptr<model::Reporter> inner_;
  std::atomic<int> calls_ = 0;
};

class TestRuntime final : public ManagerRuntime {
 public:
  TestRuntime(std::shared_ptr<runtime::Logger> logger, std::shared_ptr<model::EventManager> events)
      : logger_(std::move(logger)), events_(std::move(events)) {}
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
};

// The names of a report's entries, sorted.
inline std::vector<std::string> Names(const std::vector<model::HealthEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

inline const model::HealthEntry* Find(const std::vector<model::HealthEntry>& entries,
                                      std::string_view name) {
  for (const auto& e : entries) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

}  // namespace fq::stats::health::testing
