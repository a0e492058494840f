// Reads the new bytes of one file per cycle, at most the share its pace adjuster grants. The
// file is opened and closed on every cycle, so writers may rename, replace or delete it in
// between. When the file at the path is no longer the one being read (smaller than the
// position, or another file altogether), the previous file is read to its end first (the
// drain) and the new one is then read from its start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/runtime.h"
#include "fq/ingest/pace/adjuster.h"

namespace fq::ingest::file {

inline constexpr std::string_view kFileSourceType = "File";

// A read block's most bytes: with its value's header one allocation of the allocator's
// largest small size (14 KiB), which it hands out again at little cost once the lines that
// share it are gone.
inline constexpr size_t kReadBlockBytes = (14 << 10) - 64;

// Bytes of one read cycle, in the order read, in blocks of at most kReadBlockBytes (bytes on
// the heap, none empty): the file is read straight into them, and the lines found in a block
// share it instead of being copied out. A block lives as long as any line that shares it, so a
// line kept long (a pattern's sample) keeps little else alive. `end` is the offset just past
// the bytes in the file they came from; `drained` marks bytes of a previous file, whose offsets
// no longer name a place in the file at the path; `file` names the file they came from (kept
// only while persisting).
struct Chunk {
  std::vector<Value> blocks;
  int64_t end = 0;
  bool drained = false;
  cursor::FileIdentity file;

  bool empty() const { return blocks.empty(); }
  // The bytes of every block.
  int64_t size() const;
};

class Seeker;
using SeekerOption = std::function<void(Seeker&)>;

// Starts reading up to `n` bytes before the initial position (at 0 when it is nearer).
SeekerOption WithInitialSeekLookback(int64_t n);
// Starts where the previous run's tailer of the file left it (instead of the stored cursor or
// the file's end), as a stored cursor of that position would.
SeekerOption WithHandedOverPosition(cursor::Cursor at);
// Reads each cycle's bytes into one block instead of blocks of kReadBlockBytes: for a framer
// whose records depend on where its text is cut, which then gets each read whole.
SeekerOption WithWholeReads();

class Seeker final : public model::Reporter {
 public:
  // `store` may be null, which switches persisting off.
  Seeker(const SeekerRuntime& runtime, std::string path, bool persisting,
         std::shared_ptr<cursor::Provider> store, const std::vector<SeekerOption>& options);

  // "seeker-<path>", with the path as given.
  std::string Name() const { return "seeker-" + (given_path_.empty() ? path_ : given_path_); }
  void Start();
  // One read cycle; an empty chunk with no error means there was nothing to read.
  Result<Chunk> Seek();
  // Stores the position of the first byte of `chunk` that the framer still holds, with the
  // identity of the file it belongs to.
  void AdjustCursor(const Chunk& chunk, int64_t buffered);
  // Where a restart resumes once every line of `chunk` that the framer released is done with.
  static cursor::Cursor ResumePoint(const Chunk& chunk, int64_t buffered);
  // Counts `n` read cycles that found the file unchanged without looking at it (a parked
  // tailer's held-back signals): the shares shrink and the counters count as those reads would
  // have had them. Used by the polling task only.
  void CountIdleCycles(int64_t n);
  // Gives the last share back to the adjuster.
  void Stop();
  fq::Health Health() override;
  std::optional<model::HealthSummary> Summary() override {
    return model::HealthSummary{.unhealthy = false, .kind = "seeker"};
  }

  int64_t position() const { return position_.load(); }
  // Stores `at` as the cursor a restart resumes from (when persisting).
  void SetCursor(const cursor::Cursor& at);
  // The position with the identity of the file it is in.
  cursor::Cursor Here() const { return cursor::Cursor{position(), FileOf()}; }
  int64_t file_size() const { return file_size_.load(); }
  // True until the seeker has read to the end of what it last saw of its file (a rotated file
  // being drained counts as not read to its end).
  bool Behind() const { return draining_.load() || position_.load() < file_size_.load(); }
  int64_t initial_skip() const { return initial_skip_.load(); }
  const std::string& path() const { return path_; }
  const pace::Adjuster& adjuster() const { return *adjuster_; }
  // The share of the last read cycle (0 before the first); used by the polling task only.
  int64_t last_share() const { return last_share_; }

 private:
  friend SeekerOption WithInitialSeekLookback(int64_t n);
  friend SeekerOption WithHandedOverPosition(cursor::Cursor at);
  friend SeekerOption WithWholeReads();
  // Which file a path names: device and inode, and the birth time where the file system
  // keeps one, because a deleted file's inode is often handed to the next file created. An
  // identity read back from the cursor store has no birth time; it matches on the rest.
  struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t born_sec = 0;
    uint32_t born_nsec = 0;
    bool has_born = false;
    bool known = false;
    bool operator==(const Identity& o) const {
      return dev == o.dev && ino == o.ino &&
             (!has_born || !o.has_born || (born_sec == o.born_sec && born_nsec == o.born_nsec));
    }
  };
  static Identity IdentityOf(int dirfd, const char* path, int flags);
  int64_t InitialPosition();
  int64_t StoredPosition();
  // The position to start at for a cursor kept for the path, by the file it belongs to. Where
  // the file at the path is the cursor's (or the cursor names none) and its size is known,
  // `size` gets it.
  int64_t PositionFrom(const cursor::Cursor& stored, std::optional<int64_t>* size = nullptr);
  // A stored position that is none in the file (`why`): logged, replaced in the store by the
  // position of a file without a stored cursor, which is returned.
  int64_t RefuseStored(int64_t position, std::string_view why);
  std::vector<Value> ReadAt(int fd, int64_t n);
  Result<std::vector<Value>> Drain(int64_t share);
  std::string FindPrevious() const;
  // Whether the file open at `fd` starts with the bytes the fingerprint was taken of.
  bool FingerprintMatches(int fd) const;
  void UpdateFingerprint(int fd, int64_t size);
  cursor::FileIdentity FileOf() const;

  bool persisting_;
  std::shared_ptr<cursor::Provider> store_;
  std::shared_ptr<pace::Adjuster> adjuster_;
  runtime::Logger& logger_;
  Clock& clock_;
  const runtime::Vars& vars_;
  std::string path_;
  std::string given_path_;  // the path as given, where it is not path_ already (mostly empty)
  std::string source_path_;
  uint64_t file_number_ = 0;
  WallTime created_;
  const std::string created_text_;  // for health: made once
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> initial_skip_{0};
  size_t block_bytes_ = kReadBlockBytes;  // a read block's most bytes
  int64_t last_share_ = 0;
  int64_t last_read_size_ = 0;
  std::atomic<int64_t> file_size_{0};
  std::atomic<int64_t> read_count_{0};
  std::atomic<int64_t> fulfilled_read_count_{0};
  std::atomic<int64_t> total_read_bytes_{0};
  std::atomic<int64_t> total_drained_bytes_{0};
  std::atomic<int64_t> total_shares_{0};
  std::atomic<bool> draining_{false};
  Identity identity_;              // the file being read
  std::string fingerprint_;        // of its first fingerprint_size_ bytes (kept while persisting)
  int64_t fingerprint_size_ = -1;  // -1: none taken yet
  std::string drain_path_;         // where the previous file is found while draining
};

// Opens `path` for reading without ever blocking (a FIFO would wait for a writer) and refuses
// anything but a regular file: FIFOs, sockets, devices and folders are not log files.
Result<int> OpenRegularFile(const std::string& path);

}  // namespace fq::ingest::file
