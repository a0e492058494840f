#include "fq/clustering/drain/log_parser.h"

#include <array>
#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/short_text.h"
#include "fq/base/utf8.h"
#include "fq/clustering/byte_masks.h"
#include "fq/metrics/names.h"
#include "fq/runtime/logger.h"

namespace fq::clustering::drain {

namespace {

// Shared by every parser of the process so that two groups never hand out the same ID.
std::atomic<uint64_t> cluster_id_counter{0};

constexpr std::string_view kWildcard = "*";

// Tokens are short: a few overlapping loads and multiplications; the table mixes the bits.
struct TokenHash {
  using is_transparent = void;
  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t Load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  size_t operator()(std::string_view s) const {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t h = n * kMul;
    uint64_t w;
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) h = (h ^ Load8(p + i)) * kMul;
      w = Load8(p + n - 8);
    } else if (n >= 4) {
      w = Load4(p) | Load4(p + n - 4) << 32;
    } else if (n > 0) {
      w = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    } else {
      w = 0;
    }
    h = (h ^ w) * kMul;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct TokenEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
  }
};

// The rune at `s[i]` when it is white space: its width, else 0.
size_t SpaceWidth(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  auto [r, w] = utf8::DecodeRune(s.substr(i));
  return utf8::IsSpace(r) ? w : 0;
}

std::string Join(std::span<const std::string> tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

size_t JoinedLength(std::span<const std::string> tokens) {
  size_t n = tokens.empty() ? 0 : tokens.size() - 1;
  for (const auto& t : tokens) n += t.size();
  return n;
}

std::vector<std::string> ToStrings(std::span<const std::string_view> tokens) {
  return std::vector<std::string>(tokens.begin(), tokens.end());
}

[[gnu::always_inline]] inline bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

inline bool IsWildcard(std::string_view t) { return t.size() == 1 && t[0] == '*'; }

struct SeqDistance {
  double similarity = 0;
  int64_t wildcards = 0;
};

// Compares a template with line tokens position by position. Outside merge mode the lengths
// must be equal; in merge mode the shorter list takes the template's role.
Result<SeqDistance> SeqDist(std::span<const std::string> tmpl,
                            std::span<const std::string_view> line, bool merge) {
  SeqDistance d;
  int64_t equal = 0;
  size_t n = tmpl.size();
  if (tmpl.size() != line.size()) {
    if (!merge) return Errorf("len(seq1) is not equal to len(seq2)");
    n = std::min(tmpl.size(), line.size());
  }
  const bool line_is_template = merge && line.size() < tmpl.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = line_is_template ? line[i] : std::string_view(tmpl[i]);
    std::string_view other = line_is_template ? std::string_view(tmpl[i]) : line[i];
    if (IsWildcard(t)) ++d.wildcards;
    if (SameToken(t, other)) ++equal;
  }
  d.similarity = n == 0 ? 0.0 : static_cast<double>(equal) / static_cast<double>(n);
  return d;
}

Result<std::vector<std::string>> GetTemplate(std::span<const std::string_view> line,
                                             std::span<const std::string> tmpl, bool merge) {
  if (line.size() != tmpl.size() && !merge) {
    return Errorf("len(seq1) %d is not equal to len(seq2) %d", line.size(), tmpl.size());
  }
  size_t n = std::min(line.size(), tmpl.size());
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = line[i] == tmpl[i] ? line[i] : kWildcard;
    if (merge && t == kWildcard && !out.empty() && out.back() == kWildcard) continue;
    out.emplace_back(t);
  }
  return out;
}

}  // namespace

