/*
 * Implements a dynamically typed value as a kind plus a union that holds scalars and short text in
 * place and points to counted heap storage for the rest. Copying a value copies its bytes and adds
 * a reference; ReleaseHeap drops one and frees the storage with the last. Readers share storage,
 * and the Mutable getters first detach it, so a write does not show in other values. Set, Append
 * and Erase go through those getters. Equality, deep copy, size and formatting switch on the kind
 * and recurse into containers.
 */
#include "fq/base/value.h"

#include <new>

namespace fq {

namespace value_internal {

// Puts the header and the bytes in one allocation, so a text costs one heap block and is freed in
// one step.
Buffer* Buffer::Make(std::string_view s) {
  void* mem = ::operator new(sizeof(Buffer) + s.size());
  auto* b = new (mem) Buffer();
  b->size = s.size();
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(b->data(), s.data(), s.size());
  return b;
}
// Mirrors the allocation: the object was built by placement new in raw memory, so the destructor
// call and the release of the memory are separate steps. Buffers from BytesToFill are laid out the
// same way and end here too.
void Buffer::Free(Buffer* b) {
  b->~Buffer();
  ::operator delete(b);
}

// Adds a reference count to a container, so that several values can point to the same one.
template <class T>
struct Box : Counted {
  explicit Box(T v) : value(std::move(v)) {}
  T value;
};

}  // namespace value_internal

using value_internal::Box;
using value_internal::Buffer;
using value_internal::Counted;

namespace {

// What a tag adds to a text: the name TypeName reports, and whether SizeEstimate counts its bytes.
struct TagInfo {
  std::string_view type_name;
  bool counts_size;
};

TagInfo InfoOf(TextTag tag) {
  switch (tag) {
    case TextTag::kStatType:
      return {"StatType", true};
    case TextTag::kItemSchema:
      return {"ItemSchema", false};
    // Untagged text leaves the switch and shares the plain string answer below.
    case TextTag::kNone:
      break;
  }
  return {"string", false};
}

// Returns a box that the caller alone holds, copying only when others share it. The copy is
// shallow: nested containers gain a reference and are detached in turn when they are changed
// themselves. The caller must store the result, since its reference to the old box may be gone.
template <class T>
Box<T>* Detach(Box<T>* box) {
  if (box->refs.load(std::memory_order_acquire) == 1) return box;
  auto* copy = new Box<T>(box->value);
  // The other holders may have let go since the count was read, so this can be the last reference
  // after all. Copying comes first, because the old box may not outlive this line.
  if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  return copy;
}

}  // namespace

// TypeName returns these names for the boolean and numeric kinds, so a change to one of them also
// shows there.
std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kText:
      return "text";
    case ValueKind::kBytes:
      return "bytes";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kInt8:
      return "int8";
    case ValueKind::kInt16:
      return "int16";
    case ValueKind::kInt32:
      return "int32";
    case ValueKind::kInt64:
      return "int64";
    case ValueKind::kInt:
      return "int";
    case ValueKind::kUint8:
      return "uint8";
    case ValueKind::kUint16:
      return "uint16";
    case ValueKind::kUint32:
      return "uint32";
    case ValueKind::kUint64:
      return "uint64";
    case ValueKind::kUint:
      return "uint";
    case ValueKind::kFloat32:
      return "float32";
    case ValueKind::kFloat64:
      return "float64";
    case ValueKind::kTextList:
      return "text list";
    case ValueKind::kList:
      return "list";
    case ValueKind::kMap:
      return "map";
    case ValueKind::kTextMap:
      return "text map";
    case ValueKind::kTagged:
      return "tagged text";
    case ValueKind::kObject:
      return "object";
  }
  return "unknown";
}

std::string_view TextTagTypeName(TextTag tag) { return InfoOf(tag).type_name; }
bool TextTagCountsSize(TextTag tag) { return InfoOf(tag).counts_size; }

// ---- ValueObject ---------------------------------------------------------------------------

void ValueObject::FormatValue(std::string& out, const FormatSpec&) const { out.append("{}"); }
// The defaults suit an object without named fields or a plain value form; a subclass overrides
// what it can offer.
std::optional<Value> ValueObject::Field(std::string_view) const { return std::nullopt; }
std::optional<Value> ValueObject::ToValue() const { return std::nullopt; }

