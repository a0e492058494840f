#include "fq/clustering/preprocess.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/base/ascii.h"
#include "fq/base/clock.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/regex.h"
#include "fq/base/short_text.h"
#include "fq/base/utf8.h"
#include "fq/clustering/drain/log_parser.h"
#include "fq/clustering/passes.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/text/patterns/builtin.h"
#include "fq/text/patterns/grok.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::clustering {

// The four expressions of the first-version preprocessing, from the pattern library.
struct V1Expressions {
  std::shared_ptr<const Regex> tokens;
  std::shared_ptr<const Regex> stars;
  std::shared_ptr<const Regex> special_chars;
  std::shared_ptr<const Regex> multi_space;
};

namespace {

using PatternCache = cache::ExpiringCache<std::string, std::string>;

constexpr Duration kCacheLifetime = std::chrono::seconds(300);
constexpr Duration kCacheSweep = std::chrono::seconds(60);

// Everything Init sets, replaced as a whole so that concurrent lines never see half of it.
struct State {
  bool orphaned_check_disabled = false;
  std::shared_ptr<PatternCache> cache;
  std::shared_ptr<const V1Expressions> v1;
};

bool ReadOrphanedSwitch() { return runtime::env::Get("FQ_DISABLE_ORPHANED_LINES_CHECK") == "1"; }

// The state a line reads. Until Init or StopCache first replaces it (the graph generation never
// does), every line reads the initial state, which lives as long as the slot, without a lock or
// a reference count. After that a line copies the pointer under the shared lock, and Init and
// StopCache swap it under the exclusive one.
class StateSlot {
 public:
  // What one line holds: the state, and its share of it once the state can be replaced.
  struct Ref {
    const State* state;
    std::shared_ptr<const State> hold;
    const State* operator->() const { return state; }
    const State& operator*() const { return *state; }
  };

  // Runs that never call Init (the graph generation) still honour the switch: it is read once,
  // when the first line arrives.
  StateSlot()
      : initial_(std::make_shared<const State>(State{ReadOrphanedSwitch(), nullptr, nullptr})),
        state_(initial_) {}
  Ref load() const {
    if (!replaced_.load(std::memory_order_acquire)) return Ref{initial_.get(), nullptr};
    std::shared_lock lock(mu_);
    return Ref{state_.get(), state_};
  }
  void store(std::shared_ptr<const State> next) {
    std::unique_lock lock(mu_);
    state_.swap(next);
    replaced_.store(true, std::memory_order_release);
    // the previous state is released after the lock, outside the readers' way
    lock.unlock();
  }

 private:
  // Never released while the slot lives: lines that found the slot not yet replaced read it.
  const std::shared_ptr<const State> initial_;
  std::atomic<bool> replaced_{false};
  mutable std::shared_mutex mu_;
  std::shared_ptr<const State> state_;
};

StateSlot& CurrentState() {
  static StateSlot slot;
  return slot;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (!ascii::IsSpace(c)) break;
      text.remove_prefix(1);
      continue;
    }
    auto [r, w] = utf8::DecodeRune(text);
    if (!utf8::IsSpace(r)) break;
    text.remove_prefix(w);
  }
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.back());
    if (c < 0x80) {
      if (!ascii::IsSpace(c)) break;
      text.remove_suffix(1);
      continue;
    }
    // The Unicode spaces are two or three bytes long.
    size_t cut = 0;
    for (size_t w = 2; w <= 3 && w <= text.size() && !cut; ++w) {
      auto [r, width] = utf8::DecodeRune(text.substr(text.size() - w));
      if (width == w && utf8::IsSpace(r)) cut = w;
    }
    if (!cut) break;
    text.remove_suffix(cut);
  }
  return text;
}

namespace {

// The timestamp step into `out`; false (and `out` untouched) when the text holds none. `ends`,
// when given, are the bits of the bytes of `text` that may end a timestamp.
bool DateParseInto(std::string_view text, std::string& out, const uint64_t* ends = nullptr) {
  size_t last = 0;
  bool any = false;
  const auto on_match = [&](auto start, auto end, auto&&...) {
    const auto ts = static_cast<size_t>(start);
    const auto te = static_cast<size_t>(end);
    if (ts < last || te > text.size() || te < ts) return;  // spans are ordered and disjoint
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.data() + last, ts - last);
    out.push_back('*');
    last = te;
  };
  if (ends != nullptr) {
    text::timestamp::ScanTimestampsWithEnds(text, ends, on_match);
  } else {
    text::timestamp::ScanTimestamps(text, false, on_match);
  }
  if (any) out.append(text.data() + last, text.size() - last);
  return any;
}