uint64_t NextClusterID() { return cluster_id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// A node's children by token. Most nodes have a few, which are compared one by one; past
// kFewChildren they move to a hash table.
class ChildTable {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<LogParser::Node>>;

  LogParser::Node* Find(std::string_view token) const {
    if (many_) {
      auto it = many_->find(token);
      return it == many_->end() ? nullptr : it->second.get();
    }
    for (const auto& [key, node] : few_) {
      if (SameToken(key, token)) return node.get();
    }
    return nullptr;
  }
  void Add(std::string_view token, std::unique_ptr<LogParser::Node> node) {
    if (!many_ && few_.size() == kFewChildren) {
      many_ = std::make_unique<Table>();
      for (auto& entry : few_) many_->emplace(std::move(entry.first), std::move(entry.second));
      few_.clear();
    }
    if (many_) {
      many_->emplace(std::string(token), std::move(node));
    } else {
      few_.emplace_back(std::string(token), std::move(node));
    }
  }
  size_t size() const { return many_ ? many_->size() : few_.size(); }
  bool empty() const { return size() == 0; }
  // Hands every child to fn (a unique_ptr to take) and forgets them.
  template <class Fn>
  void Release(Fn&& fn) {
    if (many_) {
      for (auto& entry : *many_) fn(std::move(entry.second));
    }
    for (auto& entry : few_) fn(std::move(entry.second));
    many_.reset();
    few_.clear();
  }

 private:
  static constexpr size_t kFewChildren = 8;
  using Table = boost::unordered_flat_map<std::string, std::unique_ptr<LogParser::Node>, TokenHash,
                                          TokenEqual>;
  std::vector<Entry> few_;
  std::unique_ptr<Table> many_;
};

struct LogParser::Node {
  int64_t depth = 0;
  std::string digit_or_token;
  // First layer, keyed by token count; only the root uses it. Counts below kDirectLengths are
  // kept by index.
  static constexpr int64_t kDirectLengths = 64;
  std::vector<std::unique_ptr<Node>> by_small_length;
  std::unordered_map<int64_t, std::unique_ptr<Node>> by_length;
  ChildTable children;
  // The "*" child, also among `children`.
  Node* star = nullptr;
  mutable Node* last_child = nullptr;  // under the parser's lock
  bool have_clusters = false;
  std::vector<ClusterRef> clusters;
  // Beside each of `clusters`, its template's tokens joined by single spaces and how many are
  // "*": a line with the same bytes has the template's tokens, all equal.
  struct Template {
    std::string joined;
    int64_t wildcards = 0;
  };
  std::vector<Template> templates;
  void SetTemplate(size_t at, std::span<const std::string> tokens) {
    Template& t = templates[at];
    t.joined.clear();
    t.wildcards = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) t.joined.push_back(' ');
      t.joined += tokens[i];
      t.wildcards += IsWildcard(tokens[i]);
    }
  }
  // Where in `clusters` the leaf's last match was: tried first by the next line (under the
  // parser's lock).
  mutable size_t last_match = 0;

  Node* FirstLayer(int64_t key) const {
    if (key >= 0 && key < kDirectLengths) {
      return static_cast<size_t>(key) < by_small_length.size()
                 ? by_small_length[static_cast<size_t>(key)].get()
                 : nullptr;
    }
    auto it = by_length.find(key);
    return it == by_length.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<Node>& FirstLayerSlot(int64_t key) {
    if (key >= 0 && key < kDirectLengths) {
      if (static_cast<size_t>(key) >= by_small_length.size()) {
        by_small_length.resize(static_cast<size_t>(key) + 1);
      }
      return by_small_length[static_cast<size_t>(key)];
    }
    return by_length[key];
  }
  // The child found last is tried first: the lines of one source mostly take one path.
  Node* Child(std::string_view token) const {
    if (last_child != nullptr && SameToken(last_child->digit_or_token, token)) return last_child;
    Node* found = children.Find(token);
    if (found != nullptr) last_child = found;
    return found;
  }
  Node* AddChild(std::string_view token) {
    auto node = std::make_unique<Node>();
    node->depth = depth + 1;
    node->digit_or_token = std::string(token);
    Node* raw = node.get();
    children.Add(token, std::move(node));
    if (IsWildcard(token)) star = raw;
    return raw;
  }
};

// 0: an ASCII byte of a token; 1: ASCII white space; 2: a byte of a multi-byte rune.
constexpr std::array<uint8_t, 256> kTokenByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 9; c <= 13; ++c) t[c] = 1;
  t[' '] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

