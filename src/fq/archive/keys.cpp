/*
 * Builds the names under which archives and their metadata are stored. GetKeyPrefix gives the part
 * that both names share, by filling a path template or falling back to UTC hour, tag and, for most
 * agent modes, host; ArchiveKey and MetadataKey then append the uuid and suffix. An archive and
 * its metadata must be given the same prefix and uuid to stay recognisable as a pair.
 */
#include "fq/archive/keys.h"

#include <charconv>
#include <ctime>

#include "fq/base/format.h"
#include "fq/model/backend.h"

namespace fq::archive {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would find a match at every step.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The first "{MINUTE:<digits>}" in `s`: its position and length, or npos.
std::pair<size_t, size_t> FindMinuteToken(std::string_view s) {
  constexpr std::string_view kOpen = "{MINUTE:";
  for (size_t at = s.find(kOpen); at != std::string_view::npos; at = s.find(kOpen, at + 1)) {
    size_t end = at + kOpen.size();
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // At least one digit and the closing brace are required. "{MINUTE:}" or "{MINUTE:x}" is passed
    // over and stays in the path as written, while the search goes on for a later valid token.
    if (end > at + kOpen.size() && end < s.size() && s[end] == '}') return {at, end + 1 - at};
  }
  return {std::string_view::npos, 0};
}

}  // namespace

// The view may point into `agent_mode`, so it must not outlive this object or a change to that
// field.
std::string_view UploadRuntime::GetAgentMode() const {
  return agent_mode.empty() ? model::kAgentModeStandalone : std::string_view(agent_mode);
}

runtime::Logger& UploadRuntime::Log() const {
  return logger != nullptr ? *logger : runtime::GetDefaultLogger();
}

std::string GetKeyPrefix(std::string_view agent_mode, std::string_view path_prefix,
                         std::string_view tag, std::string_view host, WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 mean May 2024.
  const int year = tm.tm_year + 1900;
  const int month = tm.tm_mon + 1;
  if (path_prefix.empty()) {
    if (agent_mode == model::kAgentModeArchiver || agent_mode == model::kAgentModeCompactor) {
      return Sprintf("%04d/%02d/%02d/%02d/%s/", year, month, tm.tm_mday, tm.tm_hour, tag);
    }
    return Sprintf("%04d/%02d/%02d/%02d/%s/%s/", year, month, tm.tm_mday, tm.tm_hour, tag, host);
  }
  std::string out(path_prefix);
  ReplaceAll(out, "{YEAR}", Sprintf("%04d", year));
  ReplaceAll(out, "{MONTH}", Sprintf("%02d", month));
  ReplaceAll(out, "{DAY}", Sprintf("%02d", tm.tm_mday));
  ReplaceAll(out, "{HOUR}", Sprintf("%02d", tm.tm_hour));
  if (auto [at, len] = FindMinuteToken(out); at != std::string::npos) {
    // A copy, since ReplaceAll changes `out` while still reading the token.
    const std::string token = out.substr(at, len);
    // Cuts off the 8 characters of "{MINUTE:" and the final brace: "{MINUTE:15}" has 11
    // characters, so substr(8, 2) gives "15".
    const std::string_view digits = std::string_view(token).substr(8, token.size() - 9);
    int64_t n = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    int minute = tm.tm_min;
    // A step of 0 would divide by zero: it leaves the minute unrounded, as a step too large
    // to read does.
    if (parsed.ec == std::errc() && n > 0) minute = static_cast<int>(minute - minute % n);
    ReplaceAll(out, token, Sprintf("%d", minute));
  }
  return out;
}

std::string ArchiveKey(std::string_view prefix, std::string_view uuid, std::string_view suffix) {
  return Sprintf("%s%s.%s", prefix, uuid, suffix);
}

std::string MetadataKey(std::string_view prefix, std::string_view uuid) {
  return Sprintf("%s_%s.%s", prefix, uuid, kMetadataSuffix);
}

std::string PrepareSuffix(std::string_view encoding, std::string_view compression) {
  if (encoding == "json" && compression == "gzip") return "log.gz";
  return model::GetFileSuffix(encoding, compression);
}

}  // namespace fq::archive
