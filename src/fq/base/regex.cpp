#include "fq/base/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/short_text.h"
#include "fq/base/string_ext.h"
#include "fq/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fq {
namespace {

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Bytes with a meaning of their own in a pattern.
bool IsMeta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '|':
      return true;
    default:
      return false;
  }
}

// Printable ASCII that stands for itself (white space, letters, digits, punctuation).
bool IsPlain(char c) { return c >= 0x20 && c < 0x7f && !IsMeta(c); }

// The alternatives of a pattern made only of plain text and top-level "|", none of them empty;
// nothing for any other pattern.
std::vector<std::string> LiteralAlternatives(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.empty()) return {};
  size_t start = 0;
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '|') {
      if (i == start) return {};
      out.emplace_back(pattern.substr(start, i - start));
      start = i + 1;
    } else if (!IsPlain(pattern[i])) {
      return {};
    }
  }
  return out;
}

// Whether a "|" stands outside every group and character class, so that matches need not
// share a beginning.
bool HasTopLevelAlternation(std::string_view pattern) {
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return false;
}

// Plain text every match of the pattern begins with ("" when none is known): the leading run of
// plain bytes and escaped punctuation, less a last byte that a quantifier makes optional.
std::string LiteralPrefix(std::string_view pattern) {
  if (HasTopLevelAlternation(pattern)) return {};
  std::string prefix;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    size_t width = 1;
    if (c == '\\') {
      if (i + 1 >= pattern.size()) break;
      c = pattern[i + 1];
      // Only escaped punctuation stands for itself; \w, \d, \b, \Q and the like do not.
      if (c < 0x21 || c >= 0x7f || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
          (c >= 'A' && c <= 'Z')) {
        break;
      }
      width = 2;
    } else if (!IsPlain(c)) {
      break;
    }
    const char next = i + width < pattern.size() ? pattern[i + width] : '\0';
    if (next == '*' || next == '?' || next == '{') break;  // the byte may be missing
    prefix.push_back(c);
    i += width;
    if (next == '+') break;  // at least one: what follows may repeat it
  }
  return prefix;
}

#if defined(__SSE2__)
// The first bytes of a pattern's literals (at most four), each in every byte of a lane.
struct FirstBytes {
  __m128i lanes[4];
  int count = 0;  // 1 to 4; 0 for more
  // Where there are at most four literals of at most eight bytes: each as the word of its
  // bytes (in memory order) and the mask of the bytes it has, so that a start with eight bytes
  // after it is compared with one load.
  ShortWord words[4];
  int short_count = 0;  // 0: a literal is longer or there are more
};

// Whether one of `literals` begins at one of the bytes from `base` of the `n` bytes at `d`
// that `starts` marks (bit i for base + i), compared byte for byte.
[[gnu::noinline]] bool StartsOneOf(const char* d, size_t n, size_t base, unsigned starts,
                                   const std::vector<std::string>& literals) {
  for (; starts != 0; starts &= starts - 1) {
    const size_t at = base + static_cast<size_t>(__builtin_ctz(starts));
    for (const auto& literal : literals) {
      if (literal[0] == d[at] && n - at >= literal.size() &&
          SameBytes(d + at + 1, literal.data() + 1, literal.size() - 1)) {
        return true;
      }
    }
  }
  return false;
}

// StartsOneOf, by the literals' words where they are short and eight bytes follow the start.
[[gnu::always_inline]] inline bool StartsOneOf(const char* d, size_t n, size_t base,
                                               unsigned starts,
                                               const std::vector<std::string>& literals,
                                               const FirstBytes& firsts) {
  if (firsts.short_count == 0) return StartsOneOf(d, n, base, starts, literals);
  for (; starts != 0; starts &= starts - 1) {
    const size_t at = base + static_cast<size_t>(__builtin_ctz(starts));
    if (n - at < 8) return StartsOneOf(d, n, base, starts, literals);
    for (int k = 0; k < firsts.short_count; ++k) {
      if (firsts.words[k].BeginsAt(d + at)) return true;
    }
  }
  return false;
}

// The bytes of the sixteen at `p` that are one of the N first bytes `firsts` has.
template <int N>
[[gnu::always_inline]] inline unsigned FirstBytesAt(const char* p, const FirstBytes& firsts) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_cmpeq_epi8(x, firsts.lanes[0]);
  for (int k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, firsts.lanes[k]));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Whether `text` (at least 16 bytes) holds one of `literals`, whose N first bytes `firsts`
// has: sixteen bytes at a time, every byte that begins one compared in full. The last sixteen
// bytes are read once more (those already looked at left out), so no byte is read alone.
template <int N>
bool HoldsAnyOf(std::string_view text, const std::vector<std::string>& literals,
                const FirstBytes& firsts) {
  const size_t n = text.size();
  const char* const d = text.data();
  size_t base = 0;
  for (; base + 16 <= n; base += 16) {
    const unsigned starts = FirstBytesAt<N>(d + base, firsts);
    if (starts != 0 && StartsOneOf(d, n, base, starts, literals, firsts)) return true;
  }
  if (base == n) return false;
  const size_t last = n - 16;
  const unsigned seen = static_cast<unsigned>(base - last);  // 1 to 15
  const unsigned starts = FirstBytesAt<N>(d + last, firsts) >> seen << seen;
  return starts != 0 && StartsOneOf(d, n, last, starts, literals, firsts);
}

