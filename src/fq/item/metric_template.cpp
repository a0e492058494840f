#include "fq/item/metric_template.h"

namespace fq::item {

MetricTemplate::MetricTemplate(const Factory& factory, Value source_map, std::string_view name,
                               std::string_view stat_type, const TextMap& attributes)
    : set_value_(!attributes.Contains(key::kValue)),
      set_time_(!attributes.Contains(key::kTimestamp)) {
  auto made = factory.CreateMetricItemWithTime(std::move(source_map), name, stat_type, attributes,
                                               0.0, Time());
  data_ = *made->GetData();
}

MetricTemplate MetricTemplate::WithSharedName(const Factory& factory, Value source_map,
                                              const Value& name, std::string_view stat_type,
                                              const TextMap& attributes) {
  MetricTemplate out(factory, std::move(source_map), name.AsText().value_or(""), stat_type,
                     attributes);
  // An attribute of the same name replaced the typed key: then it stays.
  if (name.AsText() && !attributes.Contains(key::kName)) {
    if (Value* v = out.data_.Find(key::kName)) *v = name;
  }
  return out;
}

std::unique_ptr<MetricItem> MetricTemplate::Make(double value, Time time) const {
  ValueMap data = data_;
  if (set_value_) {
    if (Value* v = data.Find(key::kValue)) *v = Value(value);
  }
  if (set_time_) {
    if (Value* t = data.Find(key::kTimestamp)) *t = Value::Int64(UnixMilli(time));
  }
  return std::make_unique<MetricItem>(Schema::kFQ, item::DataType{std::string(type::kMetric)},
                                      std::move(data));
}

void MetricTemplate::Prefetch() const {
  const char* begin = reinterpret_cast<const char*>(&*data_.begin());
  const char* end = reinterpret_cast<const char*>(&*data_.end());
  for (const char* p = begin; p < end; p += 64) __builtin_prefetch(p);
}

}  // namespace fq::item
