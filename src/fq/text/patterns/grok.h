// The library of named patterns in grok notation, where a pattern refers to another as
// %{NAME}, and the builder that resolves the references once and then hands out compiled
// expressions of one pattern or of an alternation of several.
//
//   auto builder = patterns::NewBuilder();          // resolves the 93 library patterns
//   auto tokens = (*builder)->GetCombinedRegex({"PATH", "UUID", "NUMBER"});
//   auto stars = (*builder)->GetRegex("STARS");
//
// Forms with a field name (%{POSINT:port}) are not references: they stay in the text as they
// are and, their brace not starting a repetition, match their own characters.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::text::patterns {

using GrokRow = std::pair<std::string_view, std::string_view>;

// The library rows, name and text, in library order.
std::span<const GrokRow> GrokLibrary();

class Builder {
 public:
  // The named pattern's resolved text, compiled afresh; "pattern name %s is undefined in
  // loaded grok patterns" for a name the library lacks.
  Result<std::shared_ptr<const Regex>> GetRegex(std::string_view name) const;
  // "(?:(?:A)|(?:B)...)" of the named patterns' resolved texts, in the given order; fails for
  // fewer than two names.
  Result<std::shared_ptr<const Regex>> GetCombinedRegex(
      const std::vector<std::string>& names) const;

  // The resolved text and the reference depth of a pattern (for inspection); nullptr / -1 for
  // a name the library lacks.
  const std::string* Flat(std::string_view name) const;
  int Depth(std::string_view name) const;
  // How many levels of depth the library has.
  size_t Levels() const { return levels_.size(); }

 private:
  struct Pattern {
    std::string Name;
    std::string Raw;
    std::string Flat;
    std::shared_ptr<const Regex> Compiled;
    int Depth = -1;
  };
  friend Result<std::unique_ptr<Builder>> NewBuilderFrom(std::span<const GrokRow> library);
  Result<int> DepthOf(const std::string& name);

  std::map<std::string, Pattern, std::less<>> patterns_;
  // Per pattern with references: the referred names, one per occurrence, in text order.
  std::map<std::string, std::vector<std::string>, std::less<>> graph_;
  std::vector<std::vector<std::string>> levels_;
};

// A builder over the library; "Unable to load patterns %v" when a reference names a missing
// pattern, references form a cycle or a resolved text does not compile.
Result<std::unique_ptr<Builder>> NewBuilder();
Result<std::unique_ptr<Builder>> NewBuilderFrom(std::span<const GrokRow> library);

}  // namespace fq::text::patterns
