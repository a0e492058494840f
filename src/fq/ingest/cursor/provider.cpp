/*
 * Keeps read positions in an in-memory map and persists them as one JSON object that each save
 * replaces as a whole. NewProvider prepares the folder, takes the lock and builds the store, whose
 * constructor loads the earlier entries. Start then runs one task that saves and sweeps on two
 * tickers, while lookups and updates from other threads change just the map, under mu_. Stop
 * closes the channel that task waits on, joins it after its last save and gives up the lock last,
 * so the next owner finds a finished file.
 */
#include "fq/ingest/cursor/provider.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::cursor {

// The argument only selects the overload and is never read, so callers may pass a null pointer.
// The table is built on the first call and shared afterwards.
const codec::Record<FileIdentity>& DescribeRecord(const FileIdentity*) {
  static const auto r =
      codec::Record<FileIdentity>("fileIdentity")
          .Field("device", "Device", &FileIdentity::Device)
          .Field("inode", "Inode", &FileIdentity::Inode)
          .Field("fingerprint", "Fingerprint", &FileIdentity::Fingerprint)
          .Field("fingerprint_size", "FingerprintSize", &FileIdentity::FingerprintSize)
          .Done();
  return r;
}

// The three kAlwaysWrite members appear even when zero or empty, so a source at position 0 still
// shows its position. Inline writes the identity's members next to them instead of in a nested
// object.
const codec::Record<CursorPayload>& DescribeRecord(const CursorPayload*) {
  static const auto r =
      codec::Record<CursorPayload>("cursorPayload")
          .Field("cursor_location", "CursorLocation", &CursorPayload::CursorLocation,
                 codec::kAlwaysWrite)
          .Field("last_access", "LastAccess", &CursorPayload::LastAccess, codec::kAlwaysWrite)
          .Field("source_type", "SourceType", &CursorPayload::SourceType, codec::kAlwaysWrite)
          .Inline("File", &CursorPayload::File)
          .Done();
  return r;
}

// The result is 16 lowercase hex digits: no bytes at all give cbf29ce484222325, the single byte
// "a" gives af63dc4c8601ec8c. Any change to the hash or its format makes the fingerprints already
// stored in cursor files useless for comparison.
std::string Fingerprint(std::string_view bytes) {
  // 64-bit FNV-1a: stable across builds and platforms, which a stored value needs.
  uint64_t h = 0xcbf29ce484222325ull;
  // Plain char is signed on some platforms and would sign-extend bytes from 0x80 up, giving
  // another hash there.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return Sprintf("%016x", h);
}

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Reads a whole file without following a symbolic link at its name.
Result<std::string> ReadNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(Errorf("read %s: %s", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates `dir` and its missing parents with mode 0700; fails naming the path that could not
// be made, or one that exists but is not a folder.
Result<bool> EnsureDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Errorf("persisting cursor path %q is not a directory", dir);
    }
    return false;
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    return Errorf("persisting cursor path %q cannot be examined, err: %v", dir, ErrnoText(errno));
  }
  const std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  std::filesystem::path at;
  // "/var/lib/fq" yields the parts "/", "var", "lib" and "fq"; the root is skipped and mkdir runs
  // for "/var", "/var/lib" and "/var/lib/fq" in turn.
  for (const auto& part : path) {
    at /= part;
    if (at.empty() || at == "/") continue;
    // EEXIST covers parts that were there and ones another process makes meanwhile, but also a
    // plain file at the end of the path, which the stat after the loop catches.
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Errorf("failed to create persisting cursor directory %q, err: %v", at.string(),
                  ErrnoText(errno));
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("persisting cursor path %q is not a directory", dir);
  }
  return true;
}

