/*
 * Runs the emulator as a child node process and looks inside the files it persists. Start must
 * succeed before Endpoint is useful, since it picks the port and waits for the announcement. The
 * two Stored queries bypass the HTTP service: both join the files under the folder into one string
 * and search that, so they see just what is on disk at the time of the call.
 */
#include "fakes/azure/azurite.h"

#include <chrono>
#include <filesystem>

#include <zlib.h>

#include "fakes/peer_process.h"
#include "fq/base/format.h"

namespace fq::test::azure {

Azurite::Azurite() : dir_("azurite") {}
Azurite::~Azurite() = default;

bool Azurite::Installed() { return !NodePackage("azurite").empty(); }

Result<void> Azurite::Start() {
  const std::string module = NodePackage("azurite");
  if (module.empty()) return Errorf("azurite is not installed");
  port_ = FreePort();
  auto process = PeerProcess::Start({"node", module + "/dist/src/blob/main.js", "--blobHost", "127.0.0.1",
                                     "--blobPort", std::to_string(port_), "--location", dir_.path().string(),
                                     "--disableTelemetry"});
  if (!process) return process.error();
  process_ = std::move(*process);
  // Other output may come before the announcement, so up to 50 lines are read, each with its own
  // 60-second wait.
  for (int i = 0; i < 50; ++i) {
    auto line = process_->ReadLine(std::chrono::seconds(60));
    if (!line) return line.error();
    if (line->find("successfully listens") != std::string::npos) return {};
  }
  return Errorf("azurite did not announce its port");
}

std::string Azurite::Endpoint() const { return Sprintf("http://127.0.0.1:%d/%s", port_, kAccount); }

namespace {

std::string AllStored(const std::filesystem::path& root) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    all += ReadFile(e.path().string());
    // Keeps a byte string without a newline from matching across the end of one file and the start
    // of the next.
    all.push_back('\n');
  }
  return all;
}

}  // namespace

bool Azurite::StoredContains(std::string_view bytes) const {
  return AllStored(dir_.path()).find(bytes) != std::string::npos;
}

std::optional<std::string> Azurite::StoredGzipNamed(std::string_view gzip_name) const {
  const std::string all = AllStored(dir_.path());
  // Magic, deflate, FNAME flag, four bytes of time, extra flags, OS, then the name.
  for (size_t at = all.find("\x1f\x8b\x08"); at != std::string::npos; at = all.find("\x1f\x8b\x08", at + 1)) {
    if (at + 10 + gzip_name.size() >= all.size() || (all[at + 3] & 0x08) == 0 ||
        all.compare(at + 10, gzip_name.size(), gzip_name) != 0) {
      continue;
    }
    // Inflates the one member; the bytes after it belong to other blobs.
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + at));
    z.avail_in = static_cast<uInt>(all.size() - at);
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof(buf) - z.avail_out);
    }
    inflateEnd(&z);
    // Z_STREAM_END means the member was complete and its checksum matched; otherwise the search
    // goes on from the next magic.
    if (rc == Z_STREAM_END) return out;
  }
  return std::nullopt;
}

}  // namespace fq::test::azure
