#include "fq/archive/local/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "fq/archive/staged_file.h"
#include "fq/archive/writer.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"

namespace fq::archive::local {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string Errno() { return std::strerror(errno); }

// The cleaned path without a trailing separator ("a/b/" -> "a/b", "/" stays).
fs::path Clean(std::string_view p) {
  fs::path out = fs::path(p).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// mkdir -p of the mounted path itself (the operator's path: its links are followed).
Result<void> MakeRoot(const fs::path& root) {
  fs::path at;
  for (const auto& part : root) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(at.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return Errorf("given folder path: %s cannot be created by localstorage pusher, err: %v",
                    root.string(), Errno());
    }
  }
  return {};
}

Result<void> WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(Errno());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

std::string SpoolFolderOf(std::string_view mounted_path) {
  fs::path root(mounted_path);
  if (mounted_path.empty()) {
    std::error_code ec;
    root = fs::current_path(ec) / kDefaultFolder;
  }
  return (root / kSpoolFolderName).string();
}

std::string PrepareSuffix(const PusherConf& conf) {
  return archive::PrepareSuffix(conf.Encoding, conf.Compression);
}

Result<int64_t> WriteArchiveFile(std::string_view mounted_path, std::string_view key,
                                 std::span<const uint8_t> bytes, const std::string& from_file) {
  const fs::path root = Clean(mounted_path.empty() ? "." : mounted_path);
  // Joined as text, so a key that starts with "/" still lands below the mounted path.
  const fs::path target = Clean(root.string() + "/" + std::string(key));
  const fs::path rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == "." || target.filename().empty()) {
    return Errorf("archive path %s is not below the mounted path %s", target.string(),
                  root.string());
  }
  const std::string dir_text = target.parent_path().string();
  // The source first: a staged file that is gone leaves no empty archive behind.
  std::optional<StagedFile> staged;
  if (!from_file.empty()) {
    auto opened = OpenStagedFile(from_file);
    if (!opened) return std::unexpected(opened.error());
    staged = std::move(*opened);
  }
  if (auto made = MakeRoot(root); !made) return std::unexpected(made.error());
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return Errorf("given folder path: %s cannot be created by localstorage pusher, err: %v",
                  dir_text, Errno());
  }
  const fs::path leaf = rel.filename();
  for (const auto& part : rel.parent_path()) {
    if (::mkdirat(dir.get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return Errorf("given folder path: %s cannot be created by localstorage pusher, err: %v",
                    dir_text, Errno());
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      return Errorf("given folder path: %s cannot be created by localstorage pusher, err: %v",
                    dir_text, Errno());
    }
    dir = std::move(next);
  }
  if (staged) {
    // Renamed into place when it can be: the leaf's name is replaced, never followed.
    if (::chmod(from_file.c_str(), kFileMode) == 0 &&
        ::renameat(AT_FDCWD, from_file.c_str(), dir.get(), leaf.c_str()) == 0) {
      (void)staged->body->Close();
      // The staged file's bytes were synced before it was complete; its new name is too.
      (void)::fsync(dir.get());
      return staged->size;
    }
    if (errno != EXDEV && errno != EPERM && errno != ENOTSUP) {
      return Errorf("failed to create file %s, err: %v", target.string(), Errno());
    }
  }
  Fd file(::openat(dir.get(), leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   kFileMode));
  if (file.get() < 0) return Errorf("failed to create file %s, err: %v", target.string(), Errno());
  // A file that could not be written whole (a full disk) is no archive: it goes again.
  auto failed = [&](Error err) -> Result<int64_t> {
    ::unlinkat(dir.get(), leaf.c_str(), 0);
    return std::unexpected(std::move(err));
  };
  int64_t written = 0;
  if (from_file.empty()) {
    if (auto w = WriteAll(file.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
        !w) {
      return failed(w.error());
    }
    written = static_cast<int64_t>(bytes.size());
  } else {
    std::string buf(1 << 16, '\0');
    for (;;) {
      auto n = staged->body->Read(buf);
      if (!n) return failed(n.error());
      if (*n == 0) break;
      if (auto w = WriteAll(file.get(), buf.data(), *n); !w) return failed(w.error());
      written += static_cast<int64_t>(*n);
    }
    (void)staged->body->Close();
  }
  // On disk before it counts as written.
  if (::fdatasync(file.get()) != 0 || ::close(file.Release()) != 0) {
    return failed(Errorf("failed to write file %s, err: %v", target.string(), Errno()));
  }
  (void)::fsync(dir.get());
  return written;
}

namespace {

// Takes an archive written to `key` back out of the mounted path: renamed back to the staged file
// it came from when that is gone, removed otherwise. False when it stays in place.
bool TakeBack(std::string_view mounted_path, std::string_view key, const std::string& staged) {
  const fs::path root = Clean(mounted_path.empty() ? "." : mounted_path);
  const fs::path target = Clean(root.string() + "/" + std::string(key));
  std::error_code ec;
  if (!staged.empty() && !fs::exists(staged, ec)) {
    return ::rename(target.c_str(), staged.c_str()) == 0;
  }
  return ::unlink(target.c_str()) == 0;
}

}  // namespace

PostedArchives PostArchivesDirectly(const Context& /*ctx*/, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view suffix, std::string_view mounted_path) {
  auto& log = rt.Log();
  multierr::Error errs;
  int64_t total = 0, lines = 0;
  std::vector<size_t> left;
  for (size_t i = 0; i < archives.size(); ++i) {
    const auto& a = archives[i];
    const std::string uuid = UUID();
    const std::string prefix =
        GetKeyPrefix(rt.GetAgentMode(), a.PathPrefix, tag, host, rt.clock->Now());
    const bool from_file = a.RawData.empty() && !a.RawDataFile.empty();
    const std::string staged = from_file ? a.RawDataFile : std::string();
    const std::string key = ArchiveKey(prefix, uuid, suffix);
    auto n = WriteArchiveFile(mounted_path, key, a.RawData, staged);
    if (!n) {
      errs.Append(n.error());
      left.push_back(i);
      continue;
    }
    int64_t meta = 0;
    if (!a.Metadata.empty()) {
      auto m = WriteArchiveFile(mounted_path, MetadataKey(prefix, uuid), a.Metadata);
      if (!m) {
        errs.Append(m.error());
        // An archive is stored with its metadata or not at all: taken back, it is stored again
        // whole by a later attempt.
        if (TakeBack(mounted_path, key, staged)) {
          left.push_back(i);
          continue;
        }
      } else {
        meta = *m;
      }
    }
    if (from_file) RemoveStagedFile(log, a.RawDataFile);
    total += *n + meta;
    lines += a.LineCount;
  }
  PostedArchives out;
  out.stats.NumBytes = out.stats.NumRawBytes = static_cast<int32_t>(total);
  out.stats.NumLines = static_cast<int32_t>(lines);
  out.result = errs.AsResult();
  out.left = std::move(left);
  return out;
}

}  // namespace fq::archive::local
