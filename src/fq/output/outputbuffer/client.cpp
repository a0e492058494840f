#include "fq/output/outputbuffer/client.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "fq/base/format.h"

namespace fq::output::outputbuffer {
namespace {

// Each value carries its own expiry (Unix nanoseconds, big-endian) in front of the bytes the
// caller stored: the store keeps entries until a compaction, so expiry is checked on read.
constexpr size_t kExpiryBytes = 8;

std::string WithExpiry(int64_t expires_at, std::string_view value) {
  std::string out(kExpiryBytes + value.size(), '\0');
  auto u = static_cast<uint64_t>(expires_at);
  for (size_t i = 0; i < kExpiryBytes; ++i) {
    out[i] = static_cast<char>((u >> (8 * (kExpiryBytes - 1 - i))) & 0xff);
  }
  out.replace(kExpiryBytes, value.size(), value);
  return out;
}

// Nothing for a value too short to hold an expiry (written by something else).
std::optional<int64_t> ExpiryOf(std::string_view stored) {
  if (stored.size() < kExpiryBytes) return std::nullopt;
  uint64_t u = 0;
  for (size_t i = 0; i < kExpiryBytes; ++i) u = (u << 8) | static_cast<uint8_t>(stored[i]);
  return static_cast<int64_t>(u);
}

int64_t NowNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

bool StartsWith(const rocksdb::Slice& key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::string_view(key.data(), prefix.size()) == prefix;
}

}  // namespace

struct Client::Store {
  std::unique_ptr<rocksdb::Env> mem_env;  // only for a store held in memory
  std::unique_ptr<rocksdb::DB> db;
  mutable std::mutex mu;  // guards db's lifetime and makes PopMin one transaction
  std::atomic<int64_t> total_size{0};
};

Result<std::unique_ptr<Client>> New(std::shared_ptr<runtime::Logger> logger, std::string_view name,
                                    Config& cfg, Clock& clock) {
  if (cfg.TTL.count() == 0) cfg.TTL = kDefaultTTL;
  std::unique_ptr<Client> c(new Client());
  c->name_ = Sprintf("output-buffer-%s", name);
  c->logger_ = std::move(logger);
  c->cfg_ = cfg;
  c->clock_ = &clock;
  c->store_ = std::make_unique<Client::Store>();
  if (auto size = DirSize(cfg.Path); size) {
    c->store_->total_size = *size;
  } else {
    c->logger_->Debug("Error querying dir size for %s, err: %v", cfg.Path, size.error());
  }
  return c;
}

Client::~Client() { (void)Stop(); }

bool Client::running() const {
  std::lock_guard lock(store_->mu);
  return store_->db != nullptr;
}

Result<void> Client::Start() {
  std::lock_guard lock(store_->mu);
  if (store_->db) return Ok();
  logger_->Debug("Output buffer client is started with path: %s, ttl: %v", cfg_.Path, cfg_.TTL);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  options.keep_log_file_num = 1;
  std::string path = cfg_.Path;
  if (path.empty()) {
    store_->mem_env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    options.env = store_->mem_env.get();
    path = "/output-buffer";
  }
  rocksdb::DB* db = nullptr;
  auto status = rocksdb::DB::Open(options, path, &db);
  if (!status.ok()) {
    return Errorf("%s failed to open the underlying store, err: %s", name_, status.ToString());
  }
  store_->db.reset(db);
  return Ok();
}

Result<void> Client::Stop() {
  if (!store_) return Ok();
  std::lock_guard lock(store_->mu);
  if (!store_->db) return Ok();
  auto status = store_->db->Close();
  store_->db.reset();
  if (!status.ok())
    return Errorf("%s failed to close the store, err: %s", name_, status.ToString());
  return Ok();
}

Result<void> Client::Save(std::string_view key, std::string_view value, Duration ttl) {
  std::lock_guard lock(store_->mu);
  if (!store_->db)
    return Errorf("%s failed to save entry to db, err: %s", name_, "store is closed");
  const int64_t expires =
      NowNanos(*clock_) + std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto status =
      store_->db->Put(wo, rocksdb::Slice(key.data(), key.size()), WithExpiry(expires, value));
  if (!status.ok())
    return Errorf("%s failed to save entry to db, err: %s", name_, status.ToString());
  store_->total_size += static_cast<int64_t>(key.size() + value.size());
  return Ok();
}

Result<void> Client::Delete(std::string_view key) {
  std::lock_guard lock(store_->mu);
  if (!store_->db) {
    return Errorf("%s failed to delete entry from db, err: %s", name_, "store is closed");
  }
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto status = store_->db->Delete(wo, rocksdb::Slice(key.data(), key.size()));
  if (!status.ok()) {
    return Errorf("%s failed to delete entry from db, err: %s", name_, status.ToString());
  }
  return Ok();
}

void Client::Shrink(int64_t by) {
  int64_t cur = store_->total_size.load();
  while (!store_->total_size.compare_exchange_weak(cur, std::max<int64_t>(0, cur - by))) {
  }
}

Result<std::optional<Popped>> Client::PopMin(std::string_view prefix, std::string_view end) {
  std::lock_guard lock(store_->mu);
  if (!store_->db) {
    return Errorf("%s failed to get value of %s, err: %s", name_, prefix, "store is closed");
  }
  const int64_t now = NowNanos(*clock_);
  rocksdb::WriteOptions wo;
  wo.sync = true;
  std::unique_ptr<rocksdb::Iterator> it(store_->db->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(rocksdb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
    if (!StartsWith(it->key(), prefix)) break;
    std::string key = it->key().ToString();
    std::string_view stored(it->value().data(), it->value().size());
    auto expiry = ExpiryOf(stored);
    const int64_t payload = static_cast<int64_t>(
        key.size() + (stored.size() >= kExpiryBytes ? stored.size() - kExpiryBytes : 0));
    if (expiry && *expiry <= now) {
      // Expired: never handed out; dropped here so the size estimate follows.
      if (auto s = store_->db->Delete(wo, key); s.ok()) Shrink(payload);
      continue;
    }
    if (std::string_view(key) > end) return Popped{std::move(key), std::nullopt};
    std::string value = expiry ? std::string(stored.substr(kExpiryBytes)) : std::string(stored);
    auto status = store_->db->Delete(wo, key);
    Shrink(payload);
    if (!status.ok()) {
      return Errorf("%s failed to delete entry from db, err: %s", name_, status.ToString());
    }
    return Popped{std::move(key), std::move(value)};
  }
  if (!it->status().ok()) {
    return Errorf("%s failed to get value of %s, err: %s", name_, prefix, it->status().ToString());
  }
  return std::optional<Popped>{};
}

Result<int64_t> Client::PurgeExpired() {
  std::lock_guard lock(store_->mu);
  if (!store_->db) return int64_t{0};
  const int64_t now = NowNanos(*clock_);
  rocksdb::WriteOptions wo;
  wo.sync = true;
  int64_t dropped = 0;
  std::unique_ptr<rocksdb::Iterator> it(store_->db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::string_view stored(it->value().data(), it->value().size());
    auto expiry = ExpiryOf(stored);
    if (!expiry || *expiry > now) continue;
    if (store_->db->Delete(wo, it->key()).ok()) {
      Shrink(static_cast<int64_t>(it->key().size() + stored.size() - kExpiryBytes));
      ++dropped;
    }
  }
  return dropped;
}

bool Client::ExceedMaxSize() const {
  return cfg_.MaxSize != 0 && store_->total_size.load() >= cfg_.MaxSize;
}

int64_t Client::TotalSize() const { return store_->total_size.load(); }

Result<int64_t> DirSize(const std::string& path) {
  std::error_code ec;
  int64_t total = 0;
  std::filesystem::recursive_directory_iterator it(path, ec), end;
  if (ec) return Errorf("%s", ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Errorf("%s", ec.message());
    if (!it->is_directory(ec)) {
      auto size = it->file_size(ec);
      if (!ec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

}  // namespace fq::output::outputbuffer
