#include "fq/ingest/discovery/file_strategy.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/path_match.h"

namespace fq::ingest::discovery {
namespace {

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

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

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of `dir` in lexical order; nothing for a directory that cannot be read.
std::vector<std::string> ReadNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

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
    int err = errno;
    return Errorf("stat %s: %s", path, std::strerror(err));
  }
  Stat out;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.kind = KindOfMode(st.st_mode);
  out.mod_time = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

bool NotExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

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
    if (auto ok = PathMatch(seg, ""); !ok) return std::unexpected(ok.error());
  }
  return {};
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  auto segments = SplitSegments(pattern);
  if (auto valid = ValidateGlob(pattern); !valid) return std::unexpected(valid.error());
  std::vector<std::string> current{pattern.starts_with("/") ? "/" : ""};
  bool matched_any_meta = false;
  for (const auto& seg : segments) {
    std::vector<std::string> next;
    if (!matched_any_meta && !HasMeta(seg)) {
      for (const auto& c : current) next.push_back(Join(c, seg));
    } else {
      matched_any_meta = true;
      for (const auto& c : current) {
        if (!IsDirectory(c)) continue;
        for (const auto& name : ReadNames(c)) {
          auto ok = PathMatch(seg, name);
          if (!ok) return std::unexpected(ok.error());
          if (*ok) next.push_back(Join(c, name));
        }
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  if (!matched_any_meta) {
    // No wildcard at all: the path itself, when it exists.
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{pattern};
  }
  return current;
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
    warned_irregular_.clear();
    auto item = std::make_shared<FileItem>();
    item->path = path;
    return WatchItems{std::move(item)};
  }
  auto matches = Glob(path);
  if (!matches) {
    if (log) log->Error("Could not glob %q, err: %v", path, matches.error());
    return std::unexpected(matches.error());
  }
  const WallTime cutoff = rt_.clock->Now() - forget_after_;
  struct Found {
    std::string path;
    WallTime mod_time;
  };
  std::vector<Found> found;
  std::set<std::string> irregular;
  if (!wheel_) wheel_ = file::TickWheel::For(*rt_.clock);
  const std::vector<uint64_t> stamps = wheel_->UnchangedSince(*matches);
  ++listing_;
  for (size_t i = 0; i < matches->size(); ++i) {
    const std::string& m = (*matches)[i];
    bool excluded = std::any_of(excludes_.begin(), excludes_.end(),
                                [&](const auto& re) { return re->Match(m); });
    if (excluded) {
      if (log) log->DebugOnce("Skipping path %s since it is in exclude list", m);
      continue;
    }
    Known* k = nullptr;
    if (stamps[i] != 0) {
      k = &known_[m];
      k->listing = listing_;
      if (k->stamp == stamps[i]) {
        // Unchanged since it was looked at: a regular file with the same modification time.
        if (k->mod_time < cutoff && !(rt_.progress && rt_.progress->Behind(m))) continue;
        found.push_back({m, k->mod_time});
        continue;
      }
      k->stamp = 0;
    }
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
    if (k != nullptr) *k = Known{stamps[i], st->mod_time, listing_};
    if (st->mod_time < cutoff && !(rt_.progress && rt_.progress->Behind(m))) continue;
    found.push_back({m, st->mod_time});
  }
  // Files this listing did not look up are forgotten.
  std::erase_if(known_, [&](const auto& e) { return e.second.listing != listing_; });
  warned_irregular_ = std::move(irregular);
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mod_time > b.mod_time; });
  if (log) log->Trace("%s found %v files in %q", name_, found.size(), path);
  const size_t limit = max_files_ < 0 ? 0 : static_cast<size_t>(max_files_);
  std::set<std::string> left_out;
  if (found.size() > limit) {
    std::vector<std::string> newly;
    for (size_t i = limit; i < found.size(); ++i) {
      if (!warned_limit_.contains(found[i].path)) newly.push_back(found[i].path);
      left_out.insert(found[i].path);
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
        for (const auto& f : found) kept.push_back(f.path);
        log->Trace("%s trimmed down files to obey the %d limit. files: %#v", name_, max_files_,
                   kept);
      }
    }
  }
  warned_limit_ = std::move(left_out);
  WatchItems items;
  items.reserve(found.size());
  for (auto& f : found) {
    auto item = std::make_shared<FileItem>();
    item->path = std::move(f.path);
    item->glob_path = path;
    items.push_back(std::move(item));
  }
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
    if (out.custom.contains(k)) continue;
    out.custom[k] = v;
    out.logical_source[k] = v;
  }
  return out;
}

}  // namespace fq::ingest::discovery
