#include "fq/graph/processors/patterns/patterns.h"
#include "fq/text/mask.h"

namespace fq::graph::processors::patterns {
namespace {

const frame::FrameDef kMaskFrame{.suffix = "-mask-processor",
                                 .component = "mask_filter",
                                 .counters = {{std::string(frame::kHitCount)}},
                                 .health = {.ratio = false, .last_error = false}};

// The most a thread's buffer keeps between lines.
constexpr size_t kKeptBuffer = 64 * 1024;

class MaskProcessor final : public frame::StreamProcessor {
 public:
  MaskProcessor(frame::Frame f, text::Masker masker)
      : StreamProcessor(std::move(f)), masker_(std::move(masker)) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    // The usual plain log item in line, any other through its view.
    if (item::LogItem* log = frame::LogRef::PlainOf(factory(), item)) [[likely]] return Mask(*log);
    return MaskOther(item);
  }

 private:
  [[gnu::always_inline]] ProcessResult Mask(item::LogItem& log) {
    Hit();
    auto raw = log.GetRaw();
    if (!raw) return frame::Failure(Error(std::string(frame::kRawDataMissing)));
    if (masker_.MasksGroups()) {
      MaskInCopy(log, *raw);
      return frame::Pass();
    }
    text::MaskSpans spans;
    if (!masker_.FindMasked(*raw, spans)) return frame::Pass();
    // A line the item holds alone is masked where it lies; any other is written anew.
    if (spans.Shrinks() &&
        log.RewriteRaw(spans.size(), [&](char* to) { masker_.WriteMasked(*raw, spans, to); })) {
      return frame::Pass();
    }
    Out().resize_and_overwrite(spans.size(), [&](char* to, size_t) {
      masker_.WriteMasked(*raw, spans, to);
      return spans.size();  // the size asked for, not the room the call may offer
    });
    WriteBack(log, *raw);
    return frame::Pass();
  }
  [[gnu::noinline]] ProcessResult MaskOther(item::Item& item) {
    auto log = frame::LogRef::Of(factory(), item);
    if (!log) return frame::Drop();
    return Mask(**log);
  }

  // One buffer per thread for the masked line: UpdateRaw copies what it keeps.
  static std::string& Out() {
    thread_local std::string out;
    return out;
  }

  void MaskInCopy(item::LogItem& log, std::string_view raw) const {
    if (masker_.Apply(raw, Out())) WriteBack(log, raw);
  }

  // Unchanged bytes are not written back: the line stays as it is either way.
  static void WriteBack(item::LogItem& log, std::string_view raw) {
    std::string& out = Out();
    if (out.size() != raw.size() || out != raw) log.UpdateRaw(out);
    if (out.capacity() > kKeptBuffer) std::string().swap(out);  // a rare long line
  }

  const text::Masker masker_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewMaskProcessor(
    const ProcessorRuntime& rt, std::string_view name, RegexPtr re, std::optional<std::string> mask,
    const std::vector<CaptureGroupMask>& capture_group_masks, MaskValidation validate) {
  auto f = frame::NewFrame(rt, name, kMaskFrame);
  if (!f) return std::unexpected(f.error());
  if (!re) return Errorf("%s: no pattern", f->name);
  std::vector<std::pair<std::string, std::string>> groups;
  for (const auto& m : capture_group_masks) groups.emplace_back(m.CaptureGroup, m.Mask);
  return std::make_shared<MaskProcessor>(
      std::move(*f), text::Masker(std::move(re), std::move(mask), groups, std::move(validate)));
}

}  // namespace fq::graph::processors::patterns
