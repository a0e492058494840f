#include "fq/item/metric_block.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fq/item/item_header.h"
#include "fq/item/metric_parts.h"

namespace fq::item {
namespace {

// A metric item, its data map's block and room for `N` entries. The item holds a share of the
// block until it is freed; its data map holds another, so a map taken by another item outlives
// the item it was made for.
template <size_t N>
struct MetricDataBlock {
  MetricDataBlock() : room{entries, sizeof(entries), false}, parts(&room) {}
  // A series' item's, its parts made in their places.
  MetricDataBlock(const std::shared_ptr<const MetricShape>& shape, double value, int64_t millis)
      : room{entries, sizeof(entries), false},
        parts(&room),
        metric{shape, Value(value), Value::Int64(millis), N} {}
  alignas(ValueMap::value_type) unsigned char entries[N * sizeof(ValueMap::value_type)];
  value_internal::EntryRoom room;
  ItemBlock parts;
  // The item's values over its series' entries, while its map is not made (unused by an item
  // made as a copy of a map).
  MetricParts metric;
};

template <size_t N>
struct MetricBlock : MetricDataBlock<N> {
  // Written out, so that make_shared does not zero the room and the item's bytes first.
  MetricBlock() {}  // NOLINT(modernize-use-equals-default)
  MetricBlock(const std::shared_ptr<const MetricShape>& shape, double value, int64_t millis)
      : MetricDataBlock<N>(shape, value, millis) {}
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

template <size_t N>
std::unique_ptr<MetricItem> MakeOfParts(const std::shared_ptr<const MetricShape>& shape,
                                        double value, int64_t millis) {
  static const DataType kMetricType{std::string(type::kMetric)};
  auto block = std::make_shared<MetricBlock<N>>(shape, value, millis);
  MetricBlock<N>* b = block.get();
  MetricParts& m = b->metric;
  std::shared_ptr<ItemBlock> parts(block, &b->parts);
  auto* item =
      new (&b->item_hold, b->item) MetricItem(Schema::kFQ, kMetricType, std::move(parts), &m);
  b->item_hold = std::move(block);
  return std::unique_ptr<MetricItem>(item);
}

template <size_t N>
std::shared_ptr<ItemBlock> CopyOfParts(const MetricParts& from, MetricParts** parts) {
  auto block = std::make_shared<MetricDataBlock<N>>();
  block->metric = from;
  *parts = &block->metric;
  return std::shared_ptr<ItemBlock>(block, &block->parts);
}

// Rooms of a few sizes, so that a series' items do not carry much unused room.
constexpr std::array<size_t, 6> kRooms = {8, 10, 12, 16, 24, kMetricBlockRoom};

template <size_t... I>
constexpr auto Makers(std::index_sequence<I...>) {
  return std::array<std::unique_ptr<MetricItem> (*)(const ValueMap&), sizeof...(I)>{
      &MakeInBlock<kRooms[I]>...};
}
constexpr auto kMakers = Makers(std::make_index_sequence<kRooms.size()>());

template <size_t... I>
constexpr auto PartsMakers(std::index_sequence<I...>) {
  return std::array<std::unique_ptr<MetricItem> (*)(const std::shared_ptr<const MetricShape>&,
                                                    double, int64_t),
                    sizeof...(I)>{&MakeOfParts<kRooms[I]>...};
}
constexpr auto kPartsMakers = PartsMakers(std::make_index_sequence<kRooms.size()>());

template <size_t... I>
constexpr auto PartsCopiers(std::index_sequence<I...>) {
  return std::array<std::shared_ptr<ItemBlock> (*)(const MetricParts&, MetricParts**),
                    sizeof...(I)>{&CopyOfParts<kRooms[I]>...};
}
constexpr auto kPartsCopiers = PartsCopiers(std::make_index_sequence<kRooms.size()>());

// The index of the smallest room for `n` entries; kRooms.size() when none holds them.
size_t RoomFor(size_t n) {
  size_t i = 0;
  while (i < kRooms.size() && n > kRooms[i]) ++i;
  return i;
}

// Writes the item's own values in the places of `into`, a copy of its series' entries.
void WriteOwnValues(const MetricParts& m, ValueMap& into) {
  const MetricShape& s = *m.shape;
  auto at = [&into](size_t i) -> Value& {
    return const_cast<Value&>((into.begin() + static_cast<std::ptrdiff_t>(i))->second);
  };
  for (size_t i = 0; i < s.own_count; ++i) at(s.own_at[i]) = s.own[i];
  if (s.value_at != MetricShape::kNone) at(s.value_at) = m.value;
  if (s.time_at != MetricShape::kNone) at(s.time_at) = m.time;
}

}  // namespace

std::unique_ptr<MetricItem> NewMetricItemLike(const ValueMap& entries) {
  if (size_t i = RoomFor(entries.size()); i < kRooms.size()) return kMakers[i](entries);
  return std::make_unique<MetricItem>(Schema::kFQ, DataType{std::string(type::kMetric)},
                                      ValueMap(entries));
}

size_t MetricRoomFor(size_t entries) { return RoomFor(entries); }

std::unique_ptr<MetricItem> NewMetricItemOf(const std::shared_ptr<const MetricShape>& shape,
                                            size_t room, double value, int64_t millis) {
  if (room < kRooms.size()) return kPartsMakers[room](shape, value, millis);
  MetricParts m{shape, Value(value), Value::Int64(millis), 0};
  return std::make_unique<MetricItem>(Schema::kFQ, DataType{std::string(type::kMetric)},
                                      MetricMapCopy(m));
}

std::shared_ptr<ItemBlock> NewMetricPartsBlock(const MetricParts& m, MetricParts** parts) {
  return kPartsCopiers[RoomFor(m.room)](m, parts);
}

const Value* FindInMetric(const MetricParts& m, std::string_view key) {
  const MetricShape& s = *m.shape;
  const Value* v = s.data->Find(key);
  if (v == nullptr) return nullptr;
  // Where the entry stands: the entries lie in one array.
  const auto at = static_cast<size_t>(reinterpret_cast<const char*>(v) -
                                      reinterpret_cast<const char*>(&s.data->begin()->second)) /
                  sizeof(ValueMap::value_type);
  if (at == s.value_at) return &m.value;
  if (at == s.time_at) return &m.time;
  for (size_t i = 0; i < s.own_count; ++i) {
    if (at == s.own_at[i]) return &s.own[i];
  }
  return v;
}

void MakeMetricMap(const MetricParts& m, ValueMap& into) {
  into.reserve(m.room);  // the block's room, which the copy keeps: no key is compared
  into = *m.shape->data;
  WriteOwnValues(m, into);
}

ValueMap MetricMapCopy(const MetricParts& m) {
  ValueMap out = *m.shape->data;
  WriteOwnValues(m, out);
  return out;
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
