/*
 * Replaces a log line with the text found at a JSON path. A path without a wildcard changes the
 * item in place through ReplaceRaw; a wildcard path parses the whole line and emits one copy of
 * the item for each value. Errors are tracked first and then handed to Failed, which either passes
 * the unchanged line or fails it.
 */
#include "fq/base/format.h"
#include "fq/codec/json_path.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

const frame::FrameDef kFieldExtractorFrame{.suffix = "-json-field-extractor",
                                           .component = "json_field_extractor"};

// The most a thread's buffer keeps between lines.
constexpr size_t kKeptBuffer = 64 * 1024;

class FieldExtractor final : public frame::StreamProcessor {
 public:
  FieldExtractor(frame::Frame f, std::string field_path, bool keep_log_if_failed)
      : StreamProcessor(std::move(f)),
        field_path_(std::move(field_path)),
        path_(field_path_),
        keep_log_if_failed_(keep_log_if_failed) {}

  // With a wildcard matching two elements, the result is two new items, each a deep copy of the
  // original with its raw bytes replaced by one value.
  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ReadLogLine(item);
    if (!line) return std::move(line.error());
    if (!path_.wildcard()) return ReplaceRaw(*line);
    auto json = codec::ParseAsJSON(line->raw);
    if (!json) return NotJSON(json.error());
    auto got = codec::ExtractFromJSON(*json, path_);
    if (got.error) {
      Track(*got.error);
      return Failed(Errorf("failed to extract data from json path: %s from raw data: %s, err: %v",
                           field_path_, line->raw, *got.error));
    }
    auto& values = got.extracted.values;
    // A wildcard over an empty array is no extraction error, yet it counts as a failure; otherwise
    // the line would vanish into an empty result.
    if (values.empty()) {
      auto err = Errorf("extracted empty data from json path: %s from raw data: %s, err: %v",
                        field_path_, line->raw, "<nil>");
      Track(err);
      return Failed(err);
    }
    item::Items copies;
    copies.reserve(values.size());
    for (const auto& v : values) {
      auto copy = item.DeepCopy();
      copy->SetAck(item.Ack());  // the values stand for the line
      auto view = factory().NewLogItem(*copy);
      if (!view) {
        logger().Warn("%s cannot cast copy to log item, err: %v", Name(), view.error());
        // Skips only this copy, so the result can hold fewer items than there were values.
        continue;
      }
      (*view)->UpdateRaw(v);
      copies.push_back(std::move(copy));
    }
    logger().Trace("Result: %d items", copies.size());
    // One hit for each line, not for each copy.
    Hit();
    return frame::NewItems(std::move(copies));
  }

 private:
  // A path without a wildcard: its one value becomes the line. The value is a view of the line,
  // which the new line shares, or of a buffer of this thread, which it copies.
  ProcessResult ReplaceRaw(const frame::LogLineRef& line) {
    // Each thread reuses its own buffer, so no lock is needed and most lines cause no new
    // allocation.
    thread_local std::string scratch;  // an object or array value, made compact
    auto [not_json, value] = codec::ParseAndExtractOne(line.raw, path_, scratch);
    if (not_json) return NotJSON(*not_json);
    if (!value) {
      Track(value.error());
      return Failed(Errorf("failed to extract data from json path: %s from raw data: %s, err: %v",
                           field_path_, line.raw, value.error()));
    }
    logger().Trace("%s is replacing raw data: %s with: %s", frame().name, line.raw, *value);
    // Must come before the buffer is released below, because the value may point into scratch.
    line.log->UpdateRawWithin(*value);
    // Swapping with an empty string gives the memory back, which clear() need not do. A buffer of
    // 100 KiB is over the 64 KiB limit and is freed, while one of 10 KiB stays for the next line.
    if (scratch.capacity() > kKeptBuffer) std::string().swap(scratch);  // a rare long value
    Hit();
    return frame::Pass();
  }

  ProcessResult NotJSON(const Error& err) {
    Track(err);
    return Failed(Errorf("failed to parse raw data as json, err: %v", err));
  }
  void Track(const Error& err) {
    KeepTrack(err);
    logger().Trace("Had error for json field extractor: %s, err: %v", Name(), err);
  }
  // Does no tracking itself, so callers call Track first.
  ProcessResult Failed(Error err) const {
    if (keep_log_if_failed_) return frame::Pass();
    return frame::Failure(std::move(err));
  }

  // Declared before path_, which is built from it: members are initialised in declaration order,
  // whatever the constructor's list says.
  const std::string field_path_;
  const codec::JSONPath path_;  // field_path_, split once
  const bool keep_log_if_failed_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewFieldExtractor(const FieldExtractorRuntime& rt,
                                                                  std::string_view name,
                                                                  std::string field_path,
                                                                  bool keep_log_if_failed) {
  auto f = frame::NewFrame(rt, name, kFieldExtractorFrame);
  if (!f) return std::unexpected(f.error());
  // Checked after the frame is made because the message uses the frame's name.
  if (field_path.empty()) return Errorf("%s: field_path is required", f->name);
  return std::make_shared<FieldExtractor>(std::move(*f), std::move(field_path), keep_log_if_failed);
}

}  // namespace fq::graph::processors::decoders
