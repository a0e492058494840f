// MessagePack decoding of hostile bytes: a decoded value encodes to bytes that decode to the
// same value and encode to the same bytes again (the round trip is the identity), and reading
// a stream either consumes a value or leaves the input untouched.
#include <cmath>

#include "fq/codec/msgpack.h"

#include "harness.h"

namespace {

// NaN differs from itself, so values holding one are compared by their encoding alone.
bool HasNaN(const fq::Value& v) {
  if (v.IsFloat()) return std::isnan(*v.WidenFloat());
  if (const auto* list = v.AsList()) {
    for (const auto& e : *list) {
      if (HasNaN(e)) return true;
    }
  }
  if (const auto* map = v.AsMap()) {
    for (const auto& [key, e] : *map) {
      if (HasNaN(e)) return true;
    }
  }
  return false;
}

}  // namespace

FQ_FUZZ_TARGET(msgpack) {
  std::string_view bytes = fq::fuzz::Text(data, size);

  std::string_view stream = bytes;
  for (int i = 0; i < 64 && !stream.empty(); ++i) {
    std::string_view before = stream;
    auto v = fq::codec::ReadMsgPack(stream);
    if (!v) {
      FQ_FUZZ_CHECK(stream.data() == before.data() && stream.size() == before.size(),
                    "a failed read moved the input");
      break;
    }
    FQ_FUZZ_CHECK(stream.size() < before.size(), "a read consumed nothing");
  }

  auto v = fq::codec::DecodeMsgPack(bytes);
  if (!v) return;
  auto encoded = fq::codec::EncodeMsgPack(*v);
  FQ_FUZZ_CHECK(encoded.has_value(), "a decoded value does not encode");
  if (!encoded) return;
  auto again = fq::codec::DecodeMsgPack(*encoded);
  FQ_FUZZ_CHECK(again.has_value(), "the encoding of a decoded value does not decode");
  if (!again) return;
  FQ_FUZZ_CHECK(HasNaN(*v) || *again == *v, "the round trip changed the value");
  auto reencoded = fq::codec::EncodeMsgPack(*again);
  FQ_FUZZ_CHECK(reencoded && *reencoded == *encoded, "encoding is not a fixed point");
}
