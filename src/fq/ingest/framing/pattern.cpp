/*
 * Compiles a pattern once with RE2 and runs unanchored searches over line text. Compile either
 * returns a shared, immutable Pattern or the RE2 error, so the search methods can rely on a valid
 * expression. Found text comes back as views into the searched text, which must outlive them.
 */
#include "fq/ingest/framing/pattern.h"

#include <re2/re2.h>

#include "fq/base/format.h"

namespace fq::ingest::framing::internal {

struct Pattern::Impl {
  explicit Impl(std::string_view p) : re(re2::StringPiece(p.data(), p.size()), Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    // Compile returns the error to its caller, so RE2 need not log it as well.
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
};

// Defined here because unique_ptr needs the complete Impl to destroy it.
Pattern::~Pattern() = default;

Result<std::shared_ptr<const Pattern>> Pattern::Compile(std::string_view pattern) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Pattern> p(new Pattern());
  p->impl_ = std::make_unique<Impl>(pattern);
  if (!p->impl_->re.ok()) return Errorf("error parsing regexp: %s", p->impl_->re.error());
  p->pattern_ = std::string(pattern);
  return std::shared_ptr<const Pattern>(std::move(p));
}

bool Pattern::Match(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                         RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::string_view> Pattern::Find(std::string_view text) const {
  re2::StringPiece whole;
  if (!impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                       &whole, 1)) {
    return std::nullopt;
  }
  return std::string_view(whole.data(), whole.size());
}

bool Pattern::FindSubmatch(std::string_view text,
                           std::vector<std::optional<std::string_view>>* groups) const {
  const int n = impl_->re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> subs(static_cast<size_t>(n));
  if (!impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                       subs.data(), n)) {
    return false;
  }
  groups->clear();
  for (const auto& s : subs) {
    // Null data marks a group that took no part: "(a)|(b)" on "b" gives "b", nullopt, "b".
    if (s.data() == nullptr) {
      groups->push_back(std::nullopt);
    } else {
      groups->push_back(std::string_view(s.data(), s.size()));
    }
  }
  return true;
}

}  // namespace fq::ingest::framing::internal