// The exclusive lock on one cursor file, held through an open lock file beside it. A process
// holds one lock per file and shares it between its stores (a reload may build the next run's
// store before the last one is gone), so only another process is refused.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { ::close(fd_); }  // closing the last descriptor releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The lock sits on a separate file because each save renames a new file over the cursor file: a
// flock on the old one would stay with the replaced inode and guard nothing.
Result<std::shared_ptr<FileLock>> LockCursorFile(const std::string& save_path) {
  struct Held {
    pid_t pid;  // a forked child inherits the table, not the right to the lock
    // Weak, so the table does not keep a lock alive after its last store has dropped it.
    std::weak_ptr<FileLock> lock;
  };
  static std::mutex mu;
  static std::map<std::string, Held> held;
  const std::string lock_path = save_path + ".lock";
  // Held over look-up and open together: flock treats a second open of the file as a rival even
  // within one process, so two threads racing here would see one refused.
  std::lock_guard guard(mu);
  if (auto it = held.find(lock_path); it != held.end()) {
    if (auto lock = it->second.lock.lock(); lock && it->second.pid == ::getpid()) return lock;
    held.erase(it);
  }
  // Opened without O_TRUNC, since the file may hold the process id of the present owner, which the
  // refusal below quotes.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Errorf("failed to open the lock file of cursor file %q, err: %v", save_path,
                  ErrnoText(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string owner;
    char buf[32];
    if (ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0); n > 0) {
      owner.assign(buf, static_cast<size_t>(n));
      while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    }
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Errorf(
          "cursor file %q is in use by another agent (process %s); two agents must not share "
          "one cursor file",
          save_path, owner.empty() ? std::string("unknown") : owner);
    }
    return Errorf("failed to lock cursor file %q, err: %v", save_path, ErrnoText(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated first because a shorter id would leave digits of a longer one behind: 99 written
  // over 12345 would read as 99, a newline and then 45.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note; only the refusal message of another agent is poorer.
  }
  auto lock = std::make_shared<FileLock>(fd);
  held[lock_path] = Held{::getpid(), lock};
  return lock;
}

}  // namespace

Result<void> WriteFileAtomically(const std::string& path, std::string_view content, int mode) {
  const std::filesystem::path target(path);
  // The temporary file shares the target's folder, since rename cannot move a file across file
  // systems. A bare name such as "cursor.json" has no parent path and uses ".".
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  // A name already taken (EEXIST through O_EXCL) draws a new random suffix, up to 16 times;
  // another error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / Sprintf(".%s.tmp-%x", target.filename().string(), rng())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(Errorf("open %s: %s", tmp, ErrnoText(errno)));
    }
  }
  if (fd < 0) return std::unexpected(Errorf("open %s: %s", tmp, ErrnoText(EEXIST)));
  auto fail = [&](std::string_view what) -> Result<void> {
    // errno is taken before close and unlink can change it.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Errorf("%s %s: %s", what, tmp, ErrnoText(err)));
  };
  // The mode given at creation is filtered by the umask; the file must end up exactly so.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Without this sync a crash after the rename could leave the final name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper would close the descriptor a second time, possibly one another thread has just
  // been given, so from here on errors are handled in place.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Errorf("close %s: %s", tmp, ErrnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Errorf("rename %s %s: %s", tmp, path, ErrnoText(err)));
  }
  // The rename itself survives a crash only once the folder is synced.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Provider::Provider(std::string save_path, Duration flush_interval,
                   std::shared_ptr<runtime::Logger> logger, Clock& clock,
                   std::shared_ptr<void> lock)
    : save_path_(std::move(save_path)),
      flush_interval_(flush_interval > Duration::zero() ? flush_interval : kDefaultFlushInterval),
      logger_(std::move(logger)),
      clock_(clock),
      lock_(std::move(lock)) {
  Load();
}

// Ends a task still running, which would otherwise use members being destroyed. Without one, Stop
// returns at once and nothing is saved.
Provider::~Provider() { (void)Stop(Context()); }

// A cursor file that cannot be used is damaged state, said as a warning: each file it should
// have held is read as one without a stored cursor (from its start, for files). A file whose
// document reads keeps its usable entries; an entry that does not is left out on its own.
void Provider::Load() {
  struct stat st {};
  if (::lstat(save_path_.c_str(), &st) != 0) {
    logger_->Info("Unable to find previous cursor file in %q, starting with empty contents",
                  save_path_);
    return;
  }
  auto content = ReadNoFollow(save_path_);
  if (!content) {
    logger_->Warn(
        "Failed to read contents from cursor file in %q, starting with empty contents, err: %v",
        save_path_, content.error());
    return;
  }
  auto doc = codec::ParseJsonNode(*content);
  if (doc && doc->IsNull()) return;  // JSON null: nothing stored
  if (!doc || !doc->IsMapping()) {
    logger_->Warn(
        "Failed to unmarshall contents from cursor file in %q, starting with empty contents, err: "
        "%v",
        save_path_, doc ? Error("the document is not a JSON object") : doc.error());
    return;
  }
  std::map<std::string, CursorPayload, std::less<>> loaded;
  for (const auto& entry : doc->entries) {
    CursorPayload payload;
    // A null entry keeps the payload's defaults, position 0 and last access 0, so unless it is
    // used before then the first sweep removes it.
    if (!entry.value.IsNull()) {
      codec::DecodeContext ctx(codec::Format::kJson);
      DescribeRecord(static_cast<const CursorPayload*>(nullptr)).Decode(entry.value, &payload, ctx);
      if (!ctx.ok()) {
        logger_->Warn(
            "Failed to unmarshall the entry %q of cursor file %q, it is left out and read as one "
            "without a stored cursor, err: %v",
            entry.key, save_path_, ctx.ToError());
        continue;
      }
    }
    loaded[entry.key] = std::move(payload);
  }
  if (logger_->TraceOn())
    logger_->Trace("Obtained cursor map: %v", Sprintf("%d entries", loaded.size()));
  cursors_ = std::move(loaded);
}

