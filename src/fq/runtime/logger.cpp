/*
 * Turns a logging call into one encoded line for the current writer and passes the same text to an
 * optional recording hook. Log settles the level, builds and masks the text, then Write encodes
 * and sends it; panic and fatal calls use the same steps in their own order and end in a throw or
 * in process exit. The writer with its colour switch and the hooks are reached through atomic
 * pointers to objects kept until the logger is destroyed, so a line needs no lock to find them
 * while setters swap them under a mutex. Fatal notices keep their own state under a separate
 * mutex.
 */
#include "fq/runtime/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fq/base/ascii.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/runtime/fatal_notice.h"
#include "fq/runtime/rotating_file.h"
#include "fq/runtime/secure_logging.h"

namespace fq::runtime {
namespace {

constexpr Duration kDefaultFatalPause = std::chrono::milliseconds(100);
constexpr std::string_view kTaskDumpLabel = "Running tasks at fatal exit:\n";

// Per-thread text buffers, so a line costs no allocation once they have grown. A hook that logs
// from inside a logging call gets fresh buffers.
struct Scratch {
  std::string message;
  std::string line;
  // True while a lease on this thread holds the two buffers; a nested lease must not clear text
  // the outer one still uses.
  bool busy = false;
};

// Lends a pair of text buffers for one scope. Write encodes from a view of the message its caller
// built in an outer lease, so a nested lease has to get a different pair.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch scratch;
    if (!scratch.busy) {
      scratch_ = &scratch;
      scratch.busy = true;
    } else {
      owned_ = std::make_unique<Scratch>();
      scratch_ = owned_.get();
    }
    scratch_->message.clear();
    scratch_->line.clear();
  }
  ~ScratchLease() {
    // owned_ is set only for a nested lease. The flag then belongs to the outer lease and must
    // stay true until that one ends.
    if (!owned_) scratch_->busy = false;
  }
  std::string& message() { return scratch_->message; }
  std::string& line() { return scratch_->line; }

 private:
  Scratch* scratch_;
  std::unique_ptr<Scratch> owned_;
};

// Guards the label and the lines below; take it before calling either accessor.
std::mutex notice_mu;
std::string& NoticeLabel() {
  static std::string* const label = new std::string("FATAL");  // outlives static teardown
  return *label;
}
std::vector<std::string>& NoticeLines() {
  static auto* const lines = new std::vector<std::string>();  // outlives static teardown
  return *lines;
}

// Repeats after a partial write, so 10 bytes of which 4 were taken continue with the remaining 6.
// A failed or zero-length write ends the loop and the rest is dropped.
void WriteStderr(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// "<label>: <first line>[ (full record in <file>)]", then the other lines.
std::string NoticeText(std::string_view label, const std::vector<std::string>& lines,
                       const RotatingFile* file) {
  // Needs at least one line because of front(); both callers check that first. Label "FATAL" with
  // lines "a" and "b" and no file gives "FATAL: a", then "b" on its own line.
  std::string text(label);
  text += ": ";
  text += lines.front();
  if (file != nullptr) text += " (full record in " + file->path() + ")";
  text += '\n';
  for (size_t i = 1; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

// The notice of a fatal end on standard error, when the lines go to a log file (otherwise the
// FATAL line itself went to the console). A multi-line message is joined into one line.
void WriteFatalNotice(const LogWriter& writer, std::string_view text) {
  const auto* file = dynamic_cast<const RotatingFile*>(&writer);
  std::string line;
  std::vector<std::string> readable;
  {
    // Copies both values under the lock so that the write to standard error happens after it is
    // released.
    std::lock_guard lock(notice_mu);
    line = NoticeLabel();
    readable = NoticeLines();
  }
  // What is wrong, as a person reads it, in place of the machine record; also when the FATAL
  // line itself went to the console.
  if (!readable.empty()) {
    WriteStderr(NoticeText(line, readable, file));
    return;
  }
  if (file == nullptr) return;
  line += ": ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      line += text[i];
      continue;
    }
    // Swallows the rest of a run of breaks and indentation, so that "open x:\n\tno such file"
    // becomes "open x: no such file".
    while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' ||
                                   text[i + 1] == '\t' || text[i + 1] == ' ')) {
      ++i;
    }
    // A space stands for the break only when more text follows; a trailing break leaves nothing
    // behind.
    if (i + 1 < text.size()) line += ' ';
  }
  line += " (full record in " + file->path() + ")\n";
  WriteStderr(line);
}

}  // namespace

void SetFatalNoticeLabel(std::string label) {
  std::lock_guard lock(notice_mu);
  NoticeLabel() = std::move(label);
}