// ASCII white space, and the bytes of multi-byte runes.
constexpr bytes::ClassTable kTokenClasses =
    bytes::MakeClasses({bytes::Set(" \t\n\v\f\r"), bytes::Range(0x80, 0xff)});
// Lines up to this long are split on bit masks when they are ASCII.
constexpr size_t kMaskedTokenLimit = 4096;

// What recent lines came to, per thread: the leaf and the place in it of the cluster a line of
// that text matched without widening it, under the tree's stamp of then. A line of the same text
// under the same stamp comes to the same cluster (the walk and the match read nothing but the
// tree, which has not changed since), so it is counted there without being split and matched
// again. Pattern texts repeat: most lines of a source have the text of one line before.
class RecentLines {
 public:
  static constexpr size_t kLongest = 384;  // longer texts are not kept

  struct Entry {
    uint64_t stamp = 0;  // 0: empty
    uint64_t hash = 0;
    const LogParser::Node* leaf = nullptr;
    size_t at = 0;
    std::string text;
  };

  static RecentLines& ForThread() {
    thread_local std::unique_ptr<RecentLines> recent;
    if (!recent) recent = std::make_unique<RecentLines>();
    return *recent;
  }
  // The entry a text of `hash` would take.
  Entry& Slot(uint64_t hash) { return entries_[hash & (kSlots - 1)]; }

 private:
  static constexpr size_t kSlots = 1024;
  std::array<Entry, kSlots> entries_;
};

void internal::TokenMasks(std::string_view line, uint64_t* blank, uint64_t* wide) {
#if defined(__SSE2__)
  // White space is a space or a byte from tab to carriage return; a byte of a multi-byte rune
  // has its top bit set, which the byte mask reads directly.
  const auto chunk = [](__m128i v, uint64_t* b, uint64_t* w) {
    const __m128i control = _mm_cmpeq_epi8(
        _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('\t')), _mm_set1_epi8('\r' - '\t')),
        _mm_setzero_si128());
    const __m128i white = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    *b = static_cast<uint32_t>(_mm_movemask_epi8(white));
    *w = static_cast<uint32_t>(_mm_movemask_epi8(v));
  };
  const size_t n = line.size();
  const char* p = line.data();
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    uint64_t b[4], w[4];
    for (size_t c = 0; c < 4; ++c) {
      chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 16 * c)), &b[c], &w[c]);
    }
    blank[at / 64] = b[0] | b[1] << 16 | b[2] << 32 | b[3] << 48;
    wide[at / 64] = w[0] | w[1] << 16 | w[2] << 32 | w[3] << 48;
  }
  if (at == n) return;
  uint64_t word_blank = 0, word_wide = 0;
  size_t c = at;
  for (; c + 16 <= n; c += 16) {
    uint64_t b, w;
    chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)), &b, &w);
    word_blank |= b << (c - at);
    word_wide |= w << (c - at);
  }
  if (const size_t rest = n - c; rest > 0) {
    // The sixteen bytes that end the line, shifted so that only the new ones count; a line
    // shorter than that is copied behind zeros, which are neither.
    uint64_t b, w;
    if (n >= 16) {
      chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), &b, &w);
      b >>= 16 - rest;
      w >>= 16 - rest;
    } else {
      alignas(16) char block[16] = {};
      std::memcpy(block, p, n);
      chunk(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), &b, &w);
    }
    word_blank |= b << (c - at);
    word_wide |= w << (c - at);
  }
  blank[at / 64] = word_blank;
  wide[at / 64] = word_wide;
#else
  bytes::Classify(line, kTokenClasses, {blank, wide});
#endif
}

