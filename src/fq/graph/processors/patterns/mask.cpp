#include <algorithm>
#include <map>

#include "fq/graph/processors/patterns/patterns.h"

namespace fq::graph::processors::patterns {
namespace {

const frame::FrameDef kMaskFrame{.suffix = "-mask-processor",
                                 .component = "mask_filter",
                                 .counters = {{std::string(frame::kHitCount)}},
                                 .health = {.ratio = false, .last_error = false}};

// The length of the UTF-8 character at `pos` (1 for a byte that starts none).
size_t CharLen(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - pos);
}

// Calls f(start, end) for every non-overlapping match, left to right, using `find` (text,
// position) to find the next one. An empty match right where the previous match ended is not
// a match of its own.
template <class Find, class F>
void ForEachMatch(std::string_view text, Find&& find, F&& f) {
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
      pos = end + CharLen(text, end);
    } else {
      pos = end;
    }
  }
}

class MaskProcessor final : public frame::StreamProcessor {
 public:
  MaskProcessor(frame::Frame f, RegexPtr re, std::optional<std::string> mask,
                std::map<int, std::string> group_masks, MaskValidation validate)
      : StreamProcessor(std::move(f)),
        re_(std::move(re)),
        mask_(std::move(mask)),
        group_masks_(std::move(group_masks)),
        validate_(std::move(validate)) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    auto log = factory().NewLogItem(item);
    if (!log) return frame::Drop();
    Hit();
    auto raw = (*log)->GetRaw();
    if (!raw) return frame::Failure(Error(std::string(frame::kRawDataMissing)));
    std::string out = mask_                   ? MaskWhole(*raw, *mask_)
                      : !group_masks_.empty() ? MaskGroups(*raw)
                                              : MaskWhole(*raw, kDefaultMask);
    // Unchanged bytes are not written back: the line stays as it is either way.
    if (out != *raw) (*log)->UpdateRaw(out);
    return frame::Pass();
  }

 private:
  // Each accepted match is replaced where it was found, so no matched bytes stay in clear.
  std::string MaskWhole(std::string_view raw, std::string_view mask) const {
    std::string out;
    out.reserve(raw.size());
    size_t p = 0;
    auto find = [this](std::string_view t, size_t pos) { return re_->FindAt(t, pos); };
    ForEachMatch(raw, find, [&](size_t s, size_t e) {
      if (validate_ && !validate_(raw.substr(s, e - s))) return;
      out.append(raw.substr(p, s - p));
      out.append(mask);
      p = e;
    });
    out.append(raw.substr(p));
    return out;
  }

  std::string MaskGroups(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    size_t p = 0;
    Regex::Groups groups;
    auto find = [&](std::string_view t, size_t pos) -> std::optional<std::string_view> {
      if (!re_->FindSubmatchAt(t, pos, &groups)) return std::nullopt;
      return groups[0];
    };
    ForEachMatch(raw, find, [&](size_t s, size_t e) {
      out.append(raw.substr(p, s - p));
      size_t q = s;
      for (size_t i = 1; i < groups.size(); ++i) {
        const auto& g = groups[i];
        if (!g) continue;  // took no part in this match
        const size_t gs = g->data() - raw.data();
        if (gs < q) continue;  // inside a group already written
        out.append(raw.substr(q, gs - q));
        auto m = group_masks_.find(static_cast<int>(i));
        out.append(m != group_masks_.end() ? std::string_view(m->second) : *g);
        q = gs + g->size();
      }
      out.append(raw.substr(q, e - q));
      p = e;
    });
    out.append(raw.substr(p));
    return out;
  }

  const RegexPtr re_;
  const std::optional<std::string> mask_;
  const std::map<int, std::string> group_masks_;
  const MaskValidation validate_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewMaskProcessor(
    const ProcessorRuntime& rt, std::string_view name, RegexPtr re, std::optional<std::string> mask,
    const std::vector<CaptureGroupMask>& capture_group_masks, MaskValidation validate) {
  auto f = frame::NewFrame(rt, name, kMaskFrame);
  if (!f) return std::unexpected(f.error());
  if (!re) return Errorf("%s: no pattern", f->name);
  std::map<int, std::string> group_masks;
  for (const auto& m : capture_group_masks) {
    if (m.CaptureGroup.empty()) continue;
    int index = re->GroupIndex(m.CaptureGroup);
    if (index > 0) group_masks[index] = m.Mask;
  }
  return std::make_shared<MaskProcessor>(std::move(*f), std::move(re), std::move(mask),
                                         std::move(group_masks), std::move(validate));
}

}  // namespace fq::graph::processors::patterns
