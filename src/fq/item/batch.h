// Items outside the schemas: the custom item (a data map of any shape), the multi item (a
// batch carried as one item) and the two decorators that wrap what an input made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/item/item.h"

namespace fq::item {

// A data map whose shape follows no schema (what the output transformation makes).
class CustomItem final : public Item {
 public:
  CustomItem(item::DataType type, std::shared_ptr<DataSize> size, std::shared_ptr<ValueMap> data,
             std::shared_ptr<concurrent::Map> flags);

  const item::DataType& DataType() const override { return type_; }
  std::unique_ptr<Item> DeepCopy() override;
  ValueMap* GetData() override { return data_.get(); }
  using Item::GetData;
  // Writes the name under "_type" too.
  void SetDataType(item::DataType type) override;
  const std::shared_ptr<concurrent::Map>& SharedFlags() override;
  const concurrent::Map* FlagsIfAny() const override { return flags_.get(); }
  std::shared_ptr<DataSize> SharedSize() override;
  std::shared_ptr<ValueMap> SharedData() override { return data_; }

  // Every key, "__" ones included, in byte order, by the standard JSON rules.
  Result<std::string> MarshalJSON() const;

 private:
  item::DataType type_;
  std::shared_ptr<DataSize> size_;
  std::shared_ptr<ValueMap> data_;
  std::shared_ptr<concurrent::Map> flags_;
};

// A batch of items as one item. The batch owns its members; its flags are its own.
class MultiItem final : public Item {
 public:
  // A batch over owned members; `flags` may be another item's map (a view). `total`, when
  // given, is the members' sizes added up as SharedSize adds them, gathered by a caller that
  // held the members (so the batch need not read them again).
  MultiItem(item::Items members, item::DataType type, std::shared_ptr<concurrent::Map> flags,
            std::shared_ptr<DataSize> total = nullptr);
  // A batch that views `viewed` as its single member (the member stays the caller's).
  MultiItem(Item& viewed);

  const item::DataType& DataType() const override { return type_; }
  // Copies every member.
  std::unique_ptr<Item> DeepCopy() override;
  ValueMap* GetData() override { return nullptr; }
  using Item::GetData;
  std::vector<Item*> Items() override;
  bool IsBatch() const override { return true; }
  // Renames the batch and every member.
  void SetDataType(item::DataType type) override;
  const std::shared_ptr<concurrent::Map>& SharedFlags() override;
  const concurrent::Map* FlagsIfAny() const override { return flags_.get(); }
  // The members' sizes added once; not updated when the members change later.
  std::shared_ptr<DataSize> SharedSize() override;
  std::shared_ptr<ValueMap> SharedData() override { return nullptr; }

  // Takes the members out of the batch.
  item::Items ReleaseItems();

 private:
  item::Items owned_;
  std::vector<Item*> members_;
  item::DataType type_;
  std::shared_ptr<DataSize> total_;
  std::shared_ptr<concurrent::Map> flags_;
};

// Wraps the item made from an ingested message (Message) or a first-generation log record
// (Log). Everything but DeepCopy, TakeContents, TakeContentsApart and Items passes to the
// wrapped item.
class Decorator final : public Item {
 public:
  enum class Kind : uint8_t { kMessage, kLog };
  Decorator(Kind kind, std::unique_ptr<Item> wrapped) : kind_(kind), item_(std::move(wrapped)) {}

  Kind GetKind() const { return kind_; }
  Item& Wrapped() { return *item_; }
  std::unique_ptr<Item> ReleaseWrapped() { return std::move(item_); }

  const item::DataType& DataType() const override { return item_->DataType(); }
  std::unique_ptr<Item> DeepCopy() override {
    return std::make_unique<Decorator>(kind_, item_->DeepCopy());
  }
  std::unique_ptr<Item> TakeContents() override {
    return std::make_unique<Decorator>(kind_, item_->TakeContents());
  }
  std::unique_ptr<Item> TakeContentsApart() override {
    return std::make_unique<Decorator>(kind_, item_->TakeContentsApart());
  }
  ValueMap* GetData() override { return item_->GetData(); }
  using Item::GetData;
  bool HasData() const override { return item_->HasData(); }
  // A list of one: the decorator itself.
  std::vector<Item*> Items() override { return {this}; }
  BaseItem* Base() override { return item_->Base(); }
  void SetDataType(item::DataType type) override { item_->SetDataType(std::move(type)); }
  DataSize& Size() override { return item_->Size(); }
  const std::shared_ptr<concurrent::Map>& SharedFlags() override { return item_->SharedFlags(); }
  const concurrent::Map* FlagsIfAny() const override { return item_->FlagsIfAny(); }
  std::shared_ptr<DataSize> SharedSize() override {
    item_->Size();
    return item_->SharedSize();
  }
  std::shared_ptr<ValueMap> SharedData() override { return item_->SharedData(); }

 private:
  Kind kind_;
  std::unique_ptr<Item> item_;
};

}  // namespace fq::item
