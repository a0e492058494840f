// Shared pieces of the forwarders: a bus subscriber that forwards to its owner until detached,
// and the time text of their health records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/metrics/instruments.h"
#include "fq/model/event.h"
#include "fq/workflow/frame/frame.h"

namespace fq::workflow::forwarders::internal {

// The bus holds subscribers weakly; this one calls its owner's handler until Detach, so an
// event being delivered while the owner stops or goes away never reaches a dead owner.
class Relay final : public model::Subscriber {
 public:
  Relay(std::string name, std::function<void(const model::EventData&)> handle)
      : name_(std::move(name)), handle_(std::move(handle)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    if (handle_) handle_(event);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    handle_ = nullptr;
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::function<void(const model::EventData&)> handle_;
};

// A counter with the agent's attributes that lives as long as its owner (a forwarder's counters
// keep counting after Stop, so its health still reads them); its window stops with it.
class OwnCounter {
 public:
  OwnCounter(const frame::LogProcessorView& rt, std::vector<std::string> labels, metrics::RateType rate);
  ~OwnCounter();
  OwnCounter(const OwnCounter&) = delete;
  OwnCounter& operator=(const OwnCounter&) = delete;
  void Add(double v) {
    if (c_) c_->Add(v);
  }
  double Get() const { return c_ ? c_->Get() : 0; }
  std::string Label() const { return c_ ? c_->Label() : ""; }
  const std::optional<fq::Error>& error() const { return err_; }

 private:
  std::shared_ptr<metrics::Counter> c_;
  std::optional<fq::Error> err_;
};

// UTC with milliseconds and "Z" ("2024-01-01T00:00:00.000Z"); the zero time as year 1.
std::string MilliTimeText(std::optional<WallTime> t);

}  // namespace fq::workflow::forwarders::internal