// Wall-clock time, because LastAccess is stored and compared after a restart, where a monotonic
// reading would mean nothing.
int64_t Provider::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

Result<void> Provider::Start(const Context&) {
  // started_ stays set after Stop, so a stopped store is not started again.
  if (started_.exchange(true)) return Ok();
  auto flush = clock_.NewTicker(flush_interval_);
  if (!flush) return std::unexpected(flush.error());
  auto sweep = clock_.NewTicker(kSweepInterval);
  if (!sweep) return std::unexpected(sweep.error());
  flush_ticker_ = std::move(*flush);
  sweep_ticker_ = std::move(*sweep);
  running_.store(true);
  logger_->Info("Cursor provided started with full path: %s, flush interval: %v", save_path_,
                flush_interval_);
  task_ = runtime::StartTask(*logger_, "cursor-provider", [this] { Run(); });
  return Ok();
}

void Provider::Run() {
  for (;;) {
    std::optional<WallTime> flush_tick, sweep_tick;
    std::optional<bool> stop;
    // The result is the index of the case that fired: 0 flush, 1 sweep, anything else the closed
    // stop channel. Reordering the cases means reordering the branches.
    int got = Select({RecvCase(flush_ticker_->C(), flush_tick),
                      RecvCase(sweep_ticker_->C(), sweep_tick), RecvCase(*stop_, stop)});
    if (got == 0) {
      (void)Save();
    } else if (got == 1) {
      Sweep();
    } else {
      break;
    }
  }
  flush_ticker_->Stop();
  sweep_ticker_->Stop();
  (void)Save();
}

Result<void> Provider::Stop(const Context&) {
  bool expected = true;
  // Passes once, and only while running: a call before Start leaves the lock held, and a repeated
  // one changes nothing.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  stop_->Close();
  if (task_.joinable()) task_.Join();  // the task has made its final save
  lock_.reset();                       // another agent may take the file over now
  return Ok();
}

fq::Health Provider::Health() {
  auto health = LifecycleHealth("cursor-provider", running_.load());
  std::lock_guard lock(mu_);
  health.Metrics["entries"] = Value::Int64(static_cast<int64_t>(cursors_.size()));
  return health;
}

int64_t Provider::GetCursorPosition(std::string_view key, std::string_view source_type) {
  std::lock_guard lock(mu_);
  const int64_t now = NowNanos();
  if (auto it = cursors_.find(key); it != cursors_.end()) {
    it->second.LastAccess = now;
    return it->second.CursorLocation;
  }
  cursors_.emplace(std::string(key), CursorPayload{0, now, std::string(source_type), {}});
  return 0;
}

Cursor Provider::GetCursor(std::string_view key, std::string_view source_type) {
  std::lock_guard lock(mu_);
  const int64_t now = NowNanos();
  if (auto it = cursors_.find(key); it != cursors_.end()) {
    it->second.LastAccess = now;
    return Cursor{it->second.CursorLocation, it->second.File};
  }
  cursors_.emplace(std::string(key), CursorPayload{0, now, std::string(source_type), {}});
  return Cursor{};
}

void Provider::SetCursor(std::string_view key, std::string_view source_type, const Cursor& cursor) {
  std::lock_guard lock(mu_);
  const int64_t now = NowNanos();
  if (auto it = cursors_.find(key); it != cursors_.end()) {
    it->second.CursorLocation = cursor.position;
    it->second.LastAccess = now;
    it->second.File = cursor.file;
    return;
  }
  cursors_.emplace(std::string(key),
                   CursorPayload{cursor.position, now, std::string(source_type), cursor.file});
}

