#include "fq/output/outputbuffer/old_store.h"

#include <fcntl.h>
#include <rocksdb/c.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/shared_library.h"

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

// RocksDB, loaded by the first old store found rather than linked: linked, its 150 static
// initialisers (option tables, statistics names) ran at every start, touching some 2 MB of its
// 5 MB of machine code, for a reader that runs once, after an upgrade. Its C functions the
// reader calls, typed by the library's own declarations. A read-only open writes nothing in the
// folder, not even the library's log.
struct RocksLibrary {
  decltype(&::rocksdb_options_create) options_create = nullptr;
  decltype(&::rocksdb_options_destroy) options_destroy = nullptr;
  decltype(&::rocksdb_open_for_read_only) open_for_read_only = nullptr;
  decltype(&::rocksdb_close) close = nullptr;
  decltype(&::rocksdb_readoptions_create) readoptions_create = nullptr;
  decltype(&::rocksdb_readoptions_destroy) readoptions_destroy = nullptr;
  decltype(&::rocksdb_create_iterator) create_iterator = nullptr;
  decltype(&::rocksdb_iter_destroy) iter_destroy = nullptr;
  decltype(&::rocksdb_iter_seek_to_first) iter_seek_to_first = nullptr;
  decltype(&::rocksdb_iter_valid) iter_valid = nullptr;
  decltype(&::rocksdb_iter_next) iter_next = nullptr;
  decltype(&::rocksdb_iter_key) iter_key = nullptr;
  decltype(&::rocksdb_iter_value) iter_value = nullptr;
  decltype(&::rocksdb_iter_get_error) iter_get_error = nullptr;
  decltype(&::rocksdb_free) free_error = nullptr;
};

Result<const RocksLibrary*> LoadRocks() {
  static RocksLibrary lib;
  SharedLibrary so(FQ_ROCKSDB_SONAME);
  so.Bind(lib.options_create, "rocksdb_options_create");
  so.Bind(lib.options_destroy, "rocksdb_options_destroy");
  so.Bind(lib.open_for_read_only, "rocksdb_open_for_read_only");
  so.Bind(lib.close, "rocksdb_close");
  so.Bind(lib.readoptions_create, "rocksdb_readoptions_create");
  so.Bind(lib.readoptions_destroy, "rocksdb_readoptions_destroy");
  so.Bind(lib.create_iterator, "rocksdb_create_iterator");
  so.Bind(lib.iter_destroy, "rocksdb_iter_destroy");
  so.Bind(lib.iter_seek_to_first, "rocksdb_iter_seek_to_first");
  so.Bind(lib.iter_valid, "rocksdb_iter_valid");
  so.Bind(lib.iter_next, "rocksdb_iter_next");
  so.Bind(lib.iter_key, "rocksdb_iter_key");
  so.Bind(lib.iter_value, "rocksdb_iter_value");
  so.Bind(lib.iter_get_error, "rocksdb_iter_get_error");
  so.Bind(lib.free_error, "rocksdb_free");
  if (auto done = so.Done(); !done) return done.error();
  return &lib;
}

// The error text the library handed over (freed here), as its status told it.
std::string TakeError(const RocksLibrary& lib, char* error) {
  std::string text(error);
  lib.free_error(error);
  return text;
}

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
  using old_store_internal::TakeError;
  static const Result<const old_store_internal::RocksLibrary*> loaded =
      old_store_internal::LoadRocks();
  if (!loaded) return Errorf("open %s read-only: %v", dir, loaded.error());
  const auto& lib = **loaded;
  rocksdb_options_t* options = lib.options_create();
  char* error = nullptr;
  rocksdb_t* db = lib.open_for_read_only(options, dir.c_str(), 0, &error);
  lib.options_destroy(options);
  if (error != nullptr) return Errorf("open %s read-only: %s", dir, TakeError(lib, error));
  int64_t n = 0;
  Result<void> outcome = Ok();
  rocksdb_readoptions_t* read = lib.readoptions_create();
  rocksdb_iterator_t* it = lib.create_iterator(db, read);
  for (lib.iter_seek_to_first(it); lib.iter_valid(it) != 0; lib.iter_next(it)) {
    size_t key_size = 0, stored_size = 0;
    const char* key_data = lib.iter_key(it, &key_size);
    const char* stored_data = lib.iter_value(it, &stored_size);
    auto [value, expires] = old_store_internal::SplitExpiry({stored_data, stored_size});
    if (auto r = fn({key_data, key_size}, value, expires); !r) {
      outcome = std::unexpected(r.error());
      break;
    }
    ++n;
  }
  if (outcome) {
    lib.iter_get_error(it, &error);
    if (error != nullptr) {
      outcome = std::unexpected(Errorf("read %s: %s", dir, TakeError(lib, error)));
    }
  }
  lib.iter_destroy(it);
  lib.readoptions_destroy(read);
  lib.close(db);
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
