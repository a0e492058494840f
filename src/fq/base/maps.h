// Maps keyed by text: nested attribute maps, a copy-on-write map for read-mostly data and a
// concurrent map for per-item flags.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fq/base/value.h"

namespace fq::mapext {

// Flattens nested maps and lists into "a.b.0"-style keys with %v texts as values.
TextMap FlattenAnyToString(const ValueMap& map, std::string_view separator);

// Stores `value` at `path`, making missing intermediate maps. A key on the way that holds
// something other than a map leaves `map` unchanged.
void AddNestedKeyToMap(ValueMap& map, std::span<const std::string_view> path, Value value);
void AddNestedKeyToMap(ValueMap& map, std::initializer_list<std::string_view> path, Value value);

// The value at `path`, or nullptr.
const Value* GetValueFromNestedMap(const ValueMap& map, std::span<const std::string_view> path);
const Value* GetValueFromNestedMap(const ValueMap& map,
                                   std::initializer_list<std::string_view> path);

// A map that many tasks read without copying and a few change by publishing a changed copy.
// A map returned by GetMap never changes afterwards.
template <class V>
class CopyOnWriteMap {
 public:
  using Map = std::unordered_map<std::string, V>;
  using Option = std::function<void(CopyOnWriteMap&)>;

  explicit CopyOnWriteMap(std::initializer_list<Option> options = {})
      : inner_(std::make_shared<const Map>()) {
    for (const auto& option : options) option(*this);
  }

  // Replaces the whole inner map (used by options while the map is set up).
  void Reset(Map map) {
    std::unique_lock lock(mu_);
    inner_ = std::make_shared<const Map>(std::move(map));
  }

  std::shared_ptr<const Map> GetMap() const {
    std::shared_lock lock(mu_);
    return inner_;
  }

  void Set(const std::string& key, V value) {
    Update([&](Map& m) { m.insert_or_assign(key, std::move(value)); });
  }

  void SetAllFromMap(const Map& entries) {
    Update([&](Map& m) {
      for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    });
  }

  // Read-modify-write under the writer lock: `fn` gets a private copy of the current map and
  // its changes are published when it returns, so concurrent updates are never lost.
  template <class F>
  void Update(F&& fn) {
    std::unique_lock lock(mu_);
    auto copy = std::make_shared<Map>();
    copy->reserve(inner_->size() + 1);
    copy->insert(inner_->begin(), inner_->end());
    fn(*copy);
    inner_ = std::move(copy);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Map> inner_;
};

// A copy of `map` with the same capacity; an absent map stays absent.
template <class V>
std::optional<std::unordered_map<std::string, V>> CopyStringToAnyMap(
    const std::optional<std::unordered_map<std::string, V>>& map) {
  if (!map) return std::nullopt;
  std::unordered_map<std::string, V> copy;
  copy.reserve(map->size());
  copy.insert(map->begin(), map->end());
  return copy;
}

}  // namespace fq::mapext

namespace fq::concurrent {

// The flag a fan-out sets on an item that more than one link receives.
inline constexpr std::string_view kSharedFlag = "IS_SHARED";

// A concurrent map from text to values, safe from any task without an outer lock; a stored
// null reads as not found. Its entries (a few, as flag maps hold) are made at the first write,
// so a map that is never written (most items' flag maps) costs no allocation, and reading it
// takes no lock. A boolean under kSharedFlag, which the fan-out writes for every line several
// links take, is kept in a word of its own: no entry, lock or allocation.
class Map {
 public:
  Map();
  explicit Map(const ValueMap& entries);  // NewMapWithValue
  static Map NewMapWithValue(const ValueMap& entries) { return Map(entries); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  Map(Map&&) noexcept;
  Map& operator=(Map&&) noexcept;
  ~Map();

  void Set(std::string_view key, Value value);
  // Set(kSharedFlag, Value(shared)) without the value and the key's comparison: what the
  // fan-out writes for every line several links take.
  void SetShared(bool shared) {
    if (moved_) return;
    if (shards_.load(std::memory_order_acquire) != nullptr) DropSharedEntry();
    mark_.store(shared ? kMarkTrue : kMarkFalse, std::memory_order_release);
  }
  std::optional<Value> Get(std::string_view key) const;
  Value GetValue(std::string_view key) const;
  // Every entry whose value is not null.
  ValueMap GetUnderlyingMap() const;
  // A new map with the same entries (values share storage copy-on-write).
  Map Copy() const;
  // Whether anything was ever set.
  bool Written() const {
    return mark_.load(std::memory_order_acquire) != kNoMark ||
           shards_.load(std::memory_order_acquire) != nullptr;
  }
  // Get(key)'s boolean, false where there is none: for kSharedFlag a load, no lock.
  bool GetBool(std::string_view key) const {
    if (key == kSharedFlag) {
      const uint8_t mark = mark_.load(std::memory_order_acquire);
      if (mark != kNoMark) return mark == kMarkTrue;
    }
    return GetBoolEntry(key);
  }

 private:
  // kSharedFlag's boolean, when it is held in mark_ rather than among the entries.
  static constexpr uint8_t kNoMark = 0;
  static constexpr uint8_t kMarkFalse = 1;
  static constexpr uint8_t kMarkTrue = 2;
  bool GetBoolEntry(std::string_view key) const;
  // An entry under kSharedFlag from an earlier value of another kind goes: the mark is it now.
  void DropSharedEntry();
  std::atomic<uint8_t> mark_{kNoMark};
  struct Shards;
  // The entries and their lock, made by the first write.
  Shards* WritableShards();
  std::atomic<Shards*> shards_{nullptr};
  bool moved_ = false;  // after a move: holds nothing, ignores writes
};

}  // namespace fq::concurrent
