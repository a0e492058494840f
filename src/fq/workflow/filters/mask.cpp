#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

// Replaces each accepted match where it was found (the engine both generations share), so a
// text that occurs twice is masked where each match lies, never "its first occurrence".
class MaskFilter final : public frame::Processor {
 public:
  MaskFilter(RuntimePtr rt, std::string_view name, text::Masker masker)
      : Processor(std::move(rt), name,
                  {.suffix = "-mask-filter", .component = "mask_filter",
                   .family = frame::Family::kHitOnly}),
        masker_(std::move(masker)) {}

  LogProcessResult Process(model::Log& log) override {
    Hit();
    const std::string_view raw = RawText(log);
    if (masker_.MasksGroups()) {
      if (masker_.Apply(raw, out_)) SetRaw(log, out_);
      return frame::ContinueResult;
    }
    text::MaskSpans spans;
    if (!masker_.FindMasked(raw, spans)) return frame::ContinueResult;
    if (spans.Shrinks()) {
      // No match is shorter than the mask: the line is rewritten over itself, front to back.
      masker_.WriteMasked(raw, spans, reinterpret_cast<char*>(log.RawData.data()));
      log.RawData.resize(spans.size());
      return frame::ContinueResult;
    }
    out_.resize_and_overwrite(spans.size(), [&](char* to, size_t) {
      masker_.WriteMasked(raw, spans, to);
      return spans.size();  // the size asked for, not the room the call may offer
    });
    SetRaw(log, out_);
    return frame::ContinueResult;
  }

 private:
  const text::Masker masker_;
  std::string out_;  // reused: the pipe hands one line at a time
};

}  // namespace

Result<ProcessorPtr> NewMaskFilter(RuntimePtr rt, std::string_view name, RegexPtr pattern,
                                   std::optional<std::string> mask,
                                   const std::map<std::string, std::string>& mask_captured,
                                   text::MaskValidation validate) {
  if (!pattern) return Errorf("%s-mask-filter: no pattern", name);
  std::vector<std::pair<std::string, std::string>> groups(mask_captured.begin(),
                                                          mask_captured.end());
  return frame::Make<MaskFilter>(
      std::move(rt), name,
      text::Masker(std::move(pattern), std::move(mask), groups, std::move(validate)));
}

}  // namespace fq::workflow::filters
