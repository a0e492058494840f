/*
 * Turns one OTLP logs object into plain text logs. Process walks the object's scopes and records
 * and hands each body to Children, which appends one copy of the incoming log per text it finds.
 * The incoming log itself is always stopped; what goes on is the list in MultiLog.
 */
#include "fq/base/ascii.h"
#include "fq/workflow/filters/filters.h"
#include "fq/workflow/filters/otlp_object.h"

namespace fq::workflow::filters {
namespace {

using opentelemetry::proto::common::v1::AnyValue;

constexpr std::string_view kOtlpLogKind = "otlp_log";

class OTLPLogTransformer final : public frame::Processor {
 public:
  OTLPLogTransformer(RuntimePtr rt, std::string_view name)
      : Processor(std::move(rt), name,
                  {.suffix = "-otlp-log-transformer", .component = "otlp_log_transformer"}) {}

  LogProcessResult Process(model::Log& log) override {
    // The type text is checked before the object is read as OtlpLogs; a line that fails either
    // test counts as a miss and is stopped without children.
    const auto* obj = log.ObjectType == kOtlpLogKind ? log.Object.AsObjectOf<OtlpLogs>() : nullptr;
    if (obj == nullptr) {
      Miss();
      return frame::StopResult;
    }
    LogProcessResult r = frame::StopResult;
    for (const auto& scope : obj->message().scope_logs()) {
      for (const auto& record : scope.log_records()) {
        if (record.has_body()) Children(record.body(), log, r.MultiLog, 0);
      }
    }
    if (logger().TraceOn()) {
      logger().Trace("%s generated %d logs from incoming log message. Logs: %+v", Name(),
                     r.MultiLog.size(), frame::LogsText(r.MultiLog));
    }
    // Counts as a hit even when no record gave any text and MultiLog is empty.
    Hit();
    return r;
  }

 private:
  // Nested arrays are flattened; a body deeper than this is malformed rather than a log.
  static constexpr int kMaxDepth = 64;

  // Depth 0 is the record's body and each array adds one. A body ["a", ["b", " "]] gives the logs
  // a and b.
  void Children(const AnyValue& v, const model::Log& log, std::vector<model::Log>& out,
                int depth) {
    auto child = [&](std::string_view text) {
      // Trimming only decides whether the text is blank; a kept text goes out with its outer
      // spaces.
      if (ascii::TrimSpace(text).empty()) return;
      out.push_back(log.CopyWithRawData(std::vector<uint8_t>(text.begin(), text.end())));
    };
    switch (v.value_case()) {
      case AnyValue::kStringValue:
        child(v.string_value());
        return;
      case AnyValue::kBytesValue:
        child(v.bytes_value());
        return;
      case AnyValue::kArrayValue:
        // Arrays at depths 0 to 63 are opened. One at depth 64 falls to the trace below and is
        // dropped, which bounds the recursion.
        if (depth < kMaxDepth) {
          for (const auto& e : v.array_value().values()) Children(e, log, out, depth + 1);
          return;
        }
        break;
      case AnyValue::VALUE_NOT_SET:
        return;
      // Numbers, booleans and key-value lists end here: they are traced and make no log.
      default:
        break;
    }
    logger().Trace("Failed to find a matching type for AnyValue, it's type is %s and contents "
                   "are %s",
                   v.GetTypeName(), v.ShortDebugString());
  }
};

}  // namespace

Result<ProcessorPtr> NewOTLPLogTransformer(RuntimePtr rt, std::string_view name) {
  return frame::Make<OTLPLogTransformer>(std::move(rt), name);
}

}  // namespace fq::workflow::filters
