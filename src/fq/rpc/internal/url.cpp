/*
 * Splits, checks and normalises URL text without keeping state between calls. CheckURIReference
 * builds on SchemeOf, since a scheme lifts its rule about colons. CleanPath and PercentDecode do
 * not call each other, so a caller decides whether to decode, clean or both.
 */
#include "fq/rpc/internal/url.h"

#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::rpc::internal {

// The result is a view into `url` and lives no longer than that text.
std::string_view SchemeOf(std::string_view url) {
  if (url.empty() || !ascii::IsAlpha(url[0])) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!ascii::IsAlnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

Result<void> CheckURIReference(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf("parse %q: invalid control character in URL", url);
    }
  }
  if (!SchemeOf(url).empty()) return Ok();
  const size_t end = url.find_first_of("/?#");
  const std::string_view first = url.substr(0, end);
  if (first.find(':') != std::string_view::npos) {
    return Errorf("parse %q: first path segment in URL cannot contain colon", url);
  }
  return Ok();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." removes the segment before it, unless that is itself a kept "..". With nothing to
      // remove it stays in a relative path and vanishes at the root: "../a/../b" gives "../b",
      // "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. Output is not scanned again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace fq::rpc::internal
