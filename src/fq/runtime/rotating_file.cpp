/*
 * Buffers log lines in memory and writes them to one file, moving that file aside under a
 * time-stamped name when the next line would not fit. Methods ending in `Locked`, and
 * OpenExistingOrNew, expect the caller to hold `mu_`, which guards the descriptor, the size, the
 * buffer and the counters. One background task writes out gathered lines and deletes old rotated
 * files; rotation asks it for a cleanup by raising a counter. The buffer holds bytes only while a
 * file is open, because closing follows a flush and Write appends only after a successful open.
 */
#include "fq/runtime/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "fq/base/format.h"

namespace fq::runtime {
namespace {

namespace fs = std::filesystem;

// Only the length, 23 characters, is used, to turn away names of another size before their digits
// are read.
constexpr std::string_view kNameTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

struct PathParts {
  std::string dir;
  std::string stem;
  std::string ext;
};

// Splits at the last dot, so "/var/log/a.b.log" gives "/var/log", "a.b" and ".log". A name whose
// only dot comes first, such as ".agent", is all stem, and a bare file name leaves `dir` empty.
PathParts Split(std::string_view path) {
  fs::path p{std::string(path)};
  PathParts parts;
  parts.dir = p.parent_path().string();
  std::string file = p.filename().string();
  auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    parts.stem = file;
  } else {
    parts.stem = file.substr(0, dot);
    parts.ext = file.substr(dot);
  }
  return parts;
}

std::string FormatNameTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps the millisecond part in 0..999: for ms =
  // -1, sec is (-1 - 999) / 1000 = -1 and the rest is -1 + 1000 = 999.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - sec * 1000));
}

// On failure `out` may already hold a partial number, so callers must look at the result first.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The time in a rotated name, or nothing when the text is not of that form.
std::optional<std::chrono::system_clock::time_point> ParseNameTime(std::string_view s) {
  if (s.size() != kNameTimeLayout.size()) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  if (!ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || s[10] != 'T' || !ParseDigits(s, 11, 2, h) || s[13] != '-' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != '-' || !ParseDigits(s, 17, 2, se) || s[19] != '.' ||
      !ParseDigits(s, 20, 3, ms)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // Rejects impossible dates such as 30 February; second 60 is let through and simply carries into
  // the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se) + std::chrono::milliseconds(ms);
}

// Reads `errno`, so it must be called straight after the failed system call, before anything else
// can change it.
Error ErrnoError(std::string_view what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  // Started last, once the clock is set, because the task uses the other members from its first
  // moment.
  background_ = StartNamedTask("log-rotation", [this] { Background(); });
}

RotatingFile::~RotatingFile() {
  {
    // Set under the lock so that the background task cannot miss the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  background_.Join();
  // The task has ended by now but may have left lines in the buffer, so the last flush happens
  // here. A destructor can't return the error, hence the report.
  std::lock_guard lock(mu_);
  if (auto flushed = FlushLocked(); !flushed)
    ReportWriteFailure(options_.clock->Now(), flushed.error());
  CloseLocked();
}

std::string RotatingFile::RotatedName(std::string_view path,
                                      std::chrono::system_clock::time_point t) {
  PathParts parts = Split(path);
  std::string name = parts.stem + "-" + FormatNameTime(t) + parts.ext;
  if (parts.dir.empty()) return name;
  return (fs::path(parts.dir) / name).string();
}

Result<void> RotatingFile::Write(std::string_view line) {
  const auto len = static_cast<int64_t>(line.size());
  // A line of exactly `max_size` bytes is accepted and fills a file alone. Larger ones would not
  // fit even after a rotation, so they are refused before any state changes.
  if (len > options_.max_size) {
    return Errorf("write length %d exceeds maximum file size %d", len, options_.max_size);
  }
  std::unique_lock lock(mu_);
  if (fd_ < 0) {
    if (auto opened = OpenExistingOrNew(line.size()); !opened) return opened;
  }
  // `size_` counts buffered bytes as well, so the limit holds for what the file will be after the
  // flush. With a maximum of 100 and `size_` 90, a line of 10 still fits and one of 11 rotates
  // first.
  if (size_ + len > options_.max_size) {
    if (auto rotated = RotateLocked(); !rotated) return rotated;
  }
  const bool was_empty = buffer_.empty();
  buffer_.append(line);
  size_ += len;
  // An error returned here may concern earlier lines too, since the whole buffer is written
  // together.
  if (buffer_.size() >= options_.buffer_size) return FlushLocked();
  // Only the first line in an empty buffer needs to wake the task; later ones go out with the same
  // flush. Unlocking first spares the woken task from blocking on the mutex.
  if (was_empty) {
    lock.unlock();
    wake_.notify_one();
  }
  return Ok();
}

Result<void> RotatingFile::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

void RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (auto flushed = FlushLocked(); !flushed)
    ReportWriteFailure(options_.clock->Now(), flushed.error());
  if (fd_ >= 0) ::fsync(fd_);
}

Result<void> RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(mu_);
  // The counters are equal only when no rotation has asked for a cleanup that is still waiting or
  // running.
  idle_.wait(lock, [this] { return cleanups_done_ == cleanups_requested_; });
}

