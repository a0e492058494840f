/*
 * Implements the schema-free item and the batch that acts as one item. Both make their flag map
 * and size record on first request and then hand out the same shared object.
 */
#include "fq/item/batch.h"

#include "fq/codec/json.h"
#include "fq/item/default_item.h"

namespace fq::item {

CustomItem::CustomItem(item::DataType type, std::shared_ptr<DataSize> size,
                       std::shared_ptr<ValueMap> data, std::shared_ptr<concurrent::Map> flags)
    : type_(std::move(type)),
      size_(std::move(size)),
      data_(std::move(data)),
      flags_(std::move(flags)) {}

std::unique_ptr<Item> CustomItem::DeepCopy() {
  auto size = SharedSize()->Copy();
  std::shared_ptr<ValueMap> data;
  if (data_) {
    ValueMap::Entries entries;
    entries.reserve(data_->size());
    for (const auto& [k, v] : *data_) {
      // Keys with a single leading underscore keep the same value, except "_raw" and "_parsed". So
      // "_fq" is shared, while "_raw", "host" and "__parent" go through CopyAny.
      const bool shared =
          !k.empty() && k[0] == '_' && !IsInternalKey(k) && k != key::kRaw && k != key::kParsed;
      entries.emplace_back(k, shared ? v : CopyAny(v));
    }
    data = std::make_shared<ValueMap>(ValueMap(std::move(entries)));
  }
  auto flags = flags_ ? std::make_shared<concurrent::Map>(flags_->Copy()) : nullptr;
  return std::make_unique<CustomItem>(type_, std::move(size), std::move(data), std::move(flags));
}

void CustomItem::SetDataType(item::DataType type) {
  type_ = std::move(type);
  if (data_) data_->Set(key::kType, Value(type_.Name));
}

const std::shared_ptr<concurrent::Map>& CustomItem::SharedFlags() {
  if (!flags_) flags_ = std::make_shared<concurrent::Map>();
  return flags_;
}

std::shared_ptr<DataSize> CustomItem::SharedSize() {
  if (!size_) {
    size_ = std::make_shared<DataSize>();
    // Only the full size is set, so adding this record to a batch's total leaves the raw sum
    // alone.
    size_->SetFull(fq::Size(CalculateMapSize(data_.get())));
  }
  return size_;
}

Result<std::string> CustomItem::MarshalJSON() const {
  if (!data_) return std::string("{}");
  return codec::ToJson(Value(*data_));
}

MultiItem::MultiItem(item::Items members, item::DataType type,
                     std::shared_ptr<concurrent::Map> flags, std::shared_ptr<DataSize> total)
    : owned_(std::move(members)),
      type_(std::move(type)),
      total_(std::move(total)),
      flags_(std::move(flags)) {
  // The pointers stay valid because moving the owning list does not move the items themselves.
  members_.reserve(owned_.size());
  for (auto& m : owned_) members_.push_back(m.get());
}

// owned_ stays empty, so ReleaseItems yields nothing here and the viewed item must outlive the
// batch. The flag map is the viewed item's own: a flag set on one shows on the other.
MultiItem::MultiItem(Item& viewed)
    : members_(viewed.Items()), type_(viewed.DataType()), flags_(viewed.SharedFlags()) {}

std::unique_ptr<Item> MultiItem::DeepCopy() {
  item::Items copies;
  copies.reserve(members_.size());
  for (Item* m : members_) copies.push_back(m->DeepCopy());
  auto flags = flags_ ? std::make_shared<concurrent::Map>(flags_->Copy()) : nullptr;
  // The copy owns its members even when this batch is only a view, and it adds up its total anew
  // when asked.
  return std::make_unique<MultiItem>(std::move(copies), type_, std::move(flags));
}

std::vector<Item*> MultiItem::Items() { return members_; }

void MultiItem::SetDataType(item::DataType type) {
  // Copied rather than moved, since the loop still needs the type for each member.
  type_ = type;
  for (Item* m : members_) m->SetDataType(type);
}

const std::shared_ptr<concurrent::Map>& MultiItem::SharedFlags() {
  if (!flags_) flags_ = std::make_shared<concurrent::Map>();
  return flags_;
}

std::shared_ptr<DataSize> MultiItem::SharedSize() {
  if (!total_) {
    auto total = std::make_shared<DataSize>();
    for (Item* m : members_) total->Add(m->Size());
    total_ = std::move(total);
  }
  return total_;
}

item::Items MultiItem::ReleaseItems() {
  // The plain pointers go first, as the caller may destroy the items once it has them. The total
  // is dropped because it described members that have left.
  members_.clear();
  total_.reset();
  return std::move(owned_);
}

}  // namespace fq::item
