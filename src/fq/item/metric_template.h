// The metric items of one series, which differ only in their value and time: the data map
// Factory::CreateMetricItemWithTime writes is built and sorted once, and each item is a copy
// of it with its own value and time.
//
//   item::MetricTemplate series(factory, source_map, name, "value", attributes);  // once
//   auto metric = series.Make(42.5, time);                                         // per sample
//
// The series of one metric have the same keys and mostly the same values: a template that
// shares with another (ShareWith) keeps only the values in which its items differ, and its
// items are copies of the map the two share, which many series' items read from one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fq/base/value.h"
#include "fq/item/factory.h"
#include "fq/item/metric_block.h"
#include "fq/item/metric_parts.h"
#include "fq/item/typed.h"

namespace fq::item {

class MetricTemplate {
 public:
  MetricTemplate(const Factory& factory, Value source_map, std::string_view name,
                 std::string_view stat_type, const TextMap& attributes);
  // The same, with the name given as a text value whose storage the items share with every
  // other holder of it (the templates of many series of one metric).
  static MetricTemplate WithSharedName(const Factory& factory, Value source_map, const Value& name,
                                       std::string_view stat_type, const TextMap& attributes);

  // What factory.CreateMetricItemWithTime(source_map, name, stat_type, attributes, value, time)
  // makes, whose data map is made when something asks for it: until then the item answers
  // from the template's entries with its own values in their places.
  std::unique_ptr<MetricItem> Make(double value, Time time) const {
    return NewMetricItemOf(shape_, room_, value, UnixMilli(time));
  }
  // The same item with its data map made at once, as a copy of the template's entries.
  std::unique_ptr<MetricItem> MakeWithMap(double value, Time time) const;
  // Makes this template's items copies of the map `other` copies, with this template's own
  // values written where the few that differ stand; true when it does. A template of other
  // keys, or of more differing values than it keeps beside the map, keeps its own map. `other`
  // keeps the maps it lends (one per set of differing places), so that the series sharing with
  // it share them too; not to be called for one `other` from two threads at once.
  bool ShareWith(MetricTemplate& other);
  // Asks the processor to bring what Make reads into its cache (for a caller that knows which
  // series comes next): the shape and its counts, which lie beside it.
  void Prefetch() const { __builtin_prefetch(shape_.get()); }

 private:
  // Where in the entries the key stands; MetricShape::kNone when it is absent.
  static size_t PositionOf(const ValueMap& data, std::string_view key);
  // Makes `shape` what the items share, with its size and copy rule, and its block's room.
  void Reshape(MetricShape shape);

  // What the items share, made once: the entries every item starts as copies of (this
  // template's own, or those of the templates it shares with), this template's values where
  // they differ from those entries, and where the value and the time stand.
  std::shared_ptr<const MetricShape> shape_;
  size_t room_ = 0;  // the block the items are made in
  // The maps lent to templates that share this one's: its entries with nothing at the places
  // in `mask`, where the borrowers write their own values.
  struct Lent {
    uint64_t mask;
    std::shared_ptr<const ValueMap> data;
  };
  std::vector<Lent> lent_;
};

}  // namespace fq::item