// ---- construction --------------------------------------------------------------------------

void Value::InitText(ValueKind k, std::string_view text) {
  Init(k);
  // Text of up to kInlineCapacity bytes lives inside the value, with its length in inline_size_.
  // Anything longer goes to a buffer that keeps its own size.
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(data_.inline_bytes, text.data(), text.size());
    inline_size_ = static_cast<uint8_t>(text.size());
  } else {
    data_.buffer = Buffer::Make(text);
    // Set after the allocation, so that a value whose allocation throws does not claim storage it
    // never got.
    heap_ = true;
  }
}

// Even an empty list gets a box, which lets the getters follow the pointer once the kind is known.
// The other container constructors do the same.
Value::Value(ValueList list) {
  Init(ValueKind::kList);
  data_.list = new Box<ValueList>(std::move(list));
  heap_ = true;
}
Value::Value(ValueMap map) {
  Init(ValueKind::kMap);
  data_.map = new Box<ValueMap>(std::move(map));
  heap_ = true;
}
Value::Value(TextList list) {
  Init(ValueKind::kTextList);
  data_.texts = new Box<TextList>(std::move(list));
  heap_ = true;
}
Value::Value(TextMap map) {
  Init(ValueKind::kTextMap);
  data_.text_map = new Box<TextMap>(std::move(map));
  heap_ = true;
}

Value Value::Bytes(std::string_view bytes) {
  Value v;
  v.InitText(ValueKind::kBytes, bytes);
  return v;
}
Value Value::Bytes(std::span<const uint8_t> bytes) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Gives a value of the wanted size and, through data, the place to write its bytes. They are
// uninitialised: the caller must fill them before the value is read or shared.
Value Value::BytesToFill(size_t size, char** data) {
  void* mem = ::operator new(sizeof(Buffer) + size);
  auto* b = new (mem) Buffer();
  b->size = size;
  Value v;
  v.kind_ = ValueKind::kBytes;
  // The heap is used even for sizes that InitText would store inline, so the pointer handed out
  // leads into the buffer and not into this local value.
  v.heap_ = true;
  v.data_.buffer = b;
  *data = b->data();
  return v;
}
// Makes a bytes value that refers to a stretch of the owner's buffer instead of copying it. Short
// parts, inline owners, and owners that are neither bytes nor text fall back to a copy.
Value Value::BytesIn(const Value& owner, std::string_view part) {
  if (part.size() <= kInlineCapacity || !owner.heap_ ||
      (owner.kind_ != ValueKind::kBytes && owner.kind_ != ValueKind::kText)) {
    return Bytes(part);
  }
  const std::string_view whole = owner.RawText();
  // Compared as integers, because ordering pointers into unrelated storage gives no dependable
  // answer.
  const auto begin = reinterpret_cast<uintptr_t>(whole.data());
  const auto at = reinterpret_cast<uintptr_t>(part.data());
  // A part must lie wholly inside the owner. With 100 bytes at address 1000, a part of 20 at 1090
  // would end at 1110, past 1100, and is copied instead.
  if (at < begin || at + part.size() > begin + whole.size()) return Bytes(part);
  Value v;
  v.kind_ = ValueKind::kBytes;
  v.heap_ = true;
  // Tells a part from a value that covers its whole buffer; OverwriteBytes clears it when a part
  // becomes the whole.
  v.inline_size_ = kPartMark;
  v.data_.part.owner = owner.data_.buffer;  // the owner's buffer, or the buffer its part is in
  v.data_.part.data = part.data();
  v.data_.part.size = part.size();
  // Holds the entire buffer, so even a small part keeps a large owner's memory in use until the
  // part is released.
  v.data_.part.owner->refs.fetch_add(1, std::memory_order_relaxed);
  return v;
}

// Reuses the buffer in place of a new allocation. On false nothing has changed, and the caller has
// to build a new value.
bool Value::OverwriteBytes(std::string_view bytes) {
  if (kind_ != ValueKind::kBytes || !heap_ || bytes.size() <= kInlineCapacity) return false;
  // A part's owner stands where a buffer does: either way this is the buffer the bytes are in.
  Buffer* b = data_.buffer;
  if (b->refs.load(std::memory_order_acquire) != 1 || bytes.size() > b->size) return false;
  // The value holds the buffer alone, so no one else sees it change; a part becomes the
  // buffer's whole value, written from its start.
  std::memmove(b->data(), bytes.data(), bytes.size());
  // The size also serves as the limit of the next overwrite. After 40 bytes are written into a
  // buffer of 100, the next call accepts at most 40.
  b->size = bytes.size();
  inline_size_ = 0;
  return true;
}

