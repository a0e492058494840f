#include "fq/ingest/file/seeker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/ingest/file/paths.h"

namespace fq::ingest::file {
namespace {

// Local time as 2006-01-02T15:04:05.000Z (the letter is literal).
std::string FormatCreated(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return Sprintf("%s.%03dZ", buf, ms < 0 ? ms + 1000 : ms);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

// Reads up to `n` bytes from offset 0; fewer when the file is shorter.
std::string ReadPrefix(int fd, int64_t n) {
  std::string buf(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error(ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("%s is %s, not a regular file, and is not read", path, KindOf(st.st_mode));
  }
  return fd;
}

Seeker::Identity Seeker::IdentityOf(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &stx) != 0) return {};
  Identity id;
  id.dev = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  id.ino = stx.stx_ino;
  if (stx.stx_mask & STATX_BTIME) {
    id.born_sec = stx.stx_btime.tv_sec;
    id.born_nsec = stx.stx_btime.tv_nsec;
    id.has_born = true;
  }
  id.known = true;
  return id;
}

cursor::FileIdentity Seeker::FileOf() const {
  if (!identity_.known) return {};
  cursor::FileIdentity f;
  f.Device = identity_.dev;
  f.Inode = identity_.ino;
  if (fingerprint_size_ >= 0) {
    f.Fingerprint = fingerprint_;
    f.FingerprintSize = fingerprint_size_;
  }
  return f;
}

bool Seeker::FingerprintMatches(int fd) const {
  if (fingerprint_size_ < 0) return true;  // none taken: nothing to tell the files apart by
  const std::string prefix = ReadPrefix(fd, fingerprint_size_);
  return static_cast<int64_t>(prefix.size()) == fingerprint_size_ &&
         cursor::Fingerprint(prefix) == fingerprint_;
}

// A file shorter than the fingerprint's reach is fingerprinted again as it grows, so the
// stored fingerprint always covers as much of the file's start as there is, up to the reach.
void Seeker::UpdateFingerprint(int fd, int64_t size) {
  if (fingerprint_size_ >= cursor::kFingerprintSize || size <= fingerprint_size_) return;
  const std::string prefix = ReadPrefix(fd, std::min(size, cursor::kFingerprintSize));
  fingerprint_ = cursor::Fingerprint(prefix);
  fingerprint_size_ = static_cast<int64_t>(prefix.size());
}

SeekerOption WithInitialSeekLookback(int64_t n) {
  return [n](Seeker& s) {
    const int64_t at = s.position_.load();
    if (n < at) {
      s.initial_skip_.store(at - n);
      s.position_.store(at - n);
    } else {
      s.initial_skip_.store(0);
      s.position_.store(0);
    }
  };
}

Seeker::Seeker(const SeekerRuntime& runtime, std::string path, bool persisting,
               std::shared_ptr<cursor::Provider> store, const std::vector<SeekerOption>& options)
    : persisting_(persisting && store != nullptr),
      store_(std::move(store)),
      adjuster_(pace::NewAdjuster(runtime)),
      logger_(runtime.Logger()),
      clock_(runtime.GetClock()),
      vars_(runtime.GetVars()),
      path_(CleanPath(path)),
      created_(runtime.GetClock().Now()),
      created_text_(FormatCreated(created_)) {
  if (path != path_) given_path_ = std::move(path);
  const int64_t at = InitialPosition();
  position_.store(at);
  initial_skip_.store(at);
  for (const auto& option : options) option(*this);
}

// The stored position, when it belongs to the file now at the path. A stored cursor of a file
// that rotation replaced while the agent was down keeps its position and identity, so the first
// read finishes that file where it was left (when it is still in its folder) and then reads the
// file now at the path from its start. A file rewritten in place is read from its start.
// A position that is none in its file (below -1, which stands for the file's end, or past the
// end of the file it belongs to) is damaged state: the file is read as one the store does not
// hold, from its start, and the position is replaced, so the bad one is never written back.
int64_t Seeker::StoredPosition() {
  const cursor::Cursor stored = store_->GetCursor(path_, kFileSourceType);
  if (stored.position < -1) return RefuseStored(stored.position, "negative");
  std::optional<int64_t> size;
  const int64_t at = PositionFrom(stored, &size);
  if (size && at > *size) {
    return RefuseStored(at, Sprintf("beyond the end of the file (%d bytes)", *size));
  }
  return at;
}

int64_t Seeker::RefuseStored(int64_t position, std::string_view why) {
  logger_.Warn(
      "Cursor file %q holds position %d for %s, which is %s: the file is read from its start, as "
      "one without a stored cursor",
      store_->save_path(), position, path_, why);
  identity_ = {};
  fingerprint_.clear();
  fingerprint_size_ = -1;
  store_->SetCursor(path_, kFileSourceType, cursor::Cursor{});
  return 0;
}

SeekerOption WithHandedOverPosition(cursor::Cursor at) {
  return [at = std::move(at)](Seeker& s) {
    const int64_t position = s.PositionFrom(at);
    s.position_.store(position);
    s.initial_skip_.store(position);
  };
}

SeekerOption WithWholeReads() {
  return [](Seeker& s) { s.block_bytes_ = SIZE_MAX; };
}

int64_t Seeker::PositionFrom(const cursor::Cursor& stored, std::optional<int64_t>* size) {
  if (!stored.file.known()) {
    // Kept before identities were stored: the position is the file's at the path.
    if (size != nullptr) {
      if (auto fd = OpenRegularFile(path_)) {
        struct stat st {};
        if (::fstat(*fd, &st) == 0) *size = st.st_size;
        ::close(*fd);
      }
    }
    return stored.position;
  }
  Identity saved;
  saved.dev = stored.file.Device;
  saved.ino = stored.file.Inode;
  saved.known = true;
  identity_ = saved;
  if (!stored.file.Fingerprint.empty()) {
    fingerprint_ = stored.file.Fingerprint;
    fingerprint_size_ = stored.file.FingerprintSize;
  }
  auto fd = OpenRegularFile(path_);
  if (!fd) return stored.position;  // checked again when the file is first read
  const Identity current = IdentityOf(*fd, "", AT_EMPTY_PATH);
  int64_t at = stored.position;
  if (current == saved) {
    identity_ = current;
    if (!FingerprintMatches(*fd)) {
      logger_.Info(
          "File %s was rewritten since its cursor was stored, so it is read from its start", path_);
      fingerprint_size_ = -1;
      fingerprint_.clear();
      at = 0;
    }
  } else {
    logger_.Info(
        "File %s is not the file its cursor was stored for, so it is read from its start once the "
        "previous file's rest is read",
        path_);
  }
  struct stat st {};
  if (::fstat(*fd, &st) == 0) {
    file_size_.store(st.st_size);
    if (size != nullptr && current == saved) *size = st.st_size;
  }
  ::close(*fd);
  return at;
}

int64_t Seeker::InitialPosition() {
  if (persisting_) return StoredPosition();
  auto opened = OpenRegularFile(path_);
  if (!opened) {
    logger_.Error("Can not open the file %s so cursor will start from 0, err: %v", path_,
                  opened.error());
    return 0;
  }
  const int fd = *opened;
  auto close_file = [&] {
    if (::close(fd) != 0)
      logger_.Error("Unable to close file %q, err: %v", path_, ErrnoText(errno));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    logger_.Error("Can not read the file's stats: %s so cursor will start from 0, err: %v", path_,
                  ErrnoText(errno));
    close_file();
    return 0;
  }
  Duration limit{0};
  if (auto text = vars_.Get("FQ_FRESH_FILE_AGE_LIMIT"); !text.empty()) {
    if (auto parsed = ParseDuration(text)) {
      limit = *parsed;
    } else {
      logger_.Warn(
          "FQ_FRESH_FILE_AGE_LIMIT: %q is not valid duration. will use default age limit %v", text,
          Duration{0});
    }
  }
  const WallTime modified{std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // A modification time ahead of the clock (skew) counts as just written, not as older.
  const Duration age =
      std::max(Duration{0}, std::chrono::duration_cast<Duration>(clock_.Now() - modified));
  int64_t at = 0;
  file_size_.store(st.st_size);
  if (age >= limit) {
    at = st.st_size;
  } else {
    logger_.Debug("File is fresh so seeker will start cursor from 0. file: %q, age: %v", path_,
                  age);
  }
  identity_ = IdentityOf(fd, "", AT_EMPTY_PATH);
  close_file();
  return at;
}

void Seeker::Start() {
  logger_.Debug("Seeker %q will ignore first %d bytes", Name(), initial_skip_.load());
}

int64_t Chunk::size() const {
  int64_t n = 0;
  for (const Value& b : blocks) n += static_cast<int64_t>(b.AsBytesView()->size());
  return n;
}

std::vector<Value> Seeker::ReadAt(int fd, int64_t n) {
  if (n <= 0) return {};
  const int64_t at = position_.load();
  if (at < 0) return {};
  // The blocks are filled by the read itself, in one call where it can: not cleared first and
  // not copied afterwards.
  const auto want = static_cast<size_t>(n);
  const size_t block = std::min(block_bytes_, want);
  const size_t count = (want + block - 1) / block;
  std::vector<Value> blocks;
  std::vector<iovec> iov(count);
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = std::min(block, want - i * block);
    char* data = nullptr;
    blocks.push_back(Value::BytesToFill(size, &data));
    iov[i] = iovec{data, size};
  }
  size_t got = 0;
  size_t first = 0;  // the first block not yet full
  while (got < want) {
    const int parts = static_cast<int>(std::min<size_t>(count - first, IOV_MAX));
    const ssize_t r = ::preadv(fd, iov.data() + first, parts, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    for (size_t left = static_cast<size_t>(r); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  // A file cut short meanwhile: only what was read is kept.
  const size_t full = got / block, rest = got % block;
  if (full < blocks.size()) {
    if (rest > 0) {
      Value& last = blocks[full];
      const std::string_view read = last.AsBytesView()->substr(0, rest);
      if (!last.OverwriteBytes(read)) last = Value::Bytes(read);
      blocks.resize(full + 1);
    } else {
      blocks.resize(full);
    }
  }
  position_.fetch_add(static_cast<int64_t>(got));
  return blocks;
}

// The previous file: the resolved path when it still names it, else a file of the same
// identity (and fingerprint, when one was taken) in the same folder, renamed by rotation;
// empty when it is gone.
std::string Seeker::FindPrevious() const {
  const std::string& where = source_path_.empty() ? path_ : source_path_;
  if (!identity_.known) return where;
  auto is_previous = [&](const std::string& candidate) {
    if (!(IdentityOf(AT_FDCWD, candidate.c_str(), 0) == identity_)) return false;
    auto fd = OpenRegularFile(candidate);
    if (!fd) return false;
    const bool same = FingerprintMatches(*fd);
    ::close(*fd);
    return same;
  };
  if (is_previous(where)) return where;
  const auto dir = std::filesystem::path(where).parent_path();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_ino != identity_.ino) continue;
    auto candidate = (dir / e->d_name).string();
    if (is_previous(candidate)) {
      found = std::move(candidate);
      break;
    }
  }
  ::closedir(d);
  return found;
}

Result<std::vector<Value>> Seeker::Drain(int64_t share) {
  if (logger_.TraceOn()) {
    logger_.Trace("Starting to drain %s, src_path = %s, src_inode = %d", path_, drain_path_,
                  file_number_);
  }
  if (drain_path_.empty()) return std::vector<Value>();  // the previous file is gone
  struct stat st {};
  if (::stat(drain_path_.c_str(), &st) != 0) {
    return std::unexpected(
        Errorf("failed to get size of %s, err: %v", drain_path_, ErrnoText(errno)));
  }
  const int64_t size = st.st_size;
  if (position_.load() >= size) {
    if (logger_.TraceOn())
      logger_.Trace("Already read all content of %s. No need to drain.", drain_path_);
    return std::vector<Value>();
  }
  auto opened = OpenRegularFile(CleanPath(drain_path_));
  if (!opened) {
    return std::unexpected(Errorf("failed to open file %s, err: %v", drain_path_, opened.error()));
  }
  const int fd = *opened;
  const int64_t before = position_.load();
  auto bytes = ReadAt(fd, std::min(size - before, share));
  const int64_t n = position_.load() - before;
  read_count_.fetch_add(1);
  total_read_bytes_.fetch_add(n);
  total_drained_bytes_.fetch_add(n);
  total_shares_.fetch_add(share);
  fulfilled_read_count_.fetch_add(1);
  last_read_size_ = n;
  last_share_ = share;
  if (logger_.TraceOn()) {
    logger_.Trace("Finished draining %s, read %d bytes, %d bytes remaining", drain_path_, n,
                  size - position_.load());
  }
  if (::close(fd) != 0)
    logger_.Error("Failed to close file %s, err: %v", drain_path_, ErrnoText(errno));
  return bytes;
}

Result<Chunk> Seeker::Seek() {
  auto opened = OpenRegularFile(path_);
  if (!opened) {
    const std::string cause = opened.error().message();
    logger_.DebugOnce("Can not open the file: %s, err: %v", path_, cause);
    return std::unexpected(Errorf("open %s: %s", path_, cause));
  }
  const int fd = *opened;
  auto close_or = [&](Chunk chunk) -> Result<Chunk> {
    if (::close(fd) != 0) {
      return std::unexpected(Errorf("unable to close input file, err: %v", ErrnoText(errno)));
    }
    return chunk;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto cause = ErrnoText(errno);
    if (::close(fd) != 0) logger_.Error("Can not close file: %s, err: %v", path_, ErrnoText(errno));
    return std::unexpected(Errorf("can not read the file's stats: %s, err: %v", path_, cause));
  }
  const Identity current = IdentityOf(fd, "", AT_EMPTY_PATH);
  if (source_path_.empty()) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path_, ec);
    if (ec) {
      logger_.Error("Failed to resolve symlink of %s. Assume it's not symlink", path_);
      source_path_ = path_;
    } else {
      source_path_ = resolved.string();
    }
    file_number_ = static_cast<uint64_t>(st.st_ino);
    if (!identity_.known) identity_ = current;
    if (logger_.TraceOn()) {
      logger_.Trace("Resolved %s to %s, inode = %d", path_, source_path_, file_number_);
    }
  }
  if (persisting_) store_->Touch(path_);
  const int64_t size = st.st_size;
  const int64_t seen = file_size_.exchange(size);  // the size the cycle before saw
  if (position_.load() == -1) {
    position_.store(size);
    return close_or(Chunk{{}, size, false, {}});
  }
  const int64_t share = adjuster_->GetSeekShare(last_share_, last_read_size_);
  const bool replaced = identity_.known && !(current == identity_);
  if (draining_ || size < position_.load() || replaced) {
    if (!draining_) {
      logger_.Debug("File rotated: path = %s, source_path=%s", path_, source_path_);
      // Cut in place (copytruncate): what was written past the position before the cut is
      // gone; at least what the cycle before saw of it.
      if (!replaced) {
        const int64_t at = position_.load();
        logger_.Warn(
            "File %s was truncated to %d bytes, below the read position %d: it is read again from "
            "its start, and at least %d bytes written before the truncation were not read",
            path_, size, at, std::max<int64_t>(seen - at, 0));
      }
      drain_path_ = FindPrevious();
    }
    auto drained = Drain(share);
    if (drained && !drained->empty()) {
      draining_ = true;
      const int64_t end = position_.load();
      // Every chunk names its file: a cursor stored or handed to the next run finds it again.
      return close_or(Chunk{std::move(*drained), end, true, FileOf()});
    }
    if (!drained) logger_.Error("Failed to drain previous file: %v", drained.error());
    draining_ = false;
    drain_path_.clear();
    source_path_.clear();
    file_number_ = 0;
    position_.store(0);
    identity_ = current;
    fingerprint_.clear();
    fingerprint_size_ = -1;
  }
  if (persisting_) UpdateFingerprint(fd, size);
  const int64_t n = std::min(size - position_.load(), share);
  const int64_t before = position_.load();
  auto bytes = ReadAt(fd, n);
  const int64_t got = position_.load() - before;
  read_count_.fetch_add(1);
  total_read_bytes_.fetch_add(got);
  total_shares_.fetch_add(share);
  const bool fulfilled = n < size - position_.load();
  if (fulfilled) fulfilled_read_count_.fetch_add(1);
  const int64_t last_read = last_read_size_, last_share = last_share_;
  last_read_size_ = got;
  last_share_ = share;
  if (logger_.TraceOn()) {
    logger_.Trace(
        "Seeked file %s for %v bytes and got %v bytes. fileSize: %v, s.sofar: %v, fulfilled: %v, "
        "lastSeekSize: %v, lastSeekShare: %v, new seekShare: %v",
        path_, n, got, size, position_.load(), fulfilled, last_read, last_share, share);
  }
  return close_or(Chunk{std::move(bytes), position_.load(), false, FileOf()});
}

cursor::Cursor Seeker::ResumePoint(const Chunk& chunk, int64_t buffered) {
  const int64_t at = chunk.end - buffered;
  return cursor::Cursor{at < 0 ? chunk.end : at, chunk.file};
}

// The bytes of a drained chunk belong to the file rotation moved away; with its identity
// stored, a restart finds that file in its folder, reads its rest, and then reads the file now
// at the path from its start.
void Seeker::AdjustCursor(const Chunk& chunk, int64_t buffered) {
  if (!persisting_) return;
  if (chunk.end - buffered < 0) {
    logger_.Warn("Adjusted cursor position < 0: file = %s, adjust = %d, sofar = %d", path_,
                 buffered, chunk.end);
  }
  store_->SetCursor(path_, kFileSourceType, ResumePoint(chunk, buffered));
}

void Seeker::SetCursor(const cursor::Cursor& at) {
  if (persisting_) store_->SetCursor(path_, kFileSourceType, at);
}

void Seeker::CountIdleCycles(int64_t n) {
  while (n > 0) {
    const int64_t share = adjuster_->GetSeekShare(last_share_, last_read_size_);
    // Once a share repeats with nothing read, every later one is the same.
    const bool steady = share == last_share_ && last_read_size_ == 0;
    const int64_t cycles = steady ? n : 1;
    read_count_.fetch_add(cycles);
    total_shares_.fetch_add(share * cycles);
    last_read_size_ = 0;
    last_share_ = share;
    n -= cycles;
  }
}

void Seeker::Stop() {
  adjuster_->Unregister(last_share_);
  logger_.Debug("Seeker %q stopped and unregistered %d bytes from pace adjuster", Name(),
                last_share_);
  last_share_ = 0;
  last_read_size_ = 0;
}

fq::Health Seeker::Health() {
  const int64_t reads = read_count_.load();
  const int64_t size = file_size_.load();
  const int64_t at = position_.load();
  const int64_t skipped = initial_skip_.load();
  // Every health report asks every seeker: the map is made in key order, without a search or a
  // move per key.
  ValueMap m;
  m.reserve(13);
  m.AppendSorted(
      "avg_file_growth_per_seek",
      reads == 0 ? 0.0 : static_cast<double>(size - skipped) / static_cast<double>(reads));
  m.AppendSorted(
      "avg_seek_share",
      reads == 0 ? 0.0 : static_cast<double>(total_shares_.load()) / static_cast<double>(reads));
  m.AppendSorted("component", std::string("seeker"));
  m.AppendSorted("file_size", Value::Int64(size));
  m.AppendSorted("fulfilled_seek_count", Value::Int64(fulfilled_read_count_.load()));
  m.AppendSorted("incoming_bytes_lag", static_cast<double>(size - at));
  m.AppendSorted("initial_skipped", Value::Int64(skipped));
  m.AppendSorted("initialized_at", created_text_);
  m.AppendSorted("running", true);
  m.AppendSorted("seek_count", Value::Int64(reads));
  m.AppendSorted("sofar", Value::Int64(at));
  m.AppendSorted("total_drained_bytes", Value::Int64(total_drained_bytes_.load()));
  m.AppendSorted("total_seeked_bytes", Value::Int64(total_read_bytes_.load()));
  return fq::Health{std::string(kHealthOK), std::move(m)};
}

}  // namespace fq::ingest::file