// Calls fn(token) for each token in order until fn returns false.
template <class Fn>
void ForEachToken(std::string_view line, Fn&& fn) {
  const size_t n = line.size();
  if (n <= kMaskedTokenLimit) {
    uint64_t blank[bytes::Words(kMaskedTokenLimit)];
    uint64_t wide[bytes::Words(kMaskedTokenLimit)];
    internal::TokenMasks(line, blank, wide);
    if (bytes::NextSet(wide, 0, n) == n) {
      // Only ASCII white space separates the tokens of an ASCII line: a token starts at a byte
      // that follows white space (or the line's start) and ends at white space (or the line's
      // end), so the starts and ends alternate, 64 bytes to a word of bits.
      const size_t words = bytes::Words(n);
      uint64_t carry = 1;  // the line's start counts as white space
      size_t start = 0;
      bool open = false;
      for (size_t w = 0; w < words; ++w) {
        uint64_t white = blank[w];
        if (w + 1 == words && n % 64 != 0) white |= ~uint64_t{0} << (n % 64);
        const uint64_t after_white = (white << 1) | carry;
        uint64_t starts = ~white & after_white;
        uint64_t ends = white & ~after_white;
        carry = white >> 63;
        for (;;) {
          if (!open) {
            if (starts == 0) break;
            start = w * 64 + static_cast<size_t>(std::countr_zero(starts));
            starts &= starts - 1;
            open = true;
          } else {
            if (ends == 0) break;
            const size_t end = w * 64 + static_cast<size_t>(std::countr_zero(ends));
            ends &= ends - 1;
            open = false;
            if (!fn(std::string_view(line.data() + start, end - start))) return;
          }
        }
      }
      if (open) fn(std::string_view(line.data() + start, n - start));
      return;
    }
  }
  size_t i = 0;
  while (i < n) {
    while (i < n) {
      // ASCII bytes are settled by the table; only a multi-byte rune needs decoding.
      const uint8_t kind = kTokenByte[static_cast<unsigned char>(line[i])];
      if (kind == 0) break;
      if (kind == 1) {
        ++i;
        continue;
      }
      size_t w = SpaceWidth(line, i);
      if (w == 0) break;
      i += w;
    }
    if (i >= n) break;
    size_t start = i;
    while (i < n) {
      const uint8_t kind = kTokenByte[static_cast<unsigned char>(line[i])];
      if (kind == 0) {
        ++i;
        continue;
      }
      if (kind == 1) break;
      auto [r, w] = utf8::DecodeRune(line.substr(i));
      if (utf8::IsSpace(r)) break;
      i += w;
    }
    if (!fn(line.substr(start, i - start))) return;
  }
}

std::vector<std::string_view> Tokenize(std::string_view line) {
  std::vector<std::string_view> tokens;
  ForEachToken(line, [&](std::string_view t) {
    tokens.push_back(t);
    return true;
  });
  return tokens;
}

size_t CountTokens(std::string_view line, size_t limit) {
  size_t n = 0;
  ForEachToken(line, [&](std::string_view) { return ++n < limit; });
  return n;
}

bool HasNumbers(std::string_view token) {
  size_t i = 0;
  while (i < token.size()) {
    auto b = static_cast<unsigned char>(token[i]);
    if (b < 0x80) {
      if (b >= '0' && b <= '9') return true;
      ++i;
      continue;
    }
    auto [r, w] = utf8::DecodeRune(token.substr(i));
    if (utf8::IsNumber(r)) return true;
    i += w;
  }
  return false;
}

uint64_t ByteEstimate(const model::ClusterData& cluster) {
  uint64_t n = cluster.Pattern.size() + cluster.FriendlyName.size() + 40;
  for (const auto& t : cluster.Tokens) n += t.size();
  return n;
}

Option WithName(std::string_view name) {
  std::string n = Sprintf("%s-drain", name);
  return [n](LogParser& p) { p.name_ = n; };
}

Option WithLogger(runtime::Logger& logger) {
  return [&logger](LogParser& p) { p.logger_ = &logger; };
}

LogParser::LogParser() : root_(std::make_unique<Node>()), stamp_(NewInstanceId()) {}
LogParser::~LogParser() = default;

void LogParser::Changed() { stamp_ = NewInstanceId(); }

