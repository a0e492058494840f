// A log writer that keeps the lines it receives, for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fq/runtime/log_output.h"

namespace fq::runtime::testing {

// One mutex covers the lines and the sync count, so a test may read while other threads log.
class MemoryWriter final : public LogWriter {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Copies the text, since the view's buffer may not outlive the call.
    lines_.emplace_back(line);
    return Ok();
  }
  void Sync() override {
    std::lock_guard lock(mu_);
    ++syncs_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so later writes cannot disturb the caller's iteration.
    return lines_;
  }
  int syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int syncs_ = 0;
};

}  // namespace fq::runtime::testing
