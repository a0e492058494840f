/*
 * Lists the files behind a source path and turns each into an item with its attributes. A glob is
 * walked one path element at a time through Folders, which remembers each folder's matches, and
 * List then filters the paths by exclusion, kind and age, sorts them newest first and applies the
 * limit. Walk hands back the very same list object while nothing it depends on was read again, and
 * List compares these pointers to decide how much of its previous result it can reuse. That state
 * is changed without a lock here, so calls to List on one strategy must not overlap.
 */
#include "fq/ingest/discovery/file_strategy.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/path_match.h"

namespace fq::ingest::discovery {
namespace {

// A backslash counts as well, so an element with an escaped character is matched against folder
// entries rather than joined as literal text.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Empty elements are dropped: "/var//log/" gives "var" and "log". The leading slash is lost with
// them, so Walk has to put it back.
std::vector<std::string> SplitSegments(const std::string& pattern) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t at = pattern.find('/', start);
    if (at == std::string::npos) at = pattern.size();
    if (at > start) out.push_back(pattern.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// An empty `dir` stands for the current folder, so a relative pattern yields "a.log" and not
// "./a.log"; the root yields "/a.log" and not "//a.log".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entries of `dir` in lexical order; nothing for a directory that cannot be read.
bool ReadNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, and List uses the order of the matches to break ties between equal
  // modification times.
  std::sort(names.begin(), names.end());
  return true;
}

WallTime ToWallTime(const timespec& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

bool SameStamp(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

using Paths = std::vector<std::string>;
using SharedPaths = std::shared_ptr<const Paths>;

}  // namespace

// The folders a glob reads, each with the paths its last read matched.
struct FileStrategy::Folders {
  // The entry does not record which element it was matched against, so one Folders may serve only
  // one pattern. Within a pattern a folder path is always met at the same depth, hence with the
  // same element.
  struct Folder {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    // Its stamps were older than the read's start by more than the granularity, on a local
    // file system: while they stay the same, so do its entries.
    bool trusted = false;
    // Number of the last walk that visited the folder; Walk drops the entries whose number is not
    // its own.
    uint64_t walk = 0;
    // Never modified once stored, because callers hold the same list. A new read makes a new list,
    // and so a new pointer.
    SharedPaths matched;
  };

  // The paths of `dir`'s entries that `segment` matches (null when `dir` is no folder or cannot
  // be read), from the last read while the folder's stamps say it is unchanged.
  Result<SharedPaths> Matched(const std::string& dir, const std::string& segment) {
    // The stamps are taken before the entries are read. A change made during the read then differs
    // from the stored stamps, whereas stamps taken afterwards could cover an entry the read had
    // missed.
    struct stat st {};
    const char* at = dir.empty() ? "." : dir.c_str();
    if (::stat(at, &st) != 0 || !S_ISDIR(st.st_mode)) {
      // A folder that is gone or unreadable loses its entry, so it is read afresh if it comes
      // back.
      if (cache) by_path.erase(dir);
      return SharedPaths();
    }
    Folder* f = nullptr;
    if (cache) {
      f = &by_path[dir];
      f->walk = walk;
      // Device and inode catch another folder moved to the same path, even one whose times happen
      // to be equal.
      if (f->matched && f->trusted && f->dev == st.st_dev && f->ino == st.st_ino &&
          SameStamp(f->mtime, st.st_mtim) && SameStamp(f->ctime, st.st_ctim)) {
        return f->matched;
      }
    }
    const WallTime start = cache ? clock->Now() : WallTime();
    Paths names;
    if (!ReadNames(dir, names)) {
      if (cache) by_path.erase(dir);
      return SharedPaths();
    }
    ++reads;
    auto matched = std::make_shared<Paths>();
    for (const auto& name : names) {
      auto ok = PathMatch(segment, name);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) matched->push_back(Join(dir, name));
    }
    // Without the cache there is no entry to fill, and the stamps are of no use.
    if (f == nullptr) return matched;
    const WallTime settled = start - kFolderStampGranularity;
    struct statfs fs {};
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->mtime = st.st_mtim;
    f->ctime = st.st_ctim;
    // For a read started at 12:00:10.0 the bound is 12:00:08.0: a folder last changed at
    // 12:00:07.5 can be reused, one changed at 12:00:08.5 is read again at the next walk. Both
    // times must pass, and the file system is queried only once they do.
    f->trusted = ToWallTime(st.st_mtim) < settled && ToWallTime(st.st_ctim) < settled &&
                 ::statfs(at, &fs) == 0 &&
                 !file::RemoteFileSystem(static_cast<uint64_t>(fs.f_type));
    f->matched = std::move(matched);
    return f->matched;
  }

  // The paths `pattern` (whose elements are valid) matches, in lexical order per folder; the
  // same list as the last walk's while every folder of its last element is unchanged.
  Result<SharedPaths> Walk(const std::string& pattern) {
    ++walk;
    const auto segments = SplitSegments(pattern);
    Paths current{pattern.starts_with("/") ? "/" : ""};
    std::vector<SharedPaths> parts;  // the matches of each folder of the current element
    bool matched_any_meta = false;
    for (size_t level = 0; level < segments.size(); ++level) {
      const std::string& seg = segments[level];
      // Leading literal elements need no read. After the first wildcard a literal element goes
      // through Matched as well, which keeps only the paths where such an entry exists.
      if (!matched_any_meta && !HasMeta(seg)) {
        for (auto& c : current) c = Join(c, seg);
        continue;
      }
      matched_any_meta = true;
      parts.clear();
      for (const auto& c : current) {
        auto m = Matched(c, seg);
        if (!m) return std::unexpected(m.error());
        // A null list means the path was a plain file or an unreadable folder; both just
        // contribute nothing.
        if (*m && !(*m)->empty()) parts.push_back(std::move(*m));
      }
      // On the last element `parts` is the result. If it is empty earlier, no deeper element can
      // match, and the empty `parts` leads to the empty list below.
      if (level + 1 == segments.size() || parts.empty()) break;
      Paths next;
      for (const auto& p : parts) next.insert(next.end(), p->begin(), p->end());
      current = std::move(next);
    }
    // Entries this walk did not visit belong to folders that no longer match, so the map cannot
    // grow with folders that come and go.
    if (cache) std::erase_if(by_path, [&](const auto& e) { return e.second.walk != walk; });
    if (!matched_any_meta) {
      // No wildcard at all: the path itself, when it exists.
      struct stat st {};
      // lstat does not follow links, so a symbolic link whose target is missing still counts as
      // existing.
      if (::lstat(pattern.c_str(), &st) != 0) return std::make_shared<const Paths>();
      return std::make_shared<const Paths>(Paths{pattern});
    }
    // With a single contributing folder its own list is returned uncopied, so the pointer stays
    // the same for as long as that folder's list is reused.
    if (parts.size() == 1) return parts.front();
    // No folder matched anything: an empty list, the same one while that lasts.
    if (cache && last_result && parts == last_parts) return last_result;
    auto all = std::make_shared<Paths>();
    for (const auto& p : parts) all->insert(all->end(), p->begin(), p->end());
    if (cache) {
      // Compared by pointer at the next walk. Holding the old lists also keeps their addresses
      // from being reused by new ones, which would make a changed result look unchanged.
      last_parts = std::move(parts);
      last_result = all;
    }
    return all;
  }

  // Off: every folder is read at every walk.
  bool cache = true;
  Clock* clock = &SystemClock();  // the time the stamps are compared with
  std::unordered_map<std::string, Folder> by_path;
  uint64_t walk = 0;
  size_t reads = 0;
  // The last walk's folders of the last element, and the list made of them.
  std::vector<SharedPaths> last_parts;
  SharedPaths last_result;
};

namespace {

// `kind` is meaningful only when both flags are false, since KindOfMode has no name of its own for
// directories and regular files.
struct Stat {
  bool is_dir = false;
  bool is_regular = false;
  const char* kind = "";
  WallTime mod_time;
};

const char* KindOfMode(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Follows symbolic links; the error text names the cause.
Result<Stat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since later calls may overwrite errno.
    int err = errno;
    return Errorf("stat %s: %s", path, std::strerror(err));
  }
  Stat out;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.kind = KindOfMode(st.st_mode);
  out.mod_time = ToWallTime(st.st_mtim);
  return out;
}

// Only ENOENT counts as absent. Other failures, such as a denied permission, return false here and
// surface as an error from StatPath.
bool NotExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Returns null for an item of another type, so callers must check before use.
const FileItem* AsFileItem(runtime::Logger* logger, const WatchItem& item) {
  const auto* f = dynamic_cast<const FileItem*>(&item);
  if (!f && logger) {
    logger->Warn("Expected WatchItem to be of type item but got %s", typeid(item).name());
  }
  return f;
}

}  // namespace

FileStrategyRuntime FileStrategyRuntime::From(const model::RunServices& run,
                                              std::shared_ptr<const file::ReadProgress> progress) {
  FileStrategyRuntime rt;
  rt.logger = run.logger;
  rt.clock = run.clock;
  rt.progress = std::move(progress);
  if (run.settings) {
    if (run.settings->ForgetFileAfter > Duration::zero()) {
      rt.forget_after = run.settings->ForgetFileAfter;
    }
    if (run.settings->MaxFilePerGlobPath > 0)
      rt.max_files_per_glob = run.settings->MaxFilePerGlobPath;
    rt.onboarding = run.settings->IsOnboarding;
  }
  return rt;
}

Result<void> ValidateGlob(const std::string& pattern) {
  for (const auto& seg : SplitSegments(pattern)) {
    if (!HasMeta(seg)) continue;
    // The match result is ignored; the call is made for the error a malformed element gives.
    if (auto ok = PathMatch(seg, ""); !ok) return std::unexpected(ok.error());
  }
  return {};
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (auto valid = ValidateGlob(pattern); !valid) return std::unexpected(valid.error());
  FileStrategy::Folders folders;
  // One walk on a temporary Folders gains nothing from remembering stamps, so the clock and file
  // system queries are skipped too.
  folders.cache = false;
  auto matches = folders.Walk(pattern);
  if (!matches) return std::unexpected(matches.error());
  return **matches;
}

size_t FolderReads(const FileStrategy& strategy) {
  // Folders are created by the first List of a glob, so the count is 0 until then.
  return strategy.folders_ ? strategy.folders_->reads : 0;
}

Result<std::shared_ptr<FileStrategy>> NewFileStrategy(FileStrategyRuntime runtime,
                                                      const model::SourceDef& source) {
  std::shared_ptr<FileStrategy> s(new FileStrategy());
  runtime::Logger* log = runtime.logger.get();
  const std::string& path = source.Path;
  if (log) {
    if (path.find('*') == std::string::npos) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT) {
          log->Debug("File strategy pre-check: path does not exist: %q, err: %v", path,
                     std::strerror(err));
        }
        log->Debug("File strategy pre-check: failed to get stats of path: %q, err: %v", path,
                   std::strerror(err));
      } else if (S_ISDIR(st.st_mode)) {
        log->Debug("File strategy pre-check: path is directory: %q", path);
      }
    }
    // This walk serves the log line alone: a failure here does not fail the strategy, and its
    // folder reads are not counted in FolderReads.
    if (auto found = Glob(path); !found) {
      log->Debug("File strategy pre-check: could not glob %q, err: %v", path, found.error());
    } else {
      log->Debug("File strategy pre-check: found %v files in %q", found->size(), path);
    }
  }
  if (path.find('*') != std::string::npos) {
    if (auto valid = ValidateGlob(path); !valid) {
      return Errorf("malformed glob pattern %q, err: %v", path, valid.error());
    }
  }
  // Onboarding wins over a configured span: with 30 minutes set, an onboarding run still uses four
  // hours.
  s->forget_after_ = runtime.onboarding ? kOnboardingForgetFileAfter : runtime.forget_after;
  for (const auto& text : source.Files.Exclude) {
    auto re = Regex::Compile(text);
    if (!re) return Errorf("failed to compile exclude pattern %q, err: %v", text, re.error());
    s->excludes_.push_back(*re);
  }
  s->name_ = Sprintf("FileWatcher:%s", path);
  s->max_files_ = runtime.max_files_per_glob;
  s->predefined_ = source.Attributes;
  s->src_ = source;
  // `runtime` must not be read after this move. `log` stays valid because the strategy now owns
  // the logger.
  s->rt_ = std::move(runtime);
  if (log) {
    log->Debug("%s initialized with predefinedAttrs: %v, maxNumberOfFiles: %v, forgetAfter: %v",
               s->name_, s->predefined_, s->max_files_, s->forget_after_);
  }
  return s;
}

