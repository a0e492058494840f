/*
 * Wraps RE2 behind an immutable, shareable Regex: Compile validates the pattern and records its
 * group names, and the matching methods then only read that state. The size of names_, one more
 * than the number of groups, also sets how many pieces FindSubmatch and ReplaceAll request from
 * RE2. ReplaceAll implements its own template syntax instead of using RE2's rewrite strings.
 */
#include "fq/model/regex.h"

#include <re2/re2.h>

#include "fq/base/format.h"

namespace fq::model {

struct Regex::Impl {
  explicit Impl(std::string_view p) : re(re2::StringPiece(p.data(), p.size()), Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    // RE2 logs pattern errors by default; Compile already returns them to the caller.
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
};

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>(pattern);
  if (!impl->re.ok()) {
    return Errorf("error parsing regexp %q: %s", pattern, impl->re.error());
  }
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Regex> r(new Regex());
  const int groups = impl->re.NumberOfCapturingGroups();
  // RE2 lists only the named groups, so every slot starts as "". For "(?P<k>a)(b)" names_ ends up
  // as {"", "k", ""}.
  r->names_.assign(static_cast<size_t>(groups) + 1, "");
  for (const auto& [index, name] : impl->re.CapturingGroupNames()) {
    if (index >= 0 && index <= groups) r->names_[static_cast<size_t>(index)] = name;
  }
  r->pattern_ = std::string(pattern);
  r->impl_ = std::move(impl);
  return std::shared_ptr<const Regex>(std::move(r));
}

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

namespace {
// Matches at or after `pos`; groups[0] is the whole match.
bool MatchAt(const RE2& re, std::string_view text, size_t pos,
             std::vector<re2::StringPiece>& groups) {
  // Passing the whole text with a start offset, rather than a suffix, lets ^ and \b see what
  // precedes `pos`; a suffix would make ^ match again at each new start.
  return re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()));
}
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

// `groups` may be null when only the answer matters, and it is left untouched when nothing
// matches. The views point into `text`, which must outlive them.
bool Regex::FindSubmatch(std::string_view text,
                         std::vector<std::optional<std::string_view>>* groups) const {
  std::vector<re2::StringPiece> g(names_.size());
  if (!MatchAt(impl_->re, text, 0, g)) return false;
  if (groups != nullptr) {
    groups->clear();
    for (const auto& piece : g) {
      // A null data pointer marks a group that took no part, while a group that matched nothing
      // has an empty piece with a position. "(a)|(b)" on "b" gives "b", nullopt, "b".
      if (piece.data() == nullptr) {
        groups->push_back(std::nullopt);
      } else {
        groups->push_back(std::string_view(piece.data(), piece.size()));
      }
    }
  }
  return true;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view templ) const {
  std::vector<re2::StringPiece> g(names_.size());
  auto expand = [&](std::string& out) {
    auto group_text = [&](std::string_view name) {
      int index = -1;
      bool numeric = !name.empty();
      for (char c : name) numeric = numeric && c >= '0' && c <= '9';
      if (numeric) {
        // At most nine digits keeps std::stoi within int; a longer number leaves index at -1 and
        // expands to nothing.
        if (name.size() < 10) index = std::stoi(std::string(name));
      } else {
        for (size_t i = 0; i < names_.size(); ++i) {
          if (names_[i] == name) {
            index = static_cast<int>(i);
            break;
          }
        }
      }
      if (index >= 0 && static_cast<size_t>(index) < g.size() && g[index].data() != nullptr) {
        out.append(g[index].data(), g[index].size());
      }
    };
    for (size_t i = 0; i < templ.size();) {
      const char c = templ[i];
      if (c != '$' || i + 1 >= templ.size()) {
        out.push_back(c);
        ++i;
        continue;
      }
      if (templ[i + 1] == '$') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (templ[i + 1] == '{') {
        const size_t close = templ.find('}', i + 2);
        std::string_view name = close == std::string_view::npos
                                    ? std::string_view()
                                    : templ.substr(i + 2, close - i - 2);
        bool valid = !name.empty();
        for (char n : name) valid = valid && IsNameChar(n);
        // Only the '$' is emitted, and scanning resumes at the '{', so later references inside the
        // braces are still expanded.
        if (!valid) {  // a malformed reference stays as written
          out.push_back('$');
          ++i;
          continue;
        }
        group_text(name);
        i = close + 1;
        continue;
      }
      // Takes the longest run of name characters: "$1x" refers to a group called "1x", so group 1
      // followed by an x has to be written "${1}x".
      size_t end = i + 1;
      while (end < templ.size() && IsNameChar(templ[end])) ++end;
      if (end == i + 1) {
        out.push_back('$');
        ++i;
        continue;
      }
      group_text(templ.substr(i + 1, end - i - 1));
      i = end;
    }
  };

  std::string out;
  size_t pos = 0;     // where the next search starts
  size_t copied = 0;  // text before this is already in out
  // -1 equals no offset, so an empty match at the very start still counts.
  ptrdiff_t last_end = -1;
  // `<=` allows an empty match at the end of the text. Replacing "a*" by "x" in "baaac" gives
  // "xbxcx": the last x comes from that position, while the empty match right after "aaa" is
  // skipped.
  while (pos <= text.size()) {
    if (!MatchAt(impl_->re, text, pos, g)) break;
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const size_t end = start + g[0].size();
    // An empty match right after the previous match is not a new match.
    if (!(g[0].empty() && static_cast<ptrdiff_t>(start) == last_end)) {
      out.append(text.substr(copied, start - copied));
      expand(out);
      copied = end;
    }
    last_end = static_cast<ptrdiff_t>(end);
    if (end > start) {
      pos = end;
    } else {
      // Step over one UTF-8 sequence.
      if (start >= text.size()) break;
      // The lead byte gives the sequence length; other bytes advance by one, and the min below
      // stops a truncated sequence from running past the end. The step is at least 1, so the loop
      // ends.
      size_t step = 1;
      const auto lead = static_cast<unsigned char>(text[start]);
      if (lead >= 0xF0)
        step = 4;
      else if (lead >= 0xE0)
        step = 3;
      else if (lead >= 0xC0)
        step = 2;
      pos = std::min(text.size(), start + step);
    }
  }
  // Without any match `copied` is still 0, and the text comes back unchanged.
  out.append(text.substr(copied));
  return out;
}

std::string PatternText(const RegexPtr& re) { return re ? re->Pattern() : std::string("<nil>"); }

}  // namespace fq::model
