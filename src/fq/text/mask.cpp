#include "fq/text/mask.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fq/text/mask_patterns.h"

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
  finder_ = FinderFor(*re_);
  for (const auto& [group, text] : group_masks) {
    if (group.empty()) continue;
    if (int index = re_->GroupIndex(group); index > 0) group_masks_[index] = text;
  }
}

bool Masker::Apply(std::string_view raw, std::string& out) const {
  out.clear();
  if (!re_) return false;
  if (mask_) return MaskWhole(raw, *mask_, out);
  if (!group_masks_.empty()) return MaskGroups(raw, out);
  return MaskWhole(raw, kDefaultMask, out);
}

std::string Masker::Mask(std::string_view raw) const {
  std::string out;
  if (!Apply(raw, out)) return std::string(raw);
  return out;
}

// Each accepted match is replaced where it was found, so no matched bytes stay in clear. The
// accepted matches are found first and the line is then written once at its final size: one
// that has none costs the search alone.
bool Masker::MaskWhole(std::string_view raw, std::string_view mask, std::string& out) const {
  struct Span {
    size_t begin, end;
  };
  // Lines hold a few matches: more than fit here go on the heap.
  Span few[16];
  std::vector<Span> many;
  size_t count = 0;
  size_t size = raw.size();
  auto find = [this](std::string_view t, size_t pos) {
    return finder_ ? finder_(t, pos) : re_->FindAt(t, pos);
  };
  ForEachMaskMatch(raw, find, [&](size_t s, size_t e) {
    if (validate_ && !validate_(raw.substr(s, e - s))) return;
    if (count == std::size(few)) many.assign(few, few + count);
    if (count < std::size(few)) {
      few[count] = {s, e};
    } else {
      many.push_back({s, e});
    }
    ++count;
    size = size - (e - s) + mask.size();
  });
  if (count == 0) return false;
  const Span* spans = count <= std::size(few) ? few : many.data();
  out.resize_and_overwrite(size, [&](char* to, size_t) {
    size_t p = 0;
    for (size_t k = 0; k < count; ++k) {
      const Span& m = spans[k];
      std::memcpy(to, raw.data() + p, m.begin - p);
      to += m.begin - p;
      std::memcpy(to, mask.data(), mask.size());
      to += mask.size();
      p = m.end;
    }
    std::memcpy(to, raw.data() + p, raw.size() - p);
    return size;
  });
  return true;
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