void Provider::SetCursorPosition(std::string_view key, std::string_view source_type,
                                 int64_t position) {
  std::lock_guard lock(mu_);
  const int64_t now = NowNanos();
  if (auto it = cursors_.find(key); it != cursors_.end()) {
    // File is left alone here, unlike in SetCursor; a caller that moves to another file under the
    // same key has to use that one.
    it->second.CursorLocation = position;
    it->second.LastAccess = now;
    return;
  }
  cursors_.emplace(std::string(key), CursorPayload{position, now, std::string(source_type), {}});
}

void Provider::Touch(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = cursors_.find(key); it != cursors_.end()) it->second.LastAccess = NowNanos();
}

std::map<std::string, CursorPayload> Provider::Snapshot() const {
  std::lock_guard lock(mu_);
  return {cursors_.begin(), cursors_.end()};
}

Result<void> Provider::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

// Expects mu_ to be held, and mu_ is not recursive, so code under the lock calls this and not
// Save. The lock covers the disk write too: two saves cannot pass each other, and lookups wait
// meanwhile.
Result<void> Provider::SaveLocked() {
  std::string text;
  {
    codec::JsonWriter w(text);
    w.BeginObject();
    for (const auto& [key, payload] : cursors_) {  // sorted by key
      w.Key(key);
      DescribeRecord(static_cast<const CursorPayload*>(nullptr)).WriteJson(w, &payload);
    }
    w.EndObject();
    w.Finish();
    if (!w.ok()) {
      logger_->Error("Failed to marshall cursor mapping, err: %v", *w.error());
      return std::unexpected(*w.error());
    }
  }
  if (auto written = WriteFileAtomically(save_path_, text, 0600); !written) {
    // The file on disk stays as it was (the write goes to a file beside it first); the next
    // flush tries again.
    ++failed_writes_;
    ++unlogged_failed_writes_;
    const MonoTime now = clock_.MonotonicNow();
    // With a flush each second and a full disk, the failure at second 0 is logged, those at 1 to 9
    // are only counted, and the one at 10 reports 10 failed writes.
    if (!last_failure_log_ || now - *last_failure_log_ >= kFailureLogInterval) {
      if (unlogged_failed_writes_ == 1) {
        logger_->Error("Failed to write cursor mapping file, err: %v", written.error());
      } else {
        logger_->Error(
            "Failed to write cursor mapping file, err: %v (%d failed writes since the last "
            "report)",
            written.error(), unlogged_failed_writes_);
      }
      unlogged_failed_writes_ = 0;
      last_failure_log_ = now;
    }
    return written;
  }
  if (failed_writes_ > 0) {
    logger_->Info("Cursor mapping file written again after %d failed writes", failed_writes_);
    failed_writes_ = 0;
    unlogged_failed_writes_ = 0;
    last_failure_log_.reset();
  }
  return Ok();
}

void Provider::Sweep() {
  std::lock_guard lock(mu_);
  const int64_t threshold =
      NowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit).count();
  // Strictly less: at 12:00 an entry last used at 11:30 exactly stays, one a nanosecond older
  // goes. The file loses it with the next save.
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second.LastAccess < threshold; });
}

Result<std::shared_ptr<Provider>> NewProvider(std::string_view directory,
                                              std::string_view file_name, Duration flush_interval,
                                              std::shared_ptr<runtime::Logger> logger,
                                              Clock& clock) {
  const std::string dir(directory);
  auto created = EnsureDirectory(dir.empty() ? std::string(".") : dir);
  if (!created) return std::unexpected(created.error());
  if (*created) logger->Info("Created persisting cursor directory %q with mode 0700", dir);
  // Normalized so that "data/./c.json" and "data/c.json" share one entry in the lock table, which
  // compares paths as text.
  auto path = (std::filesystem::path(directory) / file_name).lexically_normal().string();
  // Locked before the store is built, because its constructor reads the file, which another agent
  // could still be replacing.
  auto lock = LockCursorFile(path);
  if (!lock) return std::unexpected(lock.error());
  return std::make_shared<Provider>(std::move(path), flush_interval, std::move(logger), clock,
                                    std::move(*lock));
}

}  // namespace fq::ingest::cursor
