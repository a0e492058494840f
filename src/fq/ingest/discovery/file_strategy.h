// The file strategy: lists the log files behind a literal path or a glob ("*", "?", "[...]"
// within one path element, no recursive wildcard), most recently modified first, leaving out
// excluded paths, directories, files not modified within the forget-after span and files beyond
// the per-glob limit. Files that are not regular (FIFOs, sockets, devices) are left out with one
// warning each, and the files the limit leaves out are named once at warning.
//
// A file whose tailer's watch has been parked since the last listing, with no notice from the
// kernel, keeps the modification time that listing found instead of being looked at again. A
// folder whose modification and change times are those of its last read, and were already
// older than that read's start by more than kFolderStampGranularity (a stamp closer to the read
// may hide a change made just after it), is not read again: its entries are those of the last
// read (never so on a network file system, whose changes made elsewhere may show late). When
// the matches and their times are those of the last listing, its items are returned again
// without a sort. So a glob of thousands of idle files costs a look at each folder it reads.
//
// The forget-after span decides which files are picked up. A file a tailer of the run is still
// behind on stays listed after its last change has left the span, until the tailer has read to
// its end, so an old file read from its start (or a slow graph) loses no line.
//
//   auto s = discovery::NewFileStrategy(discovery::FileStrategyRuntime::From(run), source);
//   auto items = (*s)->List();
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/regex.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/file/progress.h"
#include "fq/ingest/file/tick_wheel.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::discovery {

inline constexpr int64_t kDefaultMaxFilesPerGlob = 100;
inline constexpr Duration kDefaultForgetFileAfter = std::chrono::hours(1);
inline constexpr Duration kOnboardingForgetFileAfter = std::chrono::hours(4);
// The coarsest stamp of the local file systems (FAT's two seconds); the kernel's stamps also lag
// the clock by up to a scheduler tick.
inline constexpr Duration kFolderStampGranularity = std::chrono::seconds(2);

struct FileStrategyRuntime {
  Duration forget_after = kDefaultForgetFileAfter;
  int64_t max_files_per_glob = kDefaultMaxFilesPerGlob;  // 0: nothing is listed
  bool onboarding = false;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();
  // Which files the run's tailers are still reading; absent: files leave with the span.
  std::shared_ptr<const file::ReadProgress> progress;
  // The time the file system's stamps are compared with: the host's clock, whatever `clock` is.
  Clock* stamp_clock = &SystemClock();

  // A setting the run left at zero (or below) takes its default.
  static FileStrategyRuntime From(const model::RunServices& run,
                                  std::shared_ptr<const file::ReadProgress> progress = nullptr);
};

// A file the strategy found; its ID is its path.
struct FileItem final : WatchItem {
  std::string path;
  std::string glob_path;  // empty for a literal path
  std::string ID() const override { return path; }
};

class FileStrategy final : public Strategy {
 public:
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  // "FileWatcher:<path>"
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

  // The folders a glob reads, as last read.
  struct Folders;

 private:
  friend Result<std::shared_ptr<FileStrategy>> NewFileStrategy(FileStrategyRuntime,
                                                               const model::SourceDef&);
  friend size_t FolderReads(const FileStrategy& strategy);
  FileStrategy() = default;

  FileStrategyRuntime rt_;
  AttributeMap predefined_;
  std::string name_;
  model::SourceDef src_;
  int64_t max_files_ = 0;
  Duration forget_after_{0};
  std::vector<std::shared_ptr<const Regex>> excludes_;
  // Paths already named in a warning (not regular, left out by the limit), so each is named
  // once; forgotten when the path no longer matches.
  std::set<std::string> warned_irregular_;
  std::set<std::string> warned_limit_;
  // What the last listing found of each of its matches (in the matches' order).
  struct Known {
    bool looked = false;    // the exclusion is decided
    bool excluded = false;  // an exclude pattern matches the path
    uint64_t stamp = 0;     // the park's stamp when its time was taken; 0: not known
    WallTime mod_time;
  };
  std::shared_ptr<Folders> folders_;  // the folders the glob reads, as last read
  std::shared_ptr<const std::vector<std::string>> last_matches_;
  std::vector<Known> last_known_;
  // The last listing's files (the matches' index and time, in the matches' order) and items.
  std::vector<std::pair<size_t, WallTime>> last_found_;
  WatchItems last_items_;
  std::shared_ptr<file::TickWheel> wheel_;    // the tailers' wheel on the run's clock
  file::TickWheel::UnchangedMemo unchanged_;  // its last answer for the last matches
};

// A malformed glob, or an exclude pattern that does not compile, fails the strategy naming the
// pattern: a source that could never list anything, or whose exclusions silently stopped
// applying (and so ships what it was meant to keep out), is refused when it is configured.
Result<std::shared_ptr<FileStrategy>> NewFileStrategy(FileStrategyRuntime runtime,
                                                      const model::SourceDef& source);

// The paths `pattern` matches, in lexical order per directory; a malformed pattern is an error
// ("syntax error in pattern"), a directory that cannot be read contributes nothing.
Result<std::vector<std::string>> Glob(const std::string& pattern);

// Folder reads for tests: how many folders the strategy has read so far.
size_t FolderReads(const FileStrategy& strategy);
// "syntax error in pattern" when an element of `pattern` is malformed.
Result<void> ValidateGlob(const std::string& pattern);

}  // namespace fq::ingest::discovery
