#include "fq/base/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"

namespace fq {
namespace {

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

struct Regex::Impl {
  explicit Impl(std::string_view p) : re(Piece(p), Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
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

bool Regex::Match(std::string_view text) const { return RE2::PartialMatch(Piece(text), impl_->re); }

std::optional<std::string_view> Regex::Find(std::string_view text) const {
  re2::StringPiece match;
  if (!impl_->re.Match(Piece(text), 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return std::string_view(match.data(), match.size());
}

std::optional<std::string_view> Regex::FindAt(std::string_view text, size_t pos) const {
  re2::StringPiece match;
  if (pos > text.size() ||
      !impl_->re.Match(Piece(text), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return std::string_view(match.data(), match.size());
}

bool Regex::FindSubmatch(std::string_view text, Groups* groups) const {
  return FindSubmatchAt(text, 0, groups);
}

bool Regex::FindSubmatchAt(std::string_view text, size_t pos, Groups* groups) const {
  const int n = static_cast<int>(names_.size());
  std::vector<re2::StringPiece> subs(n);
  if (pos > text.size() ||
      !impl_->re.Match(Piece(text), pos, text.size(), RE2::UNANCHORED, subs.data(), n)) {
    return false;
  }
  groups->clear();
  for (const auto& s : subs) {
    if (s.data() == nullptr) {
      groups->push_back(std::nullopt);
    } else {
      groups->push_back(std::string_view(s.data(), s.size()));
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
