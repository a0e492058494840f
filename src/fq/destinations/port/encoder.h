// The port protocol's encodings. JSON: "<>&" escaped, map keys sorted, one newline after each
// streamed value. MessagePack: records as maps keyed by field name with every field present,
// integers as int 64 (0xd3), floats as float 64 (0xcb), values back to back.
//
//   auto enc = encoder::JSON();                        // the configured instance
//   auto stream = enc->GetEncoder(counting_writer);    // one per payload
//   stream->Encode(encoder::Of(records));
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/observation.h"
#include "fq/output/writer.h"

namespace fq::destinations::port::encoder {

// What the strategies encode: one record, a list of records, or a plain value.
using Encodable = std::variant<const model::FlattenedObservation*,
                               std::span<const model::FlattenedObservation>, const Value*>;
inline Encodable Of(const model::FlattenedObservation& r) { return &r; }
inline Encodable Of(std::span<const model::FlattenedObservation> rs) { return rs; }
inline Encodable Of(const Value& v) { return &v; }

class Encoder {
 public:
  virtual ~Encoder() = default;
  // "json" or "msgpack".
  virtual std::string_view DataFormat() const = 0;
  // A stream encoder writing to `w` (which must outlive it).
  virtual std::unique_ptr<Encoder> GetEncoder(output::Writer& w) const = 0;
  // Writes one value through the stream encoder; fails on the configured instance with
  // "encoder is not initialized, please call GetEncoder first".
  virtual Result<void> Encode(const Encodable& value) = 0;
  // The bytes of one value (JSON: no newline).
  virtual Result<std::string> Marshal(const Encodable& value) const = 0;
};

std::unique_ptr<Encoder> JSON();
std::unique_ptr<Encoder> MessagePack();
// "json" or "msgpack" exactly; "data format %s not supported as encoder by fqport pusher".
Result<std::unique_ptr<Encoder>> ForDataFormat(std::string_view format);

// The MessagePack form of a record: all 14 fields, absent ones nil.
Value FlattenedWireValue(const model::FlattenedObservation& r);

}  // namespace fq::destinations::port::encoder