Value Value::Tagged(TextTag tag, std::string_view text) {
  Value v;
  v.InitText(ValueKind::kTagged, text);
  v.tag_ = tag;
  return v;
}
Value Value::Object(std::unique_ptr<ValueObject> object) {
  Value v;
  // A null pointer gives a null value, so a value of kind object has an object behind it.
  if (!object) return v;
  v.kind_ = ValueKind::kObject;
  v.data_.object = object.release();
  // The new value is the sole holder, whatever count the object carried before.
  static_cast<Counted*>(v.data_.object)->refs.store(1, std::memory_order_relaxed);
  v.heap_ = true;
  return v;
}

// ---- storage -------------------------------------------------------------------------------

void Value::CopyFrom(const Value& other) noexcept {
  // Overwrites this value without releasing anything, so it must not hold a heap reference when
  // called; one held here would leak.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
  if (!heap_) return;
  const Counted* c = nullptr;
  switch (kind_) {
    // For a part of another buffer, the same slot holds the owner, so the reference goes to the
    // buffer that really contains the bytes.
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kTagged:
      c = data_.buffer;
      break;
    case ValueKind::kList:
      c = data_.list;
      break;
    case ValueKind::kTextList:
      c = data_.texts;
      break;
    case ValueKind::kMap:
      c = data_.map;
      break;
    case ValueKind::kTextMap:
      c = data_.text_map;
      break;
    case ValueKind::kObject:
      c = static_cast<const Counted*>(data_.object);
      break;
    default:
      return;
  }
  // Relaxed order is enough, since the source already holds a reference and the count cannot reach
  // zero meanwhile.
  c->refs.fetch_add(1, std::memory_order_relaxed);
}

// Call this only while heap_ is set: for an inline value the union holds the text itself, and its
// bytes would be taken for a pointer.
void Value::ReleaseHeap() noexcept {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire and release order makes the other holders' writes visible before the storage is
  // deleted.
  auto drop = [](const Counted* c) { return c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1; };
  switch (kind_) {
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kTagged:
      if (drop(data_.buffer)) Buffer::Free(data_.buffer);
      break;
    case ValueKind::kList:
      if (drop(data_.list)) delete data_.list;
      break;
    case ValueKind::kTextList:
      if (drop(data_.texts)) delete data_.texts;
      break;
    case ValueKind::kMap:
      if (drop(data_.map)) delete data_.map;
      break;
    case ValueKind::kTextMap:
      if (drop(data_.text_map)) delete data_.text_map;
      break;
    case ValueKind::kObject:
      if (drop(static_cast<const Counted*>(data_.object))) delete data_.object;
      break;
    default:
      break;
  }
  // The kind is left as it was and still names the released storage, so the value must be given
  // new contents before it is read again.
  heap_ = false;
}

// ---- getters -------------------------------------------------------------------------------

bool Value::IsSignedInteger() const {
  switch (kind_) {
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      return true;
    default:
      return false;
  }
}

bool Value::IsUnsignedInteger() const {
  switch (kind_) {
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      return true;
    default:
      return false;
  }
}

