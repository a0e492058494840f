/*
 * Keeps the lines of a real logger in memory and answers questions about them. The logger passes
 * each line to MemoryWriter::Write, which stores it under a mutex and wakes the waiters.
 * CaptureLogger reads copies of those lines, splits them at the tabs and searches only the message
 * part. Its WaitFor runs the same search inside the writer's wait, so no line can slip by between
 * check and wait.
 */
#include "support/capture_logger.h"

namespace fq::test {
namespace {

// Both views point into the line passed to Split and must not outlive it.
struct LineParts {
  std::string_view level;
  std::string_view message;
};

// time \t LEVEL \t caller \t message [\t {fields}] \n
LineParts Split(std::string_view line) {
  const size_t a = line.find('\t');
  // If a is npos, a + 1 wraps to 0 and the search merely starts over; the check below still sees
  // a. A line with fewer than three tabs is returned whole, with an empty level.
  const size_t b = line.find('\t', a + 1);
  const size_t c = line.find('\t', b + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos) {
    return {{}, line};
  }
  std::string_view message = line.substr(c + 1);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return {line.substr(a + 1, b - a - 1), message};
}

}  // namespace

Result<void> MemoryWriter::Write(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  written_.notify_all();
  return Ok();
}

bool MemoryWriter::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested first, so lines already written count. It runs with mu_ held, so
  // `done` must not call back into this writer.
  return written_.wait_for(lock, timeout, [&] { return done(lines_); });
}

void MemoryWriter::Sync() {
  std::lock_guard lock(mu_);
  ++syncs_;
}

std::vector<std::string> MemoryWriter::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int MemoryWriter::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

CaptureLogger::CaptureLogger(CaptureLoggerOptions options) {
  runtime::DefaultLoggerOptions logger_options;
  logger_options.writer = writer;
  logger_options.clock = options.clock;
  logger_options.vars = options.vars;
  logger = runtime::NewDefaultLogger(logger_options);
  logger->SetLevel(runtime::Level::kDebug);
  if (options.trace) logger->UpdateTraceFiles(std::vector<std::string>{"*"}, true);
}

std::vector<std::string> CaptureLogger::Lines() const {
  std::vector<std::string> out;
  for (const auto& line : writer->lines()) {
    const LineParts parts = Split(line);
    out.push_back(std::string(parts.level) + " " + std::string(parts.message));
  }
  return out;
}

std::vector<std::string> CaptureLogger::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : writer->lines()) out.emplace_back(Split(line).message);
  return out;
}

namespace {

size_t CountIn(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : lines) {
    // Counts lines, not occurrences: a message holding the needle twice adds one.
    if (Split(line).message.find(needle) != std::string_view::npos) ++n;
  }
  return n;
}

}  // namespace

size_t CaptureLogger::Count(std::string_view needle) const {
  return CountIn(writer->lines(), needle);
}

bool CaptureLogger::WaitFor(std::string_view needle, size_t times,
                            std::chrono::steady_clock::duration timeout) const {
  // The search uses the lines handed in, because Count would lock the writer's mutex a second time
  // and deadlock.
  return writer->WaitUntil(
      [&](const std::vector<std::string>& lines) { return CountIn(lines, needle) >= times; },
      timeout);
}

}  // namespace fq::test
