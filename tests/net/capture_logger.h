// A logger that keeps every line, for tests that check what the client logs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fq/runtime/logger.h"

namespace fq::net::testing {

class CaptureLogger final : public runtime::Logger {
 public:
  explicit CaptureLogger(bool trace = true) : trace_(trace) {}

  void EnableSecureLogging() override {}
  void SetDefaultTraceFiles() override {}
  void SetFlushSelfLogFunc(runtime::FlushSelfLogFunc) override {}
  void SetLevelWithName(std::string_view) override {}
  void SetLogFilePath(std::string_view) override {}
  void SetRecordSelfLogFunc(runtime::RecordSelfLogFunc) override {}
  bool TraceOn() const override { return trace_; }
  void UpdateTraceFiles(std::span<const std::string>, bool) override {}
  bool LevelEnabled(runtime::Level) const override { return true; }
  void Log(runtime::LogOp, const Context*, const std::source_location&, std::string_view format,
           std::span<const fmt_internal::Arg> args) override {
    std::string text;
    if (args.empty()) {
      text = format;
    } else {
      fmt_internal::FormatTo(text, format, args);
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  bool trace_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fq::net::testing
