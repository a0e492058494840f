/*
 * Decides with hand-written byte scans whether a log line shows one of a fixed set of patterns,
 * and maps the text of each pattern's expression to its scan. LookupBuiltin compares a key with
 * the rows of kTable and returns the function to run on a line. Many of these functions give a
 * constant WordSearch to Words or Delimited, which report the occurrence that ends first through
 * Matched; others combine a word search or plain find with checks of their own. The scans keep
 * their state in locals and share only constant tables and the default logger.
 */
#include "fq/text/patterns/builtin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/runtime/logger.h"

namespace fq::text::patterns {

namespace {

using namespace std::string_view_literals;

constexpr size_t kNone = std::string_view::npos;

bool IsWs(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// Adds the Latin-1 next-line and no-break space bytes; Delimited accepts them as word edges, while
// checks made with WsAt do not.
bool IsSpaceByte(unsigned char c) { return IsWs(c) || c == 0x85 || c == 0xA0; }
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Latin-1 letters.
bool IsLetter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The two ordinal signs and the micro sign are letters outside the block from 192 up; 215 and
  // 247 in that block are the multiplication and division signs.
  if (c == 170 || c == 181 || c == 186) return true;
  return c >= 192 && c != 215 && c != 247;
}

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

struct Hit {
  size_t start = kNone;
  size_t end = kNone;
  explicit operator bool() const { return start != kNone; }
};

// A fixed list of words searched for together, in one forward pass over the line. Sixteen
// offsets at a time are compared with the distinct pairs of first two bytes of the words (a
// single word: with its first and last bytes), and only the offsets that pass are compared
// with the words that begin there. With `fold` the words are lower case and match in any ASCII
// case. Built at compile time.
class WordSearch {
 public:
  // Each word owns one bit of a uint16_t entry in by_first_, so raising this needs a wider entry
  // type.
  static constexpr size_t kMaxWords = 16;

  // Keeps views, not copies, so the words must outlive the table, as string literals do. Words
  // shorter than two bytes or past the sixteenth are dropped silently and would never match.
  constexpr WordSearch(std::initializer_list<std::string_view> words, bool fold) : fold_(fold) {
    for (std::string_view w : words) {
      if (w.size() < 2 || count_ == kMaxWords) continue;  // no such list is built
      const size_t index = count_++;
      words_[index] = w;
      min_len_ = std::min(min_len_, w.size());
      const unsigned char first = Fold(static_cast<unsigned char>(w[0]));
      // In kFailurePhrases three phrases begin with 'F', at indexes 2, 5 and 6, so the entry for
      // 'F' is 4 + 32 + 64 = 100.
      by_first_[first] = static_cast<uint16_t>(by_first_[first] | (1u << index));
      const unsigned char second = Fold(static_cast<unsigned char>(w[1]));
      bool seen = false;
      for (size_t k = 0; k < pairs_; ++k)
        seen = seen || (firsts_[k] == first && seconds_[k] == second);
      if (!seen) {
        firsts_[pairs_] = first;
        seconds_[pairs_] = second;
        ++pairs_;
      }
    }
  }

