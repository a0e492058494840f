// The records items keep in their data maps: the attribute kinds ("__attributes_metadata") and
// a line parsed as JSON ("_parsed").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/value.h"
#include "fq/model/observation.h"

namespace fq::item {

using TagMetadataMap = SortedMap<model::TagMetadata>;

// A map text -> TagMetadata held in a Value. It counts nothing in the item sizes.
class TagMetadataObject final : public ValueObject {
 public:
  static constexpr std::string_view kTypeName = "map[string]model.TagMetadata";
  TagMetadataObject() = default;
  explicit TagMetadataObject(TagMetadataMap map) : map_(std::move(map)) {}

  const TagMetadataMap& map() const { return map_; }
  TagMetadataMap& map() { return map_; }

  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<TagMetadataObject>(map_);
  }
  std::string_view TypeName() const override { return kTypeName; }
  void FormatValue(std::string& out, const FormatSpec& spec) const override;
  bool Equals(const ValueObject& other) const override;
  // {"name": {"type": kind}}
  std::optional<Value> ToValue() const override;
  static Result<Value> FromValue(const Value& plain);

 private:
  TagMetadataMap map_;
};

// A JSON document parsed into a value (numbers as float64). Its plain form is the value.
class ParsedJson final : public ValueObject {
 public:
  static constexpr std::string_view kTypeName = "*item.ParsedJSON";
  explicit ParsedJson(Value value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }

  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<ParsedJson>(value_.DeepCopy());
  }
  std::string_view TypeName() const override { return kTypeName; }
  void FormatValue(std::string& out, const FormatSpec& spec) const override;
  bool Equals(const ValueObject& other) const override;
  std::optional<Value> ToValue() const override { return value_; }

 private:
  Value value_;
};

// Registers the item records with the encoded form (once per process; cheap after the first).
void RegisterItemObjects();

}  // namespace fq::item
