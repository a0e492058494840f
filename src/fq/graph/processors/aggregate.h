// The aggregate of one group of an aggregating processor: the merged source map and user
// attributes of the group's items, where every value that differs between them becomes "*".
#pragma once

#include <memory>
#include <mutex>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/item/factory.h"

namespace fq::graph::processors {

inline constexpr std::string_view kMergedMarker = "*";

class AggregateItem {
 public:
  // Merges `item` in; true when anything was added or became "*".
  Result<bool> Merge(item::Item& item);
  // The current maps; callers must not change them.
  ValueMap GetFqMap() const;
  TextMap GetUserAttributes() const;
  // The source map's size as the item model counts map sizes, plus 3.
  int64_t GetFixedSize() const;

 private:
  friend Result<std::unique_ptr<AggregateItem>> NewAggregateItem(item::Item&, const item::Factory&);
  mutable std::mutex mu_;
  ValueMap fq_map_;
  bool has_fq_map_ = false;
  TextMap user_attributes_;
  const item::Factory* factory_ = nullptr;
};

Result<std::unique_ptr<AggregateItem>> NewAggregateItem(item::Item& item,
                                                        const item::Factory& factory);

}  // namespace fq::graph::processors
