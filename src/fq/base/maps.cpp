/*
 * Flattens, writes and reads nested value maps, and implements the flag map whose entry list is
 * made at the first write that needs it. The nested functions follow a path one level at a time
 * and treat the last key apart from the keys leading to it. The flag map keeps its state in two
 * atomics: a mark for the shared flag's boolean, and a pointer to a locked list for the rest.
 * Lookups of the shared flag try the mark before the list, and a null in the list reads as absent.
 */
#include "fq/base/maps.h"

#include <boost/container/small_vector.hpp>

namespace fq::mapext {
namespace {

std::string JoinKey(std::string_view a, std::string_view sep, std::string_view b) {
  std::string key;
  key.reserve(a.size() + sep.size() + b.size());
  key.append(a).append(sep).append(b);
  return key;
}

// Appends entries depth first. With the separator ".", {"a": {"b": [7, 8]}} gives a.b.0 = 7 and
// a.b.1 = 8, while an empty map or list adds nothing. `top` tells the outermost call apart,
// because an empty prefix can also come from an outer key that is itself empty.
void Flatten(const ValueMap& map, std::string_view sep, std::string_view prefix, bool top,
             TextMap::Entries& out) {
  for (const auto& [k, v] : map) {
    std::string key = top ? k : JoinKey(prefix, sep, k);
    if (const ValueList* list = v.AsList()) {
      for (size_t i = 0; i < list->size(); ++i) {
        // Elements are not descended into: a map inside a list becomes one text under its index.
        out.emplace_back(JoinKey(key, sep, std::to_string(i)), (*list)[i].String());
      }
    } else if (const ValueMap* nested = v.AsMap()) {
      Flatten(*nested, sep, key, false, out);
    } else if (const TextMap* texts = v.AsTextMap()) {
      for (const auto& [k2, t] : *texts) out.emplace_back(JoinKey(key, sep, k2), t);
    } else if (const TextList* texts = v.AsTextList()) {
      for (size_t i = 0; i < texts->size(); ++i) {
        out.emplace_back(JoinKey(key, sep, std::to_string(i)), (*texts)[i]);
      }
    } else {
      out.emplace_back(std::move(key), v.String());
    }
  }
}

}  // namespace

TextMap FlattenAnyToString(const ValueMap& map, std::string_view separator) {
  TextMap::Entries out;
  out.reserve(map.size());
  Flatten(map, separator, "", true, out);
  return TextMap(std::move(out));
}

// A non-map can be met only before the first missing key, since beneath a map made here every
// later key is missing too. The early return therefore never leaves a half-made path behind.
void AddNestedKeyToMap(ValueMap& map, std::span<const std::string_view> path, Value value) {
  if (path.empty()) return;
  ValueMap* level = &map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value* next = level->Find(path[i]);
    if (next == nullptr) {
      level->Set(path[i], Value(ValueMap{}));
      // Looked up again because the walk must go on in the map stored in this level, not in the
      // temporary given to Set.
      next = level->Find(path[i]);
    }
    level = next->MutableMap();
    if (level == nullptr) return;  // a non-map on the way: leave the map as it is
  }
  level->Set(path.back(), std::move(value));
}

void AddNestedKeyToMap(ValueMap& map, std::initializer_list<std::string_view> path, Value value) {
  AddNestedKeyToMap(map, std::span<const std::string_view>(path.begin(), path.size()),
                    std::move(value));
}

// An empty path finds nothing, not the map itself. The result points into `map`, so it must not
// outlive it or be kept across changes to it.
const Value* GetValueFromNestedMap(const ValueMap& map, std::span<const std::string_view> path) {
  if (path.empty()) return nullptr;
  const ValueMap* level = &map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const Value* next = level->Find(path[i]);
    if (next == nullptr) return nullptr;
    level = next->AsMap();
    if (level == nullptr) return nullptr;
  }
  return level->Find(path.back());
}

const Value* GetValueFromNestedMap(const ValueMap& map,
                                   std::initializer_list<std::string_view> path) {
  return GetValueFromNestedMap(map, std::span<const std::string_view>(path.begin(), path.size()));
}

}  // namespace fq::mapext

namespace fq::concurrent {

// Flag maps hold a handful of entries, so one lock and a short list searched in order beat
// hashing into shards: the first write makes one small block, and an item's whole life with one
// flag costs that block and nothing else.
struct Map::Shards {
  using Entry = std::pair<std::string, Value>;
  mutable std::mutex mu;
  boost::container::small_vector<Entry, 2> entries;