// Replaces the earlier lines as a whole. An empty list brings back the one-line notice made from
// the FATAL text.
void SetFatalNoticeLines(std::vector<std::string> lines) {
  std::lock_guard lock(notice_mu);
  NoticeLines() = std::move(lines);
}

// Prints only while the default logger writes to a rotating file; with another writer, or with no
// lines, it does nothing.
void ConsoleNotice(std::string_view label, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const auto* file = dynamic_cast<const RotatingFile*>(&DefaultInstance().Writer());
  if (file == nullptr) return;
  WriteStderr(NoticeText(label, lines, file));
}

void NoOpRecordSelfLog(std::string_view, Level) {}
void NoOpFlushSelfLogs() {}

Duration FatalPause(const Vars& vars) {
  auto parsed = ParseDuration(vars.Get("FQ_FATAL_SELF_LOG_FLUSH_SLEEP"));
  if (!parsed) return kDefaultFatalPause;
  // Clamps a negative duration to zero, which FatalImpl takes as no sleep at all.
  return *parsed > Duration::zero() ? *parsed : Duration::zero();
}

std::string TaskDump() { return DescribeRunningTasks(); }

DefaultLogger::DefaultLogger(DefaultLoggerOptions options)
    : clock_(options.clock != nullptr ? options.clock : &SystemClock()), vars_(options.vars) {
  if (!options.writer) options.writer = std::make_shared<FdWriter>(1);
  // The core has to be in place before the logger is used, since Write dereferences it without a
  // null check.
  InstallCore(std::move(options.writer));
  SetDefaultTraceFiles();
}

DefaultLogger::~DefaultLogger() { Sync(); }

std::unique_ptr<DefaultLogger> NewDefaultLogger(DefaultLoggerOptions options) {
  return std::make_unique<DefaultLogger>(std::move(options));
}

// Runs in the constructor, before the logger is shared, or with mu_ held by SetLogFilePath; it
// takes no lock itself because mu_ is not recursive. The colour setting is read once for each
// installed writer.
void DefaultLogger::InstallCore(std::shared_ptr<LogWriter> writer) {
  auto core = std::make_unique<Core>();
  core->writer = std::move(writer);
  core->colour = ColourFromEnvironment();
  // The release store pairs with the acquire loads, so a thread that sees the new pointer also
  // sees its writer and colour. Moving the unique_ptr afterwards does not change the address.
  core_.store(core.get(), std::memory_order_release);
  cores_.push_back(std::move(core));
}

// Checks the redactor before taking the lock. Fatal does not return, so the flag is set only when
// masking can work.
void DefaultLogger::EnableSecureLogging() {
  const auto& redactor = LinkRedactor();
  if (!redactor) {
    // masking that cannot work must stop the start, never let links through unmasked
    Fatal("failed to enable secure logging, err: %v", redactor.error());
  }
  std::lock_guard lock(mu_);
  log_securely_.store(true, std::memory_order_release);
}

void DefaultLogger::SetDefaultTraceFiles() {
  std::string files = vars().Get("FQ_TRACE_FILES");
  if (files.empty()) return;
  std::vector<std::string> members;
  std::string_view rest = files;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma left, substr takes the whole remainder as the last member. "a, b" yields "a"
    // and " b"; UpdateTraceFiles trims the blank.
    members.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  UpdateTraceFiles(members, false);
}

// Publishes a heap copy of the function and keeps the earlier ones, because another thread may
// still be calling one. An empty function is accepted and turns the hook off, as FlushHook tests
// for it.
void DefaultLogger::SetFlushSelfLogFunc(FlushSelfLogFunc fn) {
  std::lock_guard lock(mu_);
  auto hook = std::make_unique<FlushSelfLogFunc>(std::move(fn));
  flush_self_logs_.store(hook.get(), std::memory_order_release);
  flush_hooks_.push_back(std::move(hook));
}

void DefaultLogger::SetRecordSelfLogFunc(RecordSelfLogFunc fn) {
  std::lock_guard lock(mu_);
  auto hook = std::make_unique<RecordSelfLogFunc>(std::move(fn));
  record_self_log_.store(hook.get(), std::memory_order_release);
  record_hooks_.push_back(std::move(hook));
}

void DefaultLogger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_.store(static_cast<int8_t>(level), std::memory_order_relaxed);
}

// Names are matched in lower case, so "WARN" selects warn.
void DefaultLogger::SetLevelWithName(std::string_view name) {
  SetLevel(LevelFromName(ascii::ToLower(name)).value_or(Level::kInfo));
}

