/*
 * Writes records into a new Avro container file: Write encodes them into the container, which
 * sends its bytes through FdSink to the file descriptor. Checkpoint and Close both flush the
 * pending block first, but only Checkpoint syncs. A descriptor of -1 marks the file as closed, and
 * each operation on the file tests it before touching the container.
 */
#include "fq/compaction/server/avro_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"
#include "fq/codec/avro/container.h"

namespace fq::compaction::server {
namespace {

class FdSink final : public codec::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view bytes) override {
    // One write may take only part of the bytes, and a signal may interrupt it before it takes
    // any; the loop goes on with the rest until nothing is left.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write failed: %s", std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

Error ErrnoError(std::string_view what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

}  // namespace

struct AvroWriter::State {
  std::string path;
  int fd = -1;
  // Declared before the container, which is opened on a raw pointer to it: members are destroyed
  // in reverse order, so the sink outlives its user.
  std::unique_ptr<FdSink> sink;
  std::unique_ptr<codec::avro::ContainerWriter> container;
  std::string scratch;

  Result<int64_t> Size() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoError("stat", path);
    return static_cast<int64_t>(st.st_size);
  }
};

AvroWriter::AvroWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Closes the descriptor if Close was not called. It does not flush, so call Checkpoint or Close
// first to keep pending records.
AvroWriter::~AvroWriter() {
  if (s_->fd >= 0) ::close(s_->fd);
}

Result<std::unique_ptr<AvroWriter>> AvroWriter::New(
    const std::string& folder, std::shared_ptr<const codec::avro::Schema> schema) {
  auto s = std::make_unique<State>();
  s->path = (std::filesystem::path(folder) / (UUID() + ".avro")).lexically_normal().string();
  // O_EXCL makes the open fail rather than reuse an existing file.
  s->fd = ::open(s->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s->fd < 0) return ErrnoError("open", s->path);
  s->sink = std::make_unique<FdSink>(s->fd);
  auto container = codec::avro::ContainerWriter::Open(s->sink.get(), std::move(schema));
  // Without a container the new file is of no use, so it is closed and deleted again; failures on
  // the way are added to the first error.
  if (!container) {
    multierr::Error errs;
    errs.Append(container.error());
    if (::close(s->fd) != 0) errs.Append(ErrnoError("close", s->path));
    s->fd = -1;
    std::error_code ec;
    if (!std::filesystem::remove(s->path, ec) && ec) {
      errs.Append(Errorf("remove %s: %s", s->path, ec.message()));
    }
    return *errs.ErrorOrNil();
  }
  s->container = std::move(*container);
  return std::unique_ptr<AvroWriter>(new AvroWriter(std::move(s)));
}

const std::string& AvroWriter::Path() const { return s_->path; }

Result<void> AvroWriter::Write(std::span<const Record> records) {
  if (s_->fd < 0) return Errorf("write %s: file already closed", s_->path);
  for (const Record& r : records) {
    if (auto ok = AppendRecord(*s_->container, r, s_->scratch); !ok) return ok;
  }
  return Ok();
}

Result<int64_t> AvroWriter::Checkpoint() {
  if (s_->fd < 0) return Errorf("checkpoint %s: file already closed", s_->path);
  if (auto ok = s_->container->Flush(); !ok) return ok.error();
  // The sync has to follow the flush, or the pending block would not be covered by it.
  if (::fsync(s_->fd) != 0) return ErrnoError("sync", s_->path);
  return s_->Size();
}

Result<int64_t> AvroWriter::Close() {
  if (s_->fd < 0) return Errorf("close %s: file already closed", s_->path);
  multierr::Error errs;
  // A failed flush does not stop the close: the descriptor is released in every case and the
  // errors are returned together.
  errs.Append(s_->container->Flush());
  // Taken while the descriptor is still open, since the size is read through it.
  auto size = s_->Size();
  errs.Append(size);
  if (::close(s_->fd) != 0) errs.Append(ErrnoError("close", s_->path));
  s_->fd = -1;
  if (auto e = errs.ErrorOrNil()) return *e;
  return *size;
}

}  // namespace fq::compaction::server
