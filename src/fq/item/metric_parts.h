// A metric item of a series whose data map is not made yet: the series' entries, shared by
// all its items, and the values that are the item's own, answered by position until something
// asks for the map (BaseItem makes it then, as a fresh line's item makes its map).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fq/base/value.h"

namespace fq::item {

struct ItemBlock;

// What a series' items share: the entries they start as, the series' own values where those
// differ (by position) and where each item's value and time stand.
struct MetricShape {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kOwn = 3;
  std::shared_ptr<const ValueMap> data;
  std::array<Value, kOwn> own;
  std::array<uint32_t, kOwn> own_at{};
  size_t own_count = 0;
  size_t value_at = kNone;  // kNone: an attribute of the same name stands there
  size_t time_at = kNone;
  // CalculateMapSize of an item's map: a value and a time always count 8 bytes each.
  int64_t size = 0;
  // Whether a deep copy keeps every value of the map as it is (the copy rule).
  bool copies_as_is = false;
};

// One item's parts: its share of the shape, its value and its time (Unix milliseconds).
struct MetricParts {
  std::shared_ptr<const MetricShape> shape;
  Value value;
  Value time;
  // Entries the block of the item's map has room for.
  size_t room = 0;
};

// The value the item's map would hold under `key`; nullptr when it holds none.
const Value* FindInMetric(const MetricParts& m, std::string_view key);
// Makes the item's map in `into` (empty, over the block's room).
void MakeMetricMap(const MetricParts& m, ValueMap& into);
// The map the item would hold, made apart from it.
ValueMap MetricMapCopy(const MetricParts& m);
// A block for a copy of an item with parts `m`: its (empty) data map, size record, flag map
// and a copy of `m` (*parts).
std::shared_ptr<ItemBlock> NewMetricPartsBlock(const MetricParts& m, MetricParts** parts);

}  // namespace fq::item
