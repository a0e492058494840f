#include "fq/item/typed.h"

#include <cstddef>

namespace fq::item {
namespace {

// The word before a metric item: where the item lives.
constexpr size_t kMetricHeader = alignof(std::max_align_t);

std::shared_ptr<void>*& MetricHeaderOf(void* item) {
  return *reinterpret_cast<std::shared_ptr<void>**>(static_cast<unsigned char*>(item) -
                                                    kMetricHeader);
}

}  // namespace

// Kept out of line, so that the compiler pairs the item's delete with this and not with the
// global allocation inside.
[[gnu::noinline]] void* MetricItem::operator new(size_t size) {
  auto* p = static_cast<unsigned char*>(::operator new(kMetricHeader + size));
  *reinterpret_cast<void**>(p) = nullptr;
  return p + kMetricHeader;
}

void* MetricItem::operator new(size_t, std::shared_ptr<void>* hold, void* where) noexcept {
  auto* p = static_cast<unsigned char*>(where);
  *reinterpret_cast<std::shared_ptr<void>**>(p) = hold;
  return p + kMetricHeader;
}

void MetricItem::operator delete(void* p) noexcept {
  std::shared_ptr<void>* hold = MetricHeaderOf(p);
  if (hold == nullptr) {
    ::operator delete(static_cast<unsigned char*>(p) - kMetricHeader);
    return;
  }
  // the item's share of its block, given up last: the block may go with it
  std::shared_ptr<void> last = std::move(*hold);
}

void MetricItem::operator delete(void*, std::shared_ptr<void>*, void*) noexcept {}

}  // namespace fq::item
