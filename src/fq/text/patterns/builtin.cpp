#include "fq/text/patterns/builtin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fq/runtime/logger.h"

namespace fq::text::patterns {

namespace {

using namespace std::string_view_literals;

constexpr size_t kNone = std::string_view::npos;

bool IsWs(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsSpaceByte(unsigned char c) { return IsWs(c) || c == 0x85 || c == 0xA0; }
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Latin-1 letters.
bool IsLetter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 170 || c == 181 || c == 186) return true;
  return c >= 192 && c != 215 && c != 247;
}
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Logs the span that completed a match when tracing is on; always true.
bool Matched(std::string_view line, size_t start, size_t end) {
  auto& logger = runtime::GetDefaultLogger();
  if (logger.TraceOn()) {
    std::vector<uint8_t> bytes(line.begin() + start, line.begin() + end);
    logger.Trace("First matching indices of the token starts at %d and ends at %d with value %v",
                 start, end, bytes);
  }
  return true;
}

// Offset of the first occurrence of `word` (lower case) in any ASCII case at or after `from`.
size_t FindFold(std::string_view line, std::string_view word, size_t from = 0) {
  if (word.size() > line.size()) return kNone;
  const unsigned char first = static_cast<unsigned char>(word[0]);
  for (size_t i = from; i + word.size() <= line.size(); ++i) {
    if (Lower(static_cast<unsigned char>(line[i])) != first) continue;
    size_t k = 1;
    while (k < word.size() &&
           Lower(static_cast<unsigned char>(line[i + k])) == static_cast<unsigned char>(word[k])) {
      ++k;
    }
    if (k == word.size()) return i;
  }
  return kNone;
}

struct Hit {
  size_t start = kNone;
  size_t end = kNone;
  explicit operator bool() const { return start != kNone; }
};

// The occurrence of one of `words` that ends first, at or after `from`.
Hit FirstEnding(std::string_view line, std::initializer_list<std::string_view> words, bool fold,
                size_t from = 0) {
  Hit best;
  for (auto w : words) {
    size_t at = fold ? FindFold(line, w, from) : line.find(w, from);
    if (at == kNone) continue;
    if (!best || at + w.size() < best.end) best = {at, at + w.size()};
  }
  return best;
}

bool Words(std::string_view line, std::initializer_list<std::string_view> words, bool fold,
           bool trace = true) {
  Hit h = FirstEnding(line, words, fold);
  if (!h) return false;
  return trace ? Matched(line, h.start, h.end) : true;
}

constexpr std::initializer_list<std::string_view> kFailurePhrases = {
    "authentication failure"sv,
    "Authentication failure"sv,
    "FAILED SU"sv,
    "input_userauth_request: invalid user"sv,
    "Invalid user"sv,
    "Failed publickey"sv,
    "Failed password"sv};

// Words delimited by a space byte or the line's ends.
bool Delimited(std::string_view line, std::initializer_list<std::string_view> words) {
  Hit best;
  for (auto w : words) {
    for (size_t at = line.find(w); at != kNone; at = line.find(w, at + 1)) {
      size_t end = at + w.size();
      bool before = at == 0 || IsSpaceByte(static_cast<unsigned char>(line[at - 1]));
      bool after = end == line.size() || IsSpaceByte(static_cast<unsigned char>(line[end]));
      if (before && after) {
        if (!best || end < best.end) best = {at, end};
        break;
      }
    }
  }
  return best ? Matched(line, best.start, best.end) : false;
}

bool StartsAt(std::string_view line, size_t at, std::string_view s) {
  return at <= line.size() && line.substr(at).starts_with(s);
}
bool WsAt(std::string_view line, size_t at) {
  return at < line.size() && IsWs(static_cast<unsigned char>(line[at]));
}

}  // namespace

bool IsErrorMonitoringV2(std::string_view line) { return Words(line, {"error"}, true); }
bool IsExceptionMonitoringV2(std::string_view line) { return Words(line, {"exception"}, true); }
bool IsFailureMonitoringV2(std::string_view line) { return Words(line, {"fail"}, true); }
bool IsNegativeSentimentMonitoringV2(std::string_view line) {
  return Words(
      line,
      {"exception", "fail", "timeout", "broken", "caught", "denied", "abort", "insufficient",
       "killed", "killing", "malformed", "unsuccessful", "outofmemory", "panic", "undefined"},
      true);
}

