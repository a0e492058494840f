#include "fq/output/outputbuffer/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/output/outputbuffer/old_store.h"

namespace fq::output::outputbuffer {
namespace {

// A record: crc32 (of everything after it), body length, then the body: kind, expiry (Unix
// nanoseconds), key length, key, value. Integers are little-endian.
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBodyFixedBytes = 1 + 8 + 4;
constexpr uint8_t kPut = 1;
constexpr uint8_t kRemove = 2;
constexpr std::string_view kSegmentSuffix = ".seg";
// A segment is closed for writing at this size; a smaller limit keeps a small buffer from
// holding much space in records already taken.
constexpr int64_t kSegmentBytes = 4 << 20;
constexpr int64_t kMinSegmentBytes = 64 << 10;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetLE(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string EncodeRecord(uint8_t kind, int64_t expires, std::string_view key,
                         std::string_view value) {
  std::string body;
  body.reserve(kBodyFixedBytes + key.size() + value.size());
  body.push_back(static_cast<char>(kind));
  PutU64(body, static_cast<uint64_t>(expires));
  PutU32(body, static_cast<uint32_t>(key.size()));
  body.append(key);
  body.append(value);
  std::string rec;
  rec.reserve(kHeaderBytes + body.size());
  std::string len;
  PutU32(len, static_cast<uint32_t>(body.size()));
  PutU32(rec, utils::Crc32Ieee(len + body));
  rec += len;
  rec += body;
  return rec;
}

struct Decoded {
  uint8_t kind = 0;
  int64_t expires = 0;
  std::string_view key;
  std::string_view value;
  size_t length = 0;  // of the whole record
};

// The record at the start of `s`; nothing when it is cut short or does not check out.
std::optional<Decoded> DecodeRecord(std::string_view s) {
  if (s.size() < kHeaderBytes) return std::nullopt;
  const auto crc = static_cast<uint32_t>(GetLE(s, 0, 4));
  const auto body_len = static_cast<size_t>(GetLE(s, 4, 4));
  if (body_len < kBodyFixedBytes || s.size() - kHeaderBytes < body_len) return std::nullopt;
  if (utils::Crc32Ieee(s.substr(4, 4 + body_len)) != crc) return std::nullopt;
  std::string_view body = s.substr(kHeaderBytes, body_len);
  Decoded d;
  d.kind = static_cast<uint8_t>(body[0]);
  d.expires = static_cast<int64_t>(GetLE(body, 1, 8));
  const auto key_len = static_cast<size_t>(GetLE(body, 9, 4));
  if ((d.kind != kPut && d.kind != kRemove) || key_len > body_len - kBodyFixedBytes) {
    return std::nullopt;
  }
  d.key = body.substr(kBodyFixedBytes, key_len);
  d.value = body.substr(kBodyFixedBytes + key_len);
  d.length = kHeaderBytes + body_len;
  return d;
}

int64_t NowNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool WriteAll(int fd, std::string_view bytes, off_t at, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

struct Client::Store {
  struct Entry {
    uint64_t segment = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    int64_t expires = 0;
    int64_t size = 0;   // key and value
    std::string value;  // only for a store held in memory
  };
  struct Segment {
    int64_t bytes = 0;
    int64_t live = 0;
  };

  mutable std::mutex mu;
  bool open = false;
  bool memory = false;
  std::string dir;
  int64_t segment_limit = kSegmentBytes;
  std::map<std::string, Entry, std::less<>> index;
  std::map<uint64_t, Segment> segments;
  uint64_t active = 0;
  int active_fd = -1;
  int lock_fd = -1;       // one client per folder, in this process or another
  bool unsynced = false;  // the active segment holds records written without a sync
  std::atomic<int64_t> total_size{0};
  std::atomic<int64_t> disk_size{0};
  std::atomic<int64_t> count{0};

  std::string SegmentPath(uint64_t id) const {
    return Sprintf("%s/%016d%s", dir, static_cast<int64_t>(id), kSegmentSuffix);
  }

  void CloseActive() {
    if (active_fd >= 0) ::close(active_fd);
    active_fd = -1;
  }

  // Syncs the active segment when records were written to it without a sync.
  Result<void> Flush() {
    if (!unsynced || active_fd < 0) return Ok();
    if (::fdatasync(active_fd) != 0)
      return Errorf("sync %s: %s", SegmentPath(active), ErrnoText(errno));
    unsynced = false;
    return Ok();
  }

  // Starts a new segment for writing.
  Result<void> Roll() {
    if (auto flushed = Flush(); !flushed) return flushed.error();
    CloseActive();
    const uint64_t id = segments.empty() ? 1 : segments.rbegin()->first + 1;
    const std::string path = SegmentPath(id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("create %s: %s", path, ErrnoText(errno));
    // The new name must survive a crash with the records written to it.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
      const int err = errno;
      if (dfd >= 0) ::close(dfd);
      ::close(fd);
      ::unlink(path.c_str());
      return Errorf("sync %s: %s", dir, ErrnoText(err));
    }
    ::close(dfd);
    segments[id] = Segment{};
    active = id;
    active_fd = fd;
    return Ok();
  }

  // Appends a record and syncs it; where it went. A write the disk refuses is cut off again, so
  // the segment holds only whole records. Without `sync` the record reaches the disk with a
  // later Flush, or when the segment is rolled.
  Result<std::pair<uint64_t, uint64_t>> Append(const std::string& rec, bool sync = true) {
    if (active_fd < 0 || (segments[active].bytes > 0 &&
                          segments[active].bytes + static_cast<int64_t>(rec.size()) >
                              segment_limit)) {
      if (auto rolled = Roll(); !rolled) return rolled.error();
    }
    Segment& seg = segments[active];
    const auto at = static_cast<off_t>(seg.bytes);
    int err = 0;
    bool ok = WriteAll(active_fd, rec, at, err);
    if (ok && sync && ::fdatasync(active_fd) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      // After a failed sync the file's cached pages cannot be trusted: the segment is cut back
      // and closed, and the next record starts a new one.
      if (::ftruncate(active_fd, at) != 0) {
        CloseActive();
      } else if (err != ENOSPC && err != EDQUOT && err != EFBIG) {
        CloseActive();
      }
      return Errorf("write %s: %s", SegmentPath(active), ErrnoText(err));
    }
    seg.bytes += static_cast<int64_t>(rec.size());
    disk_size += static_cast<int64_t>(rec.size());
    unsynced = unsynced || !sync;
    return std::pair<uint64_t, uint64_t>{active, static_cast<uint64_t>(at)};
  }

  // Appends a record of key -> value and indexes it in place of any earlier one.
  Result<void> Put(std::string_view key, std::string_view value, int64_t expires, bool sync) {
    const std::string rec = EncodeRecord(kPut, expires, key, value);
    auto at = Append(rec, sync);
    if (!at) return at.error();
    Entry e{at->first, at->second, static_cast<uint32_t>(rec.size()), expires,
            static_cast<int64_t>(key.size() + value.size()), {}};
    ++segments[e.segment].live;
    if (auto old = index.find(key); old != index.end()) Drop(old);
    total_size += e.size;
    ++count;
    index.emplace(std::string(key), std::move(e));
    return Ok();
  }

  // Forgets an entry (its record stays until its segment goes).
  void Drop(std::map<std::string, Entry, std::less<>>::iterator it) {
    if (!memory) {
      auto seg = segments.find(it->second.segment);
      if (seg != segments.end()) --seg->second.live;
    }
    total_size -= it->second.size;
    --count;
    index.erase(it);
  }

  // Deletes the oldest segments while nothing in them is live. A segment holds removals of keys
  // in older segments, so segments go oldest first: one never outlives a removal it needs.
  void Reclaim() {
    if (memory) return;
    while (!segments.empty()) {
      auto oldest = segments.begin();
      if (oldest->second.live > 0) break;
      if (::unlink(SegmentPath(oldest->first).c_str()) != 0 && errno != ENOENT) break;
      if (oldest->first == active) CloseActive();
      disk_size -= oldest->second.bytes;
      segments.erase(oldest);
    }
  }

  Result<std::string> ReadValue(const Entry& e) const {
    if (memory) return e.value;
    const std::string path = SegmentPath(e.segment);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
    std::string rec(e.length, '\0');
    size_t got = 0;
    while (got < rec.size()) {
      ssize_t n = ::pread(fd, rec.data() + got, rec.size() - got,
                          static_cast<off_t>(e.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return Errorf("read %s: %s", path, ErrnoText(err));
      }
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    auto d = DecodeRecord(rec);
    if (!d || d->kind != kPut) return Errorf("record at %d of %s is damaged", e.offset, path);
    return std::string(d->value);
  }

  // Takes the folder's lock and rebuilds the index from the segments on disk.
  Result<void> Load() {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("create %s: %s", dir, ec.message());
    const std::string lock_path = dir + "/LOCK";
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return Errorf("open %s: %s", lock_path, ErrnoText(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      return Errorf("lock %s: %s (another output buffer uses the folder)", lock_path,
                    ErrnoText(errno));
    }
    std::vector<std::pair<uint64_t, std::string>> files;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = f.path().filename().string();
      if (name.size() <= kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) continue;
      const std::string digits = name.substr(0, name.size() - kSegmentSuffix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      files.emplace_back(std::stoull(digits), f.path().string());
    }
    if (ec) return Errorf("list %s: %s", dir, ec.message());
    std::sort(files.begin(), files.end());
    for (const auto& [id, path] : files) {
      auto bytes = ReadFile(path);
      if (!bytes) return bytes.error();
      std::string_view rest = *bytes;
      uint64_t offset = 0;
      Segment& seg = segments[id];
      while (auto d = DecodeRecord(rest)) {
        auto it = index.find(d->key);
        if (it != index.end()) Drop(it);
        // Expired records are kept too: they leave through the expiry handler, so their owner
        // learns of them.
        if (d->kind == kPut) {
          Entry e{id, offset, static_cast<uint32_t>(d->length), d->expires,
                  static_cast<int64_t>(d->key.size() + d->value.size()), {}};
          total_size += e.size;
          ++count;
          ++seg.live;
          index.emplace(std::string(d->key), std::move(e));
        }
        offset += d->length;
        rest.remove_prefix(d->length);
      }
      // A record cut short by a crash is never a whole record: it goes, and no record follows
      // it (writing goes on in a new segment).
      if (!rest.empty() && ::truncate(path.c_str(), static_cast<off_t>(offset)) != 0) {
        return Errorf("truncate %s: %s", path, ErrnoText(errno));
      }
      seg.bytes = static_cast<int64_t>(offset);
      disk_size += seg.bytes;
    }
    Reclaim();
    return Ok();
  }

  // Carries the records of a database that the earlier, RocksDB-based store left in the folder
  // over into the segments (keys, values and expiries as they were), syncs them, and deletes the
  // database's files. When that fails it is logged, the records copied this time are forgotten
  // again and the old files stay as they are: the store opens all the same, and the next start
  // tries again.
  void ImportOldStore(runtime::Logger& log, const std::string& name) {
    if (!HasOldStore(dir)) return;
    std::vector<std::string> copied_keys;
    auto copied = ReadOldStore(
        dir, [&](std::string_view key, std::string_view value, int64_t expires) -> Result<void> {
          if (auto put = Put(key, value, expires, /*sync=*/false); !put) return put.error();
          copied_keys.emplace_back(key);
          return Ok();
        });
    if (copied) {
      if (auto flushed = Flush(); !flushed) copied = flushed.error();
    }
    if (!copied) {
      for (const auto& key : copied_keys) {
        if (auto it = index.find(key); it != index.end()) Drop(it);
      }
      Reclaim();
      log.Error(
          "%s could not take over the records of the earlier store in %s, its files are "
          "left in place: %v",
          name, dir, copied.error());
      return;
    }
    if (auto removed = RemoveOldStore(dir); !removed) {
      log.Error("%s could not remove the earlier store's files in %s: %v", name, dir,
                removed.error());
    }
    log.Info("%s migrated %d records from the earlier store in %s", name, *copied, dir);
  }

  void Close() {
    CloseActive();
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    unsynced = false;
    index.clear();
    segments.clear();
    total_size = 0;
    disk_size = 0;
    count = 0;
    open = false;
  }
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
  if (auto size = DirSize(cfg.Path); !size) {
    c->logger_->Debug("Error querying dir size for %s, err: %v", cfg.Path, size.error());
  }
  return c;
}

Client::~Client() { (void)Stop(); }

bool Client::running() const {
  std::lock_guard lock(store_->mu);
  return store_->open;
}

Result<void> Client::Start() {
  std::lock_guard lock(store_->mu);
  if (store_->open) return Ok();
  logger_->Debug("Output buffer client is started with path: %s, ttl: %v", cfg_.Path, cfg_.TTL);
  store_->memory = cfg_.Path.empty();
  store_->dir = cfg_.Path;
  store_->segment_limit =
      cfg_.MaxSize > 0 ? std::clamp<int64_t>(cfg_.MaxSize / 4, kMinSegmentBytes, kSegmentBytes)
                       : kSegmentBytes;
  if (!store_->memory) {
    if (auto loaded = store_->Load(); !loaded) {
      store_->Close();
      return Errorf("%s failed to open the underlying store, err: %v", name_, loaded.error());
    }
  }
  if (!store_->memory) store_->ImportOldStore(*logger_, name_);
  store_->open = true;
  return Ok();
}

Result<void> Client::Stop() {
  if (!store_) return Ok();
  std::lock_guard lock(store_->mu);
  if (!store_->open) return Ok();
  store_->Close();
  return Ok();
}

Result<void> Client::Save(std::string_view key, std::string_view value, Duration ttl) {
  std::lock_guard lock(store_->mu);
  auto& s = *store_;
  if (!s.open) return Errorf("%s failed to save entry to db, err: %s", name_, "store is closed");
  const int64_t expires =
      NowNanos(*clock_) + std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
  if (s.memory) {
    Store::Entry e;
    e.expires = expires;
    e.size = static_cast<int64_t>(key.size() + value.size());
    e.value = std::string(value);
    if (auto old = s.index.find(key); old != s.index.end()) s.Drop(old);
    s.total_size += e.size;
    ++s.count;
    s.index.emplace(std::string(key), std::move(e));
  } else if (auto put = s.Put(key, value, expires, /*sync=*/true); !put) {
    return Errorf("%s failed to save entry to db, err: %v", name_, put.error());
  }
  s.Reclaim();
  return Ok();
}

Result<void> Client::Delete(std::string_view key) {
  std::lock_guard lock(store_->mu);
  auto& s = *store_;
  if (!s.open) {
    return Errorf("%s failed to delete entry from db, err: %s", name_, "store is closed");
  }
  auto it = s.index.find(key);
  if (it == s.index.end()) return Ok();
  s.Drop(it);
  Result<void> written = Ok();
  if (!s.memory) {
    // When this removal cannot be written, the segment holding the key still goes once the
    // rest of it is taken; until then a later client may find the key again.
    if (auto at = s.Append(EncodeRecord(kRemove, 0, key, {})); !at) {
      written = Errorf("%s failed to delete entry from db, err: %v", name_, at.error());
    }
  }
  s.Reclaim();
  return written;
}

Result<std::optional<Popped>> Client::PeekMin(std::string_view prefix, std::string_view end) {
  std::vector<std::pair<std::string, std::string>> expired;
  Result<std::optional<Popped>> out = std::optional<Popped>{};
  {
    std::lock_guard lock(store_->mu);
    auto& s = *store_;
    if (!s.open) {
      return Errorf("%s failed to get value of %s, err: %s", name_, prefix, "store is closed");
    }
    const int64_t now = NowNanos(*clock_);
    auto it = s.index.lower_bound(prefix);
    while (it != s.index.end() && std::string_view(it->first).starts_with(prefix)) {
      if (it->second.expires <= now) {
        // Expired: never handed out; its record is dead and needs no removal of its own.
        if (on_expired_) {
          if (auto value = s.ReadValue(it->second)) expired.emplace_back(it->first, *value);
        }
        s.Drop(it++);
        continue;
      }
      if (std::string_view(it->first) > end) {
        out = std::optional<Popped>(Popped{it->first, std::nullopt});
        break;
      }
      auto value = s.ReadValue(it->second);
      if (!value) {
        out = Errorf("%s failed to get value of %s, err: %v", name_, it->first, value.error());
        break;
      }
      out = std::optional<Popped>(Popped{it->first, std::move(*value)});
      break;
    }
    s.Reclaim();
  }
  for (const auto& [key, value] : expired) on_expired_(key, value);
  return out;
}

Result<std::optional<Popped>> Client::PopMin(std::string_view prefix, std::string_view end) {
  auto got = PeekMin(prefix, end);
  if (!got || !*got || !(*got)->value) return got;
  if (auto removed = Delete((*got)->key); !removed) return removed.error();
  return got;
}

Result<int64_t> Client::PurgeExpired() {
  std::vector<std::pair<std::string, std::string>> expired;
  int64_t dropped = 0;
  {
    std::lock_guard lock(store_->mu);
    auto& s = *store_;
    if (!s.open) return int64_t{0};
    const int64_t now = NowNanos(*clock_);
    for (auto it = s.index.begin(); it != s.index.end();) {
      if (it->second.expires <= now) {
        if (on_expired_) {
          if (auto value = s.ReadValue(it->second)) expired.emplace_back(it->first, *value);
        }
        s.Drop(it++);
        ++dropped;
      } else {
        ++it;
      }
    }
    s.Reclaim();
  }
  for (const auto& [key, value] : expired) on_expired_(key, value);
  return dropped;
}

void Client::OnExpired(ExpiredFn fn) { on_expired_ = std::move(fn); }

bool Client::ExceedMaxSize() const {
  return cfg_.MaxSize != 0 && store_->total_size.load() >= cfg_.MaxSize;
}

int64_t Client::TotalSize() const { return store_->total_size.load(); }
int64_t Client::DiskSize() const { return store_->disk_size.load(); }
int64_t Client::Count() const { return store_->count.load(); }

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
