/*
 * Walks a record's fields through its RecordBase descriptor, reading or writing each one by
 * untyped pointer. ToMap is the recursive core behind RecordToValue and RecordToInterfaceMap: it
 * builds a dynamic map and adds to a running size as it goes. FlattenRecordToStringMap recurses
 * separately, because it produces text and can fail, and an error at any depth ends the whole
 * conversion. AssignPairsToRecord goes the other way, moving values from a map into fields and
 * using up the pairs it matches.
 */
#include "fq/codec/record_convert.h"

#include <algorithm>

#include "fq/base/format.h"

namespace fq::codec {
namespace {

// Prints a record through its descriptor so messages show it like any other value.
struct Printed {
  // Both pointers are borrowed, so a Printed must not outlive the record it shows.
  const RecordBase* d;
  const void* record;
  void GoFormat(std::string& out, const FormatSpec& spec) const { d->Print(out, spec, record); }
};

Error NotARecord(const Value& v) {
  return Errorf("given object should be struct however %T obtained", v);
}

const void* Member(const RecordBase::FieldInfo& f, const void* record) {
  // The accessor takes a mutable pointer, hence the cast; returning const void* keeps the
  // conversions that use this read-only.
  return f.access(const_cast<void*>(record));
}

// Sizes of converted values below the top level: numbers their width, text its reference
// width (top-level text bytes are counted separately), containers the sum of their contents.
int64_t ElemSize(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return 0;
    case ValueKind::kBool:
    case ValueKind::kInt8:
    case ValueKind::kUint8:
      return 1;
    case ValueKind::kInt16:
    case ValueKind::kUint16:
      return 2;
    case ValueKind::kInt32:
    case ValueKind::kUint32:
    case ValueKind::kFloat32:
      return 4;
    // The list itself adds nothing: two int32 values and a bool give 4 + 4 + 1 = 9, and an empty
    // list gives 0.
    case ValueKind::kList: {
      int64_t n = 0;
      for (const auto& e : *v.AsList()) n += ElemSize(e);
      return n;
    }
    case ValueKind::kMap: {
      int64_t n = 0;
      // Each entry adds a fixed string width for its key, whatever the key's length, plus the size
      // of its value.
      for (const auto& [k, e] : *v.AsMap())
        n += static_cast<int64_t>(sizeof(std::string)) + ElemSize(e);
      return n;
    }
    case ValueKind::kText:
    case ValueKind::kBytes:
    case ValueKind::kTagged:
      return static_cast<int64_t>(sizeof(std::string));
    default:
      return 8;
  }
}

// A map field becomes a flat list of key, value, ...; values that are maps stay maps, since
// records held in lists and maps arrive as maps too.
Value FlatList(const Value& v) {
  // {a: 1, b: 2} becomes [a, 1, b, 2]; a value that is not a map yields an empty list.
  ValueList out;
  if (const ValueMap* m = v.AsMap()) {
    out.reserve(m->size() * 2);
    for (const auto& [k, e] : *m) {
      out.emplace_back(k);
      out.push_back(e);
    }
  }
  return Value(std::move(out));
}

void ToMap(const RecordBase& d, const void* record, bool use_json_keys, bool omit_empty,
           std::span<const std::string> skip, ValueMap& out, int64_t& size) {
  for (const auto& f : d.fields()) {
    if (std::find(skip.begin(), skip.end(), f.name) != skip.end()) continue;
    const void* m = Member(f, record);
    // Only the characters are counted here; the field's fixed width is added in the default case
    // below, so a five-character text adds 5 and then f.width.
    if (f.kind == FieldKind::kText) size += static_cast<int64_t>(f.get(m).AsText()->size());
    if (omit_empty && f.is_empty(m)) continue;
    std::string key = f.name;
    // Fields without a usable JSON key fall back to the declared name, so they still appear in the
    // map.
    if (use_json_keys && !f.json_key.empty() && !(f.flags & kYamlOnly)) key = f.json_key;

    const RecordBase* nested = f.inline_record ? f.inline_record()
                               : f.record      ? f.record()
                                               : nullptr;
    if (nested != nullptr) {
      ValueMap sub;
      int64_t sub_size = static_cast<int64_t>(nested->record_size());
      // The skip list is not passed down: a name in it can drop a whole nested or inline record,
      // but not a single field inside one.
      ToMap(*nested, m, use_json_keys, omit_empty, {}, sub, sub_size);
      size += sub_size;
      if (f.flags & kInline) {
        for (const auto& [k, v] : sub) out.Set(k, v);
      } else {
        out.Set(key, Value(std::move(sub)));
      }
      continue;
    }
    Value v = f.get(m);
    switch (f.kind) {
      case FieldKind::kReference:
        // An absent reference stands for an empty record.
        if (v.IsNull()) v = Value(ValueMap{});
        size += ElemSize(v);
        break;
      case FieldKind::kMap:
        v = FlatList(v);
        size += ElemSize(v);
        break;
      case FieldKind::kList:
      case FieldKind::kAny:
        size += ElemSize(v);
        break;
      default:
        size += static_cast<int64_t>(f.width);
    }
    out.Set(key, std::move(v));
  }
}

}  // namespace