bool IsWinErrV2(std::string_view line) { return Words(line, {R"({"level":"error"})"}, false); }
bool IsWinCritV2(std::string_view line) { return Words(line, {R"({"level":"critical"})"}, false); }
bool IsWinUpdateErrV2(std::string_view line) { return Words(line, {R"({"eventId":20})"}, false); }
bool IsWinLogonFailV2(std::string_view line) { return Words(line, {R"({"eventId":4625})"}, false); }
bool IsWinPsWarnV2(std::string_view line) { return Words(line, {R"({"level":"warning"})"}, false); }

bool IsAuthFailedV2(std::string_view line) { return Words(line, kFailurePhrases, false); }

bool IsAuthSuAttemptV2(std::string_view line) {
  Hit prefix = FirstEnding(line, {"su:", "su["}, false);
  if (!prefix) return false;
  Hit phrase = FirstEnding(line, kFailurePhrases, false, prefix.end);
  return phrase ? Matched(line, prefix.start, phrase.end) : false;
}

bool IsAuthSuccessV2(std::string_view line) {
  Hit prefix = FirstEnding(line, {"su:", "sudo:", "sshd:", "sshd[", "pam_unix"}, false);
  if (!prefix) return false;
  size_t best_end = kNone;
  for (size_t j = prefix.end; j < line.size() && (best_end == kNone || j < best_end); ++j) {
    if (!IsWs(static_cast<unsigned char>(line[j]))) continue;
    size_t m = j + 1;
    size_t end = kNone;
    for (auto mark : {"accepted"sv, "Accepted"sv, "session opened"sv}) {
      if (StartsAt(line, m, mark)) end = std::min(end, m + mark.size());
    }
    if (WsAt(line, m) && StartsAt(line, m + 1, "on")) end = std::min(end, m + 3);
    if (StartsAt(line, m, "to") && WsAt(line, m + 2)) {
      for (size_t k = m + 3; k < line.size(); ++k) {
        if (IsWs(static_cast<unsigned char>(line[k]))) {
          end = std::min(end, k + 1);
          break;
        }
      }
    }
    if (end != kNone && (best_end == kNone || end < best_end)) best_end = end;
  }
  return best_end != kNone ? Matched(line, prefix.start, best_end) : false;
}

bool IsAuthRootV2(std::string_view line) {
  const size_t n = line.size();
  auto b = [&](size_t i) { return static_cast<unsigned char>(line[i]); };
  Hit best;
  for (auto w : {"sudo"sv, "root"sv, "su"sv}) {
    for (size_t at = line.find(w); at != kNone; at = line.find(w, at + 1)) {
      size_t s = at, e = at + w.size();
      if (s > 0 && !IsAlnum(b(s - 1))) --s;
      if (e < n && !IsAlnum(b(e))) ++e;
      bool start_ok = s == 0 || !(IsLetter(b(s)) && IsLetter(b(s - 1)));
      bool end_ok = e == n || !(IsLetter(b(e - 1)) && IsLetter(b(e)));
      if (start_ok && end_ok) {
        if (!best || e < best.end) best = {s, e};
        break;
      }
    }
  }
  return best ? Matched(line, best.start, best.end) : false;
}

bool IsSystemStartV2(std::string_view line) {
  return Delimited(line, {"Initializing cgroup subsys cpuset"});
}
bool IsSystemStopV2(std::string_view line) {
  return Delimited(line, {"exiting", "exited", "terminating", "terminated", "shutting"});
}

bool IsNullBytesV2(std::string_view line) {
  // Most lines hold no NUL at all: memchr finds each candidate run's start.
  size_t i = 0;
  while (i < line.size()) {
    const void* nul = std::memchr(line.data() + i, '\0', line.size() - i);
    if (!nul) return false;
    i = static_cast<size_t>(static_cast<const char*>(nul) - line.data());
    size_t j = i;
    while (j < line.size() && line[j] == '\0' && j - i < 10) ++j;
    if (j - i == 10) return Matched(line, i, j);
    i = j;
  }
  return false;
}

bool IsWexmoorSyslog1V2(std::string_view line) {
  for (size_t at = 0; at < line.size();) {
    for (auto p : {"type=PATH"sv, "type=BPRM_FCAPS"sv}) {
      if (StartsAt(line, at, p) && WsAt(line, at + p.size())) return true;
    }
    size_t lf = line.find('\n', at);
    if (lf == kNone) break;
    at = lf + 1;
  }
  return false;
}