std::unique_ptr<LogParser> NewLogParser(int64_t depth, int64_t max_child, double st,
                                        std::initializer_list<Option> options) {
  std::unique_ptr<LogParser> p(new LogParser());
  if (depth == 0) depth = 4;
  p->depth_ = depth - 2;
  p->max_child_ = max_child == 0 ? 100 : max_child;
  p->st_ = st == 0 ? 0.4 : st;
  p->keep_para_ = true;
  p->InMergeMode = false;
  p->logger_ = &runtime::GetDefaultLogger();
  for (const auto& option : options) option(*p);
  return p;
}

int64_t LogParser::KeyOf(size_t token_count) const {
  return InMergeMode ? -1 : static_cast<int64_t>(token_count);
}

LogParser::Node* LogParser::TreeSearch(std::span<const std::string_view> tokens) const {
  Node* node = root_->FirstLayer(KeyOf(tokens.size()));
  if (!node) return nullptr;
  for (int64_t d = 1; d < depth_ && static_cast<size_t>(d) <= tokens.size(); ++d) {
    Node* next = node->Child(tokens[d - 1]);
    if (!next) next = node->star;
    if (!next) return nullptr;
    node = next;
  }
  return node->clusters.empty() ? nullptr : node;
}

Result<ClusterRef> LogParser::FastMatch(const Node& leaf, std::string_view line,
                                        std::span<const std::string_view> tokens,
                                        Widens* widens) const {
  *widens = Widens::kUnknown;
  const ClusterRef* best = nullptr;
  double best_sim = -1;
  int64_t best_wildcards = -1;
  const bool trace = logger_->TraceOn();
  // Outside merge mode every template of the leaf is as long as the line, so a template can only
  // matter when its equal tokens reach both the threshold and the best count so far (an equal
  // count may still win on wildcards): the comparison stops once too many tokens differed.
  // Traced calls compare every template, so that each comparison is traced.
  const size_t n = tokens.size();
  const bool prune = !trace && !InMergeMode && n > 0;
  const auto share = [n](size_t equal) {
    return static_cast<double>(equal) / static_cast<double>(n);
  };
  size_t need = 0;  // the fewest equal tokens that reach the threshold; n + 1 when none can
  if (prune && n < need_of_.size() && need_of_[n] != 0) {
    need = need_of_[n] - 1;
  } else if (prune) {
    const double at = st_ * static_cast<double>(n);
    need = !(at > 0)                          ? 0
           : at >= static_cast<double>(n + 1) ? n + 1
                                              : static_cast<size_t>(std::ceil(at));
    while (need > 0 && share(need - 1) >= st_) --need;
    while (need <= n && share(need) < st_) ++need;
    if (n < need_of_.size()) need_of_[n] = static_cast<uint32_t>(need + 1);
  }
  if (prune) {
    // Every template is compared unless too many of its tokens differ, so the best one is the
    // same whatever the order: the one with the most equal tokens, then the most "*" tokens,
    // then the earliest. The leaf's last match goes first, since the next line is often of
    // the same template, and raises the count the others must reach at once.
    const auto& list = leaf.clusters;
    const size_t first = leaf.last_match < list.size() ? leaf.last_match : 0;
    size_t best_at = list.size();
    size_t best_equal = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      const size_t at = k == 0 ? first : (k <= first ? k - 1 : k);
      const ClusterRef& cluster = list[at];
      if (cluster->Tokens.size() != n) {
        auto d = SeqDist(cluster->Tokens, tokens, false);
        if (!d) return std::unexpected(d.error());
        continue;  // not reached: a leaf's templates are as long as its lines
      }
      if (need > n) continue;
      const Node::Template& shape = leaf.templates[at];
      const int64_t wildcards = shape.wildcards;
      size_t differ = 0;
      bool words_differ = false;  // at a template token other than "*"
      if (!(line.size() == shape.joined.size() &&
            std::memcmp(line.data(), shape.joined.data(), line.size()) == 0)) {
        const std::string* tmpl = cluster->Tokens.data();
        const size_t allowed = n - need;  // differing tokens a template may have and still count
        size_t i = 0;
        for (; i < n; ++i) {
          const std::string_view t(tmpl[i]);
          if (!SameToken(t, tokens[i])) {
            if (++differ > allowed) break;
            words_differ |= !IsWildcard(t);
          }
        }
        if (i < n) continue;
      }
      const size_t equal = n - differ;
      if (best_at == list.size() || equal > best_equal ||
          (equal == best_equal &&
           (wildcards > best_wildcards || (wildcards == best_wildcards && at < best_at)))) {
        best = &cluster;
        best_at = at;
        best_equal = equal;
        best_sim = share(equal);
        best_wildcards = wildcards;
        need = std::max(need, equal);
        *widens = words_differ ? Widens::kYes : Widens::kNo;
      }
    }
    if (best) leaf.last_match = best_at;
  } else {
    for (const auto& cluster : leaf.clusters) {
      if (trace) {
        logger_->Trace("Check Similarity of %v with %v",
                       std::vector<std::string_view>(tokens.begin(), tokens.end()),
                       cluster->Tokens);
      }
      auto d = SeqDist(cluster->Tokens, tokens, InMergeMode);
      if (!d) return std::unexpected(d.error());
      if (d->similarity > best_sim ||
          (d->similarity == best_sim && d->wildcards > best_wildcards)) {
        best = &cluster;
        best_sim = d->similarity;
        best_wildcards = d->wildcards;
        *widens = Widens::kUnknown;
      }
    }
  }
  if (best && best_sim >= st_) {
    if (trace) logger_->Trace("Found Max Similarity with %v", (*best)->Tokens);
    return *best;
  }
  return ClusterRef{};
}