  // The occurrence that ends first, at or after `from`, among those `accept` (start, end)
  // takes; the search stops once no occurrence further on can end before it.
  template <class Accept>
  Hit Find(std::string_view line, size_t from, Accept&& accept) const {
    Hit best;
    const size_t n = line.size();
    // The length test comes before the subtraction, which would wrap for a line shorter than the
    // shortest word.
    if (count_ == 0 || n < min_len_ || from > n - min_len_) return best;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    // The words that begin at `i`, the one ending first kept in `best`.
    auto try_at = [&](size_t i) {
      for (unsigned bits = by_first_[Fold(p[i])]; bits != 0; bits &= bits - 1) {
        const std::string_view w = words_[std::countr_zero(bits)];
        const size_t end = i + w.size();
        // The bounds test comes first because EqualAt reads the word's full length. A word that
        // does not end before the best one is skipped, so between equal ends the earlier find
        // stays.
        if (end > n || (best && end >= best.end)) continue;
        if (EqualAt(p + i, w) && accept(i, end)) best = {i, end};
      }
    };
    size_t i = from;
#if defined(__SSE2__)
    // Occurrences of a single word all have the same length, so the first one accepted is also the
    // one that ends first.
    if (count_ == 1) return FindOne(p, n, from, accept);
    // Seventeen bytes must remain because the second load begins one byte on and reads p[i + 1] to
    // p[i + 16].
    for (; i + 17 <= n; i += 16) {
      // Nothing from offset i on can end before i + min_len_. With a best end of 20 and a shortest
      // word of 4, offset 15 could still end at 19, but offset 16 cannot improve on 20.
      if (best && i + min_len_ >= best.end) return best;
      const __m128i a = FoldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      const __m128i b = FoldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)));
      __m128i hits = _mm_setzero_si128();
      for (size_t k = 0; k < pairs_; ++k) {
        hits = _mm_or_si128(
            hits, _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(firsts_[k]))),
                                _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(seconds_[k])))));
      }
      // A set bit means only that two bytes agree; try_at compares the whole words. Bits are taken
      // from the lowest up, so offsets rise and the stop test covers the remaining ones too.
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
           mask &= mask - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
        if (best && at + min_len_ >= best.end) return best;
        try_at(at);
      }
    }
#endif
    // Takes over where the blocks stopped, or scans the whole line without SSE2, up to the last
    // offset where the shortest word fits.
    for (; i + min_len_ <= n; ++i) {
      if (best && i + min_len_ >= best.end) break;
      try_at(i);
    }
    return best;
  }
  Hit Find(std::string_view line, size_t from = 0) const {
    return Find(line, from, [](size_t, size_t) { return true; });
  }

 private:
  constexpr unsigned char Fold(unsigned char c) const {
    return fold_ && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
  }
  // The caller must have checked that the whole word fits at `at`. Only the line's byte is folded,
  // so a capital in a folding search's word would never match.
  bool EqualAt(const unsigned char* at, std::string_view w) const {
    if (!fold_) return std::memcmp(at, w.data(), w.size()) == 0;
    for (size_t k = 0; k < w.size(); ++k) {
      if (Fold(at[k]) != static_cast<unsigned char>(w[k])) return false;
    }
    return true;
  }

#if defined(__SSE2__)
  // The bytes with A to Z turned into a to z when folding (bytes from 0x80 up compare below 'A'
  // as signed bytes and stay).
  __m128i FoldBlock(__m128i v) const {
    if (!fold_) return v;
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  }

  // A single word: its first and last bytes pick the offsets to compare.
  template <class Accept>
  Hit FindOne(const unsigned char* p, size_t n, size_t from, Accept& accept) const {
    const std::string_view w = words_[0];
    const size_t len = w.size();
    const size_t last = n - len;  // the last offset a match may start at
    const __m128i want_first = _mm_set1_epi8(w[0]);
    const __m128i want_final = _mm_set1_epi8(w[len - 1]);
    size_t i = from;
    // The sixteen starts i to i + 15 are all valid here, so the second load ends at i + len + 14,
    // at most the line's last byte.
    for (; i + 15 <= last; i += 16) {
      const __m128i a = FoldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      const __m128i b =
          FoldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + len - 1)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_final))));
      for (; mask != 0; mask &= mask - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
        if (EqualAt(p + at, w) && accept(at, at + len)) return {at, at + len};
      }
    }
    for (; i <= last; ++i) {
      if (EqualAt(p + i, w) && accept(i, i + len)) return {i, i + len};
    }
    return {};
  }
#endif

  bool fold_;
  size_t count_ = 0;
  size_t min_len_ = kNone;
  size_t pairs_ = 0;  // distinct (first, second) byte pairs of the words, folded
  std::array<unsigned char, kMaxWords> firsts_{};
  std::array<unsigned char, kMaxWords> seconds_{};
  std::array<std::string_view, kMaxWords> words_{};
  std::array<uint16_t, 256> by_first_{};
};

