/*
 * Wraps RE2 behind the Regex class and adds a shared cache of compiled patterns. Compile builds
 * the matcher, turns a bad pattern into an error and records the group names; Match and
 * FindSubmatch then only read that state. CachedRegex goes through Compile on a miss and hands out
 * shared pointers, which stay valid after the cache is emptied.
 */
#include "fq/expr/cel/regex.h"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "fq/base/format.h"

namespace fq::expr::cel {

struct Regex::Impl {
  explicit Impl(std::string_view p) : re(re2::StringPiece(p.data(), p.size()), Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
};

// Defined here because deleting the unique_ptr needs the complete Impl.
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  std::shared_ptr<Regex> r(new Regex());
  r->impl_ = std::make_unique<Impl>(pattern);
  if (!r->impl_->re.ok()) {
    return Errorf("error parsing regexp: %s", r->impl_->re.error());
  }
  r->pattern_ = std::string(pattern);
  int n = r->impl_->re.NumberOfCapturingGroups();
  r->names_.assign(n + 1, "");
  for (const auto& [index, name] : r->impl_->re.CapturingGroupNames()) {
    if (index >= 0 && index <= n) r->names_[index] = name;
  }
  return std::shared_ptr<const Regex>(std::move(r));
}

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

bool Regex::FindSubmatch(std::string_view text,
                         std::vector<std::optional<std::string_view>>* groups) const {
  int n = static_cast<int>(names_.size());
  std::vector<re2::StringPiece> subs(n);
  if (!impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                       subs.data(), n)) {
    return false;
  }
  groups->clear();
  for (const auto& s : subs) {
    // RE2 gives a null piece for a group that took no part: (a)|b on "b" yields nullopt at index
    // 1.
    if (s.data() == nullptr)
      groups->push_back(std::nullopt);
    else
      groups->push_back(std::string_view(s.data(), s.size()));
  }
  return true;
}

Result<std::shared_ptr<const Regex>> CachedRegex(std::string_view pattern) {
  static std::shared_mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Regex>> cache;
  constexpr size_t kMaxEntries = 1024;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(std::string(pattern)); it != cache.end()) return it->second;
  }
  // Compiling happens outside both locks, so two threads may compile the same pattern; emplace
  // keeps the entry that arrived first.
  auto compiled = Regex::Compile(pattern);
  if (!compiled) return compiled.error();
  std::unique_lock lock(mu);
  // At 1024 entries the whole cache is dropped, not a single entry.
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::string(pattern), *compiled);
  return *compiled;
}

}  // namespace fq::expr::cel