bool IsWexmoorSyslog2V2(std::string_view line) {
  static constexpr std::string_view kExe = R"(exe="/sbin/xtables-multi")";
  for (size_t at = line.find(kExe, 1); at != kNone; at = line.find(kExe, at + 1)) {
    if (WsAt(line, at - 1) && WsAt(line, at + kExe.size())) {
      return Matched(line, at - 1, at + kExe.size() + 1);
    }
  }
  return false;
}

namespace {

// Whether an exe path of the audit preset starts at `at` and is closed by a quote and a
// whitespace byte.
bool AuditPathAt(std::string_view line, size_t at) {
  static constexpr std::string_view kPaths[] = {"/usr/bin/runc",
                                                "/usr/sbin/runc",
                                                "/usr/bin/docker-init",
                                                "/usr/bin/containerd",
                                                "/usr/bin/docker-compose",
                                                "/usr/sbin/chronyd",
                                                "/app/grpc-health-probe",
                                                "/usr/sbin/xtables-legacy-multi",
                                                "/usr/bin/nice",
                                                "/usr/bin/du",
                                                "/usr/bin/find",
                                                "/usr/bin/ionice",
                                                "/bin/sleep",
                                                "/",
                                                "/usr/sbin/logrotate",
                                                "/bin/ss",
                                                "/usr/sbin/ss"};
  for (auto p : kPaths) {
    if (StartsAt(line, at, p) && StartsAt(line, at + p.size(), "\"") &&
        WsAt(line, at + p.size() + 1)) {
      return true;
    }
  }
  static constexpr std::string_view kCni = "/opt/cni/";
  if (!StartsAt(line, at, kCni)) return false;
  size_t run = at + kCni.size();
  size_t e = run;
  while (e < line.size() && !IsWs(static_cast<unsigned char>(line[e]))) ++e;
  return e < line.size() && e > run && line[e - 1] == '"';
}

}  // namespace

bool IsWexmoorSyslog3V2(std::string_view line) {
  static constexpr std::string_view kHead = "type=SYSCALL";
  static constexpr std::string_view kExe = "exe=\"";
  for (size_t at = 0; at < line.size();) {
    if (StartsAt(line, at, kHead) && WsAt(line, at + kHead.size())) {
      for (size_t k = at + kHead.size() + 1; k < line.size(); ++k) {
        if (IsWs(static_cast<unsigned char>(line[k])) && StartsAt(line, k + 1, kExe) &&
            AuditPathAt(line, k + 1 + kExe.size())) {
          return true;
        }
        if (line[k] == '\n') break;  // the free stretch stays on one line
      }
    }
    size_t lf = line.find('\n', at);
    if (lf == kNone) break;
    at = lf + 1;
  }
  return false;
}

bool IsWexmoorLdap1V2(std::string_view line) { return Words(line, {"ldap", "user"}, false); }
bool IsWexmoorLdap2V2(std::string_view line) { return line.find("DIAG") != kNone; }
bool IsWexmoorNginx1V2(std::string_view line) { return line.find("/log/") != kNone; }
bool IsWexmoorNginx2V2(std::string_view line) { return line.find("/ping") != kNone; }
bool IsWexmoorNginx3V2(std::string_view line) { return line.find("HealthChecker") != kNone; }
bool IsWexmoorBootApp1V2(std::string_view line) {
  return Words(line, {"2fa check", "blocked"}, false);
}
bool IsWexmoorBootApp2V2(std::string_view line) {
  return Words(
      line, {"TwoFactorAuthWidgetController", "GrainmartLogger", "GrainmartWebLoginFailureHandler"},
      false);
}
bool IsWexmoorMerchantAppV2(std::string_view line) {
  return line.find("Authentication Log") != kNone;
}
bool IsWexmoorApiWebV2(std::string_view line) { return line.find("ApiWebClientImpl") != kNone; }
bool IsWexmoorStoreAppV2(std::string_view line) { return Words(line, {"login", "KLogger"}, false); }
bool IsWexmoorGithubV2(std::string_view line) {
  return Words(line, {"github_access", "github_audit"}, false);
}
bool IsWexmoorGraylogV2(std::string_view line) {
  return Words(line, {"INFO", "SessionCreator"}, false);
}
bool IsErrorOrWarningV2(std::string_view line) { return Words(line, {"error", "warn"}, true); }