bool Words(std::string_view line, const WordSearch& words) {
  Hit h = words.Find(line);
  if (!h) return false;
  return Matched(line, h.start, h.end);
}

constexpr WordSearch kFailurePhrases({"authentication failure"sv, "Authentication failure"sv,
                                      "FAILED SU"sv, "input_userauth_request: invalid user"sv,
                                      "Invalid user"sv, "Failed publickey"sv, "Failed password"sv},
                                     false);

// Words delimited by a space byte or the line's ends.
bool Delimited(std::string_view line, const WordSearch& words) {
  // The edges are tested during the search, so a rejected occurrence does not hide a later one: in
  // "xexited exited" the one at 1 fails on the 'x' before it, and the one from 8 to 14 is taken.
  Hit best = words.Find(line, 0, [&](size_t at, size_t end) {
    return (at == 0 || IsSpaceByte(static_cast<unsigned char>(line[at - 1]))) &&
           (end == line.size() || IsSpaceByte(static_cast<unsigned char>(line[end])));
  });
  return best ? Matched(line, best.start, best.end) : false;
}

// The test on `at` keeps substr from throwing when a caller probes past the line's end.
bool StartsAt(std::string_view line, size_t at, std::string_view s) {
  return at <= line.size() && line.substr(at).starts_with(s);
}
// The line's end does not count as whitespace, so a token that closes the line fails this check.
bool WsAt(std::string_view line, size_t at) {
  return at < line.size() && IsWs(static_cast<unsigned char>(line[at]));
}

}  // namespace

bool IsErrorMonitoringV2(std::string_view line) {
  static constexpr WordSearch kWords({"error"}, true);
  return Words(line, kWords);
}
bool IsExceptionMonitoringV2(std::string_view line) {
  static constexpr WordSearch kWords({"exception"}, true);
  return Words(line, kWords);
}
bool IsFailureMonitoringV2(std::string_view line) {
  static constexpr WordSearch kWords({"fail"}, true);
  return Words(line, kWords);
}
// Fifteen words, one short of the WordSearch limit, give thirteen pairs: "killed" and "killing"
// share one, "unsuccessful" and "undefined" another.
bool IsNegativeSentimentMonitoringV2(std::string_view line) {
  static constexpr WordSearch kWords(
      {"exception", "fail", "timeout", "broken", "caught", "denied", "abort", "insufficient",
       "killed", "killing", "malformed", "unsuccessful", "outofmemory", "panic", "undefined"},
      true);
  return Words(line, kWords);
}

bool IsWinErrV2(std::string_view line) {
  static constexpr WordSearch kWords({R"({"level":"error"})"}, false);
  return Words(line, kWords);
}
bool IsWinCritV2(std::string_view line) {
  static constexpr WordSearch kWords({R"({"level":"critical"})"}, false);
  return Words(line, kWords);
}
// The closing brace belongs to the text and keeps a longer number, such as 200, from matching.
bool IsWinUpdateErrV2(std::string_view line) {
  static constexpr WordSearch kWords({R"({"eventId":20})"}, false);
  return Words(line, kWords);
}
bool IsWinLogonFailV2(std::string_view line) {
  static constexpr WordSearch kWords({R"({"eventId":4625})"}, false);
  return Words(line, kWords);
}
bool IsWinPsWarnV2(std::string_view line) {
  static constexpr WordSearch kWords({R"({"level":"warning"})"}, false);
  return Words(line, kWords);
}

bool IsAuthFailedV2(std::string_view line) { return Words(line, kFailurePhrases); }

// Needs a failure phrase after a prefix. The prefix that ends first leaves the longest rest to
// search, so if no phrase follows it, none follows a later prefix either.
bool IsAuthSuAttemptV2(std::string_view line) {
  static constexpr WordSearch kPrefixes({"su:", "su["}, false);
  Hit prefix = kPrefixes.Find(line);
  if (!prefix) return false;
  Hit phrase = kFailurePhrases.Find(line, prefix.end);
  return phrase ? Matched(line, prefix.start, phrase.end) : false;
}