// Uses JSON keys, keeps empty fields and discards the size.
Value record_internal::RecordToValue(const RecordBase& d, const void* record) {
  ValueMap out;
  int64_t size = 0;
  ToMap(d, record, true, false, {}, out, size);
  return Value(std::move(out));
}

Result<TextMap> FlattenRecordToStringMap(const RecordBase& d, const void* record) {
  TextMap out;
  for (const auto& f : d.fields()) {
    if (f.flags & kYamlOnly) continue;  // declared as having no JSON form
    const void* m = Member(f, record);
    // Handled before the key check, since an inline record needs no JSON key of its own.
    if (f.inline_record) {
      auto sub = FlattenRecordToStringMap(*f.inline_record(), m);
      if (!sub) return sub.error();
      for (const auto& [k, v] : *sub) out.Set(k, v);
      continue;
    }
    // Tested before emptiness, so a missing key is an error even when the field is empty.
    if (f.json_key.empty()) {
      return Errorf("field %s of struct %v has no key in its JSON tag", f.name,
                    Printed{&d, record});
    }
    // An empty field is dropped before its kind is looked at, so an unsupported kind is refused
    // only when it holds something or has kAlwaysWrite.
    if (!(f.flags & kAlwaysWrite) && f.is_empty(m)) continue;
    switch (f.kind) {
      case FieldKind::kSigned:
        out.Set(f.json_key, Sprintf("%d", *f.get(m).WidenSigned()));
        break;
      case FieldKind::kUnsigned:
        out.Set(f.json_key, Sprintf("%d", *f.get(m).WidenUnsigned()));
        break;
      case FieldKind::kText:
        out.Set(f.json_key, std::string(*f.get(m).AsText()));
        break;
      case FieldKind::kRecord: {
        const RecordBase* nested = f.record();
        auto sub = FlattenRecordToStringMap(*nested, m);
        // The inner error is replaced by one naming this field, whereas an inline record's error
        // is passed on unchanged.
        if (!sub) {
          return Errorf("failed to flatten field %s of %v, nested object value was %#v", f.name,
                        Printed{&d, record}, Printed{nested, m});
        }
        // Prefixes build up as the recursion returns: key "c" under "b" under "a" ends as "a.b.c".
        for (const auto& [k, v] : *sub) out.Set(Sprintf("%s.%s", f.json_key, k), v);
        break;
      }
      default:
        return Errorf("field with type %s is not supported (field name was %s)", f.kind_name,
                      f.name);
    }
  }
  return out;
}

void AssignPairsToRecord(const RecordBase& d, void* record, ValueMap& pairs) {
  for (const auto& f : d.fields()) {
    if (f.json_key.empty() || (f.flags & kYamlOnly)) continue;
    if (f.kind == FieldKind::kRecord || f.inline_record) continue;  // filled by a second call
    Value* v = pairs.Find(f.json_key);
    if (v == nullptr) continue;
    f.set(f.access(record), *v);  // a value that does not convert leaves the field as it was
    // Erased only after the set, which still reads through v. If two fields share a key, the first
    // in descriptor order takes the pair.
    pairs.Erase(f.json_key);
  }
}

// Overload for dynamic values: it always returns the error and leaves the pairs untouched.
Result<void> AssignJSONKeyValuePairToStruct(const Value& target, ValueMap&) {
  return NotARecord(target);
}

RecordMap RecordToInterfaceMap(const RecordBase& d, const void* record, bool use_json_keys,
                               bool omit_empty, std::span<const std::string> skip) {
  RecordMap out;
  // The size starts at the record's own footprint, and ToMap adds to it; nested records are seeded
  // the same way.
  out.size = static_cast<int64_t>(d.record_size());
  ToMap(d, record, use_json_keys, omit_empty, skip, out.map, out.size);
  return out;
}

Result<RecordMap> FromStructToInterfaceMap(const Value& v, bool, bool,
                                           std::span<const std::string>) {
  return NotARecord(v);
}

}  // namespace fq::codec