// The span borrows from this value. Short bytes lie inside the value object itself, so the span
// ends with the object even if a copy lives on.
std::optional<std::span<const uint8_t>> Value::AsBytes() const {
  if (kind_ != ValueKind::kBytes) return std::nullopt;
  auto t = RawText();
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

// These return null for another kind, without converting: a text list is not a list, nor a text
// map a map. The pointers are borrowed.
const ValueList* Value::AsList() const { return IsList() ? &data_.list->value : nullptr; }
const TextList* Value::AsTextList() const { return IsTextList() ? &data_.texts->value : nullptr; }
const ValueMap* Value::AsMap() const { return IsMap() ? &data_.map->value : nullptr; }
const TextMap* Value::AsTextMap() const { return IsTextMap() ? &data_.text_map->value : nullptr; }

// Fetch the pointer again after the value has been copied. The copy shares the box, and a write
// through the old pointer would show in both.
ValueList* Value::MutableList() {
  if (!IsList()) return nullptr;
  data_.list = Detach(data_.list);
  return &data_.list->value;
}
TextList* Value::MutableTextList() {
  if (!IsTextList()) return nullptr;
  data_.texts = Detach(data_.texts);
  return &data_.texts->value;
}
ValueMap* Value::MutableMap() {
  if (!IsMap()) return nullptr;
  data_.map = Detach(data_.map);
  return &data_.map->value;
}
TextMap* Value::MutableTextMap() {
  if (!IsTextMap()) return nullptr;
  data_.text_map = Detach(data_.text_map);
  return &data_.text_map->value;
}
ValueObject* Value::MutableObject() {
  if (!IsObject()) return nullptr;
  auto* counted = static_cast<Counted*>(data_.object);
  if (counted->refs.load(std::memory_order_acquire) != 1) {
    // Only the object knows its concrete type, so it copies itself. This happens before the old
    // reference is dropped, so a Clone that throws leaves the value as it was.
    ValueObject* copy = data_.object->Clone().release();
    static_cast<Counted*>(copy)->refs.store(1, std::memory_order_relaxed);
    // As in Detach, the other holders may have left in the meantime, and then this value must
    // delete the original.
    if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete data_.object;
    data_.object = copy;
  }
  return data_.object;
}

// ---- conveniences --------------------------------------------------------------------------

const Value* Value::Find(std::string_view key) const {
  // Null is returned both for a missing key and for a value that is not a map; text maps count as
  // the latter.
  const ValueMap* m = AsMap();
  return m == nullptr ? nullptr : m->Find(key);
}

bool Value::Set(std::string_view key, Value v) {
  // A null value turns into a map on its first Set. Other kinds that are not maps stay unchanged
  // and yield false.
  if (IsNull()) *this = Value(ValueMap());
  ValueMap* m = MutableMap();
  if (m == nullptr) return false;
  m->Set(key, std::move(v));
  return true;
}

bool Value::Erase(std::string_view key) {
  if (IsMap()) {
    // Looks before detaching: without this, erasing an absent key would copy a shared map for
    // nothing. The text map branch does the same.
    if (!AsMap()->Contains(key)) return false;
    return MutableMap()->Erase(key);
  }
  if (IsTextMap()) {
    if (!AsTextMap()->Contains(key)) return false;
    return MutableTextMap()->Erase(key);
  }
  return false;
}

const Value* Value::At(size_t i) const {
  const ValueList* l = AsList();
  return l == nullptr || i >= l->size() ? nullptr : &(*l)[i];
}

// Since v is a value of its own, appending a list to itself makes no cycle. For x = [1], v shares
// the box, x detaches from it, and the result is [1 [1]].
bool Value::Append(Value v) {
  if (IsNull()) *this = Value(ValueList());
  ValueList* l = MutableList();
  if (l == nullptr) return false;
  l->push_back(std::move(v));
  return true;
}

// Text is counted in bytes, not characters. Null, scalars and objects give 0.
size_t Value::Length() const {
  switch (kind_) {
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kTagged:
      return RawText().size();
    case ValueKind::kList:
      return data_.list->value.size();
    case ValueKind::kTextList:
      return data_.texts->value.size();
    case ValueKind::kMap:
      return data_.map->value.size();
    case ValueKind::kTextMap:
      return data_.text_map->value.size();
    default:
      return 0;
  }
}

// ---- whole-value operations ----------------------------------------------------------------

bool Value::operator==(const Value& other) const {
  // Kinds are compared without widening, so an int32 of 1 differs from an int64 of 1, and text
  // differs from bytes with the same content.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kTagged:
      if (tag_ != other.tag_) return false;
      [[fallthrough]];
    case ValueKind::kText:
    case ValueKind::kBytes:
      return RawText() == other.RawText();
    case ValueKind::kBool:
      return data_.b == other.data_.b;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      // Signed kinds use the same union storage, so comparing the unsigned view answers for them
      // too.
      return data_.u == other.data_.u;
    case ValueKind::kFloat32:
      // Compared as numbers: NaN differs from itself, and 0.0 equals -0.0.
      return data_.f == other.data_.f;
    case ValueKind::kFloat64:
      return data_.d == other.data_.d;
    case ValueKind::kList:
      // The pointer test spares a walk through shared storage. It also makes a list holding NaN
      // equal to its own plain copy, though not to a deep copy.
      return data_.list == other.data_.list || data_.list->value == other.data_.list->value;
    case ValueKind::kTextList:
      return data_.texts == other.data_.texts || data_.texts->value == other.data_.texts->value;
    case ValueKind::kMap:
      return data_.map == other.data_.map || data_.map->value == other.data_.map->value;
    case ValueKind::kTextMap:
      return data_.text_map == other.data_.text_map ||
             data_.text_map->value == other.data_.text_map->value;
    case ValueKind::kObject:
      return data_.object == other.data_.object || data_.object->Equals(*other.data_.object);
  }
  return false;
}

