// Decoding of the backend's JSON answers into described records.
#pragma once

#include <string_view>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

// Decodes a backend answer: unknown keys are ignored; a value of the wrong kind is an error
// naming the record and the field, and no record is made.
template <codec::Described T>
Result<T> DecodeBackendJson(std::string_view text) {
  auto decoded = codec::DecodeJson<T>(text);
  if (!decoded) {
    return Errorf("failed to decode %s, err: %v", codec::DescriptorOf<T>().type_name(),
                  decoded.error());
  }
  return decoded;
}

}  // namespace fq::model
