// Metric items made in one allocation: the item, its data map with its size record and flag
// map, and the room of the map's entries share one block, as a fresh line's item does.
//
//   auto item = item::NewMetricItemLike(series_map);  // a copy of the series' entries
//   // then the item's own values are written in place: item->GetData() ...
//
// The block lives while the item or a holder of its data map does. A map that outgrows the
// room moves its entries to the heap; one moved out of the block or copied stores them there.
#pragma once

#include <memory>

#include "fq/base/value.h"
#include "fq/item/typed.h"

namespace fq::item {

// The most entries a block has room for; a map of more is made the usual way.
inline constexpr size_t kMetricBlockRoom = 32;

// A metric item of the fq schema over a copy of `entries`, whose keys are in order and which
// holds at most kMetricBlockRoom entries; values share their storage with the originals'.
std::unique_ptr<MetricItem> NewMetricItemLike(const ValueMap& entries);

struct MetricShape;
// Which block the items of a series of `entries` entries are made in (for NewMetricItemOf).
size_t MetricRoomFor(size_t entries);
// A metric item of the fq schema whose data map is the shape's entries with `value`, `millis`
// and the shape's own values in their places, made only when something asks for it; until
// then every look-up, the size, the JSON form and copies answer from the parts. `room` is
// MetricRoomFor(shape->data->size()).
std::unique_ptr<MetricItem> NewMetricItemOf(const std::shared_ptr<const MetricShape>& shape,
                                            size_t room, double value, int64_t millis);

}  // namespace fq::item
