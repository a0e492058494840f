// The leveled logger every component writes through: an interface, its one implementation
// DefaultLogger, and package-level functions (fq::runtime::log::Info ...) bound to the default
// instance.
//
// Logging calls take a Go-style format and arguments: log::Info("%s started", name). With no
// arguments the format is written unchanged. The level is checked with one relaxed atomic load
// before anything is formatted; the caller's position is captured by LogFormat, so variadic
// calls keep their caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/runtime/env.h"
#include "fq/runtime/level.h"
#include "fq/runtime/log_output.h"

namespace fq {
class Clock;
class Context;
}  // namespace fq

namespace fq::runtime {

// A format text and the source position of the code that wrote the logging call.
struct LogFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  LogFormat(std::string_view text, std::source_location where) : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

using RecordSelfLogFunc = std::function<void(std::string_view text, Level level)>;
using FlushSelfLogFunc = std::function<void()>;
void NoOpRecordSelfLog(std::string_view text, Level level);
void NoOpFlushSelfLogs();

// What a logging call asks for.
enum class LogOp : uint8_t { kDebug, kInfo, kWarn, kError, kFatal, kFatalC, kTrace, kDebugOnce };

// Thrown by DefaultLogger::Panic to abort the calling task; the task starter turns it into a
// FATAL line.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debug(LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kDebug)) Dispatch(LogOp::kDebug, nullptr, f, args...);
  }
  template <class... A>
  void DebugC(const Context& ctx, LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kDebug)) Dispatch(LogOp::kDebug, &ctx, f, args...);
  }
  // Writes each distinct text once; a text first offered while the level is above debug is
  // never written.
  template <class... A>
  void DebugOnce(LogFormat f, const A&... args) {
    Dispatch(LogOp::kDebugOnce, nullptr, f, args...);
  }
  // Masks links in every later message; there is no way back.
  virtual void EnableSecureLogging() = 0;
  template <class... A>
  void Error(LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kError)) Dispatch(LogOp::kError, nullptr, f, args...);
  }
  template <class... A>
  void ErrorC(const Context& ctx, LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kError)) Dispatch(LogOp::kError, &ctx, f, args...);
  }
  // Records, pauses, flushes the self-log, writes the FATAL line and ends the process (exit 1).
  template <class... A>
  [[noreturn]] void Fatal(LogFormat f, const A&... args) {
    Dispatch(LogOp::kFatal, nullptr, f, args...);
    std::abort();  // not reached
  }
  // As Fatal, without the pause.
  template <class... A>
  [[noreturn]] void FatalC(const Context& ctx, LogFormat f, const A&... args) {
    Dispatch(LogOp::kFatalC, &ctx, f, args...);
    std::abort();  // not reached
  }
  template <class... A>
  void Info(LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kInfo)) Dispatch(LogOp::kInfo, nullptr, f, args...);
  }
  template <class... A>
  void InfoC(const Context& ctx, LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kInfo)) Dispatch(LogOp::kInfo, &ctx, f, args...);
  }
  // Replaces the trace-file set by FQ_TRACE_FILES when that is not empty.
  virtual void SetDefaultTraceFiles() = 0;
  virtual void SetFlushSelfLogFunc(FlushSelfLogFunc fn) = 0;
  // "debug", "info", "warn", "error" or "fatal" in any letter case; anything else selects info.
  virtual void SetLevelWithName(std::string_view name) = 0;
  // From now on writes to a rotating file at `path` (an existing file is rotated at once).
  virtual void SetLogFilePath(std::string_view path) = 0;
  virtual void SetRecordSelfLogFunc(RecordSelfLogFunc fn) = 0;
  // A DEBUG line, written only when TraceOn() and the caller's "dir/file" contains a member of
  // the trace-file set (or the set holds "*").
  template <class... A>
  void Trace(LogFormat f, const A&... args) {
    if (TraceOn()) Dispatch(LogOp::kTrace, nullptr, f, args...);
  }
  template <class... A>
  void TraceC(const Context& ctx, LogFormat f, const A&... args) {
    if (TraceOn()) Dispatch(LogOp::kTrace, &ctx, f, args...);
  }
  virtual bool TraceOn() const = 0;
  // Replaces the trace-file set by the trimmed members of `files`.
  virtual void UpdateTraceFiles(std::span<const std::string> files, bool forced) = 0;
  template <class... A>
  void Warn(LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kWarn)) Dispatch(LogOp::kWarn, nullptr, f, args...);
  }
  template <class... A>
  void WarnC(const Context& ctx, LogFormat f, const A&... args) {
    if (LevelEnabled(Level::kWarn)) Dispatch(LogOp::kWarn, &ctx, f, args...);
  }

  // The level gate every call checks before it formats anything.
  virtual bool LevelEnabled(Level level) const = 0;
  // Builds and writes one line. Empty `args` means the format is the text (except for
  // kDebugOnce, which always expands). kFatal and kFatalC do not return.
  virtual void Log(LogOp op, const Context* ctx, const std::source_location& where,
                   std::string_view format, std::span<const fmt_internal::Arg> args) = 0;

 protected:
  template <class... A>
  void Dispatch(LogOp op, const Context* ctx, const LogFormat& f, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Log(op, ctx, f.where, f.text, {});
    } else {
      const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
      Log(op, ctx, f.where, f.text, list);
    }
  }
};

