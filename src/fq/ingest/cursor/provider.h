// The cursor store: per source, how far an input has read, kept in memory and written to one
// JSON file at a fixed interval and once more when it stops, so that a restarted input resumes
// where it stopped.
//
//   auto store = cursor::NewProvider(dir, "cursor.json", std::chrono::seconds(180), logger);
//   if (!store) { /* run without persisting */ }
//   (*store)->Start(ctx);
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
#include <optional>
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

// Which file a file position belongs to: where the file lives (device and inode) and a
// fingerprint of its first bytes, so that a different file found at the same path later (a
// rotation while the agent was down, a reused inode) is read from its start, not resumed.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  std::string Fingerprint;      // hexadecimal hash of the first FingerprintSize bytes
  int64_t FingerprintSize = 0;  // at most kFingerprintSize; fewer while the file was shorter
  bool known() const { return Inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};
const codec::Record<FileIdentity>& DescribeRecord(const FileIdentity*);

// One entry of the cursor file. The identity members are left out when empty, so entries of
// other inputs, and files written before identities were kept, read and write as before.
struct CursorPayload {
  int64_t CursorLocation = 0;  // the input's position; its meaning is the input's
  int64_t LastAccess = 0;      // Unix nanoseconds of the last lookup or update
  std::string SourceType;      // "File", "cloudwatch"
  FileIdentity File;           // "device", "inode", "fingerprint", "fingerprint_size"
  bool operator==(const CursorPayload&) const = default;
};
const codec::Record<CursorPayload>& DescribeRecord(const CursorPayload*);

// A position with the identity of the file it belongs to (unknown for other inputs and for
// entries written before identities were kept).
struct Cursor {
  int64_t position = 0;
  FileIdentity file;
};

inline constexpr std::string_view kProviderName = "cursor-provider";
inline constexpr Duration kSweepInterval = std::chrono::minutes(30);
inline constexpr Duration kIdleLimit = std::chrono::minutes(30);
inline constexpr Duration kDefaultFlushInterval = std::chrono::seconds(180);
// How often refused writes of the cursor file are logged at most.
inline constexpr Duration kFailureLogInterval = std::chrono::seconds(10);
// How many first bytes of a file its fingerprint covers.
inline constexpr int64_t kFingerprintSize = 1024;

class Provider final : public Component, public runtime::Stopper {
 public:
  // `lock`: what holds the exclusive lock on the file (see NewProvider), released after Stop.
  Provider(std::string save_path, Duration flush_interval, std::shared_ptr<runtime::Logger> logger,
           Clock& clock, std::shared_ptr<void> lock = nullptr);
  ~Provider() override;

  std::string Name() const override { return std::string(kProviderName); }
  // The first call starts the flush-and-sweep task; later calls do nothing.
  Result<void> Start(const Context& ctx) override;
  // The first call after Start ends the task, which saves once more; always succeeds.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // An unknown key is added with position 0 (and written at the next save).
  int64_t GetCursorPosition(std::string_view key, std::string_view source_type);
  // The same, with the identity of the file the position belongs to.
  Cursor GetCursor(std::string_view key, std::string_view source_type);
  // An existing key keeps its first source type (and its file identity).
  void SetCursorPosition(std::string_view key, std::string_view source_type, int64_t position);
  // The same, replacing the identity of the file the position belongs to.
  void SetCursor(std::string_view key, std::string_view source_type, const Cursor& cursor);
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
  std::shared_ptr<void> lock_;  // the exclusive lock on the cursor file, released after Stop
  // Writes refused (a full disk refuses every flush): logged once per interval with the count.
  int64_t unlogged_failed_writes_ = 0;
  int64_t failed_writes_ = 0;
  std::optional<MonoTime> last_failure_log_;
};

// A missing `directory` is created (mode 0700, with its missing parents); when that fails, or
// the path is not a directory, the error names it. The store then takes an exclusive lock on
// its file (through "<file>.lock" beside it, holding the owner's process id), so a second agent
// pointed at the same cursor file is refused with an error naming the file and that agent;
// stores of one process share the lock. A flush interval of zero or less takes the default. A
// missing, unreadable or undecodable file (or JSON null) leaves the store empty.
Result<std::shared_ptr<Provider>> NewProvider(std::string_view directory,
                                              std::string_view file_name, Duration flush_interval,
                                              std::shared_ptr<runtime::Logger> logger,
                                              Clock& clock = SystemClock());

// The fingerprint of `bytes` (the first bytes of a file) as FileIdentity keeps it.
std::string Fingerprint(std::string_view bytes);

// Replaces `path` with `content` through a new file in the same folder (never following a
// symbolic link), synced to disk before it is renamed over the old one.
Result<void> WriteFileAtomically(const std::string& path, std::string_view content, int mode);

}  // namespace fq::ingest::cursor
