// Operations on described records whose shape is known only at run time: flattening into
// text attributes, filling fields from a decoded JSON object, and conversion into a map of
// dynamic values with a size estimate.
//
// Records are passed by reference or pointer; a const record is never changed. A dynamic
// value that is not a record is refused with "given object should be struct however %T
// obtained".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/record.h"

namespace fq::codec {

// Flattens a record into text keyed by JSON key names, nested records as "outer.inner".
// Integers are written in decimal, text as is; fields flagged kOmitEmpty-by-default that are
// empty are left out (kAlwaysWrite keeps them); fields without a JSON form (kYamlOnly) are
// skipped; inline records contribute their keys at this level. Any other kind is refused.
Result<TextMap> FlattenRecordToStringMap(const RecordBase& d, const void* record);
template <Described T>
Result<TextMap> FlattenToStringMap(const T& record) {
  return FlattenRecordToStringMap(DescriptorOf<T>(), &record);
}

// Sets each top-level field whose JSON key has a pair in `pairs`, converting numbers, text and
// booleans to the field's type; a pair that does not convert leaves the field unchanged.
// Every pair looked at is removed, so a second call on another record sees only the rest.
// Nested records are never filled.
void AssignPairsToRecord(const RecordBase& d, void* record, ValueMap& pairs);
template <Described T>
Result<T> AssignJSONKeyValuePairToStruct(T* target, ValueMap& pairs) {
  if (target == nullptr) {
    return Errorf("given object should be struct however *%s obtained",
                  DescriptorOf<T>().type_name());
  }
  AssignPairsToRecord(DescriptorOf<T>(), target, pairs);
  return *target;
}
// A record that cannot be changed gets nothing assigned and uses no pair.
template <Described T>
Result<T> AssignJSONKeyValuePairToStruct(const T& target, ValueMap&) {
  return target;
}
Result<void> AssignJSONKeyValuePairToStruct(const Value& target, ValueMap& pairs);

struct RecordMap {
  ValueMap map;
  int64_t size = 0;  // estimated bytes: the record's own size plus what its fields hold
};

// Converts a record into a map keyed by declared names, or by JSON key names when
// `use_json_keys`; with `omit_empty`, empty fields are left out. Top-level fields whose
// declared name is in `skip` are left out. Inline records are merged, nested records become
// nested maps, maps become flat lists of key, value, ..., an absent optional an empty map.
RecordMap RecordToInterfaceMap(const RecordBase& d, const void* record, bool use_json_keys,
                               bool omit_empty, std::span<const std::string> skip = {});
template <Described T>
Result<RecordMap> FromStructToInterfaceMap(const T& record, bool use_json_keys, bool omit_empty,
                                           std::span<const std::string> skip = {}) {
  return RecordToInterfaceMap(DescriptorOf<T>(), &record, use_json_keys, omit_empty, skip);
}
Result<RecordMap> FromStructToInterfaceMap(const Value& v, bool use_json_keys, bool omit_empty,
                                           std::span<const std::string> skip = {});

}  // namespace fq::codec