// Recent texts, per thread, each with what a step made of it, for steps that read a digit only
// as a digit whatever its value: keyed by the text with every digit made "0", in 1,024 pairs of
// entries (at most 2,048 texts of up to 384 bytes, a few hundred kilobytes for lines of a usual
// length).
template <class Made>
class DigitBlindMemo {
 public:
  static constexpr size_t kLongest = 384;  // longer texts are not kept

  // What was kept for a text (at most kLongest bytes) that differs from `text` only in the
  // values of its digits, or nullptr.
  Made* Find(std::string_view text) {
    // The room offered may be more than asked for (a grown string's capacity): fill the text's
    // size only.
    key_.resize_and_overwrite(text.size(), [&](char* key, size_t) {
      WithDigitsZero(text.data(), text.size(), key);
      return text.size();
    });
    hash_ = HashText(key_);
    Entry* set = &entries_[2 * (hash_ & (kSets - 1))];
    for (int way = 0; way < 2; ++way) {
      Entry& e = set[way];
      if (e.used && e.hash == hash_ && SameShortText(e.key, key_)) {
        set[0].newer = way == 0;
        return &e.made;
      }
    }
    return nullptr;
  }
  // After Find missed: the entry of the text Find was given (the older of the pair it may take),
  // for the caller to fill in.
  Made& Keep() {
    Entry* set = &entries_[2 * (hash_ & (kSets - 1))];
    const int way = set[0].newer ? 1 : 0;
    Entry& e = set[way];
    e.used = true;
    e.hash = hash_;
    e.key.assign(key_);
    set[0].newer = way == 0;
    return e.made;
  }

 private:
  struct Entry {
    bool used = false;
    bool newer = false;  // in the first of a pair: it was used after the second
    uint64_t hash = 0;
    std::string key;
    Made made;
  };
  static constexpr size_t kSets = 1024;

  static void WithDigitsZero(const char* from, size_t n, char* to) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i digit = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(v, zero), _mm_set1_epi8(9)),
                                           _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                       _mm_or_si128(_mm_andnot_si128(digit, v), _mm_and_si128(digit, zero)));
    }
#endif
    for (; i < n; ++i) to[i] = from[i] >= '0' && from[i] <= '9' ? '0' : from[i];
  }

  std::vector<Entry> entries_ = std::vector<Entry>(2 * kSets);
  std::string key_;
  uint64_t hash_ = 0;
};

// What the token scan and the passes after it (trimmed and cut to the field limit) made of
// recent dated texts. The scan reads a digit only as a digit, whatever its value, and every
// digit begins a number, so no digit is left in a pattern text: texts that differ only in their
// digits have one pattern text. Most lines of a source are such texts (the Loghub samples: 83 to
// 98 lines in 100, each sample met once).
DigitBlindMemo<std::string>& PatternTexts() {
  thread_local std::unique_ptr<DigitBlindMemo<std::string>> memo;
  if (!memo) memo = std::make_unique<DigitBlindMemo<std::string>>();
  return *memo;
}

// What a line the checks keep, without escapes, came to: the places where a timestamp may
// start in it or in any line with other digits in place of its own (the checks read digits only
// as digits too), the spans found in it from there, and its pattern text. A line with the same
// bytes but its digits finds its spans from those places, and where they are the spans found
// before, their pattern text.
struct PlainLine {
  std::vector<uint16_t> starts;
  std::vector<uint16_t> spans;  // each span's start and end
  std::string pattern;
};

DigitBlindMemo<PlainLine>& PlainLines() {
  thread_local std::unique_ptr<DigitBlindMemo<PlainLine>> memo;
  if (!memo) memo = std::make_unique<DigitBlindMemo<PlainLine>>();
  return *memo;
}

// The last steps on the token scan's text, in place: trimmed, and cut to the field limit.
void FinishPattern(std::string& pattern) {
  std::string_view trimmed = TrimSpace(pattern);
  // Tokens are at least one byte long and one byte apart, so a text of up to twice the limit
  // holds no more tokens than the limit.
  if (trimmed.size() <= 2 * kPreprocessFieldLimit ||
      drain::CountTokens(trimmed, kPreprocessFieldLimit + 1) <= kPreprocessFieldLimit) {
    // Trimmed in place: the text only moves to the buffer's start.
    if (trimmed.size() != pattern.size()) {
      const auto head = static_cast<size_t>(trimmed.data() - pattern.data());
      const size_t size = trimmed.size();
      if (head != 0) std::memmove(pattern.data(), trimmed.data(), size);
      pattern.resize(size);
    }
    return;
  }
  auto fields = drain::Tokenize(trimmed);
  std::string out;
  for (size_t i = 0; i < kPreprocessFieldLimit; ++i) {
    if (i) out.push_back(' ');
    out.append(fields[i]);
  }
  pattern = std::move(out);
}

}  // namespace

