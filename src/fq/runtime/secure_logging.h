// Masking of links in log messages when secure logging is on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace re2 {
class RE2;
}

namespace fq::runtime {

// Replaces every match of a pattern (RE2 syntax) by a template in which $1..$9 stand for the
// matched groups.
class Redactor {
 public:
  static Result<Redactor> New(std::string_view pattern, std::string_view replacement);
  void Apply(std::string& text) const;

 private:
  Redactor(std::shared_ptr<const re2::RE2> re, std::string rewrite)
      : re_(std::move(re)), rewrite_(std::move(rewrite)) {}
  std::shared_ptr<const re2::RE2> re_;
  std::string rewrite_;  // in RE2's \1 form
};

// The keyword (Post, Get, url, url:, any letter case), a blank, and a quoted or bare link.
inline constexpr std::string_view kLinkPattern =
    R"(((?i:post|get|url|url:)) "?(?:https?://)?[a-z0-9_\-.]+/[a-z0-9_=:\\/\-&?.+]+"?)";
inline constexpr std::string_view kLinkReplacement = "$1 <POSSIBLE LINK REDACTED>";

// The link redactor, compiled once; an error when the pattern does not compile.
const Result<Redactor>& LinkRedactor();

}  // namespace fq::runtime