void DefaultLogger::SetLogFilePath(std::string_view path) {
  std::lock_guard lock(mu_);
  RotatingFileOptions options;
  options.path = std::string(path);
  options.clock = clock_;
  auto file = std::make_shared<RotatingFile>(std::move(options));
  struct stat st {};
  // Rotation comes before the install, so lines logged meanwhile by other threads still go to the
  // previous writer.
  if (::stat(std::string(path).c_str(), &st) == 0) {
    (void)file->Rotate();  // a failure here only means the file is opened at the first line
  }
  InstallCore(std::move(file));
}

// Reads three atomics without a lock. With the level at info and no forcing the answer is false,
// even when the set holds "*".
bool DefaultLogger::TraceOn() const {
  return (level() == Level::kDebug ||
          forced_tracing_enabled_.load(std::memory_order_relaxed) == 1) &&
         num_trace_files_.load(std::memory_order_relaxed) > 0;
}

void DefaultLogger::UpdateTraceFiles(std::span<const std::string> files, bool forced) {
  std::unique_lock lock(trace_files_mu_);
  trace_files_.clear();
  for (const auto& f : files) {
    std::string member(ascii::TrimSpace(f));
    // Members are compared after trimming, so "a" and "a " are stored once.
    if (std::find(trace_files_.begin(), trace_files_.end(), member) == trace_files_.end()) {
      trace_files_.push_back(std::move(member));
    }
  }
  // Mirrors the set's size so that TraceOn need not lock. An empty set gives 0 and turns tracing
  // off, even when forced.
  num_trace_files_.store(static_cast<int32_t>(trace_files_.size()), std::memory_order_relaxed);
  forced_tracing_enabled_.store(forced ? 1 : 0, std::memory_order_relaxed);
}

bool DefaultLogger::TraceMatches(std::string_view caller_file) const {
  const std::string_view dir_file = CallerDirFile(caller_file);
  std::shared_lock lock(trace_files_mu_);
  for (const auto& member : trace_files_) {
    // A plain substring test: for "runtime/logger.cpp", both "logger" and "runtime/" match. The
    // shared lock lets several threads test at once.
    if (member == "*" || dir_file.find(member) != std::string_view::npos) return true;
  }
  return false;
}

void DefaultLogger::Sync() {
  Core* core = core_.load(std::memory_order_acquire);
  if (core != nullptr) core->writer->Sync();
}

void DefaultLogger::BuildText(std::string& out, std::string_view format,
                              std::span<const fmt_internal::Arg> args, bool always_expand) const {
  // Without arguments the text is copied as it is, so a percent sign in "50% done" stays. Both
  // branches append to out.
  if (args.empty() && !always_expand) {
    out.append(format);
  } else {
    fmt_internal::FormatTo(out, format, args);
  }
}

void DefaultLogger::Redact(std::string& text) const {
  // Callers mask before Write and Record, so the line and the hook receive the same masked text.
  if (!log_securely_.load(std::memory_order_acquire)) return;
  const auto& redactor = LinkRedactor();
  if (redactor) {
    redactor->Apply(text);
  } else {
    // With no working redactor the whole text is given up rather than passed on with its links.
    text = "<MESSAGE REDACTED>";
  }
}

void DefaultLogger::Write(Level level, const Context* /*ctx*/, const std::source_location& where,
                          std::string_view message, std::string_view stack) {
  // Context variants attach the fields a context transformer derives; none is installed, so
  // their lines look exactly like the plain ones.
  Core* core = core_.load(std::memory_order_acquire);
  // The core was loaded once above, so the line keeps one writer and one colour setting even if
  // SetLogFilePath swaps the output meanwhile.
  ScratchLease scratch;
  LineParts parts;
  parts.time = clock_->Now();
  parts.level = level;
  parts.colour = core->colour;
  parts.caller_file = where.file_name();
  parts.line = where.line();
  parts.message = message;
  parts.stack = stack;
  EncodeLine(scratch.line(), parts);
  if (auto written = core->writer->Write(scratch.line()); !written) {
    // Goes to standard error and not through the logger, which would meet the same writer again.
    ReportWriteFailure(parts.time, written.error());
  }
  if (level >= Level::kPanic) core->writer->Sync();
}

// The hook runs on the calling thread, after the line is written for ordinary levels but before it
// for panic and fatal.
void DefaultLogger::Record(std::string_view text, Level level) {
  const RecordSelfLogFunc* hook = record_self_log_.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) (*hook)(text, level);
}

void DefaultLogger::FlushHook() {
  const FlushSelfLogFunc* hook = flush_self_logs_.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) (*hook)();
}