bool IsAuthSuccessV2(std::string_view line) {
  static constexpr WordSearch kPrefixes({"su:", "sudo:", "sshd:", "sshd[", "pam_unix"}, false);
  Hit prefix = kPrefixes.Find(line);
  if (!prefix) return false;
  size_t best_end = kNone;
  // Marks are tried only directly after a whitespace byte: in "sshd: Accepted" the prefix ends at
  // 5, where the blank is, and the mark runs from 6 to 14. Candidates end beyond their j, so the
  // loop may stop once j reaches the best end.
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

// Searches for each word separately and keeps the accepted occurrence that ends first. One whose
// edge letter touches another letter, as in "chroot", is refused and the word's next occurrence is
// tried.
bool IsAuthRootV2(std::string_view line) {
  const size_t n = line.size();
  auto b = [&](size_t i) { return static_cast<unsigned char>(line[i]); };
  Hit best;
  for (auto w : {"sudo"sv, "root"sv, "su"sv}) {
    for (size_t at = line.find(w); at != kNone; at = line.find(w, at + 1)) {
      size_t s = at, e = at + w.size();
      // The span takes in one neighbouring byte on each side unless that is an ASCII letter or
      // digit. In "su root", "root" gives 2 to 7 and "su" gives 0 to 3, so 0 to 3 is reported.
      if (s > 0 && !IsAlnum(b(s - 1))) --s;
      if (e < n && !IsAlnum(b(e))) ++e;
      bool start_ok = s == 0 || !(IsLetter(b(s)) && IsLetter(b(s - 1)));
      bool end_ok = e == n || !(IsLetter(b(e - 1)) && IsLetter(b(e)));
      if (start_ok && end_ok) {
        if (!best || e < best.end) best = {s, e};
        // Later occurrences of the same word cannot end sooner.
        break;
      }
    }
  }
  return best ? Matched(line, best.start, best.end) : false;
}

bool IsSystemStartV2(std::string_view line) {
  static constexpr WordSearch kPhrase({"Initializing cgroup subsys cpuset"}, false);
  return Delimited(line, kPhrase);
}
bool IsSystemStopV2(std::string_view line) {
  static constexpr WordSearch kWords({"exiting", "exited", "terminating", "terminated", "shutting"},
                                     false);
  return Delimited(line, kWords);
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
    // A run that is too short is skipped whole: four NULs at offset 2 move i to 6, where memchr
    // goes on.
    i = j;
  }
  return false;
}

// Tests only at offset 0 and after each line feed, and returns without a trace record.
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
  // Starting at 1 leaves room for the whitespace byte that must come before the text, so at - 1
  // cannot wrap.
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
  // A quote must follow the path at once, so the order of the paths does not matter: "/" begins
  // each of the others but passes only when it is the whole path.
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
  // The run must stop at a whitespace byte, not at the line's end, and its last byte must be a
  // quote; e > run keeps line[e - 1] inside the run.
  return e < line.size() && e > run && line[e - 1] == '"';
}

}  // namespace

bool IsWexmoorSyslog3V2(std::string_view line) {
  static constexpr std::string_view kHead = "type=SYSCALL";
  static constexpr std::string_view kExe = "exe=\"";
  for (size_t at = 0; at < line.size();) {
    if (StartsAt(line, at, kHead) && WsAt(line, at + kHead.size())) {
      // Starts after the whitespace byte that closes the head, so one blank cannot serve both
      // there and before exe=.
      for (size_t k = at + kHead.size() + 1; k < line.size(); ++k) {
        if (IsWs(static_cast<unsigned char>(line[k])) && StartsAt(line, k + 1, kExe) &&
            AuditPathAt(line, k + 1 + kExe.size())) {
          return true;
        }
        // This test follows the path check, so a line feed may itself be the whitespace byte
        // before exe=.
        if (line[k] == '\n') break;  // the free stretch stays on one line
      }
    }
    size_t lf = line.find('\n', at);
    if (lf == kNone) break;
    at = lf + 1;
  }
  return false;
}

