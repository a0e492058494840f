// The masking engine both pipeline generations share: every accepted match of a pattern, or the
// chosen capture groups of every match, replaced where they were found.
//
//   text::Masker masker(re, std::nullopt, {{"card", "****"}}, nullptr);
//   std::string out;
//   if (masker.Apply(line, out)) line = out;   // false: nothing was masked
//
// A Masker is immutable and safe to use from any number of threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/regex.h"
#include "fq/text/mask_patterns.h"

namespace fq::text {

inline constexpr std::string_view kDefaultMask = "******";

using MaskValidation = std::function<bool(std::string_view matched)>;

// The accepted whole matches of a line, in order, and the length of the line masked: what a
// whole-match Masker found, for it to write.
class MaskSpans {
 public:
  struct Span {
    size_t begin, end;
  };
  size_t count() const { return count_; }
  // The masked line's length.
  size_t size() const { return size_; }
  // Whether every match is at least as long as the mask, so that the masked line can be written
  // over the line itself, front to back.
  bool Shrinks() const { return shrinks_; }
  const Span* data() const { return count_ <= std::size(few_) ? few_ : many_.data(); }

 private:
  friend class Masker;
  void Add(size_t begin, size_t end, size_t mask_size) {
    if (count_ >= std::size(few_)) return AddMany(begin, end, mask_size);
    few_[count_++] = {begin, end};
    size_ = size_ - (end - begin) + mask_size;
    shrinks_ = shrinks_ && end - begin >= mask_size;
  }
  void AddMany(size_t begin, size_t end, size_t mask_size);

  // Lines hold a few matches: more than fit here go on the heap.
  Span few_[16];
  std::vector<Span> many_;
  size_t count_ = 0;
  size_t size_ = 0;
  bool shrinks_ = true;
};

class Masker {
 public:
  // With `mask` (also an empty one) every accepted whole match becomes it; otherwise, when some
  // of `group_masks` (group name, mask text) name groups of `re`, those groups are replaced and
  // the rest of each match kept; otherwise every accepted whole match becomes "******". Names
  // that are empty or name no group are dropped. `validate`, when set, decides which whole
  // matches to mask; group masking masks every match.
  Masker(RegexPtr re, std::optional<std::string> mask,
         const std::vector<std::pair<std::string, std::string>>& group_masks,
         MaskValidation validate);

  // Writes the masked line to `out` (cleared first) and tells whether anything was replaced;
  // when not, `out` holds nothing useful and the line stays as it is.
  bool Apply(std::string_view raw, std::string& out) const;
  // The masked line (the line itself when nothing matched).
  std::string Mask(std::string_view raw) const;

  // Apply in two steps, for a masker that replaces whole matches (not MasksGroups()): finds the
  // accepted matches of `raw` (false when there are none), then writes the masked line,
  // spans.size() bytes, from `to`. `to` may be raw.data() or any byte before it in the same
  // buffer when spans.Shrinks(): the line is then rewritten over itself.
  bool FindMasked(std::string_view raw, MaskSpans& spans) const;
  void WriteMasked(std::string_view raw, const MaskSpans& spans, char* to) const;

  bool MasksGroups() const { return !mask_ && !group_masks_.empty(); }
  const RegexPtr& Pattern() const { return re_; }

 private:
  std::string_view WholeMask() const { return mask_ ? std::string_view(*mask_) : kDefaultMask; }
  bool MaskGroups(std::string_view raw, std::string& out) const;
  bool Accepts(std::string_view matched) const {
    return check_ != nullptr ? check_(matched) : !validate_ || validate_(matched);
  }

  RegexPtr re_;
  // The hand-written scan that finds what `re_` finds, for the predefined patterns.
  PatternScan scan_ = PatternScan::kNone;
  std::optional<std::string> mask_;
  std::map<int, std::string> group_masks_;
  MaskValidation validate_;
  // `validate_` when it holds a plain function, called without the wrapper.
  bool (*check_)(std::string_view matched) = nullptr;
};

// Front to back, each piece moved at most as far forward as the matches before it shrank: over
// the line itself every byte is read before it is written over (memmove for the pieces between
// matches, which may overlap their place).
inline void Masker::WriteMasked(std::string_view raw, const MaskSpans& spans, char* to) const {
  const std::string_view mask = WholeMask();
  const MaskSpans::Span* m = spans.data();
  size_t p = 0;
  for (size_t k = 0; k < spans.count(); ++k) {
    // Over the line itself the bytes before the first match are where they stay.
    if (to != raw.data() + p) std::memmove(to, raw.data() + p, m[k].begin - p);
    to += m[k].begin - p;
    std::memcpy(to, mask.data(), mask.size());
    to += mask.size();
    p = m[k].end;
  }
  std::memmove(to, raw.data() + p, raw.size() - p);
}

}  // namespace fq::text
