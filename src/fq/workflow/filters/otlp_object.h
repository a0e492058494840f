// An OTLP message held in a line's object: what the OTLP receiver's lines carry ("otlp_log":
// a ResourceLogs, "otlp_trace": a ResourceSpans). Includes the generated protobuf headers, so
// only the sources that read such objects include it.
//
//   log.Object = Value::MakeObject<filters::OtlpObject<ResourceLogs>>(std::move(rl));
//   log.ObjectType = "otlp_log";
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "fq/base/value.h"
#include "otlp/logs.pb.h"
#include "otlp/trace.pb.h"

namespace fq::workflow::filters {

template <class M>
class OtlpObject final : public ValueObject {
 public:
  explicit OtlpObject(M message) : message_(std::move(message)) {}
  const M& message() const { return message_; }
  M& mutable_message() { return message_; }
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<OtlpObject>(message_);
  }
  std::string_view TypeName() const override {
    if constexpr (std::is_same_v<M, opentelemetry::proto::logs::v1::ResourceLogs>) {
      return "*v1.ResourceLogs";
    } else {
      return "*v1.ResourceSpans";
    }
  }
  int64_t SizeEstimate() const override { return static_cast<int64_t>(message_.ByteSizeLong()); }

 private:
  M message_;
};

using OtlpLogs = OtlpObject<opentelemetry::proto::logs::v1::ResourceLogs>;
using OtlpSpans = OtlpObject<opentelemetry::proto::trace::v1::ResourceSpans>;

}  // namespace fq::workflow::filters
