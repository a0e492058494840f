// fq::Value: the dynamic value of the agent (item data, template and CEL data, configuration
// maps of any shape, wire messages).
//
// Kinds are exact. An Int64 is not an Int (the platform integer), a StatType is not text, a
// Float32 is not a Float64; the As*() getters answer only for their own kind and never
// convert. The Widen*() readers are the one explicit way to read "any signed integer" and the
// like.
//
// Copy semantics: values, with copy-on-write shared storage. Copying a Value never copies
// texts longer than the inline capacity, lists, maps or objects: it shares them and counts a
// reference. The Mutable*() accessors give the copy a storage of its own first when the
// storage is shared, so a change through one copy is never seen through another. Shared
// storage is immutable while shared, so copies may be read from several threads at once; one
// Value object itself is not guarded against concurrent mutation.
//
// Map key order: ValueMap and TextMap keep their keys sorted bytewise (memcmp order). Lookup is
// a binary search, iteration and every printed or encoded form are in that order, and two maps
// with the same entries are equal whatever order they were filled in.
//
// Layout: 32 bytes. Texts and bytes of up to 24 bytes live inline; longer ones live in one
// shared, immutable buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/short_text.h"

namespace fq {

enum class ValueKind : uint8_t {
  kNull,  // nothing (Go's nil)
  kText,
  kBytes,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kInt,  // the platform integer (64 bits), a kind of its own
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUint,  // the platform unsigned integer (64 bits)
  kFloat32,
  kFloat64,
  kTextList,  // list of text
  kList,      // list of any value
  kMap,       // map text -> any value
  kTextMap,   // map text -> text
  kTagged,    // text of a named kind kept apart from text (see TextTag)
  kObject,    // an opaque record (see ValueObject)
};

// The named text kinds. Add new enumerations here and describe them in value.cpp's tag table
// (%T name and whether the size estimate counts them).
enum class TextTag : uint8_t {
  kNone = 0,
  kStatType,    // a statistic's name ("avg", "count", ...)
  kItemSchema,  // an item schema ("fq", "otel")
};

// Name of a kind for messages ("text", "int64", ...).
std::string_view ValueKindName(ValueKind kind);
// The Go-style %T name of a tagged kind.
std::string_view TextTagTypeName(TextTag tag);
// Whether the item size estimate counts the text of a tagged kind.
bool TextTagCountsSize(TextTag tag);

class Value;

namespace value_internal {
// Intrusive reference count shared by every heap representation. A copy of the counted object
// starts a count of its own.
struct Counted {
  Counted() = default;
  Counted(const Counted&) noexcept {}
  Counted& operator=(const Counted&) noexcept { return *this; }
  mutable std::atomic<uint32_t> refs{1};
};
// Text or bytes longer than the inline capacity: one allocation, the characters follow the
// header. Never changed after construction, so it can be shared freely (a value that holds it
// alone may rewrite it: Value::BytesToRewrite).
struct Buffer : Counted {
  size_t size = 0;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }

  static Buffer* Make(std::string_view s);
  static void Free(Buffer* b);
};
template <class T>
struct Box;  // a list or map behind a count

// Room for a map's entries beside the map itself (in the block that holds an item and its
// data map): a map made over it takes its first storage there, and only a map that outgrows
// it goes to the heap. The room must outlive the map.
struct EntryRoom {
  void* data = nullptr;
  size_t bytes = 0;
  bool taken = false;
};

// The allocator of a map's entries: the heap's, or a room's while the room is free and large
// enough. A map keeps its allocator: moving, copying or assigning another map never carries a
// room along, so a map moved out of a block stores its entries on the heap.
template <class T>
class EntryAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  EntryAllocator() noexcept = default;
  explicit EntryAllocator(EntryRoom* room) noexcept : room_(room) {}
  template <class U>
  EntryAllocator(const EntryAllocator<U>& other) noexcept : room_(other.room()) {}  // NOLINT