void LogParser::AddSeqToPrefixTree(const ClusterRef& cluster) {
  const auto& tokens = cluster->Tokens;
  const int64_t key = KeyOf(tokens.size());
  auto& first = root_->FirstLayerSlot(key);
  if (!first) {
    first = std::make_unique<Node>();
    first->depth = 1;
    first->digit_or_token = std::to_string(key);
  }
  Node* node = first.get();
  for (int64_t d = 1;; ++d) {
    if (depth_ < 1) return;  // no level can hold clusters
    if (d >= depth_ || static_cast<size_t>(d) > tokens.size()) break;
    const std::string& t = tokens[d - 1];
    if (Node* exact = node->Child(t)) {
      node = exact;
      continue;
    }
    Node* star = node->star;
    const auto children = static_cast<int64_t>(node->children.size());
    if (HasNumbers(t)) {
      node = star ? star : node->AddChild(kWildcard);
    } else if (star) {
      node = children >= max_child_ ? star : node->AddChild(t);
    } else if (children + 1 < max_child_) {
      node = node->AddChild(t);
    } else {
      node = node->AddChild(kWildcard);
    }
  }
  if (logger_->TraceOn()) {
    logger_->Trace("Adding %v to the %v with depth %d", tokens, node->clusters, node->depth);
  }
  node->have_clusters = true;
  Changed();
  node->clusters.push_back(cluster);
  node->templates.emplace_back();
  node->SetTemplate(node->templates.size() - 1, cluster->Tokens);
  clusters_count_.fetch_add(1, std::memory_order_relaxed);
  clusters_byte_.fetch_add(ByteEstimate(*cluster), std::memory_order_relaxed);
}

Result<ParseResult> LogParser::Parse(std::span<const ClusterRef> /*clusters*/,
                                     std::string_view line) {
  return ParseV3(line);
}

Result<ParseResult> LogParser::ParseV3(std::string_view line) {
  std::lock_guard lock(mu_);
  return ParseLocked(line, logger_->TraceOn());
}

void LogParser::ParseV3Batch(std::span<const std::string_view> lines,
                             std::vector<Result<ParseResult>>& out) {
  out.clear();
  out.reserve(lines.size());
  std::lock_guard lock(mu_);
  const bool trace = logger_->TraceOn();
  for (std::string_view line : lines) out.push_back(ParseLocked(line, trace));
}