// Writes the whole buffer and empties it whether or not that worked: after an error the unwritten
// rest is dropped, not tried again.
Result<void> RotatingFile::FlushLocked() {
  std::string_view rest = buffer_;
  Result<void> result = Ok();
  if (!rest.empty() && fd_ < 0) {
    result = Errorf("write %s: file is not open", options_.path);
    rest = {};
  }
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ErrnoError("write", options_.path);
      break;
    }
    // A write may take only part of the data, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // If 100 bytes were buffered and the write failed after 60, `rest` holds 40 and `size_` drops by
  // 40, matching the file again.
  if (!result) size_ -= static_cast<int64_t>(rest.size());  // what was lost is not in the file
  buffer_.clear();
  return result;
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Picks up a file left by an earlier run, so a restart appends to it as long as the next line
// fits.
Result<void> RotatingFile::OpenExistingOrNew(std::size_t next_write) {
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RotateLocked();
    return ErrnoError("error getting log file info", options_.path);
  }
  // Stricter than the test in Write: with a maximum of 100, a found file of 90 bytes and a line of
  // 10 already lead to a rotation.
  if (st.st_size + static_cast<int64_t>(next_write) >= options_.max_size) return RotateLocked();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return RotateLocked();  // not usable as it is: start a fresh file
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Result<void> RotatingFile::RotateLocked() {
  // Buffered lines belong to the old file, so they must be written before it is closed and
  // renamed. A failure is reported but does not stop the rotation.
  if (auto flushed = FlushLocked(); !flushed)
    ReportWriteFailure(options_.clock->Now(), flushed.error());
  CloseLocked();
  PathParts parts = Split(options_.path);
  if (!parts.dir.empty()) {
    std::error_code ec;
    if (!fs::exists(parts.dir, ec)) {
      fs::create_directories(parts.dir, ec);
      if (ec) return Errorf("can't make directories for new logfile: %s", ec.message());
      // the log may hold secrets: only the owner may look into its folder
      fs::permissions(parts.dir, fs::perms::owner_all, ec);
    }
  }
  struct stat st {};
  bool rotated = false;
  if (::stat(options_.path.c_str(), &st) == 0) {
    std::string backup = RotatedName(options_.path, options_.clock->Now());
    // On failure the descriptor stays closed, so the next Write goes through OpenExistingOrNew and
    // tries again.
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return ErrnoError("can't rename log file", options_.path);
    }
    rotated = true;
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("can't open new logfile", options_.path);
  ::fchmod(fd, 0600);  // whatever the umask, the log stays private to its owner
  fd_ = fd;
  size_ = 0;
  // Without a rename there is no new rotated file, so no cleanup is asked for.
  if (rotated) {
    ++cleanups_requested_;
    wake_.notify_one();
  }
  return Ok();
}

// Runs without the lock, so it may read only `options_`, which stays unchanged once the task has
// started.
void RotatingFile::Cleanup() {
  PathParts parts = Split(options_.path);
  const std::string prefix = parts.stem + "-";
  fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
  struct Backup {
    std::chrono::system_clock::time_point time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    // The length test leaves at least one character between prefix and extension. For "fq.log",
    // the name "fq-2024-01-02T03-04-05.006.log" yields the stamp "2024-01-02T03-04-05.006"; names
    // whose middle is no such stamp are left alone.
    if (name.size() <= prefix.size() + parts.ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(parts.ext)) {
      continue;
    }
    auto stamp = std::string_view(name).substr(prefix.size(),
                                               name.size() - prefix.size() - parts.ext.size());
    if (auto t = ParseNameTime(stamp)) backups.push_back({*t, entry.path()});
  }
  // Newest first, so the index is the number of newer backups: with `max_backups` 7, indexes 0 to
  // 6 stay and 7 onwards go.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = options_.clock->Now() - options_.max_age;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // Either limit alone is enough to remove a file, and a value of zero or below turns that limit
    // off.
    const bool too_many =
        options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    const bool too_old = options_.max_age > Duration::zero() && backups[i].time < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

void RotatingFile::Background() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] {
      return stop_ || cleanups_done_ != cleanups_requested_ || !buffer_.empty();
    });
    // Tested before `stop_`, so a cleanup already asked for is still carried out on shutdown.
    if (cleanups_done_ != cleanups_requested_) {
      // Taken before unlocking. If a rotation raises the request count from 3 to 4 during Cleanup,
      // the done count becomes 3, the two differ and another pass follows.
      const uint64_t target = cleanups_requested_;
      lock.unlock();
      Cleanup();
      lock.lock();
      cleanups_done_ = target;
      idle_.notify_all();
      continue;
    }
    if (stop_) return;
    // let lines gather for a while, then push them out together
    wake_.wait_for(lock, options_.flush_interval,
                   [this] { return stop_ || cleanups_done_ != cleanups_requested_; });
    if (auto flushed = FlushLocked(); !flushed)
      ReportWriteFailure(options_.clock->Now(), flushed.error());
  }
}

}  // namespace fq::runtime
