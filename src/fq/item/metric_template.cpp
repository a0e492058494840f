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
  data_ = std::make_shared<const ValueMap>(*made->GetData());
  if (!attributes.Contains(key::kValue)) value_at_ = PositionOf(*data_, key::kValue);
  if (!attributes.Contains(key::kTimestamp)) time_at_ = PositionOf(*data_, key::kTimestamp);
  Reshape();
}

void MetricTemplate::Reshape() {
  auto shape = std::make_shared<MetricShape>();
  shape->data = data_;
  shape->own = own_;
  shape->own_at = own_at_;
  shape->own_count = own_count_;
  shape->value_at = value_at_;
  shape->time_at = time_at_;
  // An item's map as a copy reads it: its size and copy rule do not depend on the value and
  // time, which always count 8 bytes and copy as they are.
  const ValueMap map = MetricMapCopy(MetricParts{shape, Value(0.0), Value::Int64(0), 0});
  shape->size = CalculateMapSize(&map);
  shape->copies_as_is = true;
  for (const auto& [k, v] : map) shape->copies_as_is = shape->copies_as_is && CopiesAsIs(k, v);
  shape_ = std::move(shape);
  room_ = MetricRoomFor(data_->size());
}

size_t MetricTemplate::PositionOf(const ValueMap& data, std::string_view key) {
  const Value* v = data.Find(key);
  if (v == nullptr) return kNone;
  size_t at = 0;
  for (const auto& e : data) {
    if (&e.second == v) return at;
    ++at;
  }
  return kNone;
}

MetricTemplate MetricTemplate::WithSharedName(const Factory& factory, Value source_map,
                                              const Value& name, std::string_view stat_type,
                                              const TextMap& attributes) {
  MetricTemplate out(factory, std::move(source_map), name.AsText().value_or(""), stat_type,
                     attributes);
  // An attribute of the same name replaced the typed key: then it stays.
  if (name.AsText() && !attributes.Contains(key::kName)) {
    auto data = std::make_shared<ValueMap>(*out.data_);
    if (Value* v = data->Find(key::kName)) *v = name;
    out.data_ = std::move(data);
    out.Reshape();
  }
  return out;
}

bool MetricTemplate::ShareWith(MetricTemplate& other) {
  if (other.data_ == data_) return true;
  if (own_count_ != 0 || other.data_->size() != data_->size() || data_->size() > 64 ||
      other.value_at_ != value_at_ || other.time_at_ != time_at_) {
    return false;
  }
  // Positions and keys agree, or nothing is shared; the value and time are written by Make.
  std::array<Value, kOwn> own;
  std::array<uint32_t, kOwn> own_at{};
  size_t count = 0;
  uint64_t mask = 0;
  auto mine = data_->begin();
  uint32_t at = 0;
  for (auto theirs = other.data_->begin(); theirs != other.data_->end(); ++theirs, ++mine, ++at) {
    if (theirs->first != mine->first) return false;
    if (at == value_at_ || at == time_at_ || SameInItems(theirs->second, mine->second)) continue;
    if (count == kOwn) return false;
    own[count] = mine->second;
    own_at[count] = at;
    mask |= uint64_t{1} << at;
    ++count;
  }
  std::shared_ptr<const ValueMap> lent;
  if (mask == 0) {
    lent = other.data_;
  } else {
    for (const auto& l : other.lent_) {
      if (l.mask == mask) lent = l.data;
    }
    if (!lent) {
      auto holed = std::make_shared<ValueMap>(*other.data_);
      for (size_t i = 0; i < count; ++i) {
        const_cast<Value&>((holed->begin() + static_cast<std::ptrdiff_t>(own_at[i]))->second) =
            Value();
      }
      lent = std::move(holed);
      other.lent_.push_back({mask, lent});
    }
  }
  data_ = std::move(lent);
  own_ = std::move(own);
  own_at_ = own_at;
  own_count_ = count;
  Reshape();
  return true;
}

std::unique_ptr<MetricItem> MetricTemplate::Make(double value, Time time) const {
  return NewMetricItemOf(shape_, room_, value, UnixMilli(time));
}

std::unique_ptr<MetricItem> MetricTemplate::MakeWithMap(double value, Time time) const {
  // One allocation for the item, its map and the map's entries, which start as copies of the
  // template's (values sharing their storage).
  std::unique_ptr<MetricItem> item = NewMetricItemLike(*data_);
  ValueMap& data = *item->GetData();
  // The copy's entries stand where the template's do: the ones that differ (empty in the
  // copy) are written in place, without a search.
  auto at = [&data](size_t i) -> Value& {
    return const_cast<Value&>((data.begin() + static_cast<std::ptrdiff_t>(i))->second);
  };
  for (size_t i = 0; i < own_count_; ++i) at(own_at_[i]) = own_[i];
  if (value_at_ != kNone) at(value_at_) = Value(value);
  if (time_at_ != kNone) at(time_at_) = Value::Int64(UnixMilli(time));
  return item;
}

void MetricTemplate::Prefetch() const {
  // What Make reads: the shape and its counts, which lie beside it.
  __builtin_prefetch(shape_.get());
}

}  // namespace fq::item
