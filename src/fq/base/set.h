// A set of distinct values. A value type: copies are independent. Where two holders must see
// one set, they share it explicitly (a reference or a shared_ptr) under the owner's lock.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <unordered_set>
#include <vector>

namespace fq {

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class Set {
 public:
  Set() = default;
  explicit Set(size_t capacity) { items_.reserve(capacity); }
  Set(std::initializer_list<T> items) : Set(items.begin(), items.end(), items.size()) {}
  explicit Set(const std::vector<T>& items) : Set(items.begin(), items.end(), items.size()) {}

  void Add(const T& v) { items_.insert(v); }
  void Add(T&& v) { items_.insert(std::move(v)); }
  void Remove(const T& v) { items_.erase(v); }
  bool Has(const T& v) const { return items_.contains(v); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The explicit form of copying, for call sites that want to say so.
  Set Copy() const { return *this; }
  // Adds every element of `other` to this set.
  void Union(const Set& other) {
    for (const auto& v : other.items_) items_.insert(v);
  }
  // Every element once, in no particular order.
  std::vector<T> Elements() const { return {items_.begin(), items_.end()}; }
  // The elements of this set that `other` lacks.
  Set DifferenceFrom(const Set& other) const {
    Set out;
    for (const auto& v : items_) {
      if (!other.Has(v)) out.items_.insert(v);
    }
    return out;
  }
  // True at the first element of this set found in `other`; costs at most this set's size.
  bool Intersects(const Set& other) const {
    for (const auto& v : items_) {
      if (other.Has(v)) return true;
    }
    return false;
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const Set& a, const Set& b) { return a.items_ == b.items_; }

 private:
  template <class It>
  Set(It first, It last, size_t capacity) {
    items_.reserve(capacity);
    for (; first != last; ++first) items_.insert(*first);
  }

  std::unordered_set<T, Hash, Eq> items_;
};

}  // namespace fq
