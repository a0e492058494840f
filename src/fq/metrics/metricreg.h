// The storage layer under the agent's metric registries: a registry of named metrics behind a
// reader-writer lock, the standard counter and two floating-point gauges. Unregistering a
// metric stops it, so a windowed counter's ticking task ends with its registration.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fq/base/error.h"

namespace fq::metrics::metricreg {

// Anything a registry may be asked to hold.
class Metric {
 public:
  virtual ~Metric() = default;
};

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

class Counter : public Metric, public Stoppable {
 public:
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual void Dec(int64_t n) = 0;
  virtual void Inc(int64_t n) = 0;
};

class GaugeFloat64 : public Metric {
 public:
  virtual void Update(double v) = 0;
  virtual double Value() const = 0;
};

class StandardCounter final : public Counter {
 public:
  void Clear() override { count_.store(0, std::memory_order_relaxed); }
  int64_t Count() const override { return count_.load(std::memory_order_relaxed); }
  void Dec(int64_t n) override { count_.fetch_sub(n, std::memory_order_relaxed); }
  void Inc(int64_t n) override { count_.fetch_add(n, std::memory_order_relaxed); }
  void Stop() override { count_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

class StandardGaugeFloat64 final : public GaugeFloat64 {
 public:
  void Update(double v) override {
    bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
  }
  double Value() const override {
    return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<uint64_t> bits_{0};  // the bits of 0.0
};

// A gauge whose value is computed by a function each time it is read.
class FunctionalGaugeFloat64 final : public GaugeFloat64 {
 public:
  explicit FunctionalGaugeFloat64(std::function<double()> fn) : fn_(std::move(fn)) {}
  // The value is the function's: storing is not possible.
  void Update(double) override {}
  double Value() const override { return fn_ ? fn_() : 0; }

 private:
  std::function<double()> fn_;
};

// The error of registering a name that is taken: "duplicate metric: <name>".
Error DuplicateMetric(std::string_view name);
// Matches every DuplicateMetric error with Is.
const Error& ErrDuplicateMetric();

class Registry {
 public:
  using Visitor = std::function<void(const std::string& name, const std::shared_ptr<Metric>&)>;
  virtual ~Registry() = default;
  virtual void Each(const Visitor& visit) const = 0;
  virtual Result<void> Register(std::string_view name, std::shared_ptr<Metric> metric) = 0;
  virtual void Unregister(std::string_view name) = 0;
  virtual void UnregisterAll() = 0;
};

class StandardRegistry final : public Registry {
 public:
  // Copies the entries under the read lock, then visits them without it: the visitor may use
  // the registry.
  void Each(const Visitor& visit) const override;
  // A taken name is refused; a metric of a kind this package does not know (neither a counter
  // nor a float gauge) is silently not stored.
  Result<void> Register(std::string_view name, std::shared_ptr<Metric> metric) override;
  // Stops a Stoppable metric under the write lock, then removes it.
  void Unregister(std::string_view name) override;
  // Unregisters `name` only while it holds `metric`: a component that lost the name to an
  // earlier one cannot stop that one's instrument.
  void UnregisterIfHolds(std::string_view name, const Metric* metric);
  void UnregisterAll() override;
  size_t Size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Metric>> metrics_;
};

std::unique_ptr<StandardRegistry> NewRegistry();

}  // namespace fq::metrics::metricreg