Result<WatchItems> FileStrategy::List() {
  runtime::Logger* log = rt_.logger.get();
  const std::string& path = src_.Path;
  if (path.find('*') == std::string::npos) {
    // A literal file that does not exist yet gives an empty listing, not an error, so it can be
    // picked up once it appears.
    if (NotExist(path)) return WatchItems{};
    auto st = StatPath(path);
    if (!st) {
      if (log) log->DebugOnce("Failed to get stats of path: %q", path);
      return std::unexpected(st.error());
    }
    if (st->is_dir) return WatchItems{};
    if (!st->is_regular) {
      if (warned_irregular_.insert(path).second && log) {
        log->Warn("%s skips %s: it is %s, not a regular file", name_, path, st->kind);
      }
      return WatchItems{};
    }
    // Lets the path be warned about again if it later turns from a regular file into something
    // else.
    warned_irregular_.clear();
    auto item = std::make_shared<FileItem>();
    item->path = path;
    return WatchItems{std::move(item)};
  }
  if (!folders_) {
    folders_ = std::make_shared<Folders>();
    folders_->clock = rt_.stamp_clock;
  }
  auto walked = folders_->Walk(path);
  if (!walked) {
    if (log) log->Error("Could not glob %q, err: %v", path, walked.error());
    return std::unexpected(walked.error());
  }
  const Paths& matches = **walked;
  // Compares pointers, not contents. `last_matches_` keeps the old list alive, so an equal address
  // does mean the same list.
  const bool same_matches = *walked == last_matches_;
  const WallTime cutoff = rt_.clock->Now() - forget_after_;
  if (!wheel_) wheel_ = file::TickWheel::For(*rt_.clock);
  const std::vector<uint64_t>& stamps = wheel_->UnchangedSince(*walked, unchanged_);
  // What the last listing found of each match, in this listing's order.
  std::vector<Known> known;
  if (same_matches) {
    // This empties `last_known_`, which is refilled only after the loop. A return added in between
    // would leave it out of step with `last_matches_`, whose indexes it shares.
    known = std::move(last_known_);
  } else {
    known.resize(matches.size());
    if (last_matches_ && !last_known_.empty()) {
      std::unordered_map<std::string_view, size_t> was;
      was.reserve(last_matches_->size());
      // The map's keys are views into the old list, so `last_matches_` may be replaced only after
      // this lookup is done.
      for (size_t j = 0; j < last_matches_->size(); ++j) was.emplace((*last_matches_)[j], j);
      for (size_t i = 0; i < matches.size(); ++i) {
        if (auto it = was.find(matches[i]); it != was.end()) known[i] = last_known_[it->second];
      }
    }
  }
  std::vector<std::pair<size_t, WallTime>> found;  // the match's index and modification time
  found.reserve(matches.size());
  std::set<std::string> irregular;
  auto keep = [&](size_t i, WallTime mod_time) {
    // With the time at 12:00 and a one-hour span the cutoff is 11:00: a file changed at 11:00
    // stays, one changed at 10:59 stays only while a tailer is behind on it.
    if (mod_time < cutoff && !(rt_.progress && rt_.progress->Behind(matches[i]))) return;
    found.emplace_back(i, mod_time);
  };
  for (size_t i = 0; i < matches.size(); ++i) {
    const std::string& m = matches[i];
    Known& k = known[i];
    if (!k.looked) {
      k.looked = true;
      k.excluded = std::any_of(excludes_.begin(), excludes_.end(),
                               [&](const auto& re) { return re->Match(m); });
      // A once-only line: written when the path is first excluded.
      if (k.excluded && log) log->DebugOnce("Skipping path %s since it is in exclude list", m);
    }
    if (k.excluded) continue;
    if (stamps[i] != 0 && k.stamp == stamps[i]) {
      // Unchanged since it was looked at: a regular file with the same modification time.
      keep(i, k.mod_time);
      continue;
    }
    // Cleared before the look, so a path that fails, or is now a directory or device, keeps no old
    // stamp and is looked at again next time.
    k.stamp = 0;
    auto st = StatPath(m);
    if (!st) {
      if (log) log->DebugOnce("Failed to get stats of path: %q", m);
      continue;
    }
    if (st->is_dir) continue;
    if (!st->is_regular) {
      irregular.insert(m);
      if (!warned_irregular_.contains(m) && log) {
        log->Warn("%s skips %s: it is %s, not a regular file", name_, m, st->kind);
      }
      continue;
    }
    // Reached by regular files only, which is why the shortcut above need not check the kind
    // again. A zero stamp stores nothing.
    if (stamps[i] != 0) {
      k.stamp = stamps[i];
      k.mod_time = st->mod_time;
    }
    keep(i, st->mod_time);
  }
  // Replacing the set, rather than adding to it, forgets paths that have become regular or no
  // longer match.
  warned_irregular_ = std::move(irregular);
  last_matches_ = *walked;
  last_known_ = std::move(known);
  if (log) log->Trace("%s found %v files in %q", name_, found.size(), path);
  const size_t limit = max_files_ < 0 ? 0 : static_cast<size_t>(max_files_);
  // `found` holds indexes, which mean the same files only when the list is the same. It can still
  // differ then, because the cutoff moves with the clock.
  if (same_matches && found == last_found_) {
    // The same files with the same times: the same order, limit and items.
    if (found.size() > limit && log && log->TraceOn()) {
      std::vector<std::string> kept;
      for (const auto& item : last_items_) kept.push_back(item->ID());
      log->Trace("%s trimmed down files to obey the %d limit. files: %#v", name_, max_files_, kept);
    }
    return last_items_;
  }
  // Saved before the sort and the cut, since the next listing compares its own `found` in match
  // order.
  last_found_ = found;
  // Stable, so equal times keep match order. With limit 2 and times a 10:00, b 10:05, c 10:00 the
  // order is b, a, c, and c is left out.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::set<std::string> left_out;
  if (found.size() > limit) {
    std::vector<std::string> newly;
    for (size_t i = limit; i < found.size(); ++i) {
      const std::string& m = matches[found[i].first];
      if (!warned_limit_.contains(m)) newly.push_back(m);
      left_out.insert(m);
    }
    found.resize(limit);
    if (log) {
      if (!newly.empty()) {
        log->Warn(
            "%s reads only the %d most recently modified files of %q "
            "(FQ_MAX_FILES_PER_GLOB_PATH); left out: %v",
            name_, max_files_, path, newly);
      }
      if (log->TraceOn()) {
        std::vector<std::string> kept;
        for (const auto& f : found) kept.push_back(matches[f.first]);
        log->Trace("%s trimmed down files to obey the %d limit. files: %#v", name_, max_files_,
                   kept);
      }
    }
  }
  // A file that comes back within the limit is dropped from the set, and so is named again if it
  // falls out later.
  warned_limit_ = std::move(left_out);
  WatchItems items;
  items.reserve(found.size());
  for (const auto& f : found) {
    auto item = std::make_shared<FileItem>();
    item->path = matches[f.first];
    item->glob_path = path;
    items.push_back(std::move(item));
  }
  last_items_ = items;
  return items;
}

void FileStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  const FileItem* f = AsFileItem(rt_.logger.get(), item);
  if (!f) return;
  def.Path = f->path;
  def.GlobPath = f->glob_path;
}

ItemAttributes FileStrategy::GetCustomAttributes(const WatchItem& item) {
  const FileItem* f = AsFileItem(rt_.logger.get(), item);
  if (!f) return {};
  ItemAttributes out;
  const std::string logical = Sprintf("File,%s", f->glob_path.empty() ? f->path : f->glob_path);
  out.custom = {{"globPath", f->glob_path}, {"logicalSource", logical}};
  out.logical_source = out.custom;
  for (const auto& [k, v] : predefined_) {
    // The two built-in attributes win over configured ones of the same name.
    if (out.custom.contains(k)) continue;
    out.custom[k] = v;
    out.logical_source[k] = v;
  }
  return out;
}

}  // namespace fq::ingest::discovery
