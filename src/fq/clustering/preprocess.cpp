#include "fq/clustering/preprocess.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/clock.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/regex.h"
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

bool PreprocessV2RagelInto(std::string_view line, std::string& pattern) {
  pattern.clear();
  const StateSlot::Ref state = CurrentState().load();
  const std::string_view cut = line.substr(0, std::min(line.size(), kPreprocessLineLimit));
  TimestampEnds ends;
  const LineCheck check = CheckLine(cut, !state->orphaned_check_disabled, &ends);
  if (check == LineCheck::kRejected) return false;
  // Each step works on the previous one's text and copies only when it changes something.
  std::string escaped;
  std::string_view working = cut;
  if (check == LineCheck::kEscapes) {
    escaped = replaceDockerJSONLogCharsV2(cut);
    working = escaped;
  }
  const bool may_hold_backslash = check == LineCheck::kEscapes;
  // The dated text lives only until the token scan has copied it, so each thread keeps one.
  thread_local std::string dated_text;
  dated_text.clear();
  // The checks found the bytes that may end a timestamp in the line, which is the text dated
  // when it holds no escapes.
  const uint64_t* ends_of_working = ends.found && working.data() == cut.data() ? ends.bits : nullptr;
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
  } else {
    PatternAndPassesInto(dated, pattern, may_hold_backslash);
  }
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
    return true;
  }
  auto fields = drain::Tokenize(trimmed);
  std::string out;
  for (size_t i = 0; i < kPreprocessFieldLimit; ++i) {
    if (i) out.push_back(' ');
    out.append(fields[i]);
  }
  pattern = std::move(out);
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