void DefaultLogger::Log(LogOp op, const Context* ctx, const std::source_location& where,
                        std::string_view format, std::span<const fmt_internal::Arg> args) {
  Level level = Level::kInfo;
  switch (op) {
    case LogOp::kDebug:
      level = Level::kDebug;
      break;
    case LogOp::kInfo:
      level = Level::kInfo;
      break;
    case LogOp::kWarn:
      level = Level::kWarn;
      break;
    case LogOp::kError:
      level = Level::kError;
      break;
    case LogOp::kFatal:
      // No break is needed here or in the next case, because FatalImpl never returns.
      FatalImpl(true, ctx, where, format, args);
    case LogOp::kFatalC:
      FatalImpl(false, ctx, where, format, args);
    // Skips the level gate below, so forced tracing writes DEBUG lines even while the level is
    // info.
    case LogOp::kTrace: {
      if (!TraceOn()) return;
      ScratchLease scratch;
      std::string& text = scratch.message();
      BuildText(text, format, args, false);
      Redact(text);
      if (!TraceMatches(where.file_name())) return;
      Write(Level::kDebug, ctx, where, text);
      Record(text, Level::kDebug);
      return;
    }
    case LogOp::kDebugOnce: {
      std::string text;
      BuildText(text, format, args, true);
      {
        std::lock_guard lock(debug_once_mu_);
        // The set holds the expanded text before masking, so two texts that differ only in a
        // masked part count as two. The insert comes before the level check, so a filtered text is
        // used up as well.
        if (!debug_once_.insert(text).second) return;
      }
      if (!Enabled(Level::kDebug)) return;
      Redact(text);
      Write(Level::kDebug, ctx, where, text);
      Record(text, Level::kDebug);
      return;
    }
  }
  // Repeats the gate of the template methods, because Log is public and can be called directly.
  if (!Enabled(level)) return;
  ScratchLease scratch;
  std::string& text = scratch.message();
  BuildText(text, format, args, false);
  Redact(text);
  Write(level, ctx, where, text);
  Record(text, level);
}

void DefaultLogger::PanicImpl(const Context* ctx, const std::source_location& where,
                              std::string_view format, std::span<const fmt_internal::Arg> args) {
  // Built and masked even when the level filters the line out, since the exception carries this
  // text.
  std::string text;
  BuildText(text, format, args, false);
  Redact(text);
  if (Enabled(Level::kPanic)) {
    // Recorded as fatal although the line itself says panic. Recording and flushing come first, so
    // the hooks have run before the line is written and the throw unwinds the task.
    Record(text, Level::kFatal);
    FlushHook();
    Write(Level::kPanic, ctx, where, text);
  }
  // the caller asked to abort: it must not go on even when the line is filtered out
  throw PanicError(text);
}

void DefaultLogger::FatalImpl(bool pause, const Context* ctx, const std::source_location& where,
                              std::string_view format, std::span<const fmt_internal::Arg> args) {
  // The task list goes out as an INFO line ahead of the FATAL one, so a level above info
  // suppresses it. The FATAL line below has no such gate.
  if (task_dump_.load(std::memory_order_relaxed) && Enabled(Level::kInfo)) {
    std::string dump(kTaskDumpLabel);
    dump.append(TaskDump());
    while (!dump.empty() && dump.back() == '\n') dump.pop_back();
    Redact(dump);
    Write(Level::kInfo, ctx, where, dump);
    Record(dump, Level::kInfo);
  }
  std::string text;
  BuildText(text, format, args, false);
  Redact(text);
  // The order matters: the hook gets the text, the pause leaves time for work it may have started,
  // and only then is the self-log flushed.
  Record(text, Level::kFatal);
  if (pause) {
    Duration wait = FatalPause(vars());
    if (wait > Duration::zero()) std::this_thread::sleep_for(wait);
  }
  FlushHook();
  std::string stack = CurrentStackTrace(2);
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  // Write also syncs the writer at this level, which has to happen here because the exit below
  // runs no cleanup.
  Write(Level::kFatal, ctx, where, text, stack);
  WriteFatalNotice(*core_.load(std::memory_order_acquire)->writer, text);
  // Ends the process without running atexit handlers or static destructors, so the Sync registered
  // in DefaultInstance does not run on this path.
  std::_Exit(1);
}

// The static initialiser runs once, even when several threads make the first call together.
DefaultLogger& DefaultInstance() {
  // Never destroyed: components may still log while static objects are torn down. Buffered
  // file lines are pushed out at exit.
  static DefaultLogger* const logger = [] {
    // Makes the settings table first, because the logger's constructor reads from it.
    env::ProcessVars();
    auto* made = new DefaultLogger();
    // The handler calls DefaultInstance only at exit, when the pointer has been set; calling it
    // inside this initialiser would re-enter it.
    std::atexit([] { DefaultInstance().Sync(); });
    return made;
  }();
  return *logger;
}

Logger& GetDefaultLogger() { return DefaultInstance(); }

}  // namespace fq::runtime
