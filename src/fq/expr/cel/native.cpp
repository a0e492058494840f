/*
 * Converts fq::Value data to Val: scalars at once, lists and maps as a pointer plus a table of
 * functions that reads them on demand. Those functions convert elements through TextElem or
 * ValueElem, and ValueElem calls FromValue again, so nested data is converted only when it is
 * reached.
 */
#include "fq/expr/cel/native.h"

namespace fq::expr::cel {
namespace {

template <class List, Val (*kElem)(const typename List::value_type&)>
const NativeOps* ListOps() {
  // One static table per instantiation, so its address stays valid for all lists of that type. The
  // entries are positional; the two null ones are the map operations.
  static const NativeOps ops{
      [](const void* self) { return static_cast<const List*>(self)->size(); },
      [](const void* self, size_t i) { return kElem((*static_cast<const List*>(self))[i]); },
      nullptr,
      nullptr,
  };
  return &ops;
}

template <class Map, Val (*kElem)(const typename Map::mapped_type&)>
const NativeOps* MapOps() {
  static const NativeOps ops{
      [](const void* self) { return static_cast<const Map*>(self)->size(); },
      nullptr,
      [](const void* self, const Val& key, Val* out) {
        std::string_view k;
        // A key that KeyText cannot turn into text counts as not found, not as an error.
        if (!KeyText(key, &k)) return false;
        const auto* v = static_cast<const Map*>(self)->Find(k);
        if (v == nullptr) return false;
        *out = kElem(*v);
        return true;
      },
      [](const void* self, void* ctx, bool (*fn)(void*, const Val&, const Val&)) {
        for (const auto& [k, v] : *static_cast<const Map*>(self)) {
          // A false from the callback ends the iteration early.
          if (!fn(ctx, Val::StringRef(k), kElem(v))) return;
        }
      },
  };
  return &ops;
}

Val TextElem(const std::string& s) { return Val::StringRef(s); }
Val ValueElem(const fq::Value& v) { return FromValue(v); }

}  // namespace

Val FromMap(const fq::ValueMap& m) { return Val::NativeMap(&m, MapOps<fq::ValueMap, ValueElem>()); }

Val FromValue(const fq::Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return Val::Null();
    case ValueKind::kText:
      return Val::StringRef(*v.AsText());
    case ValueKind::kBytes:
      return Val::BytesRef(*v.AsBytesView());
    case ValueKind::kBool:
      return Val::Bool(*v.AsBool());
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      return Val::Int(*v.WidenSigned());
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      return Val::Uint(*v.WidenUnsigned());
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return Val::Double(*v.WidenFloat());
    case ValueKind::kTextList:
      return Val::NativeList(v.AsTextList(), ListOps<fq::TextList, TextElem>());
    case ValueKind::kList:
      return Val::NativeList(v.AsList(), ListOps<fq::ValueList, ValueElem>());
    case ValueKind::kMap:
      return Val::NativeMap(v.AsMap(), MapOps<fq::ValueMap, ValueElem>());
    case ValueKind::kTextMap:
      return Val::NativeMap(v.AsTextMap(), MapOps<fq::TextMap, TextElem>());
    case ValueKind::kTagged:
      return Val::StringRef(*v.AsTagged(v.Tag()));
    // plain is a local that dies on return, and FromValue would borrow from it, so Detached has to
    // run first to make the result own its data.
    case ValueKind::kObject: {
      auto plain = v.AsObject()->ToValue();
      if (!plain) return Val::Errf("unsupported type for CEL: %s", v.TypeName());
      return FromValue(*plain).Detached();
    }
  }
  // Reached by value kinds that have no case above.
  return Val::Errf("unsupported type for CEL: %s", v.TypeName());
}

}  // namespace fq::expr::cel