struct DefaultLoggerOptions {
  // Where lines go; standard output when absent.
  std::shared_ptr<LogWriter> writer;
  // The clock of the time written in lines and of rotated file names; the system clock when
  // absent. Must outlive the logger.
  Clock* clock = nullptr;
  // The settings table read for FQ_TRACE_FILES and FQ_FATAL_SELF_LOG_FLUSH_SLEEP; the process
  // table when absent. Must outlive the logger.
  const Vars* vars = nullptr;
};

class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(DefaultLoggerOptions options = {});
  ~DefaultLogger() override;

  void EnableSecureLogging() override;
  void SetDefaultTraceFiles() override;
  void SetFlushSelfLogFunc(FlushSelfLogFunc fn) override;
  void SetLevelWithName(std::string_view name) override;
  void SetLogFilePath(std::string_view path) override;
  void SetRecordSelfLogFunc(RecordSelfLogFunc fn) override;
  bool TraceOn() const override;
  void UpdateTraceFiles(std::span<const std::string> files, bool forced) override;

  bool LevelEnabled(Level level) const override { return Enabled(level); }
  // The same gate without a virtual call.
  bool Enabled(Level level) const {
    return static_cast<int8_t>(level) >= level_.load(std::memory_order_relaxed);
  }
  void Log(LogOp op, const Context* ctx, const std::source_location& where, std::string_view format,
           std::span<const fmt_internal::Arg> args) override;

  void SetLevel(Level level);
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool DebugOn() const { return level() == Level::kDebug; }
  void DisableTaskDumpOnFatal() { task_dump_.store(false, std::memory_order_relaxed); }
  // Pushes buffered lines of the current output to its device.
  void Sync();
  // Where the lines go now.
  const LogWriter& Writer() const { return *core_.load(std::memory_order_acquire)->writer; }

  // Records at fatal level, flushes the self-log, writes a PANIC line and throws PanicError.
  // Above the panic level nothing is recorded or written, but the task is aborted all the same.
  template <class... A>
  [[noreturn]] void Panic(LogFormat f, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      PanicImpl(nullptr, f.where, f.text, {});
    } else {
      const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
      PanicImpl(nullptr, f.where, f.text, list);
    }
  }
  template <class... A>
  [[noreturn]] void PanicC(const Context& ctx, LogFormat f, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      PanicImpl(&ctx, f.where, f.text, {});
    } else {
      const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
      PanicImpl(&ctx, f.where, f.text, list);
    }
  }

 private:
  struct Core {
    std::shared_ptr<LogWriter> writer;
    bool colour = false;
  };

  [[noreturn]] void PanicImpl(const Context* ctx, const std::source_location& where,
                              std::string_view format, std::span<const fmt_internal::Arg> args);
  [[noreturn]] void FatalImpl(bool pause, const Context* ctx, const std::source_location& where,
                              std::string_view format, std::span<const fmt_internal::Arg> args);
  void BuildText(std::string& out, std::string_view format, std::span<const fmt_internal::Arg> args,
                 bool always_expand) const;
  void Redact(std::string& text) const;
  void Write(Level level, const Context* ctx, const std::source_location& where,
             std::string_view message, std::string_view stack = {});
  void Record(std::string_view text, Level level);
  void FlushHook();
  bool TraceMatches(std::string_view caller_file) const;
  void InstallCore(std::shared_ptr<LogWriter> writer);

  const Vars& vars() const { return vars_ != nullptr ? *vars_ : env::ProcessVars(); }

  std::mutex mu_;  // setters of level, secure mode, file path and hooks
  mutable std::shared_mutex trace_files_mu_;
  std::atomic<int32_t> num_trace_files_{0};
  std::atomic<int32_t> forced_tracing_enabled_{0};
  std::atomic<Core*> core_{nullptr};
  std::atomic<int8_t> level_{static_cast<int8_t>(Level::kInfo)};
  std::mutex debug_once_mu_;
  std::unordered_set<std::string> debug_once_;
  std::vector<std::string> trace_files_;
  std::atomic<bool> task_dump_{true};
  std::atomic<bool> log_securely_{false};
  std::atomic<const RecordSelfLogFunc*> record_self_log_{nullptr};
  std::atomic<const FlushSelfLogFunc*> flush_self_logs_{nullptr};
  // Replaced cores and hooks stay alive: a line begun on one finishes on it without a lock.
  std::vector<std::unique_ptr<Core>> cores_;
  std::vector<std::unique_ptr<RecordSelfLogFunc>> record_hooks_;
  std::vector<std::unique_ptr<FlushSelfLogFunc>> flush_hooks_;
  Clock* clock_;
  const Vars* vars_;
};

