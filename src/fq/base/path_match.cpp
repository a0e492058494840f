/*
 * Matches a name against a shell pattern one chunk at a time. PathMatch has ScanChunk split off
 * the leading stars and the text up to the next star, and MatchChunk fits that text to the front
 * of the name and hands back what is left. Where a star came first, the chunk is also tried at
 * later offsets until a separator stops the search. The first fit is kept, and earlier chunks are
 * not tried again.
 */
#include "fq/base/path_match.h"

#include "fq/base/utf8.h"

namespace fq {
namespace {

constexpr char kSeparator = '/';

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// A star inside a class or after a backslash is literal and does not end the chunk: "*[*]x*y"
// gives star, chunk "[*]x" and rest "*y". Several stars in a row count as one.
Chunk ScanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// Reads one possibly escaped character of a class.
bool GetEsc(std::string_view& chunk, uint32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = utf8::DecodeRune(chunk);
  bool ok = !(rune == utf8::kRuneError && n == 1);
  chunk.remove_prefix(n);
  // A class still needs its "]", so running out here is an error. It also lets the caller read
  // chunk[0] after a success without checking for the end.
  if (chunk.empty()) ok = false;
  r = rune;
  return ok;
}

// Matches one chunk at the start of s: (rest, matched) or an error. After a failed match the
// chunk is still walked to check that it is well formed.
Result<std::pair<std::string_view, bool>> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once this is set, s is no longer read, which keeps the s[0] reads below within the text.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          auto [rune, n] = utf8::DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // An empty class is malformed: a "]" before any member goes to GetEsc, which refuses it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          uint32_t lo = 0;
          if (!GetEsc(chunk, lo)) return ErrBadPattern();
          uint32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ErrBadPattern();
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          s.remove_prefix(utf8::DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return std::pair<std::string_view, bool>{{}, false};
  return std::pair<std::string_view, bool>{s, true};
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error err = Error::Sentinel("syntax error in pattern");
  return err;
}

Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find(kSeparator) == std::string_view::npos;
    }
    auto m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; an earlier one may leave text for the chunks after it.
    if (m && m->second && (m->first.empty() || !pattern.empty())) {
      name = m->first;
      continue;
    }
    if (!m) return m.error();
    bool advanced = false;
    if (c.star) {
      // Byte i is what the star swallows next, so the search stops at a separator. "*.log" on
      // "a.log" fails at offset 0, then fits at offset 1 with nothing left.
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; ++i) {
        auto m2 = MatchChunk(c.chunk, name.substr(i + 1));
        if (m2 && m2->second) {
          if (pattern.empty() && !m2->first.empty()) continue;
          name = m2->first;
          advanced = true;
          break;
        }
        if (!m2) return m2.error();
      }
    }
    if (advanced) continue;
    // Before answering "no", check that the rest of the pattern is well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // Matching against an empty name only checks the syntax.
      if (auto check = MatchChunk(rest.chunk, ""); !check) return check.error();
    }
    return false;
  }
  return name.empty();
}

}  // namespace fq
