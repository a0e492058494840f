// The persistent store in which a streamer keeps the items it failed to send, so that they can
// be sent again later, also after the agent restarts. Keys and values are byte strings; the key
// layout and the value format belong to the streamer. The store is RocksDB behind a pimpl.
//
//   outputbuffer::Config cfg{.Path = dir, .TTL = 10min, .MaxSize = DataSize(64 << 20)};
//   auto client = outputbuffer::New(logger, "DataDog-Streamer", cfg, clock);
//   if (auto started = client->Start(); !started) ...;
//   client->Save(key, json, remaining_ttl);
//   auto popped = client->PopMin(prefix, end);   // the oldest record not beyond `end`
//   client->Stop();                              // closes the store; a new client may reopen it
#pragma once

#include <cstdint>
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

// A record taken by PopMin. `value` is absent when the smallest key lies beyond the end of the
// range (nothing was taken).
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

  // Writes key -> value; after `ttl` the entry is never returned again.
  Result<void> Save(std::string_view key, std::string_view value, Duration ttl);
  Result<void> Delete(std::string_view key);
  // Takes the smallest key starting with `prefix` (removing it) when it is not greater than
  // `end`. Nothing when no live key starts with `prefix`. Expired entries met on the way are
  // removed and their size subtracted.
  Result<std::optional<Popped>> PopMin(std::string_view prefix, std::string_view end);
  // Removes every expired entry; returns how many were dropped.
  Result<int64_t> PurgeExpired();
  bool ExceedMaxSize() const;
  int64_t TotalSize() const;

 private:
  friend Result<std::unique_ptr<Client>> New(std::shared_ptr<runtime::Logger>, std::string_view,
                                             Config&, Clock&);
  Client() = default;
  struct Store;
  void Shrink(int64_t by);

  std::string name_;
  std::shared_ptr<runtime::Logger> logger_;
  Config cfg_;
  Clock* clock_ = nullptr;
  std::unique_ptr<Store> store_;
};

// Never fails; the store is opened by Start. `cfg.TTL` of 0 becomes the default.
Result<std::unique_ptr<Client>> New(std::shared_ptr<runtime::Logger> logger, std::string_view name,
                                    Config& cfg, Clock& clock = SystemClock());

// The sum of the sizes of the files under `path`, walking it recursively.
Result<int64_t> DirSize(const std::string& path);

}  // namespace fq::output::outputbuffer
