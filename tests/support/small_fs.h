// A small filesystem of its own (a size-limited tmpfs mounted on a fresh folder), where a test
// can fill the disk without touching the machine's: writes beyond its size fail with "No space
// left on device" as on a full disk. Mounting needs the right to mount (root, as in CI's
// container); where it is missing, `error()` says why and the test skips.
//
//   fq::test::SmallFs fs("fullbuffer", 2 << 20);
//   if (!fs.ok()) GTEST_SKIP() << fs.error();
//   fs.Fill(64 << 10);           // leaves about 64 KiB free
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace fq::test {

class SmallFs {
 public:
  SmallFs(std::string_view prefix, int64_t bytes) : dir_(prefix) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = "cannot mount a small tmpfs to fill (" + std::string(std::strerror(errno)) +
               "): this test needs the right to mount";
      return;
    }
    mounted_ = true;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

  int64_t Free() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }
  // Writes a filler file until about `leave` bytes are free.
  void Fill(int64_t leave) {
    std::ofstream out(Path("filler"), std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (Free() > leave && out.write(block.data(), block.size())) out.flush();
  }
  // Gives the filler's space back.
  void Unfill() { std::filesystem::remove(Path("filler")); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace fq::test
