// The cursor store: per source, how far an input has read, kept in memory and written to one
// JSON file at a fixed interval and once more when it stops, so that a restarted input resumes
// where it stopped.
//
//   auto store = cursor::NewProvider(dir, "cursor.json", std::chrono::seconds(180), logger);
//   if (!store) { /* run without persisting */ }
//   (*store)->Start();
//   int64_t at = (*store)->GetCursorPosition(path, "File");
//   (*store)->SetCursorPosition(path, "File", at + consumed);
//
// The file is replaced atomically (a new file beside it, synced, then renamed over it), so a
// crash leaves either the previous or the new content, never a partial one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/codec/record_fwd.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::ingest::cursor {

// One entry of the cursor file.
struct CursorPayload {
  int64_t CursorLocation = 0;  // the input's position; its meaning is the input's
  int64_t LastAccess = 0;      // Unix nanoseconds of the last lookup or update
  std::string SourceType;      // "File", "cloudwatch"
  bool operator==(const CursorPayload&) const = default;
};
const codec::Record<CursorPayload>& DescribeRecord(const CursorPayload*);

inline constexpr std::string_view kProviderName = "cursor-provider";
inline constexpr Duration kSweepInterval = std::chrono::minutes(30);
inline constexpr Duration kIdleLimit = std::chrono::minutes(30);
inline constexpr Duration kDefaultFlushInterval = std::chrono::seconds(180);

class Provider final : public Component, public runtime::Stopper {
 public:
  Provider(std::string save_path, Duration flush_interval, std::shared_ptr<runtime::Logger> logger,
           Clock& clock);
  ~Provider() override;

  std::string Name() const override { return std::string(kProviderName); }
  // The first call starts the flush-and-sweep task; later calls do nothing.
  Result<void> Start(const Context& ctx) override;
  // The first call after Start ends the task, which saves once more; always succeeds.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // An unknown key is added with position 0 (and written at the next save).
  int64_t GetCursorPosition(std::string_view key, std::string_view source_type);
  // An existing key keeps its first source type.
  void SetCursorPosition(std::string_view key, std::string_view source_type, int64_t position);
  // Renews the last access of a key that is still in use, so the sweep keeps it.
  void Touch(std::string_view key);

  // Writes the whole map now; the error is logged as well.
  Result<void> Save();
  // Removes entries idle for longer than the idle limit.
  void Sweep();

  const std::string& save_path() const { return save_path_; }
  Duration flush_interval() const { return flush_interval_; }
  std::map<std::string, CursorPayload> Snapshot() const;

 private:
  void Load();
  void Run();
  int64_t NowNanos() const;
  Result<void> SaveLocked();

  mutable std::mutex mu_;
  std::map<std::string, CursorPayload, std::less<>> cursors_;
  const std::string save_path_;
  const Duration flush_interval_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::shared_ptr<Channel<bool>> stop_ = std::make_shared<Channel<bool>>(0);
  std::unique_ptr<Ticker> flush_ticker_;
  std::unique_ptr<Ticker> sweep_ticker_;
  Task task_;
};

// Fails with "given persisting cursor path does not exist, so the feature is disabled" when
// `directory` cannot be examined. A flush interval of zero or less takes the default. A
// missing, unreadable or undecodable file (or JSON null) leaves the store empty.
Result<std::shared_ptr<Provider>> NewProvider(std::string_view directory,
                                              std::string_view file_name, Duration flush_interval,
                                              std::shared_ptr<runtime::Logger> logger,
                                              Clock& clock = SystemClock());

// Replaces `path` with `content` through a new file in the same folder (never following a
// symbolic link), synced to disk before it is renamed over the old one.
Result<void> WriteFileAtomically(const std::string& path, std::string_view content, int mode);

}  // namespace fq::ingest::cursor
