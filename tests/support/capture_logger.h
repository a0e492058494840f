// The agent's real logger writing into memory, for assertions on the lines components write.
//
//   fq::test::CaptureLogger log;                 // debug level; CaptureLogger({.trace = true})
//   auto client = NewClient(..., WithLogger(log));
//   EXPECT_TRUE(log.Has("Transport_retry"));
//   EXPECT_THAT(log.Lines(), Contains("DEBUG dup subscribed to add-pod."));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/runtime/logger.h"

namespace fq::test {

// A log writer that keeps the lines it receives, as written (time, level, caller, message).
class MemoryWriter final : public runtime::LogWriter {
 public:
  Result<void> Write(std::string_view line) override;
  void Sync() override;
  std::vector<std::string> lines() const;
  int syncs() const;
  // Waits until `done` holds for the lines written so far, at most `timeout`; whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
  int syncs_ = 0;
};

struct CaptureLoggerOptions {
  bool trace = false;                   // trace lines from every file
  Clock* clock = nullptr;               // the time written in lines; the system clock when absent
  const runtime::Vars* vars = nullptr;  // the settings table; the process table when absent
};

// A DefaultLogger at debug level over a MemoryWriter. It is itself a Logger, so it can be handed
// to anything that takes `runtime::Logger&`; `logger` is the same instance for code that takes
// a shared pointer.
class CaptureLogger final : public runtime::Logger {
 public:
  explicit CaptureLogger(CaptureLoggerOptions options = {});

  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  std::shared_ptr<runtime::DefaultLogger> logger;

  // "LEVEL message" of every line written so far.
  std::vector<std::string> Lines() const;
  // The message of every line written so far.
  std::vector<std::string> Messages() const;
  // Whether a message contains `needle`, and how many do.
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  size_t Count(std::string_view needle) const;
  // Waits until `times` messages contain `needle`, at most `timeout`; whether they came. A wait
  // on the outcome: woken by every line written, never sleeping.
  [[nodiscard]] bool WaitFor(
      std::string_view needle, size_t times = 1,
      std::chrono::steady_clock::duration timeout = std::chrono::seconds(60)) const;

  void EnableSecureLogging() override { logger->EnableSecureLogging(); }
  void SetDefaultTraceFiles() override { logger->SetDefaultTraceFiles(); }
  void SetFlushSelfLogFunc(runtime::FlushSelfLogFunc fn) override {
    logger->SetFlushSelfLogFunc(std::move(fn));
  }
  void SetLevelWithName(std::string_view name) override { logger->SetLevelWithName(name); }
  void SetLogFilePath(std::string_view path) override { logger->SetLogFilePath(path); }
  void SetRecordSelfLogFunc(runtime::RecordSelfLogFunc fn) override {
    logger->SetRecordSelfLogFunc(std::move(fn));
  }
  bool TraceOn() const override { return logger->TraceOn(); }
  void UpdateTraceFiles(std::span<const std::string> files, bool forced) override {
    logger->UpdateTraceFiles(files, forced);
  }
  bool LevelEnabled(runtime::Level level) const override { return logger->LevelEnabled(level); }
  void Log(runtime::LogOp op, const Context* ctx, const std::source_location& where,
           std::string_view format, std::span<const fmt_internal::Arg> args) override {
    logger->Log(op, ctx, where, format, args);
  }
};

}  // namespace fq::test
