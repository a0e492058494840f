/*
 * Provides two net::Body readers, one over bytes in memory and one over an open file, and hands
 * them out through BytesBody and OpenStagedFile. Closing a file body leaves the file on disk;
 * RemoveStagedFile deletes it in a separate step.
 */
#include "fq/archive/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fq/base/format.h"

namespace fq::archive {
namespace {

class SpanBody final : public net::Body {
 public:
  explicit SpanBody(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return Error("read on a closed archive body");
    // pos_ never passes the end, so the subtraction cannot wrap. Ten bytes read into a buffer of
    // four give 4, 4, 2 and then 0, which marks the end.
    const size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Owns the descriptor: fd_ is -1 once closed, and the destructor closes it if Close was not
// called.
class FileBody final : public net::Body {
 public:
  FileBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileBody() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<char> out) override {
    if (fd_ < 0) return Errorf("read on the closed archive file %s", path_);
    // Only a read interrupted by a signal is repeated; a short read or the 0 at the end of the
    // file is returned as it is.
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return Errorf("failed to read archive file %s, err: %s", path_, std::strerror(errno));
    }
  }
  Result<void> Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    // Cleared before the result is checked, so that after a failed close the destructor does not
    // close the number again, which may by then belong to another file.
    fd_ = -1;
    if (rc != 0) return Errorf("%s", std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::shared_ptr<net::Body> BytesBody(std::span<const uint8_t> bytes) {
  return std::make_shared<SpanBody>(bytes);
}

Result<StagedFile> OpenStagedFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("failed to stat archive file %s, err: %s", path, std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("failed to open archive file %s, err: %s", path, std::strerror(errno));
  return StagedFile{std::make_shared<FileBody>(fd, path), static_cast<int64_t>(st.st_size)};
}

void RemoveStagedFile(runtime::Logger& log, const std::string& path) {
  log.Trace("Removing archive file %s", path);
  std::error_code ec;
  // remove also returns false for a file that does not exist, but leaves ec clear, so a file
  // already gone is not logged as a failure.
  if (!std::filesystem::remove(path, ec) && ec) {
    log.Trace("Failed to remove archive file %s, err: %v", path, ec.message());
  }
}

}  // namespace fq::archive