namespace {

struct Entry {
  std::string_view key;
  StringMatch fn;
};

constexpr std::string_view kNulKey1("(?:\0|\0){10}", 11);
constexpr std::string_view kNulKey2("(?:\0|\\u0000){10}", 16);

const Entry kTable[] = {
    {"(?i)error", IsErrorMonitoringV2},
    {"(?i)exception", IsExceptionMonitoringV2},
    {"(?i)failure", IsFailureMonitoringV2},
    {"(?i)(exception|fail|timeout|broken|caught|denied|abort|insufficient|killed|killing|"
     "malformed|unsuccessful|outofmemory|panic|undefined)",
     IsNegativeSentimentMonitoringV2},
    {R"(\b(?:[Aa]uthentication failure|FAILED SU|input_userauth_request: invalid user|Invalid user|Failed publickey|Failed password)\b)",
     IsAuthFailedV2},
    {R"(\b(?:su:|sudo:|sshd:|sshd\[|pam_unix).*(?:\b[Aa]ccepted|session opened|to\b.*\bon)\b)",
     IsAuthSuccessV2},
    {R"(\b(?:sudo|root|su)\b)", IsAuthRootV2},
    {R"(\b(?:su:|su\[).*(?:[Aa]uthentication failure|FAILED SU|input_userauth_request: invalid user|Invalid user|Failed publickey|Failed password)\b)",
     IsAuthSuAttemptV2},
    {R"(\bInitializing cgroup subsys cpuset\b)", IsSystemStartV2},
    {R"(\b(?:exiting|exited|terminating|terminated|shutting)\b)", IsSystemStopV2},
    {R"({"level":"error"})", IsWinErrV2},
    {R"({"level":"critical"})", IsWinCritV2},
    {R"({"eventId":20})", IsWinUpdateErrV2},
    {R"({"eventId":4625})", IsWinLogonFailV2},
    {R"({"level":"warning"})", IsWinPsWarnV2},
    {kNulKey1, IsNullBytesV2},
    {kNulKey2, IsNullBytesV2},
    {R"(^type=(PATH|BPRM_FCAPS)\s)", IsWexmoorSyslog1V2},
    {R"(.*\sexe="/sbin/xtables-multi"\s)", IsWexmoorSyslog2V2},
    {R"k(^type=SYSCALL\s.*\sexe="(\/usr\/s?bin\/runc|\/usr\/bin\/docker-init|\/usr\/bin\/containerd|\/usr\/bin\/docker-compose|\/usr\/sbin\/chronyd|\/opt\/cni\/\S*|\/app\/grpc-health-probe|\/usr\/sbin\/xtables-legacy-multi|\/usr\/bin\/nice|\/usr\/bin\/du|\/usr\/bin\/find|\/usr\/bin\/ionice|\/bin\/sleep|\/|\/usr\/sbin\/logrotate|\/bin\/ss|\/usr\/sbin\/ss)"\s)k",
     IsWexmoorSyslog3V2},
    {"ldap|user", IsWexmoorLdap1V2},
    {"DIAG", IsWexmoorLdap2V2},
    {R"(\/log\/)", IsWexmoorNginx1V2},
    {R"(\/ping)", IsWexmoorNginx2V2},
    {"HealthChecker", IsWexmoorNginx3V2},
    {"2fa check|blocked", IsWexmoorBootApp1V2},
    {"TwoFactorAuthWidgetController|GrainmartLogger|GrainmartWebLoginFailureHandler",
     IsWexmoorBootApp2V2},
    {"Authentication Log", IsWexmoorMerchantAppV2},
    {"ApiWebClientImpl", IsWexmoorApiWebV2},
    {"login|KLogger", IsWexmoorStoreAppV2},
    {"github_access|github_audit", IsWexmoorGithubV2},
    {"INFO|SessionCreator", IsWexmoorGraylogV2},
    {"(?i)error|warn", IsErrorOrWarningV2},
};

const std::array<std::string_view, std::size(kTable)> kKeys = [] {
  std::array<std::string_view, std::size(kTable)> keys{};
  for (size_t i = 0; i < std::size(kTable); ++i) keys[i] = kTable[i].key;
  return keys;
}();

}  // namespace

StringMatch LookupBuiltin(std::string_view key) {
  for (const auto& e : kTable) {
    if (e.key == key) return e.fn;
  }
  return nullptr;
}

const std::string_view* BuiltinKeys(size_t* count) {
  *count = kKeys.size();
  return kKeys.data();
}

}  // namespace fq::text::patterns
