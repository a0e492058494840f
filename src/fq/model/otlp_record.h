// The contract of an OTLP resource record held in a value: the OTLP receiver makes them, the
// OTLP items and the outputs read their kind and size without knowing the message types.
//
//   const auto* record = message.Object.AsObjectOf<model::OTLPRecord>();
//   if (record != nullptr && record->Kind() == model::OTLPKind::kLogs) ...
#pragma once

#include <cstdint>

#include "fq/base/value.h"

namespace fq::model {

enum class OTLPKind : uint8_t { kLogs, kMetrics, kTraces };

class OTLPRecord : public ValueObject {
 public:
  virtual OTLPKind Kind() const = 0;
  // The record's estimated byte size (the raw size of its item).
  virtual int64_t EstimatedSize() const = 0;
};

}  // namespace fq::model
