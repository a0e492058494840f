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
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/output/outputbuffer/old_store.h"

namespace fq::output::outputbuffer {
namespace {

// Two record layouts, integers little-endian.
//
// A removal (and a record kept by an earlier version): crc32 (of everything after it), body
// length, then the body: kind, expiry (Unix nanoseconds), key length, key, value.
//
// A kept record: a head block, the value, the head block again and the record's end. The head
// block is crc32 (of everything after it in the block), head length, then the head: kind,
// expiry, key length, key, note length, note, value length, crc32 of the value. The end is the
// head block's length, the record's length and a mark. With its head under a checksum of its
// own, a record whose value is damaged or cut short is still known (its key and its note, which
// says what it holds); with the head repeated at its end, so is one whose start is damaged.
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBodyFixedBytes = 1 + 8 + 4;
constexpr uint8_t kPut = 1;
constexpr uint8_t kRemove = 2;
constexpr uint8_t kPutNoted = 3;
constexpr uint8_t kTrailer = 4;  // the head block repeated at a record's end
constexpr size_t kHeadFixedBytes = 1 + 8 + 4 + 4 + 4 + 4;
constexpr size_t kEndBytes = 4 + 4 + 4;
constexpr uint32_t kEndMark = 0x51464252;  // "RBFQ"
// Keys and notes are short; a head beyond this is no head, which keeps the search for the next
// readable record in a damaged stretch cheap.
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr std::string_view kSegmentSuffix = ".seg";
// Left by a store that closed its segments at a stop: without it, the newest segment's last
// record may be one a crash cut short while it was written (never kept, so nothing is lost).
constexpr std::string_view kClosedMarker = "CLOSED";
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

// crc32 of what follows it, the length of `body`, then `body`.
std::string Checked(std::string_view body) {
  std::string len;
  PutU32(len, static_cast<uint32_t>(body.size()));
  std::string out;
  out.reserve(kHeaderBytes + body.size());
  PutU32(out, utils::Crc32Ieee(len + std::string(body)));
  out += len;
  out += body;
  return out;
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
  return Checked(body);
}

std::string HeadBlock(uint8_t kind, int64_t expires, std::string_view key, std::string_view note,
                      std::string_view value) {
  std::string head;
  head.reserve(kHeadFixedBytes + key.size() + note.size());
  head.push_back(static_cast<char>(kind));
  PutU64(head, static_cast<uint64_t>(expires));
  PutU32(head, static_cast<uint32_t>(key.size()));
  head.append(key);
  PutU32(head, static_cast<uint32_t>(note.size()));
  head.append(note);
  PutU32(head, static_cast<uint32_t>(value.size()));
  PutU32(head, utils::Crc32Ieee(value));
  return Checked(head);
}

std::string EncodeNotedRecord(int64_t expires, std::string_view key, std::string_view note,
                              std::string_view value) {
  const std::string head = HeadBlock(kPutNoted, expires, key, note, value);
  const std::string tail = HeadBlock(kTrailer, expires, key, note, value);
  std::string rec;
  rec.reserve(head.size() + value.size() + tail.size() + kEndBytes);
  rec += head;
  rec += value;
  rec += tail;
  PutU32(rec, static_cast<uint32_t>(tail.size()));
  PutU32(rec, static_cast<uint32_t>(head.size() + value.size() + tail.size() + kEndBytes));
  PutU32(rec, kEndMark);
  return rec;
}

// A record's note on disk: its origin, a NUL, then the note its writer gave.
std::string JoinNote(std::string_view origin, std::string_view note) {
  if (origin.empty() && note.empty()) return {};
  std::string out(origin);
  out.push_back('\0');
  out.append(note);
  return out;
}
std::pair<std::string_view, std::string_view> SplitNote(std::string_view stored) {
  const size_t nul = stored.find('\0');
  if (nul == std::string_view::npos) return {{}, stored};
  return {stored.substr(0, nul), stored.substr(nul + 1)};
}

struct Decoded {
  uint8_t kind = 0;
  int64_t expires = 0;
  std::string_view key;
  std::string_view value;
  std::string_view note;
  size_t length = 0;  // of the whole record (beyond the bytes given when it is cut short)
  // False for a kept record whose head reads but whose value is damaged or cut short.
  bool whole = true;
};

// The body of the checked block at the start of `s` whose first byte is `kind`.
std::optional<std::string_view> CheckedBody(std::string_view s, uint8_t kind, size_t max_body) {
  if (s.size() < kHeaderBytes + 1 || static_cast<uint8_t>(s[kHeaderBytes]) != kind) {
    return std::nullopt;
  }
  const auto body_len = static_cast<size_t>(GetLE(s, 4, 4));
  if (body_len > max_body || s.size() - kHeaderBytes < body_len) return std::nullopt;
  if (utils::Crc32Ieee(s.substr(4, 4 + body_len)) != static_cast<uint32_t>(GetLE(s, 0, 4))) {
    return std::nullopt;
  }
  return s.substr(kHeaderBytes, body_len);
}

// A head block at the start of `s`: the record's facts, with `length` the block's, and the
// value's length and crc32.
struct Head {
  Decoded d;
  size_t block = 0;
  size_t value_len = 0;
  uint32_t value_crc = 0;
};
std::optional<Head> DecodeHead(std::string_view s, uint8_t kind) {
  auto body = CheckedBody(s, kind, kMaxHeadBytes);
  if (!body || body->size() < kHeadFixedBytes) return std::nullopt;
  Head h;
  h.d.kind = kind;
  h.d.expires = static_cast<int64_t>(GetLE(*body, 1, 8));
  size_t at = 9;
  const auto key_len = static_cast<size_t>(GetLE(*body, at, 4));
  at += 4;
  if (key_len > body->size() - kHeadFixedBytes) return std::nullopt;
  h.d.key = body->substr(at, key_len);
  at += key_len;
  const auto note_len = static_cast<size_t>(GetLE(*body, at, 4));
  at += 4;
  if (note_len != body->size() - kHeadFixedBytes - key_len) return std::nullopt;
  h.d.note = body->substr(at, note_len);
  at += note_len;
  h.value_len = static_cast<size_t>(GetLE(*body, at, 4));
  h.value_crc = static_cast<uint32_t>(GetLE(*body, at + 4, 4));
  h.block = kHeaderBytes + body->size();
  return h;
}

// The record at the start of `s`; nothing when none starts there. A kept record whose head
// reads comes back even when the rest is damaged or cut short (`whole` false). `resync`, when
// looking for the next record in a damaged stretch, skips the costly check of a long body of
// the older layout (one that long does not start there in all likelihood).
std::optional<Decoded> DecodeRecord(std::string_view s, bool resync = false) {
  if (s.size() <= kHeaderBytes) return std::nullopt;
  const auto kind = static_cast<uint8_t>(s[kHeaderBytes]);
  if (kind == kPutNoted) {
    auto h = DecodeHead(s, kPutNoted);
    if (!h) return std::nullopt;
    Decoded d = h->d;
    d.length = 2 * h->block + h->value_len + kEndBytes;
    d.whole = s.size() >= h->block + h->value_len &&
              utils::Crc32Ieee(s.substr(h->block, h->value_len)) == h->value_crc;
    if (d.whole) d.value = s.substr(h->block, h->value_len);
    return d;
  }
  if (kind != kPut && kind != kRemove) return std::nullopt;
  auto body = CheckedBody(s, kind, resync ? kMaxHeadBytes : std::numeric_limits<size_t>::max());
  if (!body || body->size() < kBodyFixedBytes) return std::nullopt;
  Decoded d;
  d.kind = kind;
  d.expires = static_cast<int64_t>(GetLE(*body, 1, 8));
  const auto key_len = static_cast<size_t>(GetLE(*body, 9, 4));
  if (key_len > body->size() - kBodyFixedBytes) return std::nullopt;
  d.key = body->substr(kBodyFixedBytes, key_len);
  d.value = body->substr(kBodyFixedBytes + key_len);
  d.length = kHeaderBytes + body->size();
  return d;
}

// A kept record known only by its end, which lies at `end` in `s` (the mark's last byte + 1):
// its facts, with `length` and the offset it starts at.
std::optional<std::pair<Decoded, size_t>> DecodeByEnd(std::string_view s, size_t end) {
  if (end < kEndBytes) return std::nullopt;
  const size_t block_len = static_cast<size_t>(GetLE(s, end - kEndBytes, 4));
  const size_t length = static_cast<size_t>(GetLE(s, end - 8, 4));
  if (block_len > end - kEndBytes || length > end) return std::nullopt;
  auto h = DecodeHead(s.substr(end - kEndBytes - block_len, block_len), kTrailer);
  if (!h || h->block != block_len || length != 2 * block_len + h->value_len + kEndBytes) {
    return std::nullopt;
  }
  Decoded d = h->d;
  d.kind = kPutNoted;
  d.length = length;
  d.whole = false;
  return std::pair<Decoded, size_t>{d, end - length};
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

  // Appends a record of key -> value (with its note) and indexes it in place of any earlier one.
  Result<void> Put(std::string_view key, std::string_view value, int64_t expires, bool sync,
                   std::string_view note = {}) {
    const std::string rec = EncodeNotedRecord(expires, key, note, value);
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
    if (!d || !d->whole || (d->kind != kPut && d->kind != kPutNoted)) {
      return Errorf("record at %d of %s is damaged", e.offset, path);
    }
    return std::string(d->value);
  }

  // What Load found damaged: a kept record whose lines are lost, and what to say of each
  // segment.
  struct DamagedRecord {
    std::string origin;
    std::string note;
    std::string segment;
  };
  struct Found {
    std::map<std::string, DamagedRecord> damaged;  // by key
    std::map<std::string, std::string> origins;    // of the records read whole, by key
    std::vector<std::string> warnings;
    int64_t damaged_found = 0;

    // A damaged record that is a copy of one still kept (the same origin) lost nothing.
    void DropCopies(const std::map<std::string, Entry, std::less<>>& live) {
      std::set<std::string> kept;
      for (const auto& [key, origin] : origins) {
        if (!origin.empty() && live.contains(key)) kept.insert(origin);
      }
      std::erase_if(damaged, [&](const auto& d) { return kept.contains(d.second.origin); });
    }
  };

  // Takes the folder's lock and rebuilds the index from the segments on disk. A damaged stretch
  // of a segment is skipped record by record: a record whose head reads (at its start or its
  // end) is known by its key and note and reported in `found` unless a later record removes or
  // replaces it; the records after the damage are read as usual.
  Result<void> Load(Found& found) {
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
    // The mark of a store closed at a stop goes at once: a crash of this run must not find it.
    const std::string marker = dir + "/" + std::string(kClosedMarker);
    const bool closed = std::filesystem::exists(marker, ec);
    if (closed) {
      ::unlink(marker.c_str());
      SyncDir();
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
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& [id, path] = files[i];
      auto bytes = ReadFile(path);
      if (!bytes) return bytes.error();
      if (auto read = ReadSegment(id, path, *bytes, closed, i + 1 == files.size(), found); !read) {
        return read;
      }
    }
    found.DropCopies(index);
    if (found.damaged_found > 0) {
      const auto lost = static_cast<int64_t>(found.damaged.size());
      found.warnings.push_back(Sprintf(
          "%d damaged records are lost, their lines counted as dropped; %d were taken before or "
          "copies of records still kept, and lose nothing",
          lost, found.damaged_found - lost));
    }
    Reclaim();
    return Ok();
  }

  // Indexes one segment's records; see Load. `closed`: the store was closed at a stop, so every
  // record in it had been kept.
  Result<void> ReadSegment(uint64_t id, const std::string& path, std::string_view s, bool closed,
                           bool newest, Found& found) {
    const size_t n = s.size();
    size_t pos = 0;
    size_t end_of_whole = 0;  // where the last whole record ends
    // The damaged records in order, and the unreadable bytes.
    struct Piece {
      std::string key;  // empty: bytes that hold no readable record
      size_t bytes = 0;
      size_t end = 0;
    };
    std::vector<Piece> pieces;
    while (pos < n) {
      std::string_view rest = s.substr(pos);
      if (auto d = DecodeRecord(rest)) {
        const size_t here = std::min(d->length, rest.size());
        if (d->whole) {
          Index(id, pos, *d, here, found);
          end_of_whole = pos + here;
        } else {
          Damaged(*d, path, found);
          pieces.push_back({std::string(d->key), here, pos + here});
        }
        pos += here;
        continue;
      }
      // Unreadable from here: the next record is where a head reads again. A kept record whose
      // start the damage took is found by its end.
      size_t next = pos + 1;
      while (next < n && !DecodeRecord(s.substr(next), /*resync=*/true)) ++next;
      size_t from = pos;
      for (size_t at = pos; at + 4 <= next; ++at) {
        if (GetLE(s, at, 4) != kEndMark) continue;
        auto by_end = DecodeByEnd(s, at + 4);
        if (!by_end || by_end->second < from) continue;
        if (by_end->second > from) pieces.push_back({"", by_end->second - from, by_end->second});
        Damaged(by_end->first, path, found);
        pieces.push_back({std::string(by_end->first.key), by_end->first.length, at + 4});
        from = at + 4;
      }
      if (next > from) pieces.push_back({"", next - from, next});
      pos = next;
    }
    // A stretch that cannot be read at the end goes (writing goes on in a new segment).
    if (end_of_whole < n && ::truncate(path.c_str(), static_cast<off_t>(end_of_whole)) != 0) {
      return Errorf("truncate %s: %s", path, ErrnoText(errno));
    }
    Segment& seg = segments[id];
    seg.bytes = static_cast<int64_t>(end_of_whole);
    disk_size += seg.bytes;
    // Only the last record of the newest segment can be one that a crash cut short while it was
    // written: it had not been kept (its lines were never let go), so nothing of it is lost.
    if (!closed && newest && !pieces.empty() && pieces.back().end == n) {
      found.warnings.push_back(Sprintf(
          "the last %d bytes of segment %s are a record the end of the last run left unfinished; "
          "it had not been kept and is cut off",
          pieces.back().bytes, path));
      if (!pieces.back().key.empty()) found.damaged.erase(pieces.back().key);
      pieces.pop_back();
    }
    int64_t records = 0, record_bytes = 0, unreadable = 0;
    for (const auto& p : pieces) {
      if (p.key.empty()) {
        unreadable += static_cast<int64_t>(p.bytes);
      } else {
        ++records;
        record_bytes += static_cast<int64_t>(p.bytes);
      }
    }
    found.damaged_found += records;
    std::string what;
    if (records > 0) what = Sprintf("%d damaged records (%d bytes) skipped", records, record_bytes);
    if (unreadable > 0) {
      if (!what.empty()) what += "; ";
      what += Sprintf("%d bytes that hold no readable record skipped", unreadable);
    }
    if (!what.empty()) {
      found.warnings.push_back(Sprintf("segment %s is damaged: %s", path, what));
    } else if (n == 0 && closed) {
      // A store closed at a stop leaves no empty segment.
      found.warnings.push_back(Sprintf(
          "segment %s is empty: the records it held are lost and could not be counted", path));
    }
    return Ok();
  }

  // A kept record that cannot be read: its key is live no more, and its note is reported.
  void Damaged(const Decoded& d, const std::string& path, Found& found) {
    if (auto it = index.find(d.key); it != index.end()) Drop(it);
    auto [origin, note] = SplitNote(d.note);
    found.damaged[std::string(d.key)] = DamagedRecord{std::string(origin), std::string(note), path};
    found.origins.erase(std::string(d.key));
  }

  // A whole record read at `offset` of segment `id`, `length` bytes of it in the segment.
  void Index(uint64_t id, size_t offset, const Decoded& d, size_t length, Found& found) {
    auto it = index.find(d.key);
    if (it != index.end()) Drop(it);
    // A later removal or replacement of a damaged record's key: it was delivered, or kept anew.
    found.damaged.erase(std::string(d.key));
    if (d.kind == kPutNoted) {
      found.origins[std::string(d.key)] = std::string(SplitNote(d.note).first);
    } else {
      found.origins.erase(std::string(d.key));
    }
    // Expired records are kept too: they leave through the expiry handler, so their owner
    // learns of them.
    if (d.kind == kPut || d.kind == kPutNoted) {
      Entry e{id,
              offset,
              static_cast<uint32_t>(length),
              d.expires,
              static_cast<int64_t>(d.key.size() + d.value.size()),
              {}};
      total_size += e.size;
      ++count;
      ++segments[id].live;
      index.emplace(std::string(d.key), std::move(e));
    }
  }

  void SyncDir() const {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    (void)::fsync(dfd);
    ::close(dfd);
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

  // Closes the store; `mark`: at a stop, after every record was kept, its folder is marked as
  // closed so that the next start knows none of its records was cut short by a crash (empty
  // segments, which hold nothing, go first: the next start takes an empty one for damage).
  void Close(bool mark) {
    if (mark && open && !memory && lock_fd >= 0 && Flush()) {
      for (auto it = segments.begin(); it != segments.end();) {
        if (it->second.bytes == 0 && it->second.live == 0 &&
            ::unlink(SegmentPath(it->first).c_str()) == 0) {
          if (it->first == active) CloseActive();
          it = segments.erase(it);
        } else {
          ++it;
        }
      }
      const std::string marker = dir + "/" + std::string(kClosedMarker);
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (synced) {
          SyncDir();
        } else {
          ::unlink(marker.c_str());
        }
      }
    }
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
  Store::Found found;
  {
    std::lock_guard lock(store_->mu);
    if (store_->open) return Ok();
    logger_->Debug("Output buffer client is started with path: %s, ttl: %v", cfg_.Path, cfg_.TTL);
    store_->memory = cfg_.Path.empty();
    store_->dir = cfg_.Path;
    store_->segment_limit =
        cfg_.MaxSize > 0 ? std::clamp<int64_t>(cfg_.MaxSize / 4, kMinSegmentBytes, kSegmentBytes)
                         : kSegmentBytes;
    if (!store_->memory) {
      if (auto loaded = store_->Load(found); !loaded) {
        store_->Close(/*mark=*/false);
        return Errorf("%s failed to open the underlying store, err: %v", name_, loaded.error());
      }
    }
    if (!store_->memory) store_->ImportOldStore(*logger_, name_);
    store_->open = true;
  }
  for (const auto& warning : found.warnings) logger_->Warn("%s: %s", name_, warning);
  if (on_damaged_) {
    for (const auto& [key, record] : found.damaged) {
      on_damaged_(key, record.note,
                  Errorf("%s read a damaged record %s in segment %s", name_, key, record.segment));
    }
  }
  return Ok();
}

Result<void> Client::Stop() {
  if (!store_) return Ok();
  std::lock_guard lock(store_->mu);
  if (!store_->open) return Ok();
  store_->Close(/*mark=*/true);
  return Ok();
}

Result<void> Client::Save(std::string_view key, std::string_view value, Duration ttl,
                          std::string_view origin, std::string_view note) {
  std::lock_guard lock(store_->mu);
  auto& s = *store_;
  if (!s.open) return Errorf("%s failed to save entry to db, err: %s", name_, "store is closed");
  const std::string stored_note = JoinNote(origin, note);
  if (kHeadFixedBytes + key.size() + stored_note.size() > kMaxHeadBytes) {
    return Errorf("%s failed to save entry to db, err: key and note of %d bytes are too long",
                  name_, key.size() + stored_note.size());
  }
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
  } else if (auto put = s.Put(key, value, expires, /*sync=*/true, stored_note); !put) {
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
void Client::OnDamaged(DamagedFn fn) { on_damaged_ = std::move(fn); }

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