bool HoldsAnyOf(std::string_view text, const std::vector<std::string>& literals,
                const FirstBytes& firsts) {
  switch (firsts.count) {
    case 1:
      return HoldsAnyOf<1>(text, literals, firsts);
    case 2:
      return HoldsAnyOf<2>(text, literals, firsts);
    case 3:
      return HoldsAnyOf<3>(text, literals, firsts);
    default:
      return HoldsAnyOf<4>(text, literals, firsts);
  }
}
#endif

// Anchored tries at the occurrences of a prefix before the search goes back to the engine's own
// scan, so that a prefix found often but rarely followed by a match costs no more than a scan.
constexpr int kAnchoredTries = 8;

}  // namespace

struct Regex::Impl {
  explicit Impl(std::string_view p)
      : re(Piece(p), Options()),
        literals(LiteralAlternatives(p)),
        prefix(LiteralPrefix(p)),
        any_character(p == "." || p == ".+") {
    std::string firsts;
    for (const auto& literal : literals) {
      if (firsts.find(literal[0]) == std::string::npos) firsts.push_back(literal[0]);
    }
#if defined(__SSE2__)
    if (!firsts.empty() && firsts.size() <= 4) {
      first_bytes.count = static_cast<int>(firsts.size());
      for (size_t k = 0; k < firsts.size(); ++k) first_bytes.lanes[k] = _mm_set1_epi8(firsts[k]);
      const bool all_short =
          literals.size() <= 4 && std::all_of(literals.begin(), literals.end(),
                                              [](const std::string& l) { return l.size() <= 8; });
      if (all_short) {
        first_bytes.short_count = static_cast<int>(literals.size());
        for (size_t k = 0; k < literals.size(); ++k) {
          first_bytes.words[k] = ShortWord::Of(literals[k]);
        }
      }
    }
#endif
  }
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  // The leftmost match at or after `pos` into subs[0..n) (n >= 1); what RE2's unanchored search
  // finds, found with less work where the pattern allows.
  bool Search(std::string_view text, size_t pos, re2::StringPiece* subs, int n) const {
    if (!literals.empty()) {
      // Leftmost first: the earliest start, and there the first alternative in pattern order.
      size_t best = std::string_view::npos;
      size_t best_size = 0;
      for (const auto& literal : literals) {
        const size_t at = FindText(text, literal, pos);
        if (at < best) {
          best = at;
          best_size = literal.size();
        }
      }
      if (best == std::string_view::npos) return false;
      subs[0] = re2::StringPiece(text.data() + best, best_size);
      for (int k = 1; k < n; ++k) subs[k] = re2::StringPiece();
      return true;
    }
    if (!prefix.empty()) {
      // Every match begins with the prefix, so the leftmost match is the first anchored match
      // at one of its occurrences.
      for (int tries = 0; tries < kAnchoredTries; ++tries) {
        const size_t at = FindText(text, prefix, pos);
        if (at == std::string_view::npos) return false;
        if (re.Match(Piece(text), at, text.size(), RE2::ANCHOR_START, subs, n)) return true;
        pos = at + 1;
      }
    }
    return re.Match(Piece(text), pos, text.size(), RE2::UNANCHORED, subs, n);
  }

  RE2 re;
  const std::vector<std::string> literals;
  const std::string prefix;
  // The pattern matches wherever the text holds a character other than a line feed ("." or
  // ".+", a count of every line with text).
  const bool any_character;
#if defined(__SSE2__)
  // The different first bytes of the literals, where there are at most four.
  FirstBytes first_bytes;
#endif
};

Regex::Regex() = default;
Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "fixed pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re.error().message().c_str());
    std::abort();
  }
  return std::move(*re);
}

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  std::shared_ptr<Regex> r(new Regex());
  r->impl_ = std::make_unique<Impl>(pattern);
  if (!r->impl_->re.ok()) {
    return Errorf("error parsing regexp: %s", r->impl_->re.error());
  }
  r->pattern_ = std::string(pattern);
  const int n = r->impl_->re.NumberOfCapturingGroups();
  r->names_.assign(n + 1, "");
  for (const auto& [index, name] : r->impl_->re.CapturingGroupNames()) {
    if (index >= 0 && index <= n) r->names_[index] = name;
  }
  return std::shared_ptr<const Regex>(std::move(r));
}

bool Regex::Match(std::string_view text) const {
  if (impl_->any_character) {
    // Any ASCII byte but a line feed is such a character; the bytes of multi-byte characters
    // are the engine's to read.
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x80 && c != '\n') return true;
    }
  }
  if (!impl_->literals.empty()) {
#if defined(__SSE2__)
    if (text.size() >= 16 && impl_->first_bytes.count != 0) {
      return HoldsAnyOf(text, impl_->literals, impl_->first_bytes);
    }
#endif
    for (const auto& literal : impl_->literals) {
      if (FindText(text, literal, 0) != std::string_view::npos) return true;
    }
    return false;
  }
  return RE2::PartialMatch(Piece(text), impl_->re);
}