std::string preprocessDateParseV2(std::string_view text) {
  std::string out;
  if (!DateParseInto(text, out)) return std::string(text);
  return out;
}

std::string preprocessV2RagelMultiSpace(std::string_view text) {
  std::string out;
  bool replaced = false;
  size_t at = 0;
  for (size_t i = 0; i < text.size();) {
    if (!ascii::IsSpace(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && ascii::IsSpace(text[j])) ++j;
    if (j - i == 1 && text[i] == ' ') {
      i = j;
      continue;
    }
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text.substr(at, i - at));
    out.push_back(' ');
    at = i = j;
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(at));
  return out;
}

std::pair<std::string, bool> PreprocessV2Ragel(std::string_view line) {
  std::pair<std::string, bool> out;
  out.second = PreprocessV2RagelInto(line, out.first);
  return out;
}

namespace {

// The pattern text of a dated text, from the memo of recent ones where it is known.
void PatternOfDated(std::string_view dated, bool may_hold_backslash, std::string& pattern) {
  DigitBlindMemo<std::string>* memo =
      dated.size() <= DigitBlindMemo<std::string>::kLongest ? &PatternTexts() : nullptr;
  if (memo != nullptr) {
    if (const std::string* known = memo->Find(dated)) {
      pattern.assign(*known);
      return;
    }
  }
  PatternAndPassesInto(dated, pattern, may_hold_backslash);
  FinishPattern(pattern);
  if (memo != nullptr) memo->Keep().assign(pattern);
}

// The timestamp step on `text` with the spans found in it (each a start and an end).
std::string_view Dated(std::string_view text, std::span<const uint16_t> spans, std::string& out) {
  if (spans.empty()) return text;
  out.clear();
  out.reserve(text.size());
  size_t last = 0;
  for (size_t k = 0; k + 1 < spans.size(); k += 2) {
    out.append(text.data() + last, spans[k] - last);
    out.push_back('*');
    last = spans[k + 1];
  }
  out.append(text.data() + last, text.size() - last);
  return out;
}

// Whether two lists of spans are the same: a few entries, compared in place.
bool SameSpans(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The spans of `text` from the places where they may start.
void SpansFrom(std::string_view text, std::span<const uint16_t> starts,
               std::vector<uint16_t>& spans) {
  spans.clear();
  text::timestamp::ScanTimestampsFrom(text, starts, [&](size_t start, size_t end, int) {
    spans.push_back(static_cast<uint16_t>(start));
    spans.push_back(static_cast<uint16_t>(end));
  });
}

}  // namespace

bool PreprocessV2RagelInto(std::string_view line, std::string& pattern) {
  pattern.clear();
  const StateSlot::Ref state = CurrentState().load();
  const std::string_view cut = line.substr(0, std::min(line.size(), kPreprocessLineLimit));
  const bool reject = !state->orphaned_check_disabled;
  // The dated text lives only until the token scan has copied it, so each thread keeps one.
  thread_local std::string dated_text;
  thread_local std::vector<uint16_t> spans;
  // A line with the bytes of one met before but its digits: the checks kept that one, so they
  // keep this one; its spans are found from that one's places. (Lines met while the checks
  // reject nothing are not kept.)
  DigitBlindMemo<PlainLine>* lines =
      reject && !state->cache && cut.size() <= DigitBlindMemo<PlainLine>::kLongest ? &PlainLines()
                                                                                   : nullptr;
  if (lines != nullptr) {
    if (PlainLine* seen = lines->Find(cut)) {
      SpansFrom(cut, seen->starts, spans);
      if (SameSpans(spans, seen->spans)) {
        pattern.assign(seen->pattern);
        return true;
      }
      PatternOfDated(Dated(cut, spans, dated_text), false, pattern);
      seen->spans = spans;
      seen->pattern = pattern;
      return true;
    }
  }
  TimestampEnds ends;
  const LineCheck check = CheckLine(cut, reject, &ends);
  if (check == LineCheck::kRejected) return false;
  if (lines != nullptr && check == LineCheck::kPlain) {
    thread_local std::vector<uint16_t> starts;
    if (text::timestamp::PossibleTimestampStarts(cut, ends.found ? ends.bits : nullptr, starts)) {
      SpansFrom(cut, starts, spans);
      PatternOfDated(Dated(cut, spans, dated_text), false, pattern);
      PlainLine& made = lines->Keep();
      made.starts = starts;
      made.spans = spans;
      made.pattern = pattern;
      return true;
    }
  }
  // Each step works on the previous one's text and copies only when it changes something.
  std::string escaped;
  std::string_view working = cut;
  if (check == LineCheck::kEscapes) {
    escaped = replaceDockerJSONLogCharsV2(cut);
    working = escaped;
  }
  const bool may_hold_backslash = check == LineCheck::kEscapes;
  dated_text.clear();
  // The checks found the bytes that may end a timestamp in the line, which is the text dated
  // when it holds no escapes.
  const uint64_t* ends_of_working =
      ends.found && working.data() == cut.data() ? ends.bits : nullptr;
  const std::string_view dated =
      DateParseInto(working, dated_text, ends_of_working) ? dated_text : working;
  if (state->cache) {
    std::string key(dated);
    if (auto hit = state->cache->Get(key)) {
      pattern = std::move(*hit);
    } else {
      PatternAndPassesInto(dated, pattern, may_hold_backslash);
    }
    state->cache->Put(key, pattern);
    FinishPattern(pattern);
    return true;
  }
  PatternOfDated(dated, may_hold_backslash, pattern);
  return true;
}

// The library is fixed, so none of these fails short of a broken build; each failure ends the
// process with its own text.
std::shared_ptr<const V1Expressions> CompileV1Expressions() {
  auto& log = runtime::GetDefaultLogger();
  auto builder = text::patterns::NewBuilder();
  if (!builder) log.Fatal("Unable to get regex builder: %v", builder.error());
  auto v1 = std::make_shared<V1Expressions>();
  auto tokens =
      (*builder)->GetCombinedRegex({"PATH", "EXECUTABLE", "UUID", "SQL_QUERY", "DIGITS", "NUMBER"});
  if (!tokens) log.Fatal("Unable to compile patternRegex, err: %v", tokens.error());
  v1->tokens = *tokens;
  auto stars = (*builder)->GetRegex("STARS");
  if (!stars) log.Fatal("Unable to compile starRegexV1, err: %v", stars.error());
  v1->stars = *stars;
  auto special = (*builder)->GetRegex("SPECIAL_CHARS");
  if (!special) log.Fatal("Unable to compile specialCharRegex, err: %v", special.error());
  v1->special_chars = *special;
  auto multi = (*builder)->GetRegex("MULTISPACE");
  if (!multi) log.Fatal("Unable to compile multiSpaceRegex, err: %v", multi.error());
  v1->multi_space = *multi;
  return v1;
}

// Callers that preprocess with the first version before any Init get the same expressions.
std::shared_ptr<const V1Expressions> V1Of(const State& state) {
  if (state.v1) return state.v1;
  static const std::shared_ptr<const V1Expressions> fallback = CompileV1Expressions();
  return fallback;
}

std::string replaceDockerJSONLogChars(std::string_view text) {
  return replaceDockerJSONLogCharsV2(text);
}

std::pair<std::string, bool> PreprocessV1(std::string_view line) {
  const auto v1 = V1Of(*CurrentState().load());
  std::string text = replaceDockerJSONLogChars(line);
  text = v1->tokens->ReplaceAll(text, "*");
  text = v1->special_chars->ReplaceAll(text, " ");
  text = v1->multi_space->ReplaceAll(text, " ");
  text = v1->stars->ReplaceAll(text, "*");
  return {std::string(TrimSpace(text)), true};
}

void Init(Clock& clock) {
  auto next = std::make_shared<State>();
  next->orphaned_check_disabled = ReadOrphanedSwitch();
  next->v1 = CompileV1Expressions();
  if (auto made = PatternCache::NewCache(kCacheLifetime, kCacheSweep, nullptr, clock)) {
    next->cache = std::shared_ptr<PatternCache>(std::move(*made));
  }
  // The previous cache is dropped once no line holds it any more; its sweeper ends with it.
  CurrentState().store(std::move(next));
}

void Init() { Init(SystemClock()); }

void StopCache() {
  auto current = CurrentState().load();
  auto next =
      std::make_shared<State>(State{current->orphaned_check_disabled, nullptr, current->v1});
  CurrentState().store(std::move(next));
  if (current->cache) current->cache->Stop();
}

size_t PatternCacheSize() {
  auto current = CurrentState().load();
  return current->cache ? current->cache->Size() : 0;
}

}  // namespace fq::clustering
