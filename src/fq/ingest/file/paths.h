// Small helpers the tailer, its seeker and its trigger share.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>

namespace fq::ingest::file {

// The shortest lexical form of `path`, without a trailing separator ("." for an empty path).
inline std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  auto clean = std::filesystem::path(path).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

inline std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace fq::ingest::file