bool IsWexmoorLdap1V2(std::string_view line) {
  static constexpr WordSearch kWords({"ldap", "user"}, false);
  return Words(line, kWords);
}
// Unlike the functions built on Words, those that return the result of find directly write no
// trace record.
bool IsWexmoorLdap2V2(std::string_view line) { return line.find("DIAG") != kNone; }
bool IsWexmoorNginx1V2(std::string_view line) { return line.find("/log/") != kNone; }
bool IsWexmoorNginx2V2(std::string_view line) { return line.find("/ping") != kNone; }
bool IsWexmoorNginx3V2(std::string_view line) { return line.find("HealthChecker") != kNone; }
bool IsWexmoorBootApp1V2(std::string_view line) {
  static constexpr WordSearch kWords({"2fa check", "blocked"}, false);
  return Words(line, kWords);
}
bool IsWexmoorBootApp2V2(std::string_view line) {
  static constexpr WordSearch kWords(
      {"TwoFactorAuthWidgetController", "GrainmartLogger", "GrainmartWebLoginFailureHandler"},
      false);
  return Words(line, kWords);
}
bool IsWexmoorMerchantAppV2(std::string_view line) {
  return line.find("Authentication Log") != kNone;
}
bool IsWexmoorApiWebV2(std::string_view line) { return line.find("ApiWebClientImpl") != kNone; }
bool IsWexmoorStoreAppV2(std::string_view line) {
  static constexpr WordSearch kWords({"login", "KLogger"}, false);
  return Words(line, kWords);
}
bool IsWexmoorGithubV2(std::string_view line) {
  static constexpr WordSearch kWords({"github_access", "github_audit"}, false);
  return Words(line, kWords);
}
bool IsWexmoorGraylogV2(std::string_view line) {
  static constexpr WordSearch kWords({"INFO", "SessionCreator"}, false);
  return Words(line, kWords);
}
// Folding covers both words, so "WARNING" matches through "warn".
bool IsErrorOrWarningV2(std::string_view line) {
  static constexpr WordSearch kWords({"error", "warn"}, true);
  return Words(line, kWords);
}

namespace {

struct Entry {
  std::string_view key;
  StringMatch fn;
};

// The length is given because the text holds NUL bytes: built from the pointer alone, the view
// would end at the first one, after three characters.
constexpr std::string_view kNulKey1("(?:\0|\0){10}", 11);
constexpr std::string_view kNulKey2("(?:\0|\\u0000){10}", 16);

// Keys are compared as text and not run as expressions here, so a caller's spelling must agree
// byte for byte. The long exe expression contains a closing parenthesis followed by a quote, which
// would end a plain raw string; hence its k delimiter.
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

// Reads the rows of kTable in order, so it must stay defined below it. Only views are copied.
const std::array<std::string_view, std::size(kTable)> kKeys = [] {
  std::array<std::string_view, std::size(kTable)> keys{};
  for (size_t i = 0; i < std::size(kTable); ++i) keys[i] = kTable[i].key;
  return keys;
}();

}  // namespace

// A linear scan for the exact key: "(?i)error" finds its function, plain "error" gives nullptr.
// Were a key listed twice, the earlier row would win.
StringMatch LookupBuiltin(std::string_view key) {
  for (const auto& e : kTable) {
    if (e.key == key) return e.fn;
  }
  return nullptr;
}

// `count` is written without a test, so it must not be null. The views point into static text;
// rely on their sizes, since two keys contain NUL bytes.
const std::string_view* BuiltinKeys(size_t* count) {
  *count = kKeys.size();
  return kKeys.data();
}

}  // namespace fq::text::patterns
