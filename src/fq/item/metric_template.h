// The metric items of one series, which differ only in their value and time: the data map
// Factory::CreateMetricItemWithTime writes is built and sorted once, and each item is a copy
// of it with its own value and time.
//
//   item::MetricTemplate series(factory, source_map, name, "value", attributes);  // once
//   auto metric = series.Make(42.5, time);                                         // per sample
#pragma once

#include <memory>
#include <string_view>

#include "fq/base/value.h"
#include "fq/item/factory.h"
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
  // makes.
  std::unique_ptr<MetricItem> Make(double value, Time time) const;
  // Asks the processor to bring what Make reads into its cache (for a caller that knows which
  // series comes next).
  void Prefetch() const;

 private:
  ValueMap data_;
  // An attribute of the same name replaces the typed key, and then stays.
  bool set_value_ = true;
  bool set_time_ = true;
};

}  // namespace fq::item
