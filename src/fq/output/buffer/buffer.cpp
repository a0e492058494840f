#include "fq/output/buffer/buffer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "fq/base/format.h"

namespace fq::output::buffer {
namespace {

class Memory final : public B {
 public:
  int64_t Len() const override { return static_cast<int64_t>(data_.size() - read_); }
  std::string Next(int64_t n) override {
    const size_t take = static_cast<size_t>(std::max<int64_t>(0, std::min(n, Len())));
    std::string out = data_.substr(read_, take);
    read_ += take;
    if (read_ == data_.size()) {
      data_.clear();
      read_ = 0;
    }
    return out;
  }
  Result<int64_t> Write(std::string_view bytes) override {
    data_.append(bytes);
    return static_cast<int64_t>(bytes.size());
  }

 private:
  std::string data_;
  size_t read_ = 0;
};

struct Chunk {
  int64_t len = 0;
  int64_t index = 0;
  std::string file_name;
  bool Empty() const { return index == len; }
  void MarkAsBad() { len = index = 0; }
};

class FileSystem final : public B {
 public:
  FileSystem(std::string directory, int64_t max_file_size, runtime::Logger& logger)
      : directory_(std::move(directory)), max_file_size_(max_file_size), logger_(logger) {}

  int64_t Len() const override {
    int64_t n = 0;
    for (const auto& c : data_) n += c.len - c.index;
    return n;
  }

  Result<int64_t> Write(std::string_view bytes) override {
    const auto k = static_cast<int64_t>(bytes.size());
    if (data_.empty() || data_.back().len + k >= max_file_size_) {
      Chunk c;
      c.file_name = GenerateFileName();
      logger_.Debug("a new file will be created for buffering purposes: %q", c.file_name);
      data_.push_back(std::move(c));
    }
    Chunk& chunk = data_.back();
    std::FILE* f = std::fopen(chunk.file_name.c_str(), "ab");
    if (f == nullptr) return Errorf("open %s: %s", chunk.file_name, std::strerror(errno));
    std::filesystem::permissions(
        chunk.file_name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    const bool write_failed = written != bytes.size();
    const bool close_failed = std::fclose(f) != 0;
    if (write_failed) {
      if (close_failed) logger_.Error("File close error %v", std::strerror(errno));
      return Errorf("write %s: short write", chunk.file_name);
    }
    if (close_failed) return Errorf("close %s: %s", chunk.file_name, std::strerror(errno));
    chunk.len += k;
    return k;
  }

  std::string Next(int64_t n) override {
    std::string out;
    int64_t wanted = n;
    for (auto& c : data_) {
      if (wanted <= 0) break;
      const int64_t m = std::min(c.len - c.index, wanted);
      if (m <= 0) continue;
      std::string got = Read(c, m);
      out += got;
      if (static_cast<int64_t>(got.size()) == wanted) break;
      wanted -= static_cast<int64_t>(got.size());
    }
    RemoveEmptyChunks();
    return out;
  }

 private:
  std::string GenerateFileName() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Two chunks made within one clock reading must not share a file.
    if (ns <= last_ns_) ns = last_ns_ + 1;
    last_ns_ = ns;
    return Sprintf("%s/%d.log", directory_, ns);
  }

  std::string Read(Chunk& c, int64_t m) {
    std::ifstream in(c.file_name, std::ios::binary);
    if (!in) {
      logger_.Warn("Failed to open buffer file, it will be skipped. file: %q, err: %v", c.file_name,
                   std::strerror(errno));
      c.MarkAsBad();
      return {};
    }
    std::string buf(static_cast<size_t>(m), '\0');
    in.seekg(c.index);
    in.read(buf.data(), m);
    const auto got = in.gcount();
    if (in.bad()) {
      logger_.Warn("Failed to read from buffer file, it will be skipped. file: %q, err: %v",
                   c.file_name, "read error");
      c.MarkAsBad();
      return {};
    }
    if (got != m) {
      logger_.Warn(
          "didn't receive expected number of bytes from buffer file, it will be skipped. file: "
          "%q, expected %d bytes but got%d",
          c.file_name, m, static_cast<int64_t>(got));
      c.MarkAsBad();
      return {};
    }
    c.index += m;
    return buf;
  }

  void RemoveEmptyChunks() {
    while (!data_.empty() && data_.front().Empty()) {
      std::error_code ec;
      const std::string& name = data_.front().file_name;
      if (!std::filesystem::remove(name, ec) || ec) {
        logger_.Warn("failed to remove buffer file: %q, err: %v", name,
                     ec ? ec.message() : std::string("no such file"));
      } else {
        logger_.Debug("successfully deleted an old buffer file: %q", name);
      }
      data_.pop_front();
    }
  }

  std::string directory_;
  int64_t max_file_size_;
  runtime::Logger& logger_;
  std::deque<Chunk> data_;
  int64_t last_ns_ = 0;
};

}  // namespace

Result<std::unique_ptr<B>> New(std::string_view directory, int64_t max_file_size,
                               runtime::Logger* logger) {
  if (directory.empty()) return std::unique_ptr<B>(std::make_unique<Memory>());
  std::error_code ec;
  auto status = std::filesystem::status(directory, ec);
  if (ec || !std::filesystem::exists(status)) {
    return Errorf("failed to get stats of %s, err: %v", directory,
                  ec ? ec.message() : std::string("no such file or directory"));
  }
  if (!std::filesystem::is_directory(status))
    return Errorf("invalid directory path: %s", directory);
  if (max_file_size <= 0) max_file_size = kDefaultMaxFileSize;
  runtime::Logger& log = logger != nullptr ? *logger : runtime::GetDefaultLogger();
  return std::unique_ptr<B>(
      std::make_unique<FileSystem>(std::string(directory), max_file_size, log));
}

}  // namespace fq::output::buffer
