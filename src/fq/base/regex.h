// Compiled regular expressions (RE2 syntax, the dialect of the configuration) and the one cache
// of patterns that are not known until evaluation. RE2 stays behind this header.
//
//   // A constant pattern: compile once where the expression or template is parsed.
//   auto re = Regex::Compile(R"((?P<code>\d{3}) (?P<path>\S+))");
//   if (!re) return re.error();
//   std::vector<std::optional<std::string_view>> groups;
//   if ((*re)->FindSubmatch(line, &groups)) ...   // groups view `line`
//
//   // A pattern built from data: the shared, bounded cache compiles each text once.
//   auto cached = CachedRegex(pattern);
//
// A compiled Regex is immutable and safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq {

class Regex {
 public:
  // A group's text as a view into the subject; nullopt for a group that took no part.
  using Groups = std::vector<std::optional<std::string_view>>;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // "error parsing regexp: <reason>" when the pattern is not valid.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  // For the program's own fixed patterns: one that does not compile ends the process.
  static std::shared_ptr<const Regex> MustCompile(std::string_view pattern);

  // Whether the text contains a match.
  bool Match(std::string_view text) const;
  // The leftmost match; nullopt when there is none.
  std::optional<std::string_view> Find(std::string_view text) const;
  // The leftmost match starting at or after byte `pos`, without its groups (cheaper than
  // FindSubmatchAt); anchors and word boundaries still see the bytes before `pos`.
  std::optional<std::string_view> FindAt(std::string_view text, size_t pos) const;
  // The leftmost match and its groups (index 0 is the whole match); false when there is none.
  bool FindSubmatch(std::string_view text, Groups* groups) const;
  // As FindSubmatch, searching from byte `pos` of `text`; anchors and word boundaries still see
  // the bytes before `pos`.
  bool FindSubmatchAt(std::string_view text, size_t pos, Groups* groups) const;
  // Every non-overlapping match replaced by `replacement`, in which $1, ${1}, $name and
  // ${name} stand for the groups and $$ for a dollar sign; an empty match right after a match
  // is left alone.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

  // One name per group, index 0 for the whole match; "" for unnamed groups.
  const std::vector<std::string>& GroupNames() const { return names_; }
  // The index of the group called `name`; -1 when there is none.
  int GroupIndex(std::string_view name) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Impl;
  Regex();
  void Expand(std::string& out, std::string_view replacement, const Groups& groups) const;

  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  std::string pattern_;
};

// A bounded table of compiled patterns, keyed by the pattern text, read and filled from many
// threads at once. Lookups of different patterns rarely meet on a lock: the table is split into
// shards, each behind its own reader-writer lock, and a hit takes only a shared lock. When a
// shard is full its oldest entry makes room. Patterns that fail to compile are not kept.
class RegexCache {
 public:
  explicit RegexCache(size_t capacity);
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  Result<std::shared_ptr<const Regex>> Get(std::string_view pattern);
  size_t size() const;

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
  size_t per_shard_;
};

// The process-wide cache that CEL functions, templates and line framing use for patterns built
// at evaluation time (1024 patterns).
Result<std::shared_ptr<const Regex>> CachedRegex(std::string_view pattern);

// A compiled pattern as records hold it; empty when the record has none.
using RegexPtr = std::shared_ptr<const Regex>;

// The source text of a pattern, or "<nil>" when there is none.
std::string PatternText(const RegexPtr& re);

}  // namespace fq
