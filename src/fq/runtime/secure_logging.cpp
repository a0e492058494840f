/*
 * Compiles a pattern and translates its replacement template once, so that Apply only has to run
 * the substitution; a bad pattern or template comes back as an error from New.
 */
#include "fq/runtime/secure_logging.h"

#include <re2/re2.h>

#include "fq/base/format.h"

namespace fq::runtime {

Result<Redactor> Redactor::New(std::string_view pattern, std::string_view replacement) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return Errorf("failed to compile secure logging pattern %q, err: %s", pattern, re->error());
  }
  std::string rewrite;
  // "$1 x" becomes "\1 x". Only one digit is taken, so "$12" means group 1 followed by "2", and a
  // "$" without a digit stays literal.
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
        replacement[i + 1] <= '9') {
      rewrite.push_back('\\');
      rewrite.push_back(replacement[++i]);
    } else if (c == '\\') {
      rewrite.append("\\\\");
    } else {
      rewrite.push_back(c);
    }
  }
  std::string why;
  // Catches references to groups the pattern doesn't have.
  if (!re->CheckRewriteString(rewrite, &why)) {
    return Errorf("invalid secure logging replacement %q, err: %s", replacement, why);
  }
  return Redactor(std::move(re), std::move(rewrite));
}

void Redactor::Apply(std::string& text) const { RE2::GlobalReplace(&text, *re_, rewrite_); }

const Result<Redactor>& LinkRedactor() {
  static const Result<Redactor> redactor = Redactor::New(kLinkPattern, kLinkReplacement);
  return redactor;
}

}  // namespace fq::runtime
