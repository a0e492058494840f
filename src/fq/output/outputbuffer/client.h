// The persistent store in which a streamer keeps the items it failed to send, so that they can
// be sent again later, also after the agent restarts. Keys and values are byte strings; the key
// layout and the value format belong to the streamer.
//
// On disk the store is a folder of append-only segment files: every Save appends a record and
// syncs the file before it returns (a record that Save accepted survives a crash of the
// process or of the machine), a removal appends a small tombstone, and a segment whose records
// are all taken or expired is deleted, oldest first, so delivered items leave the disk. A
// segment damaged on disk is read past its damage, record by record (see OnDamaged). A write
// the disk refuses (full, or failing) is cut off again and reported; the store stays usable and
// takes writes again once there is room. An index of the live keys is kept in memory and is
// rebuilt from the segments when the store is opened. A folder written by the earlier store (a
// RocksDB database) is read, read-only, when the store opens it: its records are carried over
// and its files removed (see old_store.h).
//
//   outputbuffer::Config cfg{.Path = dir, .TTL = 10min, .MaxSize = 64 << 20};
//   auto client = outputbuffer::New(logger, "DataDog-Streamer", cfg, clock);
//   if (auto started = client->Start(); !started) ...;
//   client->Save(key, json, remaining_ttl);
//   auto oldest = client->PeekMin(prefix, end);  // the oldest record not beyond `end`
//   ... send it ...; client->Delete(oldest->key);
//   client->Stop();                              // closes the store; a new client may reopen it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::output::outputbuffer {

struct Config {
  // Directory of the store; empty keeps the store in memory only.
  std::string Path;
  // Zero means the default of 10 minutes, which New writes back.
  Duration TTL{0};
  // Bytes; zero means no limit.
  int64_t MaxSize = 0;
};

inline constexpr Duration kDefaultTTL = std::chrono::minutes(10);

// A record found by PeekMin or taken by PopMin. `value` is absent when the smallest key lies
// beyond the end of the range (nothing was found).
struct Popped {
  std::string key;
  std::optional<std::string> value;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Name() const { return name_; }
  const Config& config() const { return cfg_; }

  // Opens the store. A second Start without Stop does nothing.
  Result<void> Start();
  // Closes the store; idempotent.
  Result<void> Stop();
  bool running() const;

  // Writes key -> value, durably: on success the record is on disk. After `ttl` the entry is
  // never returned again. A failure leaves the store as it was. `origin` and `note`, short texts
  // kept beside the value under a checksum of their own, are for OnDamaged should the value be
  // damaged on disk: the note says what the record holds (to account for it), the origin what
  // it is a copy of (records saved again under new keys keep theirs).
  Result<void> Save(std::string_view key, std::string_view value, Duration ttl,
                    std::string_view origin = {}, std::string_view note = {});
  // Removes the key. It is gone from this client whatever the result; an error says that the
  // removal could not be written, so a later client may find the key again.
  Result<void> Delete(std::string_view key);
  // The smallest live key starting with `prefix` with its value, when it is not greater than
  // `end`; the key alone when it is; nothing when no live key starts with `prefix`. Nothing is
  // removed, except expired entries met on the way.
  Result<std::optional<Popped>> PeekMin(std::string_view prefix, std::string_view end);
  // PeekMin, then Delete of the key found within the range.
  Result<std::optional<Popped>> PopMin(std::string_view prefix, std::string_view end);
  // Removes every expired entry; returns how many were dropped.
  Result<int64_t> PurgeExpired();
  // Called with each entry that expires (found by PeekMin, PopMin or PurgeExpired), outside the
  // store's lock, so that its owner can account for what it held.
  using ExpiredFn = std::function<void(const std::string& key, const std::string& value)>;
  void OnExpired(ExpiredFn fn);
  // Called by Start, outside the store's lock, with each record it found damaged on disk (cut
  // short, or overwritten) that no later record removed or replaced, and that is no copy of a
  // record still kept (one of the same origin): its key and note, and why.
  // Such a record is skipped, and so is every damaged stretch of a segment, with a warning per
  // segment; the records after it are read as usual. The last record of a store that was not
  // closed (a crash) may be one cut short while it was written: it was never kept, and is only
  // named in the warning.
  using DamagedFn =
      std::function<void(const std::string& key, const std::string& note, const Error& why)>;
  void OnDamaged(DamagedFn fn);
  bool ExceedMaxSize() const;
  // The keys' and values' bytes of the live entries.
  int64_t TotalSize() const;
  // The bytes of the store's files on disk (0 in memory).
  int64_t DiskSize() const;
  // Live entries.
  int64_t Count() const;

 private:
  friend Result<std::unique_ptr<Client>> New(std::shared_ptr<runtime::Logger>, std::string_view,
                                             Config&, Clock&);
  Client() = default;
  struct Store;

  std::string name_;
  std::shared_ptr<runtime::Logger> logger_;
  Config cfg_;
  Clock* clock_ = nullptr;
  std::unique_ptr<Store> store_;
  ExpiredFn on_expired_;
  DamagedFn on_damaged_;
};

// Never fails; the store is opened by Start. `cfg.TTL` of 0 becomes the default.
Result<std::unique_ptr<Client>> New(std::shared_ptr<runtime::Logger> logger, std::string_view name,
                                    Config& cfg, Clock& clock = SystemClock());

// The sum of the sizes of the files under `path`, walking it recursively.
Result<int64_t> DirSize(const std::string& path);

}  // namespace fq::output::outputbuffer
