// The OTLP resource records the receiver hands on as a message's object: one resource with its
// scopes and its log records, metrics or spans, moved in as received. The receiver makes them,
// items carry them and the outputs read them, so they live here, below all three. Includes the
// generated message headers, so only sources that read the messages include it.
//
//   msg.Object = Value::MakeObject<model::otlp::LogsRecord>(std::move(resource_logs));
//   const auto* logs = msg.Object.AsObjectOf<model::otlp::LogsRecord>();
//
// A record's plain form (ToValue) is its protobuf encoding, so records travel in the encoded
// form of items; DecodeRecord rebuilds one from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/otlp/size.h"
#include "fq/model/otlp_record.h"
#include "otlp/logs.pb.h"
#include "otlp/metrics.pb.h"
#include "otlp/trace.pb.h"

namespace fq::model::otlp {

template <class M>
struct RecordTraits;
template <>
struct RecordTraits<opentelemetry::proto::logs::v1::ResourceLogs> {
  static constexpr model::OTLPKind kKind = model::OTLPKind::kLogs;
  static constexpr std::string_view kTypeName = "*v1.ResourceLogs";
  static int64_t Size(const opentelemetry::proto::logs::v1::ResourceLogs& m) {
    return LogsSize(&m);
  }
};
template <>
struct RecordTraits<opentelemetry::proto::metrics::v1::ResourceMetrics> {
  static constexpr model::OTLPKind kKind = model::OTLPKind::kMetrics;
  static constexpr std::string_view kTypeName = "*v1.ResourceMetrics";
  static int64_t Size(const opentelemetry::proto::metrics::v1::ResourceMetrics& m) {
    return MetricsSize(&m);
  }
};
template <>
struct RecordTraits<opentelemetry::proto::trace::v1::ResourceSpans> {
  static constexpr model::OTLPKind kKind = model::OTLPKind::kTraces;
  static constexpr std::string_view kTypeName = "*v1.ResourceSpans";
  static int64_t Size(const opentelemetry::proto::trace::v1::ResourceSpans& m) {
    return TracesSize(&m);
  }
};

// The message is owned by the record, or (for records of one received request) shares the
// request's arena, which lives until the last of them is gone.
template <class M>
class Record final : public model::OTLPRecord {
 public:
  using Traits = RecordTraits<M>;
  using MessageType = M;
  static constexpr std::string_view kTypeName = Traits::kTypeName;

  explicit Record(M message) : message_(std::make_shared<M>(std::move(message))) {}
  explicit Record(std::shared_ptr<M> message) : message_(std::move(message)) {}

  const M& message() const { return *message_; }
  // The estimate is taken again after a change through this.
  M& mutable_message() {
    size_.store(-1, std::memory_order_relaxed);
    return *message_;
  }

  model::OTLPKind Kind() const override { return Traits::kKind; }
  int64_t EstimatedSize() const override {
    int64_t n = size_.load(std::memory_order_relaxed);
    if (n < 0) {
      n = Traits::Size(*message_);
      size_.store(n, std::memory_order_relaxed);
    }
    return n;
  }
  int64_t SizeEstimate() const override { return EstimatedSize(); }
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<Record>(M(*message_));
  }
  std::string_view TypeName() const override { return kTypeName; }
  void FormatValue(std::string& out, const FormatSpec&) const override {
    out += message_->ShortDebugString();
  }
  bool Equals(const ValueObject& other) const override {
    const auto* o = dynamic_cast<const Record*>(&other);
    return o != nullptr &&
           (o == this || o->message_->SerializeAsString() == message_->SerializeAsString());
  }
  std::optional<Value> ToValue() const override {
    return Value::Bytes(message_->SerializeAsString());
  }

 private:
  std::shared_ptr<M> message_;
  mutable std::atomic<int64_t> size_{-1};
};

using LogsRecord = Record<opentelemetry::proto::logs::v1::ResourceLogs>;
using MetricsRecord = Record<opentelemetry::proto::metrics::v1::ResourceMetrics>;
using TracesRecord = Record<opentelemetry::proto::trace::v1::ResourceSpans>;

// The largest encoded record DecodeRecord reads.
inline constexpr int64_t kMaxEncodedRecordBytes = int64_t{64} << 20;

// Rebuilds the record of `type_name` (a record's TypeName) from its plain form, the protobuf
// bytes. Refuses what is not bytes, is larger than `max_bytes` or does not parse.
Result<Value> DecodeRecord(std::string_view type_name, const Value& plain,
                           int64_t max_bytes = kMaxEncodedRecordBytes);

}  // namespace fq::model::otlp