// Builds a value that shares no text buffer or container with this one, at any depth. The
// recursion has no limit of its own; utils::DeepCopy stops at a fixed depth for lists and maps.
Value Value::DeepCopy() const {
  switch (kind_) {
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kTagged: {
      // Inline text has nothing to share, so the plain copy is already deep.
      if (!heap_) return *this;
      Value v;
      // Copies just the bytes in view, so a deep copy of a part no longer keeps the owner's buffer
      // alive.
      v.InitText(kind_, RawText());
      // InitText is given the kind but not the tag, which would otherwise be lost on tagged text.
      v.tag_ = tag_;
      return v;
    }
    case ValueKind::kList: {
      ValueList copy;
      copy.reserve(data_.list->value.size());
      for (const Value& e : data_.list->value) copy.push_back(e.DeepCopy());
      return Value(std::move(copy));
    }
    case ValueKind::kTextList:
      return Value(TextList(data_.texts->value));
    case ValueKind::kMap: {
      ValueMap::Entries entries;
      entries.reserve(data_.map->value.size());
      for (const auto& [k, v] : data_.map->value) entries.emplace_back(k, v.DeepCopy());
      return Value(ValueMap(std::move(entries)));
    }
    case ValueKind::kTextMap:
      return Value(TextMap(data_.text_map->value));
    case ValueKind::kObject:
      // How deep this goes is up to the object's Clone.
      return Object(data_.object->Clone());
    default:
      return *this;
  }
}

// Adds up payload bytes without any container overhead. The map {"a": int32, "bc": "xyz"} counts 1
// + 4 + 2 + 3 = 10. Storage shared by several elements is counted at each of them.
int64_t Value::SizeEstimate() const {
  switch (kind_) {
    case ValueKind::kText:
    case ValueKind::kBytes:
      return static_cast<int64_t>(RawText().size());
    case ValueKind::kTagged:
      // Whether tagged text counts depends on its tag: a StatType adds its length, an ItemSchema
      // nothing.
      return TextTagCountsSize(tag_) ? static_cast<int64_t>(RawText().size()) : 0;
    case ValueKind::kUint8:
      return 1;
    case ValueKind::kInt16:
    case ValueKind::kUint16:
      return 2;
    case ValueKind::kInt32:
    case ValueKind::kUint32:
    case ValueKind::kFloat32:
      return 4;
    case ValueKind::kInt64:
    case ValueKind::kUint64:
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kFloat64:
      return 8;
    case ValueKind::kList: {
      int64_t n = 0;
      for (const Value& e : data_.list->value) n += e.SizeEstimate();
      return n;
    }
    case ValueKind::kTextList: {
      int64_t n = 0;
      for (const auto& s : data_.texts->value) n += static_cast<int64_t>(s.size());
      return n;
    }
    case ValueKind::kMap: {
      int64_t n = 0;
      for (const auto& [k, v] : data_.map->value)
        n += static_cast<int64_t>(k.size()) + v.SizeEstimate();
      return n;
    }
    case ValueKind::kTextMap: {
      int64_t n = 0;
      for (const auto& [k, v] : data_.text_map->value)
        n += static_cast<int64_t>(k.size() + v.size());
      return n;
    }
    case ValueKind::kObject:
      return data_.object->SizeEstimate();
    default:  // nothing, booleans and int8 count nothing
      return 0;
  }
}

