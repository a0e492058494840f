#include "fq/item/metric_block.h"

#include <array>
#include <cstddef>
#include <utility>

#include "fq/item/item_header.h"

namespace fq::item {
namespace {

// A metric item, its data map's block and room for `N` entries. The item holds a share of the
// block until it is freed; its data map holds another, so a map taken by another item outlives
// the item it was made for.
template <size_t N>
struct MetricBlock {
  MetricBlock() : room{entries, sizeof(entries), false}, parts(&room) {}
  alignas(ValueMap::value_type) unsigned char entries[N * sizeof(ValueMap::value_type)];
  value_internal::EntryRoom room;
  ItemBlock parts;
  std::shared_ptr<void> item_hold;
  alignas(header_internal::kItemHeader) unsigned char item[header_internal::kItemHeader +
                                                           sizeof(MetricItem)];
};

template <size_t N>
std::unique_ptr<MetricItem> MakeInBlock(const ValueMap& like) {
  static const DataType kMetricType{std::string(type::kMetric)};
  auto block = std::make_shared<MetricBlock<N>>();
  MetricBlock<N>* b = block.get();
  ValueMap& m = b->parts.data;
  m.reserve(N);  // the block's room, which the copy keeps: no key is compared
  m = like;
  std::shared_ptr<ItemBlock> parts(block, &b->parts);
  auto* item = new (&b->item_hold, b->item) MetricItem(Schema::kFQ, kMetricType, std::move(parts));
  b->item_hold = std::move(block);
  return std::unique_ptr<MetricItem>(item);
}

// Rooms of a few sizes, so that a series' items do not carry much unused room.
constexpr std::array<size_t, 6> kRooms = {8, 10, 12, 16, 24, kMetricBlockRoom};

template <size_t... I>
constexpr auto Makers(std::index_sequence<I...>) {
  return std::array<std::unique_ptr<MetricItem> (*)(const ValueMap&), sizeof...(I)>{
      &MakeInBlock<kRooms[I]>...};
}
constexpr auto kMakers = Makers(std::make_index_sequence<kRooms.size()>());

}  // namespace

std::unique_ptr<MetricItem> NewMetricItemLike(const ValueMap& entries) {
  for (size_t i = 0; i < kRooms.size(); ++i) {
    if (entries.size() <= kRooms[i]) return kMakers[i](entries);
  }
  return std::make_unique<MetricItem>(Schema::kFQ, DataType{std::string(type::kMetric)},
                                      ValueMap(entries));
}

// Kept out of line, so that the compiler pairs the item's delete with this and not with the
// global allocation inside.
[[gnu::noinline]] void* MetricItem::operator new(size_t size) {
  return header_internal::NewOnHeap(size);
}

void* MetricItem::operator new(size_t, std::shared_ptr<void>* hold, void* where) noexcept {
  return header_internal::PlaceInBlock(where, hold);
}

void MetricItem::operator delete(void* p) noexcept { header_internal::Free(p); }

void MetricItem::operator delete(void*, std::shared_ptr<void>*, void*) noexcept {}

}  // namespace fq::item
