// Recognises one line of a multi-line exception report that arrived on its own.
#include <cstring>

#include "fq/base/string_ext.h"
#include "fq/clustering/passes.h"
#include "fq/clustering/preprocess.h"

namespace fq::clustering {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWs(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Line {
 public:
  explicit Line(std::string_view s) : s_(s) {}
  bool At(size_t i, std::string_view lit) const {
    return i <= s_.size() && s_.size() - i >= lit.size() &&
           std::memcmp(s_.data() + i, lit.data(), lit.size()) == 0;
  }
  size_t Find(std::string_view word, size_t from) const { return FindText(s_, word, from); }
  bool WsAt(size_t i) const { return i < s_.size() && IsWs(s_[i]); }
  bool EndAt(size_t i) const { return i == s_.size() || (i < s_.size() && s_[i] == '\n'); }
  // Position after the literal, or npos.
  size_t Lit(size_t i, std::string_view lit) const {
    return At(i, lit) ? i + lit.size() : std::string_view::npos;
  }
  size_t Ws1(size_t i) const { return WsAt(i) ? i + 1 : std::string_view::npos; }
  size_t Digits(size_t i) const {
    size_t j = i;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    return j > i ? j : std::string_view::npos;
  }
  std::string_view s_;
};

constexpr size_t npos = std::string_view::npos;

bool Anchored(const Line& l) {
  const std::string_view s = l.s_;
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  // Each word is asked only where its first byte is.
  const char first = b < s.size() ? s[b] : '\0';
  if ((first == 'C' && l.At(b, "Caused by")) || (first == 'S' && l.At(b, "Suppressed")) ||
      (first == 'n' && l.At(b, "nested exception is:"))) {
    return true;
  }
  // Elided frames.
  if (size_t p = first == '.' ? l.Lit(b, "...") : npos; p != npos) {
    p = l.Ws1(p);
    if (p != npos) p = l.Digits(p);
    if (p != npos) p = l.Ws1(p);
    if (p != npos && (l.At(p, "more") || l.At(p, "common frames omitted"))) return true;
  }
  if (b > 0) {
    if (size_t p = l.Lit(b, "at"); p != npos && l.WsAt(p)) return true;
    if (size_t p = l.Lit(b, "eval"); p != npos) {
      p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "at");
      if (p != npos && l.WsAt(p)) return true;
    }
    // Script frame: the first dot after the blanks begins ".rb:".
    size_t dot = s.find('.', b);
    if (dot != npos && l.At(dot, ".rb:")) {
      size_t p = l.Digits(dot + 4);
      if (p != npos) p = l.Lit(p, ":in");
      if (p != npos && l.WsAt(p)) {
        while (l.WsAt(p)) ++p;
        if (l.At(p, "`")) return true;
      }
    }
    // Inner-exception end.
    if (size_t p = l.Lit(b, "---"); p != npos) {
      p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "End of inner exception stack trace");
      if (p != npos) p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "---");
      if (p != npos && l.EndAt(p)) return true;
    }
  }
  // Rethrow boundary, at index 0 only.
  if (size_t p = s[0] == '-' ? l.Lit(0, "---") : npos; p != npos) {
    p = l.Ws1(p);
    if (p != npos)
      p = l.Lit(p, "End of stack trace from previous location where exception was thrown");
    if (p != npos) p = l.Ws1(p);
    if (p != npos) p = l.Lit(p, "---");
    if (p != npos && l.EndAt(p)) return true;
  }
  return false;
}

bool Searched(const Line& l) {
  const std::string_view s = l.s_;
  // Exception class: a dot at index 1 or later, then a letter directly before the class word.
  if (size_t dot = s.size() > 1 ? l.Find(".", 1) : npos; dot != npos) {
    for (auto word : {std::string_view("Exception"), std::string_view("Throwable")}) {
      for (size_t at = l.Find(word, dot + 2); at != npos; at = l.Find(word, at + 1)) {
        if (IsLetter(s[at - 1])) return true;
      }
    }
  }
  if (s.size() > 1 && l.Find("V8 errors stack trace", 1) != npos) return true;
  // Error with context: only the first "Error" from index 1 on.
  if (size_t at = s.size() > 1 ? l.Find("Error", 1) : npos; at != npos) {
    size_t p = l.Ws1(at + 5);
    if (p != npos && l.At(p, "(")) {
      size_t close = s.find(')', p + 1);
      if (close != npos && l.At(close + 1, ":") && l.EndAt(close + 2)) return true;
    }
  }
  return false;
}

}  // namespace

bool preprocessV2RagelCheckOrphaned(std::string_view line) {
  if (line.empty()) return false;
  Line l(line);
  return Anchored(l) || Searched(l);
}

}  // namespace fq::clustering
