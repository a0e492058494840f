/*
 * Rebuilds an OTLP record from its protobuf bytes: DecodeRecord matches the type name against the
 * three record types, and Decode checks the value's kind, its size and its parse, in that order,
 * before wrapping the message.
 */
#include "fq/model/otlp/record.h"

#include "fq/base/format.h"

namespace fq::model::otlp {
namespace {

template <class R>
Result<Value> Decode(const Value& plain, int64_t max_bytes) {
  auto bytes = plain.AsBytesView();
  if (!bytes) {
    return Errorf("encoded %s is %s, expected bytes", R::kTypeName, plain.TypeName());
  }
  // Checked before parsing, so oversized input is never expanded; exactly max_bytes passes. The
  // default limit, 67,108,864, also fits the int that ParseFromArray takes.
  if (static_cast<int64_t>(bytes->size()) > max_bytes) {
    return Errorf("encoded %s of %d bytes is larger than the limit of %d bytes", R::kTypeName,
                  bytes->size(), max_bytes);
  }
  typename R::MessageType message;
  if (!message.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return Errorf("encoded %s of %d bytes does not parse", R::kTypeName, bytes->size());
  }
  return Value::MakeObject<R>(std::move(message));
}

}  // namespace

Result<Value> DecodeRecord(std::string_view type_name, const Value& plain, int64_t max_bytes) {
  if (type_name == LogsRecord::kTypeName) return Decode<LogsRecord>(plain, max_bytes);
  if (type_name == MetricsRecord::kTypeName) return Decode<MetricsRecord>(plain, max_bytes);
  if (type_name == TracesRecord::kTypeName) return Decode<TracesRecord>(plain, max_bytes);
  return Errorf("unknown OTLP record type %s", type_name);
}

}  // namespace fq::model::otlp
