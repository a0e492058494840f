/*
 * Keeps one shared slot per key under two locks: the map's covers finding or swapping a slot, the
 * slot's own settles whether a late Move or the closing Take comes first.
 */
#include "fq/ingest/file/hand_over.h"

namespace fq::ingest::file {

bool HandOver::Slot::Move(const cursor::Cursor& at) {
  std::lock_guard lock(mu_);
  if (taken_) return false;
  at_ = at;
  return true;
}

std::optional<cursor::Cursor> HandOver::Slot::Take() {
  std::lock_guard lock(mu_);
  // Set even when no position was left, so a Move that comes later returns false.
  taken_ = true;
  return std::exchange(at_, std::nullopt);
}

std::string HandOver::Key(std::string_view path) { return std::string(path); }

std::shared_ptr<HandOver::Slot> HandOver::Leave(const std::string& key) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> replaced;
  {
    std::lock_guard lock(mu_);
    // For a new key left_[key] creates a null pointer, hence the check below.
    replaced = std::exchange(left_[key], slot);
  }
  // Whoever still moves the replaced slot no longer reaches the next run.
  if (replaced) (void)replaced->Take();
  return slot;
}

void HandOver::Put(const std::string& key, cursor::Cursor at) { (void)Leave(key)->Move(at); }

std::optional<cursor::Cursor> HandOver::Take(const std::string& key) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = left_.find(key);
    if (it == left_.end()) return std::nullopt;
    slot = std::move(it->second);
    left_.erase(it);
  }
  // Runs after mu_ is released, so the two locks are never nested.
  return slot->Take();
}

size_t HandOver::size() const {
  std::lock_guard lock(mu_);
  return left_.size();
}

}  // namespace fq::ingest::file