Result<ParseResult> LogParser::ParseLocked(std::string_view line, bool trace) {
  // Traced lines are walked and matched in full, so that each step is traced.
  const bool recall = !trace && !InMergeMode && line.size() <= RecentLines::kLongest;
  uint64_t hash = 0;
  if (recall) {
    hash = HashText(line);
    const RecentLines::Entry& seen = RecentLines::ForThread().Slot(hash);
    if (seen.stamp == stamp_ && seen.hash == hash && SameShortText(seen.text, line)) {
      const ClusterRef& cluster = seen.leaf->clusters[seen.at];
      cluster->Count += 1;
      return ParseResult{cluster, false};
    }
  }
  // One token list per thread, reused from line to line. A line of up to kMaskedTokenLimit
  // bytes has at most half as many tokens, plus one: its tokens are written straight into room
  // made for that many, without a check a token.
  thread_local std::vector<std::string_view> token_list;
  std::span<const std::string_view> tokens;
  if (line.size() <= kMaskedTokenLimit) {
    const size_t most = line.size() / 2 + 1;
    if (token_list.size() < most) token_list.resize(most);
    std::string_view* to = token_list.data();
    size_t count = 0;
    ForEachToken(line, [&](std::string_view t) {
      to[count++] = t;
      return true;
    });
    tokens = std::span<const std::string_view>(to, count);
  } else {
    token_list.clear();
    ForEachToken(line, [&](std::string_view t) {
      token_list.push_back(t);
      return true;
    });
    tokens = token_list;
  }
  if (!root_) root_ = std::make_unique<Node>();  // used again after RetireAll: start afresh
  if (trace) logger_->Trace("Searching %v in tree", tokens);
  if (Node* leaf = TreeSearch(tokens)) {
    Widens widens_known = Widens::kUnknown;
    auto match = FastMatch(*leaf, line, tokens, &widens_known);
    if (!match) return std::unexpected(match.error());
    // The match's share goes on to the result.
    if (ClusterRef cluster = std::move(*match)) {
      // Most lines leave their template as it is: find that out before building a new one.
      if (!InMergeMode && tokens.size() == cluster->Tokens.size()) {
        bool widens = widens_known == Widens::kYes;
        if (widens_known == Widens::kUnknown) {
          for (size_t i = 0; i < tokens.size() && !widens; ++i) {
            widens = !SameToken(tokens[i], cluster->Tokens[i]) && !IsWildcard(cluster->Tokens[i]);
          }
        }
        if (!widens) {
          cluster->Count += 1;
          // A match that changed nothing is what the same text comes to until the tree changes.
          if (recall && leaf->last_match < leaf->clusters.size() &&
              leaf->clusters[leaf->last_match] == cluster) {
            RecentLines::Entry& seen = RecentLines::ForThread().Slot(hash);
            seen.stamp = stamp_;
            seen.hash = hash;
            seen.leaf = leaf;
            seen.at = leaf->last_match;
            seen.text.assign(line);
          }
          if (trace) {
            logger_->Trace("Line %s matches with cluster template %v, friendly name %s", line,
                           cluster->Tokens, cluster->FriendlyName);
          }
          return ParseResult{std::move(cluster), false};
        }
      }
      auto tmpl = GetTemplate(tokens, cluster->Tokens, InMergeMode);
      if (!tmpl) return std::unexpected(tmpl.error());
      cluster->Count += 1;
      bool changed = tmpl->size() != cluster->Tokens.size();
      for (size_t i = 0; !changed && i < tmpl->size(); ++i) {
        changed = (*tmpl)[i] != cluster->Tokens[i];
      }
      if (changed) {
        if (trace) logger_->Trace("Updating Template %v -> %v", cluster->Tokens, *tmpl);
        auto delta = static_cast<int64_t>(JoinedLength(*tmpl)) -
                     static_cast<int64_t>(JoinedLength(cluster->Tokens));
        clusters_byte_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
        cluster->Tokens = std::move(*tmpl);
        Changed();
        if (InMergeMode) cluster->Pattern = Join(cluster->Tokens);
        for (size_t at = 0; at < leaf->clusters.size(); ++at) {
          if (leaf->clusters[at] == cluster) leaf->SetTemplate(at, cluster->Tokens);
        }
      }
      if (trace) {
        logger_->Trace("Line %s matches with cluster template %v, friendly name %s", line,
                       cluster->Tokens, cluster->FriendlyName);
      }
      return ParseResult{std::move(cluster), false};
    }
  }
  auto cluster = std::make_shared<model::ClusterData>();
  cluster->ID = NextClusterID();
  cluster->Pattern = std::string(line);
  cluster->Count = 1;
  cluster->Tokens = ToStrings(tokens);
  cluster->FriendlyName = metrics::ToMetricFriendlyName(line);
  AddSeqToPrefixTree(cluster);
  return ParseResult{cluster, true};
}

