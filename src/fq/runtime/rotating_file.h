// The agent's own log file: rotated before it would exceed its maximum size, with a bounded
// number of rotated files kept for a bounded time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/runtime/log_output.h"

namespace fq::runtime {

struct RotatingFileOptions {
  std::string path;
  int64_t max_size = 52'428'800;  // 50 MiB
  int max_backups = 7;
  Duration max_age = std::chrono::hours(24 * 7);
  // The clock that names rotated files and ages them; the system clock when absent.
  Clock* clock = nullptr;
  // Lines are gathered in memory up to this many bytes and pushed to the file when it fills,
  // after PANIC and FATAL lines, on Sync, and at the latest flush_interval after the first
  // unwritten line.
  std::size_t buffer_size = 64 * 1024;
  Duration flush_interval = std::chrono::seconds(1);
};

class RotatingFile final : public LogWriter {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line; rotates first when the line would make the file larger than the maximum
  // size. A line larger than the maximum size is refused.
  Result<void> Write(std::string_view line) override;
  // Writes out buffered lines and syncs the file to its device.
  void Sync() override;
  // Writes out buffered lines.
  Result<void> Flush();
  // Moves the current file (when one exists) to its rotated name and starts an empty one.
  Result<void> Rotate();
  // Blocks until the background removal of old rotated files has caught up (for tests).
  void WaitForCleanup();
  const std::string& path() const { return options_.path; }

  // "<dir>/<stem>-<UTC 2006-01-02T15-04-05.000><ext>" for the file at `path`.
  static std::string RotatedName(std::string_view path, std::chrono::system_clock::time_point t);

 private:
  Result<void> OpenExistingOrNew(std::size_t next_write);
  Result<void> RotateLocked();
  Result<void> FlushLocked();
  void CloseLocked();
  void Cleanup();
  void Background();

  RotatingFileOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int fd_ = -1;
  int64_t size_ = 0;  // bytes in the file plus bytes buffered for it
  std::string buffer_;
  uint64_t cleanups_requested_ = 0;
  uint64_t cleanups_done_ = 0;
  bool stop_ = false;
  Task background_;
};

}  // namespace fq::runtime
