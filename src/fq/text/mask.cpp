#include "fq/text/mask.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fq/text/internal/mask_scan.h"

namespace fq::text {
namespace {

// The length of the UTF-8 character at `pos` (1 for a byte that starts none).
size_t MaskCharLen(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - pos);
}

// Calls f(start, end) for every non-overlapping match, left to right, using `find` (text,
// position) to find the next one. An empty match right where the previous match ended is not
// a match of its own.
template <class Find, class F>
void ForEachMaskMatch(std::string_view text, Find&& find, F&& f) {
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) break;
    const size_t start = m->data() - text.data();
    const size_t end = start + m->size();
    const bool empty = start == end;
    if (!(empty && start == prev_end)) {
      f(start, end);
      prev_end = end;
    }
    if (empty) {
      if (end >= text.size()) break;
      pos = end + MaskCharLen(text, end);
    } else {
      pos = end;
    }
  }
}

}  // namespace

Masker::Masker(RegexPtr re, std::optional<std::string> mask,
               const std::vector<std::pair<std::string, std::string>>& group_masks,
               MaskValidation validate)
    : re_(std::move(re)), mask_(std::move(mask)), validate_(std::move(validate)) {
  if (!re_) return;
  scan_ = ScanOf(*re_);
  if (auto* f = validate_.target<bool (*)(std::string_view)>()) check_ = *f;
  for (const auto& [group, text] : group_masks) {
    if (group.empty()) continue;
    if (int index = re_->GroupIndex(group); index > 0) group_masks_[index] = text;
  }
}

bool Masker::Apply(std::string_view raw, std::string& out) const {
  out.clear();
  if (!re_) return false;
  if (MasksGroups()) return MaskGroups(raw, out);
  MaskSpans spans;
  if (!FindMasked(raw, spans)) return false;
  out.resize_and_overwrite(spans.size(), [&](char* to, size_t) {
    WriteMasked(raw, spans, to);
    return spans.size();  // the size asked for, not the room the call may offer
  });
  return true;
}

std::string Masker::Mask(std::string_view raw) const {
  std::string out;
  if (!Apply(raw, out)) return std::string(raw);
  return out;
}

// Past the few kept in place every match goes on the heap, the few first.
void MaskSpans::AddMany(size_t begin, size_t end, size_t mask_size) {
  if (count_ == std::size(few_)) many_.assign(few_, few_ + count_);
  many_.push_back({begin, end});
  ++count_;
  size_ = size_ - (end - begin) + mask_size;
  shrinks_ = shrinks_ && end - begin >= mask_size;
}

// Each accepted match is replaced where it was found, so no matched bytes stay in clear. The
// accepted matches are found first and the line is then written once at its final size: one
// that has none costs the search alone.
bool Masker::FindMasked(std::string_view raw, MaskSpans& spans) const {
  if (!re_) return false;
  const size_t mask_size = WholeMask().size();
  spans.size_ = raw.size();
  auto add = [&](size_t s, size_t e) {
    if (Accepts(std::string_view(raw.data() + s, e - s))) spans.Add(s, e, mask_size);
    return true;
  };
  // A hand-written scan finds every match of the line in one pass (none of them empty).
  switch (scan_) {
    case PatternScan::kCard:
      if (check_ == &ValidCreditCard) {
        // The scan's matches are card numbers' digits: the check needs no second look at them.
        internal::ScanMatches<internal::CardSearch>(raw, 0, [&](size_t s, size_t e) {
          if (internal::ValidCardDigits(raw.data() + s, e - s)) spans.Add(s, e, mask_size);
          return true;
        });
      } else {
        internal::ScanMatches<internal::CardSearch>(raw, 0, add);
      }
      break;
    case PatternScan::kPhone:
      internal::ScanMatches<internal::PhoneSearch>(raw, 0, add);
      break;
    case PatternScan::kNone:
      ForEachMaskMatch(
          raw, [this](std::string_view t, size_t pos) { return re_->FindAt(t, pos); }, add);
      break;
  }
  return spans.count() != 0;
}

// A group that took no part in a match adds nothing of its own, and a group inside one already
// written is skipped, so the line always comes out whole and in order.
bool Masker::MaskGroups(std::string_view raw, std::string& out) const {
  out.reserve(raw.size());
  size_t p = 0;
  bool matched = false;
  Regex::Groups groups;
  auto find = [&](std::string_view t, size_t pos) -> std::optional<std::string_view> {
    if (!re_->FindSubmatchAt(t, pos, &groups)) return std::nullopt;
    return groups[0];
  };
  ForEachMaskMatch(raw, find, [&](size_t s, size_t e) {
    matched = true;
    out.append(raw.substr(p, s - p));
    size_t q = s;
    for (size_t i = 1; i < groups.size(); ++i) {
      const auto& g = groups[i];
      if (!g) continue;
      const size_t gs = g->data() - raw.data();
      if (gs < q) continue;
      out.append(raw.substr(q, gs - q));
      auto m = group_masks_.find(static_cast<int>(i));
      out.append(m != group_masks_.end() ? std::string_view(m->second) : *g);
      q = gs + g->size();
    }
    out.append(raw.substr(q, e - q));
    p = e;
  });
  out.append(raw.substr(p));
  return matched;
}

}  // namespace fq::text
