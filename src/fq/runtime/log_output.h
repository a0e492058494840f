// The output side of the logger: the console line layout, the colour switch and the writers a
// line goes to.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/runtime/level.h"

namespace fq::runtime {

// A text field attached to a line, written as a member of one JSON object.
struct LogField {
  std::string key;
  std::string value;
};

// What one line is made of.
struct LineParts {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  bool colour = false;
  std::string_view caller_file;  // full source path; printed as its last directory and name
  unsigned line = 0;
  std::string_view message;
  std::span<const LogField> fields;
  std::string_view stack;  // written after the line for FATAL lines
};

// Appends one console line:
//   <local time 2006-01-02T15:04:05.000-0700 or Z>\t<LEVEL>\t<dir/file:line>\t<message>
//   [\t<fields as JSON>][\n<stack>]\n
void EncodeLine(std::string& out, const LineParts& parts);

// The last directory, a slash and the file name of a source path ("runtime/logger.cpp").
std::string_view CallerDirFile(std::string_view file_name);

// Appends the local time as the line layout writes it.
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point time);

// Whether level names are coloured, from the two settings (nullopt when unset).
bool ColourFromSettings(std::optional<std::string_view> use_local_logger,
                        std::optional<std::string_view> mode);
// The same, read from the process environment now.
bool ColourFromEnvironment();

// Where encoded lines go. Each Write receives exactly one whole line.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Result<void> Write(std::string_view line) = 0;
  // Pushes buffered lines to the device; called after PANIC and FATAL lines.
  virtual void Sync() {}
};

// Writes each line with one write(2) on a file descriptor it does not own (standard output by
// default).
class FdWriter final : public LogWriter {
 public:
  explicit FdWriter(int fd = 1) : fd_(fd) {}
  Result<void> Write(std::string_view line) override;
  void Sync() override;

 private:
  int fd_;
};

// Reports a failed write on standard error with the line's time.
void ReportWriteFailure(std::chrono::system_clock::time_point time, const Error& err);

}  // namespace fq::runtime
