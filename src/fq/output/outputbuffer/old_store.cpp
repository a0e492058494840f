#include "fq/output/outputbuffer/old_store.h"

#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "fq/base/format.h"

namespace fq::output::outputbuffer {
// Named, so that its helpers stay apart from client.cpp's when both share a unity file.
namespace old_store_internal {

// The old store put each value's expiry (Unix nanoseconds, big-endian) in front of it. A value
// too short to hold one was written by something else: it is kept as is and never expires, as
// the old store returned it.
std::pair<std::string_view, int64_t> SplitExpiry(std::string_view stored) {
  constexpr size_t kExpiryBytes = 8;
  if (stored.size() < kExpiryBytes) return {stored, kNoExpiry};
  uint64_t u = 0;
  for (size_t i = 0; i < kExpiryBytes; ++i) u = (u << 8) | static_cast<uint8_t>(stored[i]);
  return {stored.substr(kExpiryBytes), static_cast<int64_t>(u)};
}

// RocksDB's own log goes nowhere: opening read-only must not create a LOG file.
class QuietLogger final : public rocksdb::Logger {
 public:
  QuietLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<prefix><digits><suffix>"
bool Numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() < prefix.size() + suffix.size()) return false;
  return AllDigits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace old_store_internal

bool HasOldStore(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir + "/CURRENT", ec);
}

bool IsOldStoreFile(std::string_view name) {
  using old_store_internal::Numbered;
  if (name == "CURRENT" || name == "IDENTITY" || name == "LOG") return true;
  return Numbered(name, "LOG.old.", "") || Numbered(name, "MANIFEST-", "") ||
         Numbered(name, "OPTIONS-", "") || Numbered(name, "OPTIONS-", ".dbtmp") ||
         Numbered(name, "", ".log") || Numbered(name, "", ".sst") || Numbered(name, "", ".ldb") ||
         Numbered(name, "", ".blob") || Numbered(name, "", ".dbtmp");
}

Result<int64_t> ReadOldStore(const std::string& dir, const OldRecordFn& fn) {
  rocksdb::Options options;
  options.create_if_missing = false;
  options.info_log = std::make_shared<old_store_internal::QuietLogger>();
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::OpenForReadOnly(options, dir, &raw);
  if (!status.ok()) return Errorf("open %s read-only: %s", dir, status.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);
  int64_t n = 0;
  Result<void> outcome = Ok();
  {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::string_view key(it->key().data(), it->key().size());
      std::string_view stored(it->value().data(), it->value().size());
      auto [value, expires] = old_store_internal::SplitExpiry(stored);
      if (auto r = fn(key, value, expires); !r) {
        outcome = std::unexpected(r.error());
        break;
      }
      ++n;
    }
    if (outcome && !it->status().ok()) {
      outcome = std::unexpected(Errorf("read %s: %s", dir, it->status().ToString()));
    }
  }
  (void)db->Close();
  if (!outcome) return outcome.error();
  return n;
}

Result<void> RemoveOldStore(const std::string& dir) {
  using old_store_internal::ErrnoText;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = f.path().filename().string();
    if (name != "CURRENT" && IsOldStoreFile(name)) names.push_back(std::move(name));
  }
  if (ec) return Errorf("list %s: %s", dir, ec.message());
  if (::unlink((dir + "/CURRENT").c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s/CURRENT: %s", dir, ErrnoText(errno));
  }
  // CURRENT's removal must reach the disk before the files it names go.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  Result<void> out = Ok();
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && out) {
      out = std::unexpected(Errorf("remove %s: %s", path, ErrnoText(errno)));
    }
  }
  return out;
}

}  // namespace fq::output::outputbuffer