  // The caller holds `mu` for as long as it uses the result: another thread's insertion could
  // otherwise move the entries away from under the pointer.
  Entry* Find(std::string_view key) {
    for (auto& e : entries) {
      if (e.first == key) return &e;
    }
    return nullptr;
  }
  const Entry* Find(std::string_view key) const { return const_cast<Shards*>(this)->Find(key); }
};

Map::Map() = default;

Map::Map(const ValueMap& entries) : Map() {
  for (const auto& [k, v] : entries) Set(k, v);
}

// Takes the list out of `other`, so that only one map deletes it. `moved_` is a plain bool, so no
// other thread may use `other` during the move.
Map::Map(Map&& other) noexcept
    : mark_(other.mark_.exchange(kNoMark, std::memory_order_acq_rel)),
      shards_(other.shards_.exchange(nullptr, std::memory_order_acq_rel)),
      moved_(other.moved_) {
  other.moved_ = true;
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    mark_.store(other.mark_.exchange(kNoMark, std::memory_order_acq_rel),
                std::memory_order_release);
    // The inner exchange empties `other` first; the outer one installs that list here and hands
    // back the old one to delete.
    delete shards_.exchange(other.shards_.exchange(nullptr, std::memory_order_acq_rel),
                            std::memory_order_acq_rel);
    moved_ = other.moved_;
    other.moved_ = true;
  }
  return *this;
}

Map::~Map() { delete shards_.load(std::memory_order_acquire); }

Map::Shards* Map::WritableShards() {
  if (Shards* made = shards_.load(std::memory_order_acquire)) return made;
  // Writers that race here each make shards; the first to install them wins.
  auto fresh = std::make_unique<Shards>();
  Shards* expected = nullptr;
  if (shards_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  // The failed exchange has put the winner's pointer in `expected`, and `fresh` deletes the unused
  // list on return.
  return expected;
}

void Map::DropSharedEntry() {
  Shards* shards = shards_.load(std::memory_order_acquire);
  if (shards == nullptr) return;
  std::lock_guard lock(shards->mu);
  // Null stands in for erasing, as the readers skip null values.
  if (auto* e = shards->Find(kSharedFlag)) e->second = Value();
}

void Map::Set(std::string_view key, Value value) {
  if (moved_) return;
  if (key == kSharedFlag) {
    if (value.IsBool()) {
      if (shards_.load(std::memory_order_acquire) != nullptr) DropSharedEntry();
      mark_.store(*value.AsBool() ? kMarkTrue : kMarkFalse, std::memory_order_release);
      return;
    }
    // Get asks the mark before the list, so a mark left standing would hide the value stored
    // below.
    mark_.store(kNoMark, std::memory_order_release);
  }
  Shards& shards = *WritableShards();
  std::lock_guard lock(shards.mu);
  if (auto* e = shards.Find(key)) {
    e->second = std::move(value);
    return;
  }
  shards.entries.emplace_back(std::string(key), std::move(value));
}

std::optional<Value> Map::Get(std::string_view key) const {
  if (key == kSharedFlag) {
    if (const uint8_t mark = mark_.load(std::memory_order_acquire); mark != kNoMark) {
      return Value(mark == kMarkTrue);
    }
  }
  const Shards* shards = shards_.load(std::memory_order_acquire);
  if (shards == nullptr) return std::nullopt;
  std::lock_guard lock(shards->mu);
  const auto* e = shards->Find(key);
  if (e == nullptr || e->second.IsNull()) return std::nullopt;
  // The result is built before the lock is released, so a concurrent Set cannot change the entry
  // midway.
  return e->second;
}

// Searches the list alone, as GetBool has already tried the mark. A value that is not a boolean
// gives false, like a missing one.
bool Map::GetBoolEntry(std::string_view key) const {
  const Shards* shards = shards_.load(std::memory_order_acquire);
  if (shards == nullptr) return false;
  std::lock_guard lock(shards->mu);
  const auto* e = shards->Find(key);
  return e != nullptr && e->second.AsBool().value_or(false);
}

Value Map::GetValue(std::string_view key) const { return Get(key).value_or(Value()); }

ValueMap Map::GetUnderlyingMap() const {
  ValueMap::Entries out;
  if (const uint8_t mark = mark_.load(std::memory_order_acquire); mark != kNoMark) {
    out.emplace_back(std::string(kSharedFlag), Value(mark == kMarkTrue));
  }
  if (const Shards* shards = shards_.load(std::memory_order_acquire)) {
    std::lock_guard lock(shards->mu);
    out.reserve(shards->entries.size());
    for (const auto& [k, v] : shards->entries) {
      // Skipping nulls also keeps out the shared flag's emptied entry, which would otherwise
      // appear beside its mark.
      if (!v.IsNull()) out.emplace_back(k, v);
    }
  }
  return ValueMap(std::move(out));
}

// No other thread can see the new map yet, so its mark needs no ordering and its list no lock;
// only the source's lock is taken. `moved_` is not carried over, so a copy of a moved-from map
// accepts writes.
Map Map::Copy() const {
  Map copy;
  copy.mark_.store(mark_.load(std::memory_order_acquire), std::memory_order_relaxed);
  const Shards* shards = shards_.load(std::memory_order_acquire);
  if (shards == nullptr) return copy;
  Shards* to = copy.WritableShards();
  std::lock_guard lock(shards->mu);
  to->entries = shards->entries;
  return copy;
}

}  // namespace fq::concurrent