Result<void> LogParser::Retire(const ClusterRef& cluster) {
  std::lock_guard lock(mu_);
  const auto tokens = Tokenize(cluster->Pattern);
  if (!root_) root_ = std::make_unique<Node>();
  Node* node = root_->FirstLayer(KeyOf(tokens.size()));
  if (!node) {
    return Errorf("cluster not found to retire with id %d and pattern %s", cluster->ID,
                  cluster->Pattern);
  }
  for (int64_t d = 1; d < depth_ && static_cast<size_t>(d) <= tokens.size(); ++d) {
    Node* next = node->Child(tokens[d - 1]);
    if (!next) next = node->star;
    if (!next) {
      return Errorf(
          "cluster token %s not found in tree to retire cluster with id %d and pattern %s",
          tokens[d - 1], cluster->ID, cluster->Pattern);
    }
    node = next;
  }
  auto& list = node->clusters;
  for (auto c = list.begin(); c != list.end(); ++c) {
    if ((*c)->ID != cluster->ID) continue;
    const uint64_t bytes = ByteEstimate(**c);
    node->templates.erase(node->templates.begin() + (c - list.begin()));
    list.erase(c);
    Changed();
    clusters_count_.fetch_sub(1, std::memory_order_relaxed);
    clusters_byte_.fetch_sub(bytes, std::memory_order_relaxed);
    if (logger_->TraceOn()) {
      logger_->Trace("Retired cluster with id %d and pattern %s", cluster->ID, cluster->Pattern);
      const size_t prefix =
          std::min<size_t>(tokens.size(), static_cast<size_t>(std::max<int64_t>(depth_ - 1, 0)));
      logger_->Trace("Current clusters: %v for leaf with seqLen %d and prefix %q", list,
                     tokens.size(), Join(ToStrings(std::span(tokens).first(prefix))));
    }
    break;
  }
  return {};
}

void LogParser::RetireAll(bool skip_walk) {
  Changed();
  if (!skip_walk && root_) {
    // Depth first, so that deep trees are released without deep recursion of destructors.
    std::vector<std::unique_ptr<Node>> stack;
    for (auto& node : root_->by_small_length) {
      if (node) stack.push_back(std::move(node));
    }
    root_->by_small_length.clear();
    for (auto& [key, node] : root_->by_length) stack.push_back(std::move(node));
    root_->by_length.clear();
    while (!stack.empty()) {
      auto node = std::move(stack.back());
      stack.pop_back();
      if (node->children.empty()) {
        node->clusters.clear();
        node->templates.clear();
      }
      node->children.Release(
          [&](std::unique_ptr<Node> child) { stack.push_back(std::move(child)); });
    }
  }
  root_.reset();
}

fq::Health LogParser::Health() const {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("cluster_count", Value::Int64(ClusterCount()));
  h.Metrics.Set("cluster_byte", Value::Uint64(ClusterBytes()));
  h.Metrics.Set("component", Value("drain"));
  return h;
}

}  // namespace fq::clustering::drain
