// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes out of scope. Names are unique per process and object, so parallel test
// processes never share one.
//
//   fq::test::TempDir dir("rotating");
//   WriteFile(dir.Path("fernquill.log"), "previous run\n");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fq::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "fq");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, replacing what was there.
void WriteFile(const std::string& path, std::string_view content);
// The bytes of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace fq::test