  T* allocate(size_t n) {
    if (room_ != nullptr && !room_->taken && n * sizeof(T) <= room_->bytes) {
      room_->taken = true;
      return static_cast<T*>(room_->data);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (room_ != nullptr && p == room_->data) {
      room_->taken = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  // A copy of a map stores its entries on the heap.
  EntryAllocator select_on_container_copy_construction() const { return EntryAllocator(); }
  EntryRoom* room() const { return room_; }
  friend bool operator==(const EntryAllocator& a, const EntryAllocator& b) {
    return a.room_ == b.room_;
  }

 private:
  EntryRoom* room_ = nullptr;
};
}  // namespace value_internal

// An opaque record carried by a Value (an input's decoded object, a time, a record of a later
// module). Values share an object until one of them asks for MutableObject(), which clones it.
class ValueObject : private value_internal::Counted {
 public:
  virtual ~ValueObject() = default;

  // An independent copy (deep copies and copy-on-write use it).
  virtual std::unique_ptr<ValueObject> Clone() const = 0;
  // The %T name ("*v1.WatchedEvent", "time.Time" ...).
  virtual std::string_view TypeName() const = 0;
  // The %v text (Go prints a record as "{a b}").
  virtual void FormatValue(std::string& out, const FormatSpec& spec) const;
  // Bytes counted by the item size estimate: 0 unless the record says otherwise.
  virtual int64_t SizeEstimate() const { return 0; }
  // Deep equality with another object; by default an object equals only itself.
  virtual bool Equals(const ValueObject& other) const { return this == &other; }
  // A field by its name, for templates and expressions; nullopt when there is none.
  virtual std::optional<Value> Field(std::string_view name) const;
  // The record as a plain value (a map of its JSON field names, a text ...), for generic
  // encoders; nullopt when the record has no such form.
  virtual std::optional<Value> ToValue() const;

 protected:
  ValueObject() = default;
  ValueObject(const ValueObject&) = default;
  ValueObject& operator=(const ValueObject&) = default;

 private:
  friend class Value;
};

// A map from text keys kept sorted bytewise; the storage of ValueMap and TextMap.
template <class V>
class SortedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  // The entry list a map takes as it is (SortedMap(Entries)).
  using Entries = std::vector<value_type, value_internal::EntryAllocator<value_type>>;
  using const_iterator = typename Entries::const_iterator;

  SortedMap() = default;
  // An empty map whose entries take their storage in `room` while they fit.
  explicit SortedMap(value_internal::EntryRoom* room)
      : entries_(value_internal::EntryAllocator<value_type>(room)) {}
  SortedMap(std::initializer_list<value_type> entries) : SortedMap(Entries(entries)) {}
  // Takes entries in any order; for a repeated key the last one wins (as JSON objects do).
  explicit SortedMap(Entries entries) : entries_(std::move(entries)) { Normalize(); }
  // The same from a plain vector, whose entries are moved over.
  explicit SortedMap(std::vector<value_type> entries)
      : entries_(std::make_move_iterator(entries.begin()),
                 std::make_move_iterator(entries.end())) {
    Normalize();
  }
  SortedMap(const SortedMap&) = default;
  SortedMap& operator=(const SortedMap&) = default;
  // A map over a room gives its entries up one by one (the room stays with it); any other
  // hands over its storage.
  SortedMap(SortedMap&& other) noexcept : entries_(TakeEntries(other.entries_)) {}
  SortedMap& operator=(SortedMap&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);  // moved one by one where the allocators differ
      other.entries_.clear();
    }
    return *this;
  }
  ~SortedMap() = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }
  // Appends an entry whose key sorts after every key present (the caller knows the order).
  template <class... Args>
  void AppendSorted(std::string_view key, Args&&... value) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(value)...));
  }

  const V* Find(std::string_view key) const { return const_cast<SortedMap*>(this)->Find(key); }
  V* Find(std::string_view key) {
    // An item's maps hold a handful of keys: a walk that compares lengths first touches the
    // text of few keys but the one that matches, where the search compares texts.
    if (entries_.size() <= kLinearFind) {
      const size_t n = key.size();
      for (auto& e : entries_) {
        const std::string& k = e.first;
        if (k.size() == n && SameBytes(k.data(), key.data(), n)) {
          return &e.second;
        }
      }
      return nullptr;
    }
    auto it = LowerBound(key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Inserts or replaces; true when the key was new.
  bool Set(std::string_view key, V value) {
    auto it = LowerBound(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(value);
      return false;
    }
    Insert(it, key, std::move(value));
    return true;
  }
  // The value under `key`, inserted empty when absent.
  V& operator[](std::string_view key) {
    auto it = LowerBound(key);
    if (it == entries_.end() || it->first != key) it = Insert(it, key, V());
    return it->second;
  }
  // True when the key was present.
  bool Erase(std::string_view key) {
    auto it = LowerBound(key);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
  }
  // Removes and returns the value under `key`.
  std::optional<V> Take(std::string_view key) {
    auto it = LowerBound(key);
    if (it == entries_.end() || it->first != key) return std::nullopt;
    V v = std::move(it->second);
    entries_.erase(it);
    return v;
  }

  // Calls f(key, V&) for every entry in key order; values may change, keys may not.
  template <class F>
  void ForEachMutable(F&& f) {
    for (auto& e : entries_) f(std::as_const(e.first), e.second);
  }

  bool operator==(const SortedMap& other) const { return entries_ == other.entries_; }

 private:
  static constexpr size_t kLinearFind = 12;
  static Entries TakeEntries(Entries& from) noexcept {
    if (from.get_allocator().room() == nullptr) return std::move(from);
    Entries out;
    out.reserve(from.size());
    for (auto& e : from) out.push_back(std::move(e));
    from.clear();
    return out;
  }
  // Bytewise order of an entry before `key`: keys that differ in their first byte, as most keys
  // of a map do, are told apart without comparing their texts.
  static bool EntryBefore(const value_type& e, std::string_view key) {
    const std::string& k = e.first;
    if (!k.empty() && !key.empty() && k[0] != key[0]) {
      return static_cast<unsigned char>(k[0]) < static_cast<unsigned char>(key[0]);
    }
    return std::string_view(k) < key;
  }
  typename Entries::iterator LowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, EntryBefore);
  }
  const_iterator LowerBound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, EntryBefore);
  }
  // Makes the entry for a new key at `it`, the place the search found. With room behind the
  // last entry, the entries from `it` on move one place and the key is written into the entry
  // left at `it`, so no entry is made aside and moved in; a key too long for a string's own
  // room is made first, so a failed allocation leaves the map as it was.
  typename Entries::iterator Insert(typename Entries::iterator it, std::string_view key,
                                    V&& value) {
    if (it == entries_.end() || entries_.size() == entries_.capacity() ||
        key.size() > std::string().capacity()) {
      return entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::move(value)));
    }
    // Copied before any entry moves: `key` may view a key of this map.
    std::string made(key);
    entries_.push_back(std::move(entries_.back()));  // within capacity: `it` stays valid
    std::move_backward(it, entries_.end() - 2, entries_.end() - 1);
    // The key is moved anew into the entry's moved-from string: a short key's bytes into a
    // string's own room, where an assignment would first weigh the string's capacity.
    std::destroy_at(&it->first);
    std::construct_at(&it->first, std::move(made));
    it->second = std::move(value);
    return it;
  }
  // A key reduced for sorting: its first eight bytes as a big-endian number (zero-padded), so
  // most comparisons are one integer comparison.
  struct SortKey {
    uint64_t prefix;
    const char* data;
    uint32_t size;
    uint32_t index;
  };
  static SortKey MakeSortKey(std::string_view key, uint32_t index) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const size_t n = key.size();
    auto big_endian = [](auto v) {
      if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
      return v;
    };
    uint64_t prefix = 0;
    if (n >= 8) {
      std::memcpy(&prefix, p, 8);
      prefix = big_endian(prefix);
    } else if (n >= 4) {  // two overlapping 4-byte loads
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      prefix = uint64_t{big_endian(head)} << 32 | uint64_t{big_endian(tail)} << (8 * (8 - n));
    } else if (n > 0) {  // bytes 0, n/2 and n-1 cover all of them
      prefix = uint64_t{p[0]} << 56 | uint64_t{p[n / 2]} << (56 - 8 * (n / 2)) |
               uint64_t{p[n - 1]} << (56 - 8 * (n - 1));
    }
    return SortKey{prefix, key.data(), static_cast<uint32_t>(key.size()), index};
  }
  // Bytewise key order; equal keys keep their input order.
  static bool SortKeyLess(const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = std::string_view(a.data, a.size).compare(std::string_view(b.data, b.size));
    return c != 0 ? c < 0 : a.index < b.index;
  }
  static bool SameKey(const SortKey& a, const SortKey& b) {
    return a.prefix == b.prefix && a.size == b.size &&
           (a.size <= 8 || std::memcmp(a.data + 8, b.data + 8, a.size - 8) == 0);
  }
  // Sorts by key through a permutation of the keys (moving each entry once), keeping the last
  // entry of a repeated key.
  static Entries SortEntries(std::span<value_type> in) {
    const size_t n = in.size();
    SortKey small[32];  // left uninitialised: every used slot is written below
    std::vector<SortKey> large;
    SortKey* keys = small;
    if (n > 32) {
      large.resize(n);
      keys = large.data();
    }
    for (size_t i = 0; i < n; ++i) keys[i] = MakeSortKey(in[i].first, static_cast<uint32_t>(i));
    if (n <= 32) {
      for (size_t i = 1; i < n; ++i) {
        SortKey k = keys[i];
        size_t j = i;
        for (; j > 0 && SortKeyLess(k, keys[j - 1]); --j) keys[j] = keys[j - 1];
        keys[j] = k;
      }
    } else {
      std::sort(keys, keys + n, SortKeyLess);
    }
    Entries out;
    out.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      if (j + 1 < n && SameKey(keys[j + 1], keys[j])) continue;  // a later entry wins
      out.push_back(std::move(in[keys[j].index]));
    }
    return out;
  }

 public:
  // Takes entries in any order, moving them out of `entries`; for a repeated key the last one
  // wins.
  static SortedMap FromEntries(std::span<value_type> entries) {
    SortedMap m;
    if (IsStrictlySorted(entries)) {
      m.entries_.assign(std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
    } else {
      m.entries_ = SortEntries(entries);
    }
    return m;
  }

 private:
  static bool IsStrictlySorted(std::span<const value_type> e) {
    for (size_t i = 1; i < e.size(); ++i) {
      if (!(e[i - 1].first < e[i].first)) return false;
    }
    return true;
  }
  void Normalize() {
    if (IsStrictlySorted(entries_)) return;
    if (entries_.size() <= kSmall) {
      SortSmallInPlace();
    } else {
      entries_ = SortEntries(entries_);
    }
  }
  // SortEntries for a small map, moving the entries within their own storage: most maps are
  // built once from a handful of entries, and a second vector would be an allocation per map.
  static constexpr size_t kSmall = 32;
  void SortSmallInPlace() {
    const size_t n = entries_.size();
    SortKey keys[kSmall];  // left uninitialised: every used slot is written below
    for (size_t i = 0; i < n; ++i) {
      keys[i] = MakeSortKey(entries_[i].first, static_cast<uint32_t>(i));
    }
    for (size_t i = 1; i < n; ++i) {
      SortKey k = keys[i];
      size_t j = i;
      for (; j > 0 && SortKeyLess(k, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = k;
    }
    // Slot j takes the entry keys[j].index: follow each cycle of the permutation once.
    uint32_t placed = 0;
    for (size_t start = 0; start < n; ++start) {
      if (placed & (uint32_t{1} << start) || keys[start].index == start) continue;
      value_type held = std::move(entries_[start]);
      size_t j = start;
      for (;;) {
        placed |= uint32_t{1} << j;
        const size_t from = keys[j].index;
        if (from == start) {
          entries_[j] = std::move(held);
          break;
        }
        entries_[j] = std::move(entries_[from]);
        j = from;
      }
    }
    // Equal keys now stand together in input order: the last of each run wins.
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
      if (r + 1 < n && entries_[r + 1].first == entries_[r].first) continue;
      if (w != r) entries_[w] = std::move(entries_[r]);
      ++w;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(w), entries_.end());
  }

  Entries entries_;
};

using ValueList = std::vector<Value>;
using TextList = std::vector<std::string>;
using ValueMap = SortedMap<Value>;
using TextMap = SortedMap<std::string>;

class Value {
 public:
  static constexpr size_t kInlineCapacity = 24;

  // ---- construction ----------------------------------------------------------------------
  Value() noexcept { Init(ValueKind::kNull); }
  Value(std::nullptr_t) noexcept { Init(ValueKind::kNull); }          // NOLINT
  Value(std::string_view text) { InitText(ValueKind::kText, text); }  // NOLINT
  Value(const char* text) : Value(std::string_view(text)) {}          // NOLINT
  Value(const std::string& text) : Value(std::string_view(text)) {}   // NOLINT
  template <class B>
  requires std::is_same_v<B, bool> Value(B b)
  noexcept {  // NOLINT
    Init(ValueKind::kBool);
    data_.b = b;
  }
  Value(double d) noexcept {  // NOLINT
    Init(ValueKind::kFloat64);
    data_.d = d;
  }
  Value(float f) noexcept {  // NOLINT
    Init(ValueKind::kFloat32);
    data_.f = f;
  }
  // Integers have no implicit constructor: the kind must be named (Value::Int64(5)).
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I)
  = delete;
  // No pointer silently becomes a bool.
  Value(const void*) = delete;

  Value(ValueList list);  // NOLINT
  Value(ValueMap map);    // NOLINT
  Value(TextList list);   // NOLINT
  Value(TextMap map);     // NOLINT

  static Value Null() { return Value(); }
  static Value Text(std::string_view text) { return Value(text); }
  static Value Bytes(std::string_view bytes);
  static Value Bytes(std::span<const uint8_t> bytes);
  // Bytes that share `owner`'s storage: `part` lies within the text or bytes `owner` holds (a
  // line inside a read block). A part of up to the inline size is copied inline; a longer one
  // keeps a share of the owner's buffer, so the whole buffer lives as long as any part of it.
  // A part outside the owner's storage is copied.
  static Value BytesIn(const Value& owner, std::string_view part);
  // `size` bytes on the heap (whatever the size) for the caller to write in place before the
  // value is shared or copied: `*data` is where they start, so a read fills them instead of
  // copying them in. They are not initialised; a caller that writes fewer shortens them with
  // OverwriteBytes.
  static Value BytesToFill(size_t size, char** data);
  static Value Bool(bool b) { return Value(b); }
  static Value Int8(int8_t v) { return FromSigned(ValueKind::kInt8, v); }
  static Value Int16(int16_t v) { return FromSigned(ValueKind::kInt16, v); }
  static Value Int32(int32_t v) { return FromSigned(ValueKind::kInt32, v); }
  static Value Int64(int64_t v) { return FromSigned(ValueKind::kInt64, v); }
  static Value Int(int64_t v) { return FromSigned(ValueKind::kInt, v); }
  static Value Uint8(uint8_t v) { return FromUnsigned(ValueKind::kUint8, v); }
  static Value Uint16(uint16_t v) { return FromUnsigned(ValueKind::kUint16, v); }
  static Value Uint32(uint32_t v) { return FromUnsigned(ValueKind::kUint32, v); }
  static Value Uint64(uint64_t v) { return FromUnsigned(ValueKind::kUint64, v); }
  static Value Uint(uint64_t v) { return FromUnsigned(ValueKind::kUint, v); }
  static Value Float32(float v) { return Value(v); }
  static Value Float64(double v) { return Value(v); }
  static Value List(ValueList list) { return Value(std::move(list)); }
  static Value Map(ValueMap map) { return Value(std::move(map)); }
  static Value Texts(TextList list) { return Value(std::move(list)); }
  static Value TextMapOf(TextMap map) { return Value(std::move(map)); }
  static Value Tagged(TextTag tag, std::string_view text);
  static Value StatType(std::string_view text) { return Tagged(TextTag::kStatType, text); }
  static Value ItemSchema(std::string_view text) { return Tagged(TextTag::kItemSchema, text); }
  // Takes ownership of the record; a null pointer gives a null value.
  static Value Object(std::unique_ptr<ValueObject> object);
  template <class T, class... Args>
  static Value MakeObject(Args&&... args) {
    return Object(std::make_unique<T>(std::forward<Args>(args)...));
  }

  // A value without storage of its own is its bytes: copied in line.
  Value(const Value& other) noexcept {
    if (!other.heap_) {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    } else {
      CopyFrom(other);
    }
  }
  Value(Value&& other) noexcept { MoveFrom(other); }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Value tmp(other);
      Release();
      MoveFrom(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Release();
      MoveFrom(other);
    }
    return *this;
  }
  ~Value() { Release(); }

  // ---- kind ------------------------------------------------------------------------------
  ValueKind Kind() const { return kind_; }
  bool Is(ValueKind k) const { return kind_ == k; }
  bool IsNull() const { return kind_ == ValueKind::kNull; }
  bool IsText() const { return kind_ == ValueKind::kText; }
  bool IsBytes() const { return kind_ == ValueKind::kBytes; }
  bool IsBool() const { return kind_ == ValueKind::kBool; }
  bool IsList() const { return kind_ == ValueKind::kList; }
  bool IsTextList() const { return kind_ == ValueKind::kTextList; }
  bool IsMap() const { return kind_ == ValueKind::kMap; }
  bool IsTextMap() const { return kind_ == ValueKind::kTextMap; }
  bool IsTagged() const { return kind_ == ValueKind::kTagged; }
  bool IsTagged(TextTag tag) const { return kind_ == ValueKind::kTagged && tag_ == tag; }
  bool IsObject() const { return kind_ == ValueKind::kObject; }
  // Any signed integer kind (int8 ... int64, int).
  bool IsSignedInteger() const;
  // Any unsigned integer kind (uint8 ... uint64, uint).
  bool IsUnsignedInteger() const;
  bool IsFloat() const { return kind_ == ValueKind::kFloat32 || kind_ == ValueKind::kFloat64; }
  bool IsNumber() const { return IsSignedInteger() || IsUnsignedInteger() || IsFloat(); }
  // The tag of a tagged text; kNone for every other kind.
  TextTag Tag() const { return kind_ == ValueKind::kTagged ? tag_ : TextTag::kNone; }

  // ---- exact getters (never convert) -----------------------------------------------------
  // In line wherever called: GCC's partial inlining otherwise leaves a call per read in large
  // sources.
  [[gnu::always_inline]] std::optional<std::string_view> AsText() const {
    if (kind_ != ValueKind::kText) return std::nullopt;
    return RawText();
  }
  std::optional<std::span<const uint8_t>> AsBytes() const;
  // The bytes viewed as characters.
  [[gnu::always_inline]] std::optional<std::string_view> AsBytesView() const {
    if (kind_ != ValueKind::kBytes) return std::nullopt;
    return RawText();
  }
  // The text of a tagged value of exactly this tag.
  std::optional<std::string_view> AsTagged(TextTag tag) const {
    if (!IsTagged(tag)) return std::nullopt;
    return RawText();
  }
  std::optional<bool> AsBool() const { return Get<bool>(ValueKind::kBool, &Data::b); }
  std::optional<int8_t> AsInt8() const { return Get<int8_t>(ValueKind::kInt8, &Data::i); }
  std::optional<int16_t> AsInt16() const { return Get<int16_t>(ValueKind::kInt16, &Data::i); }
  std::optional<int32_t> AsInt32() const { return Get<int32_t>(ValueKind::kInt32, &Data::i); }
  std::optional<int64_t> AsInt64() const { return Get<int64_t>(ValueKind::kInt64, &Data::i); }
  std::optional<int64_t> AsInt() const { return Get<int64_t>(ValueKind::kInt, &Data::i); }
  std::optional<uint8_t> AsUint8() const { return Get<uint8_t>(ValueKind::kUint8, &Data::u); }
  std::optional<uint16_t> AsUint16() const { return Get<uint16_t>(ValueKind::kUint16, &Data::u); }
  std::optional<uint32_t> AsUint32() const { return Get<uint32_t>(ValueKind::kUint32, &Data::u); }
  std::optional<uint64_t> AsUint64() const { return Get<uint64_t>(ValueKind::kUint64, &Data::u); }
  std::optional<uint64_t> AsUint() const { return Get<uint64_t>(ValueKind::kUint, &Data::u); }
  std::optional<float> AsFloat32() const { return Get<float>(ValueKind::kFloat32, &Data::f); }
  std::optional<double> AsFloat64() const { return Get<double>(ValueKind::kFloat64, &Data::d); }
  const ValueList* AsList() const;
  const TextList* AsTextList() const;
  const ValueMap* AsMap() const;
  const TextMap* AsTextMap() const;
  const ValueObject* AsObject() const { return IsObject() ? data_.object : nullptr; }
  template <class T>
  const T* AsObjectOf() const {
    return dynamic_cast<const T*>(AsObject());
  }

  // ---- explicit widening readers ---------------------------------------------------------
  // The value of any signed integer kind as int64.
  std::optional<int64_t> WidenSigned() const {
    if (!IsSignedInteger()) return std::nullopt;
    return data_.i;
  }
  // The value of any unsigned integer kind as uint64.
  std::optional<uint64_t> WidenUnsigned() const {
    if (!IsUnsignedInteger()) return std::nullopt;
    return data_.u;
  }
  // The value of either float kind as double.
  std::optional<double> WidenFloat() const {
    if (kind_ == ValueKind::kFloat64) return data_.d;
    if (kind_ == ValueKind::kFloat32) return static_cast<double>(data_.f);
    return std::nullopt;
  }

  // ---- mutation (copy-on-write) ----------------------------------------------------------
  // nullptr unless the value is of that kind; the storage becomes this value's own first.
  ValueList* MutableList();
  TextList* MutableTextList();
  ValueMap* MutableMap();
  TextMap* MutableTextMap();
  ValueObject* MutableObject();
  // Replaces the bytes of a bytes value by `bytes` (which may lie within them) in the buffer
  // it holds, where no other value shares that buffer and it is at least as long: no
  // allocation and no free. False, and the value unchanged, otherwise (inline bytes, shared
  // storage, a longer text, or bytes short enough to be held inline).
  bool OverwriteBytes(std::string_view bytes);
  // Where a bytes value may be rewritten in place, as OverwriteBytes would write `size` bytes:
  // the start of the buffer it holds alone (its bytes lie there or after it), or nullptr where
  // OverwriteBytes would refuse `size` bytes. A writer there ends with KeepRewritten(size).
  char* BytesToRewrite(size_t size) {
    if (kind_ != ValueKind::kBytes || !heap_ || size <= kInlineCapacity) return nullptr;
    value_internal::Buffer* b = data_.buffer;  // a part's owner stands where a buffer does
    if (b->refs.load(std::memory_order_acquire) != 1 || size > b->size) return nullptr;
    return b->data();
  }
  // The value's bytes become the first `size` of that buffer, after BytesToRewrite(size);
  // returns how many bytes it held before.
  size_t KeepRewritten(size_t size) {
    const size_t before = inline_size_ == kPartMark ? data_.part.size : data_.buffer->size;
    data_.buffer->size = size;
    inline_size_ = 0;  // a part becomes the buffer's whole value
    return before;
  }
  template <class T>
  T* MutableObjectOf() {
    return dynamic_cast<T*>(MutableObject());
  }

  // ---- map and list conveniences ---------------------------------------------------------
  // The entry of a map of any value; nullptr for other kinds or an absent key.
  const Value* Find(std::string_view key) const;
  // Stores an entry in a map; a null value becomes an empty map first. False for any other
  // kind.
  bool Set(std::string_view key, Value v);
  // Removes an entry of a map of either kind; true when it was there.
  bool Erase(std::string_view key);
  // Element `i` of a list of any value; nullptr out of range or for other kinds.
  const Value* At(size_t i) const;
  // Appends to a list of any value; a null value becomes an empty list first. False for any
  // other kind.
  bool Append(Value v);
  // Entries of a map or list, bytes of text or bytes; 0 for the other kinds.
  size_t Length() const;

  // ---- whole-value operations ------------------------------------------------------------
  // Deep equality with exact kinds: Int64(1) != Int(1), and NaN equals nothing.
  bool operator==(const Value& other) const;
  // A copy that shares no storage with this value; objects are cloned.
  Value DeepCopy() const;
  // Bytes the value holds, for item sizes: keys, texts, bytes and numbers by width, nested
  // maps and lists included, containers themselves not counted. Booleans, int8, objects
  // (unless they count themselves) and tagged kinds other than counted tags count 0.
  int64_t SizeEstimate() const;
  // Go's %T name: "string", "int64", "[]uint8", "map[string]interface {}", "<nil>" ...
  std::string_view TypeName() const;
  // Go's %v text.
  std::string String() const;
  void Format(std::string& out, const FormatSpec& spec) const;

 private:
  union Data {
    bool b;
    int64_t i;
    uint64_t u;
    float f;
    double d;
    char inline_bytes[kInlineCapacity];
    value_internal::Buffer* buffer;
    // Bytes inside another value's buffer; `owner` first, where `buffer` is, so sharing and
    // releasing treat both alike.
    struct {
      value_internal::Buffer* owner;
      const char* data;
      size_t size;
    } part;
    value_internal::Box<ValueList>* list;
    value_internal::Box<TextList>* texts;
    value_internal::Box<ValueMap>* map;
    value_internal::Box<TextMap>* text_map;
    ValueObject* object;
  };

  void Init(ValueKind k) noexcept {
    kind_ = k;
    inline_size_ = 0;
    heap_ = false;
    tag_ = TextTag::kNone;
    data_.i = 0;
  }
  void InitText(ValueKind k, std::string_view text);
  static Value FromSigned(ValueKind k, int64_t v) {
    Value out;
    out.kind_ = k;
    out.data_.i = v;
    return out;
  }
  static Value FromUnsigned(ValueKind k, uint64_t v) {
    Value out;
    out.kind_ = k;
    out.data_.u = v;
    return out;
  }
  // Reads the member only once the kind is known, so no inactive member is ever loaded.
  template <class T, class S>
  std::optional<T> Get(ValueKind k, S Data::*member) const {
    if (kind_ != k) return std::nullopt;
    return static_cast<T>(data_.*member);
  }
  // In line: every read of a text or bytes goes through it, and a line's bytes are mostly inline
  // or a part of a read's buffer.
  [[gnu::always_inline]] std::string_view RawText() const {
    if (!heap_) return std::string_view(data_.inline_bytes, inline_size_);
    if (inline_size_ == kPartMark) return std::string_view(data_.part.data, data_.part.size);
    return BufferText();
  }
  std::string_view BufferText() const {
    return std::string_view(data_.buffer->data(), data_.buffer->size);
  }
  bool HasHeap() const { return heap_; }
  void CopyFrom(const Value& other) noexcept;
  void MoveFrom(Value& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.Init(ValueKind::kNull);
  }
  void Release() noexcept {
    if (heap_) ReleaseHeap();
  }
  void ReleaseHeap() noexcept;

  Data data_;
  ValueKind kind_;
  // Text and bytes held inline; with heap_, kPartMark when data_ holds a part of a buffer.
  uint8_t inline_size_;
  static constexpr uint8_t kPartMark = 0xff;
  bool heap_;            // data_ holds a counted pointer
  TextTag tag_;
};

static_assert(sizeof(Value) <= 32, "fq::Value must stay within 32 bytes");

// Values print like Go's %v of the same data; %T gives the Go type name of the kind.
template <>
struct GoFormatter<Value> {
  static void Format(std::string& out, const FormatSpec& spec, const Value& v) {
    v.Format(out, spec);
  }
  static std::string_view TypeName() { return "interface {}"; }
  static std::string_view DynamicTypeName(const Value& v) { return v.TypeName(); }
};
template <>
struct GoFormatter<ValueMap> {
  static void Format(std::string& out, const FormatSpec& spec, const ValueMap& m);
  static std::string_view TypeName() { return "map[string]interface {}"; }
};
template <>
struct GoFormatter<TextMap> {
  static void Format(std::string& out, const FormatSpec& spec, const TextMap& m);
  static std::string_view TypeName() { return "map[string]string"; }
};
template <>
struct GoFormatter<ValueList> {
  static void Format(std::string& out, const FormatSpec& spec, const ValueList& l);
  static std::string_view TypeName() { return "[]interface {}"; }
};

}  // namespace fq
