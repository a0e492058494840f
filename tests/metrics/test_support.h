// A logger whose lines tests can read, and a runtime view with a fixed tag.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/metrics/instruments.h"
#include "fq/runtime/logger.h"

namespace fq::metrics::testing {

class Lines final : public runtime::LogWriter {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct TestLogger {
  TestLogger() {
    runtime::DefaultLoggerOptions options;
    options.writer = lines;
    logger = runtime::NewDefaultLogger(options);
    logger->SetLevel(runtime::Level::kDebug);
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::unique_ptr<runtime::DefaultLogger> logger;
};

class TagRuntime final : public GaugeRuntime {
 public:
  explicit TagRuntime(std::string tag) : tag_(std::move(tag)) {}
  std::string GetTag() const override { return tag_; }

 private:
  std::string tag_;
};

}  // namespace fq::metrics::testing
