/*
 * Formats, compares and converts the records items keep in their data maps, and registers the
 * readers that rebuild such objects from plain values. ToValue wraps each attribute kind in a
 * small map, and FromValue checks that shape and unwraps it. RegisterItemObjects hands each type
 * name with its reader to the MessagePack codec, so call it before decoding items that hold these
 * objects.
 */
#include "fq/item/objects.h"

#include <mutex>

#include "fq/codec/msgpack.h"
#include "fq/model/k8s_event.h"
#include "fq/model/k8s_event_object.h"
#include "fq/model/otlp/record.h"

namespace fq::item {

// Entries follow the map's own order, parted by one space: kinds int and text under a and b give
// "map[a:{int} b:{text}]", and an empty map gives "map[]".
void TagMetadataObject::FormatValue(std::string& out, const FormatSpec&) const {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : map_) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ":{";
    out += v.Type;
    out += '}';
  }
  out += ']';
}

bool TagMetadataObject::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const TagMetadataObject*>(&other);
  // Sizes must agree before the loop, which tests only b for the end while a moves along with it.
  if (o == nullptr || o->map_.size() != map_.size()) return false;
  auto a = map_.begin();
  for (auto b = o->map_.begin(); b != o->map_.end(); ++a, ++b) {
    if (a->first != b->first || a->second.Type != b->second.Type) return false;
  }
  return true;
}

std::optional<Value> TagMetadataObject::ToValue() const {
  ValueMap::Entries entries;
  entries.reserve(map_.size());
  for (const auto& [k, v] : map_) entries.emplace_back(k, Value(ValueMap{{"type", Value(v.Type)}}));
  return Value(ValueMap(std::move(entries)));
}

Result<Value> TagMetadataObject::FromValue(const Value& plain) {
  const ValueMap* m = plain.AsMap();
  if (m == nullptr) return Errorf("attribute metadata is %s, expected a map", plain.TypeName());
  TagMetadataMap out;
  for (const auto& [k, v] : *m) {
    const Value* type = v.Find("type");
    // One bad entry fails the whole conversion, so no partly filled map is returned. The kind may
    // be any text, and other keys beside "type" are dropped.
    if (type == nullptr || !type->IsText()) {
      return Errorf("attribute metadata of %q has no text type", k);
    }
    out.Set(k, model::TagMetadata{std::string(*type->AsText())});
  }
  return Value::MakeObject<TagMetadataObject>(std::move(out));
}

void ParsedJson::FormatValue(std::string& out, const FormatSpec& spec) const {
  value_.Format(out, spec);
}

bool ParsedJson::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const ParsedJson*>(&other);
  return o != nullptr && o->value_ == value_;
}

void RegisterItemObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    codec::RegisterMsgPackObject(std::string(TagMetadataObject::kTypeName),
                                 &TagMetadataObject::FromValue);
    codec::RegisterMsgPackObject(
        std::string(ParsedJson::kTypeName),
        [](const Value& plain) -> Result<Value> { return Value::MakeObject<ParsedJson>(plain); });
    // OTLP records travel as their protobuf bytes, read back within a size limit.
    for (std::string_view name :
         {model::otlp::LogsRecord::kTypeName, model::otlp::MetricsRecord::kTypeName,
          model::otlp::TracesRecord::kTypeName}) {
      // The reader outlives this loop, so it captures its own copy of name; a reference would
      // dangle.
      codec::RegisterMsgPackObject(std::string(name), [name](const Value& plain) {
        return model::otlp::DecodeRecord(name, plain);
      });
    }
    using WatchedEvent = model::WatchedEventObject<model::WatchedEvent>;
    // An empty event is made just to ask for the type name the reader is registered under.
    codec::RegisterMsgPackObject(std::string(WatchedEvent(model::WatchedEvent{}).TypeName()),
                                 [](const Value& plain) -> Result<Value> {
                                   auto event = model::WatchedEventFromPlain(plain);
                                   if (!event) return std::unexpected(event.error());
                                   return Value::MakeObject<WatchedEvent>(std::move(*event));
                                 });
  });
}

}  // namespace fq::item