std::optional<std::string_view> Regex::Find(std::string_view text) const { return FindAt(text, 0); }

std::optional<std::string_view> Regex::FindAt(std::string_view text, size_t pos) const {
  re2::StringPiece match;
  if (pos > text.size() || !impl_->Search(text, pos, &match, 1)) return std::nullopt;
  return std::string_view(match.data(), match.size());
}

bool Regex::FindSubmatch(std::string_view text, Groups* groups) const {
  return FindSubmatchAt(text, 0, groups);
}

bool Regex::FindSubmatchAt(std::string_view text, size_t pos, Groups* groups) const {
  const int n = static_cast<int>(names_.size());
  // Most patterns have a few groups: their pieces stay on the stack.
  re2::StringPiece few[8];
  std::vector<re2::StringPiece> many;
  re2::StringPiece* subs = few;
  if (n > static_cast<int>(std::size(few))) {
    many.resize(static_cast<size_t>(n));
    subs = many.data();
  }
  if (pos > text.size() || !impl_->Search(text, pos, subs, n)) return false;
  groups->resize(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    if (subs[k].data() == nullptr) {
      (*groups)[k] = std::nullopt;
    } else {
      (*groups)[k] = std::string_view(subs[k].data(), subs[k].size());
    }
  }
  return true;
}

int Regex::GroupIndex(std::string_view name) const {
  for (size_t i = 1; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

void Regex::Expand(std::string& out, std::string_view tmpl, const Groups& groups) const {
  while (!tmpl.empty()) {
    const size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    out.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    std::string_view rest;
    bool ok = false;
    if (!tmpl.empty() && tmpl[0] == '{') {
      const size_t close = tmpl.find('}');
      if (close != std::string_view::npos) {
        name = tmpl.substr(1, close - 1);
        rest = tmpl.substr(close + 1);
        ok = true;
      }
    } else {
      size_t n = 0;
      while (n < tmpl.size() && ascii::IsWord(tmpl[n])) ++n;
      name = tmpl.substr(0, n);
      rest = tmpl.substr(n);
      ok = true;
    }
    if (ok && (name.empty() || !std::all_of(name.begin(), name.end(), ascii::IsWord))) ok = false;
    if (!ok) {
      out.push_back('$');
      continue;
    }
    tmpl = rest;
    int index = -1;
    if (std::all_of(name.begin(), name.end(), ascii::IsDigit)) {
      if (name.size() < 9) index = std::stoi(std::string(name));
    } else {
      index = GroupIndex(name);
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index]) {
      out.append(*groups[index]);
    }
  }
  out.append(tmpl);
}

std::string Regex::ReplaceAll(std::string_view src, std::string_view replacement) const {
  std::string out;
  Groups groups;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= src.size()) {
    if (!FindSubmatchAt(src, search, &groups)) break;
    const size_t a0 = static_cast<size_t>(groups[0]->data() - src.data());
    const size_t a1 = a0 + groups[0]->size();
    out.append(src.substr(last_end, a0 - last_end));
    // An empty match right after another match is not replaced.
    if (a1 > last_end || a0 == 0) Expand(out, replacement, groups);
    last_end = a1;
    const size_t width =
        search < src.size() ? std::max<size_t>(1, utf8::DecodeRune(src.substr(search)).second) : 0;
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  out.append(src.substr(last_end));
  return out;
}

// ---- the cache ---------------------------------------------------------------------------

namespace {

constexpr size_t kShards = 16;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct RegexCache::Shard {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Regex>, TextHash, std::equal_to<>> entries;
  std::deque<std::string> order;  // oldest first
};

RegexCache::RegexCache(size_t capacity)
    : shards_(std::make_unique<Shard[]>(kShards)),
      per_shard_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)) {}

RegexCache::~RegexCache() = default;

Result<std::shared_ptr<const Regex>> RegexCache::Get(std::string_view pattern) {
  Shard& shard = shards_[TextHash{}(pattern) % kShards];
  {
    std::shared_lock lock(shard.mu);
    if (auto it = shard.entries.find(pattern); it != shard.entries.end()) return it->second;
  }
  auto compiled = Regex::Compile(pattern);
  if (!compiled) return compiled.error();
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.entries.try_emplace(std::string(pattern), *compiled);
  if (!inserted) return it->second;  // another thread compiled it meanwhile
  shard.order.emplace_back(pattern);
  while (shard.order.size() > per_shard_) {
    shard.entries.erase(shard.order.front());
    shard.order.pop_front();
  }
  return *compiled;
}

size_t RegexCache::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].entries.size();
  }
  return n;
}

Result<std::shared_ptr<const Regex>> CachedRegex(std::string_view pattern) {
  static RegexCache cache(1024);
  return cache.Get(pattern);
}

std::string PatternText(const RegexPtr& re) { return re ? re->Pattern() : std::string("<nil>"); }

}  // namespace fq
