#include "fq/item/metric_template.h"

#include <bit>
#include <cstdint>

#include "fq/item/metric_block.h"

namespace fq::item {
namespace {

// Whether an item holding `b` where `a` stands reads and prints as it would with `a`: texts,
// integers and booleans by their contents, floats by their bits (0 and -0 print apart), values
// holding others (maps, lists, objects) only when they hold the same storage.
bool SameInItems(const Value& a, const Value& b) {
  if (!(a == b)) return false;
  if (auto x = a.AsFloat64())
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.AsFloat64());
  if (auto x = a.AsFloat32())
    return std::bit_cast<uint32_t>(*x) == std::bit_cast<uint32_t>(*b.AsFloat32());
  if (a.IsMap()) return a.AsMap() == b.AsMap();
  if (a.IsTextMap()) return a.AsTextMap() == b.AsTextMap();
  if (a.IsList()) return a.AsList() == b.AsList();
  if (a.IsTextList()) return a.AsTextList() == b.AsTextList();
  if (a.IsObject()) return a.AsObject() == b.AsObject();
  return true;
}

}  // namespace

MetricTemplate::MetricTemplate(const Factory& factory, Value source_map, std::string_view name,
                               std::string_view stat_type, const TextMap& attributes) {
  auto made = factory.CreateMetricItemWithTime(std::move(source_map), name, stat_type, attributes,
                                               0.0, Time());
  MetricShape shape;
  shape.data = std::make_shared<const ValueMap>(*made->GetData());
  // An attribute of the same name replaced the typed key, which then stays.
  if (!attributes.Contains(key::kValue)) shape.value_at = PositionOf(*shape.data, key::kValue);
  if (!attributes.Contains(key::kTimestamp)) {
    shape.time_at = PositionOf(*shape.data, key::kTimestamp);
  }
  Reshape(std::move(shape));
}

void MetricTemplate::Reshape(MetricShape next) {
  auto shape = std::make_shared<MetricShape>(std::move(next));
  // An item's map as a copy reads it: its size and copy rule do not depend on the value and
  // time, which always count 8 bytes and copy as they are.
  const ValueMap map = MetricMapCopy(MetricParts{shape, Value(0.0), Value::Int64(0), 0});
  shape->size = CalculateMapSize(&map);
  shape->copies_as_is = true;
  for (const auto& [k, v] : map) shape->copies_as_is = shape->copies_as_is && CopiesAsIs(k, v);
  room_ = MetricRoomFor(shape->data->size());
  shape_ = std::move(shape);
}

size_t MetricTemplate::PositionOf(const ValueMap& data, std::string_view key) {
  const Value* v = data.Find(key);
  if (v == nullptr) return MetricShape::kNone;
  size_t at = 0;
  for (const auto& e : data) {
    if (&e.second == v) return at;
    ++at;
  }
  return MetricShape::kNone;
}

MetricTemplate MetricTemplate::WithSharedName(const Factory& factory, Value source_map,
                                              const Value& name, std::string_view stat_type,
                                              const TextMap& attributes) {
  MetricTemplate out(factory, std::move(source_map), name.AsText().value_or(""), stat_type,
                     attributes);
  // An attribute of the same name replaced the typed key: then it stays.
  if (name.AsText() && !attributes.Contains(key::kName)) {
    MetricShape shape = *out.shape_;
    auto data = std::make_shared<ValueMap>(*shape.data);
    if (Value* v = data->Find(key::kName)) *v = name;
    shape.data = std::move(data);
    out.Reshape(std::move(shape));
  }
  return out;
}

bool MetricTemplate::ShareWith(MetricTemplate& other) {
  const MetricShape& mine = *shape_;
  const MetricShape& theirs = *other.shape_;
  if (theirs.data == mine.data) return true;
  if (mine.own_count != 0 || theirs.data->size() != mine.data->size() || mine.data->size() > 64 ||
      theirs.value_at != mine.value_at || theirs.time_at != mine.time_at) {
    return false;
  }
  // Positions and keys agree, or nothing is shared; the value and time are written by Make.
  MetricShape next = mine;
  next.own_count = 0;
  uint64_t mask = 0;
  auto my = mine.data->begin();
  uint32_t at = 0;
  for (auto their = theirs.data->begin(); their != theirs.data->end(); ++their, ++my, ++at) {
    if (their->first != my->first) return false;
    if (at == mine.value_at || at == mine.time_at || SameInItems(their->second, my->second)) {
      continue;
    }
    if (next.own_count == MetricShape::kOwn) return false;
    next.own[next.own_count] = my->second;
    next.own_at[next.own_count] = at;
    mask |= uint64_t{1} << at;
    ++next.own_count;
  }
  std::shared_ptr<const ValueMap> lent;
  if (mask == 0) {
    lent = theirs.data;
  } else {
    for (const auto& l : other.lent_) {
      if (l.mask == mask) lent = l.data;
    }
    if (!lent) {
      auto holed = std::make_shared<ValueMap>(*theirs.data);
      for (size_t i = 0; i < next.own_count; ++i) {
        const_cast<Value&>((holed->begin() + static_cast<std::ptrdiff_t>(next.own_at[i]))->second) =
            Value();
      }
      lent = std::move(holed);
      other.lent_.push_back({mask, lent});
    }
  }
  next.data = std::move(lent);
  Reshape(std::move(next));
  return true;
}

std::unique_ptr<MetricItem> MetricTemplate::MakeWithMap(double value, Time time) const {
  const MetricShape& s = *shape_;
  // One allocation for the item, its map and the map's entries, which start as copies of the
  // template's (values sharing their storage).
  std::unique_ptr<MetricItem> item = NewMetricItemLike(*s.data);
  ValueMap& data = *item->GetData();
  // The copy's entries stand where the template's do: the ones that differ (empty in the
  // copy) are written in place, without a search.
  auto at = [&data](size_t i) -> Value& {
    return const_cast<Value&>((data.begin() + static_cast<std::ptrdiff_t>(i))->second);
  };
  for (size_t i = 0; i < s.own_count; ++i) at(s.own_at[i]) = s.own[i];
  if (s.value_at != MetricShape::kNone) at(s.value_at) = Value(value);
  if (s.time_at != MetricShape::kNone) at(s.time_at) = Value::Int64(UnixMilli(time));
  return item;
}

}  // namespace fq::item