// Uses Go's spelling of the types. Format hands the result to the formatters of integers and
// tagged text, so these names can reach printed output.
std::string_view Value::TypeName() const {
  switch (kind_) {
    case ValueKind::kNull:
      return "<nil>";
    case ValueKind::kText:
      return "string";
    case ValueKind::kBytes:
      return "[]uint8";
    case ValueKind::kTextList:
      return "[]string";
    case ValueKind::kList:
      return "[]interface {}";
    case ValueKind::kMap:
      return "map[string]interface {}";
    case ValueKind::kTextMap:
      return "map[string]string";
    case ValueKind::kTagged:
      return TextTagTypeName(tag_);
    case ValueKind::kObject:
      return data_.object->TypeName();
    default:
      return ValueKindName(kind_);  // the numeric and bool kinds carry Go's names
  }
}

void Value::Format(std::string& out, const FormatSpec& outer) const {
  using namespace fmt_internal;
  // Handled before plus is cleared below, since an object needs the caller's spec unchanged.
  if (kind_ == ValueKind::kObject) {
    data_.object->FormatValue(out, outer);  // records may print field names for %+v
    return;
  }
  // %+v asks for field names; as in Go, it puts no sign on numbers.
  FormatSpec spec = outer;
  // Cleared for the verb v alone; with other verbs the plus flag is passed on.
  if (spec.verb == 'v') spec.plus = false;
  switch (kind_) {
    case ValueKind::kNull:
      FormatNil(out, spec);
      return;
    case ValueKind::kText:
      FormatText(out, spec, RawText());
      return;
    case ValueKind::kTagged:
      FormatText(out, spec, RawText(), TypeName());
      return;
    case ValueKind::kBytes:
      FormatBytes(out, spec, *AsBytes());
      return;
    case ValueKind::kBool:
      FormatBool(out, spec, data_.b);
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      FormatSigned(out, spec, data_.i, TypeName());
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      FormatUnsigned(out, spec, data_.u, TypeName());
      return;
    case ValueKind::kFloat32:
      FormatFloat(out, spec, data_.f, 32, "float32");
      return;
    case ValueKind::kFloat64:
      FormatFloat(out, spec, data_.d, 64, "float64");
      return;
    case ValueKind::kTextList:
      FormatSequence(out, spec, data_.texts->value);
      return;
    case ValueKind::kList:
      // Lists and maps receive the caller's spec, not the reduced one, so that objects nested in
      // them still see plus. Numbers inside drop it again in their own Format call.
      GoFormatter<ValueList>::Format(out, outer, data_.list->value);
      return;
    case ValueKind::kMap:
      GoFormatter<ValueMap>::Format(out, outer, data_.map->value);
      return;
    case ValueKind::kTextMap:
      // Holds nothing but text, so no nested object could need the plus flag.
      GoFormatter<TextMap>::Format(out, spec, data_.text_map->value);
      return;
    case ValueKind::kObject:
      data_.object->FormatValue(out, spec);
      return;
  }
}

std::string Value::String() const {
  std::string out;
  Format(out, FormatSpec{});
  return out;
}

namespace {
// Prints entries in the order the map yields them and does no sorting itself. Keys and values
// share one spec: a = 1 and b = "x" come out as map[a:1 b:x].
template <class M>
void FormatSortedMap(std::string& out, const FormatSpec& spec, const M& m) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    fmt_internal::FormatText(out, spec, k);
    out.push_back(':');
    fmt_internal::FormatOne(out, spec, v);
  }
  out.push_back(']');
}
}  // namespace

void GoFormatter<ValueMap>::Format(std::string& out, const FormatSpec& spec, const ValueMap& m) {
  FormatSortedMap(out, spec, m);
}
void GoFormatter<TextMap>::Format(std::string& out, const FormatSpec& spec, const TextMap& m) {
  FormatSortedMap(out, spec, m);
}
// Elements format themselves by their own kind, separated by single spaces; an empty list prints
// as [].
void GoFormatter<ValueList>::Format(std::string& out, const FormatSpec& spec, const ValueList& l) {
  out.push_back('[');
  bool first = true;
  for (const Value& v : l) {
    if (!first) out.push_back(' ');
    first = false;
    v.Format(out, spec);
  }
  out.push_back(']');
}

}  // namespace fq
