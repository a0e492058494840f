// The word before an item whose class allocates it itself (log and metric items): null when
// the item has a heap allocation of its own, otherwise the share its block holds of itself on
// the item's behalf, given up when the item is freed. For the items' own operators only.
#pragma once

#include <cstddef>
#include <memory>

namespace fq::item::header_internal {

inline constexpr size_t kItemHeader = alignof(std::max_align_t);

// An item of `size` bytes on the heap, after a null word.
void* NewOnHeap(size_t size);
// An item at `where + kItemHeader` in a block whose share of itself is `*hold`.
void* PlaceInBlock(void* where, std::shared_ptr<void>* hold) noexcept;
// Frees the item's heap allocation, or gives up its block's share (the block may go with it).
void Free(void* item) noexcept;

}  // namespace fq::item::header_internal