std::unique_ptr<DefaultLogger> NewDefaultLogger(DefaultLoggerOptions options = {});

// The pause before the self-log flush of a fatal line: FQ_FATAL_SELF_LOG_FLUSH_SLEEP as
// duration text; 100ms when empty or not a duration; zero (no pause) when not positive.
Duration FatalPause(const Vars& vars);

// The text listing the running named tasks that precedes a fatal line.
std::string TaskDump();

// The process's default logger, made on first use after the settings table.
DefaultLogger& DefaultInstance();
Logger& GetDefaultLogger();

// Package-level functions bound to the default logger.
namespace log {

template <class... A>
void Debug(LogFormat f, const A&... args) {
  auto& logger = DefaultInstance();
  if (logger.Enabled(Level::kDebug)) logger.Debug(f, args...);
}
template <class... A>
void DebugC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().DebugC(ctx, f, args...);
}
template <class... A>
void DebugOnce(LogFormat f, const A&... args) {
  DefaultInstance().DebugOnce(f, args...);
}
inline void EnableSecureLogging() { DefaultInstance().EnableSecureLogging(); }
template <class... A>
void Error(LogFormat f, const A&... args) {
  auto& logger = DefaultInstance();
  if (logger.Enabled(Level::kError)) logger.Error(f, args...);
}
template <class... A>
void ErrorC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().ErrorC(ctx, f, args...);
}
template <class... A>
[[noreturn]] void Fatal(LogFormat f, const A&... args) {
  DefaultInstance().Fatal(f, args...);
}
template <class... A>
[[noreturn]] void FatalC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().FatalC(ctx, f, args...);
}
template <class... A>
void Info(LogFormat f, const A&... args) {
  auto& logger = DefaultInstance();
  if (logger.Enabled(Level::kInfo)) logger.Info(f, args...);
}
template <class... A>
void InfoC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().InfoC(ctx, f, args...);
}
inline void SetDefaultTraceFiles() { DefaultInstance().SetDefaultTraceFiles(); }
inline void SetLevelWithName(std::string_view name) { DefaultInstance().SetLevelWithName(name); }
inline void SetLogFilePath(std::string_view path) { DefaultInstance().SetLogFilePath(path); }
template <class... A>
void Trace(LogFormat f, const A&... args) {
  DefaultInstance().Trace(f, args...);
}
template <class... A>
void TraceC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().TraceC(ctx, f, args...);
}
inline bool TraceOn() { return DefaultInstance().TraceOn(); }
inline void UpdateTraceFiles(std::span<const std::string> files, bool forced) {
  DefaultInstance().UpdateTraceFiles(files, forced);
}
template <class... A>
void Warn(LogFormat f, const A&... args) {
  auto& logger = DefaultInstance();
  if (logger.Enabled(Level::kWarn)) logger.Warn(f, args...);
}
template <class... A>
void WarnC(const Context& ctx, LogFormat f, const A&... args) {
  DefaultInstance().WarnC(ctx, f, args...);
}

}  // namespace log
}  // namespace fq::runtime
