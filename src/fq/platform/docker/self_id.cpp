#include "fq/platform/docker/self_id.h"

#include <fstream>
#include <sstream>

namespace fq::platform::docker {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The first run of exactly 64 hexadecimal digits in `text` that stands alone (not part of a
// longer run), or "".
std::string FindID(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IsHex(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsHex(text[j])) ++j;
    if (j - i == 64) return std::string(text.substr(i, 64));
    i = j;
  }
  return "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string GetSelfContainerID(std::string_view root) {
  const std::string base(root);
  // cgroup v1: "12:memory:/docker/<id>" or "...:/system.slice/docker-<id>.scope".
  std::istringstream cgroup(ReadAll(base + "/proc/self/cgroup"));
  for (std::string line; std::getline(cgroup, line);) {
    auto path_at = line.find(':', line.find(':') + 1);
    if (path_at == std::string::npos) continue;
    std::string_view path = std::string_view(line).substr(path_at + 1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (auto id = FindID(last); !id.empty()) return id;
  }
  // cgroup v2: the engine mounts the container's own files ("/var/lib/docker/containers/<id>/
  // hostname" and its siblings) into it.
  std::istringstream mounts(ReadAll(base + "/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::string_view l(line);
    auto at = l.find("/containers/");
    while (at != std::string_view::npos) {
      std::string_view rest = l.substr(at + 12);
      auto end = rest.find('/');
      std::string_view id = rest.substr(0, end);
      if (id.size() == 64 && FindID(id) == id) return std::string(id);
      at = l.find("/containers/", at + 1);
    }
  }
  return "";
}

}  // namespace fq::platform::docker
