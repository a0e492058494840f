/*
 * Folds the items of a group into one source map and one set of user attributes. NewAggregateItem
 * seeds both from the first item, and each Merge folds in another, turning differing text into the
 * marker. One mutex guards both maps, so merges and reads may come from different threads.
 */
#include "fq/graph/processors/aggregate.h"

#include "fq/base/format.h"

namespace fq::graph::processors {
namespace {

TextMap UserAttributes(const ValueMap* data) {
  TextMap out;
  if (data == nullptr) return out;
  for (const auto& [k, v] : *data) {
    if (item::IsUserAttributeKey(k) && !k.empty()) {
      if (auto t = v.AsText()) out.Set(k, std::string(*t));
    }
  }
  return out;
}

// With target {a: "1"} and source {a: "2", b: "3"}, the target becomes {a: "*", b: "3"} and the
// result is true. Keys missing from the source stay as they are, and a value already "*" no longer
// counts as a change.
bool MergeText(TextMap& target, const TextMap& source) {
  bool changed = false;
  for (const auto& [k, v] : source) {
    std::string* t = target.Find(k);
    if (t == nullptr) {
      target.Set(k, v);
      changed = true;
    } else if (*t != v && *t != kMergedMarker) {
      *t = std::string(kMergedMarker);
      changed = true;
    }
  }
  return changed;
}

// Merges by the kind of the incoming value: text is compared, maps are merged key by key at any
// depth, and text or a map meeting another kind gives the marker.
bool MergeAny(ValueMap& target, const ValueMap& source) {
  bool changed = false;
  const Value marker{std::string(kMergedMarker)};
  for (const auto& [k, v] : source) {
    Value* t = target.Find(k);
    if (t == nullptr) {
      target.Set(k, v);
      changed = true;
      continue;
    }
    if (auto text = v.AsText()) {
      auto have = t->AsText();
      if ((have && *have == *text) || (have && *have == kMergedMarker)) continue;
      *t = marker;
      changed = true;
    } else if (v.IsMap()) {
      if (t->IsMap()) {
        // The merge stands left of the || on purpose: the other way round, an earlier change would
        // skip it.
        changed = MergeAny(*t->MutableMap(), *v.AsMap()) || changed;
      } else {
        *t = marker;
        changed = true;
      }
    } else if (v.IsTextMap()) {
      if (t->IsTextMap()) {
        changed = MergeText(*t->MutableTextMap(), *v.AsTextMap()) || changed;
      } else {
        *t = marker;
        changed = true;
      }
    }
    // Numbers, flags, lists and nulls keep the first value.
  }
  return changed;
}

const ValueMap* FqMapOf(const ValueMap* data) {
  if (data == nullptr) return nullptr;
  const Value* fq = data->Find(item::key::kFq);
  return fq && fq->IsMap() ? fq->AsMap() : nullptr;
}

}  // namespace

Result<std::unique_ptr<AggregateItem>> NewAggregateItem(item::Item& item,
                                                        const item::Factory& factory) {
  auto fq_item = factory.NewDefaultFQItem(item);
  if (!fq_item) return Errorf("failed to cast item to default item, err: %v", "not an item");
  auto agg = std::make_unique<AggregateItem>();
  // Merge uses this borrowed factory later, so it must outlive the aggregate.
  agg->factory_ = &factory;
  agg->user_attributes_ = UserAttributes(fq_item->GetData());
  if (const ValueMap* fq = FqMapOf(fq_item->GetData())) {
    // A deep copy, because MergeAny edits nested maps in place.
    agg->fq_map_ = *Value(*fq).DeepCopy().AsMap();
    agg->has_fq_map_ = true;
  }
  return agg;
}

Result<bool> AggregateItem::Merge(item::Item& item) {
  auto fq_item = factory_->NewDefaultFQItem(item);
  if (!fq_item) return Errorf("failed to cast item to default item, err: %v", "not an item");
  TextMap attrs = UserAttributes(fq_item->GetData());
  // The item is read before locking; the lock covers only the merge.
  std::lock_guard lock(mu_);
  bool changed = false;
  if (const ValueMap* fq = FqMapOf(fq_item->GetData())) {
    if (!has_fq_map_) {
      fq_map_ = *fq;
      has_fq_map_ = true;
      // An empty first source map is recorded but reported as no change.
      changed = !fq->empty();
    } else {
      changed = MergeAny(fq_map_, *fq);
    }
  }
  changed = MergeText(user_attributes_, attrs) || changed;
  return changed;
}

// Returns a copy made under the lock, so later merges do not disturb the caller's iteration.
ValueMap AggregateItem::GetFqMap() const {
  std::lock_guard lock(mu_);
  return fq_map_;
}

TextMap AggregateItem::GetUserAttributes() const {
  std::lock_guard lock(mu_);
  return user_attributes_;
}

int64_t AggregateItem::GetFixedSize() const {
  std::lock_guard lock(mu_);
  return item::CalculateMapSize(&fq_map_) + 3;
}

}  // namespace fq::graph::processors
