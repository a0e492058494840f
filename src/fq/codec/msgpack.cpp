/*
 * Converts Value trees to MessagePack and back. Encode writes a form that keeps the kind of each
 * value: kinds plain MessagePack cannot tell apart, such as int8 or a text list, travel as
 * extensions whose payload is itself MessagePack, and Reader restores them. EncodeWire writes a
 * one-way plain form and hands the kinds it has no case for to Encode. The public functions add
 * the handling of failure: the appenders cut the output back, and ReadMsgPack moves the caller's
 * view only on success. The shared state is the registry of object decoders, guarded by a mutex; a
 * type must be registered before its objects can be decoded.
 */
#include "fq/codec/msgpack.h"

#include <msgpuck.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "fq/base/format.h"

namespace fq::codec {

namespace {

// Extension type codes. They are part of the wire form: never renumber, only add.
enum Ext : int8_t {
  kExtInt8 = 1,
  kExtInt16 = 2,
  kExtInt32 = 3,
  // Int64 has no code because it is written as a plain integer; this code is what keeps an Int
  // apart from it.
  kExtInt = 4,
  kExtUint8 = 5,
  kExtUint16 = 6,
  kExtUint32 = 7,
  // Unlike int64, uint64 needs a code: Reader turns plain integers into int64 and refuses those
  // above INT64_MAX.
  kExtUint64 = 8,
  kExtUint = 9,
  kExtTextList = 10,
  kExtTextMap = 11,
  kExtTagged = 12,
  kExtObject = 13,
};

// Bounds the recursion of both encoders and of Reader, so that deep nesting ends in an error and
// not in an exhausted stack. The top value has depth 0 and the test is "greater than", so depth
// 1000 still passes and 1001 fails.
constexpr int kMaxDepth = 1000;

// Grows `out` by n bytes and lets `encode` write straight into them. n must be exactly what
// `encode` writes: a smaller n makes it write past the end, a larger one leaves zero bytes in the
// message. That is why each mp_sizeof_ call is paired with the mp_encode_ call of the same type
// and argument.
template <class F>
void Put(std::string& out, size_t n, F encode) {
  size_t at = out.size();
  out.resize(at + n);
  encode(out.data() + at);
}

// Takes the shortest form: 100 is the single byte 64, 200 becomes cc c8.
void PutUint(std::string& out, uint64_t v) {
  Put(out, mp_sizeof_uint(v), [&](char* p) { mp_encode_uint(p, v); });
}
// msgpuck's signed encoder is for negative numbers only, so the others go out in the unsigned
// form: 5 is 05, -5 is fb. Reader must therefore accept both MP_UINT and MP_INT for an int64.
void PutInt(std::string& out, int64_t v) {
  if (v >= 0) {
    PutUint(out, static_cast<uint64_t>(v));
  } else {
    Put(out, mp_sizeof_int(v), [&](char* p) { mp_encode_int(p, v); });
  }
}
void PutStr(std::string& out, std::string_view s) {
  Put(out, mp_sizeof_str(static_cast<uint32_t>(s.size())),
      [&](char* p) { mp_encode_str(p, s.data(), static_cast<uint32_t>(s.size())); });
}

// Writes the size, big-endian where it has bytes of its own, and then the type. Payloads of 1, 2,
// 4, 8 or 16 bytes have a first byte that implies the size; the rest, the empty one included, take
// the narrowest length field. With type 10, 3 bytes give c7 03 0a and 300 bytes give c8 01 2c 0a.
// ReadExt is the counterpart and must change with it.
void PutExtHeader(std::string& out, int8_t type, size_t len) {
  auto byte = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  switch (len) {
    case 1:
      byte(0xd4);
      break;
    case 2:
      byte(0xd5);
      break;
    case 4:
      byte(0xd6);
      break;
    case 8:
      byte(0xd7);
      break;
    case 16:
      byte(0xd8);
      break;
    default:
      if (len < 0x100) {
        byte(0xc7);
        byte(static_cast<unsigned>(len));
      } else if (len < 0x10000) {
        byte(0xc8);
        byte(static_cast<unsigned>(len >> 8));
        byte(static_cast<unsigned>(len & 0xFF));
      } else {
        byte(0xc9);
        for (int shift = 24; shift >= 0; shift -= 8)
          byte(static_cast<unsigned>((len >> shift) & 0xFF));
      }
  }
  byte(static_cast<uint8_t>(type));
}

void PutExt(std::string& out, int8_t type, std::string_view payload) {
  PutExtHeader(out, type, payload.size());
  out.append(payload);
}

// Must be held for every access to Registry(). Both are function-local statics, built on first
// use, so registering from another file's static initializer works whatever the initialization
// order.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// std::less<> lets the decoder look a name up by string_view, without building a std::string.
std::map<std::string, MsgPackObjectDecoder, std::less<>>& Registry() {
  static std::map<std::string, MsgPackObjectDecoder, std::less<>> r;
  return r;
}

// Appends `v` to `out`. A failure deep inside a container leaves the headers and elements already
// written, so the public callers have to cut `out` back or drop it.
Result<void> Encode(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) return Errorf("msgpack: value nested deeper than %d levels", kMaxDepth);
  switch (v.Kind()) {
    case ValueKind::kNull:
      out.push_back(static_cast<char>(0xc0));
      return Ok();
    case ValueKind::kBool:
      out.push_back(static_cast<char>(*v.AsBool() ? 0xc3 : 0xc2));
      return Ok();
    case ValueKind::kInt64:
      PutInt(out, *v.AsInt64());
      return Ok();
    case ValueKind::kFloat32:
      // A float takes 5 bytes whatever its value, so any argument gives the right size. It isn't
      // widened here, which keeps it apart from a float64 when read back.
      Put(out, mp_sizeof_float(0), [&](char* p) { mp_encode_float(p, *v.AsFloat32()); });
      return Ok();
    case ValueKind::kFloat64:
      Put(out, mp_sizeof_double(0), [&](char* p) { mp_encode_double(p, *v.AsFloat64()); });
      return Ok();
    case ValueKind::kText:
      PutStr(out, *v.AsText());
      return Ok();
    case ValueKind::kBytes: {
      // Bytes use the bin type and text the str type; Reader tells the two kinds apart by this
      // alone.
      auto b = *v.AsBytesView();
      Put(out, mp_sizeof_bin(static_cast<uint32_t>(b.size())),
          [&](char* p) { mp_encode_bin(p, b.data(), static_cast<uint32_t>(b.size())); });
      return Ok();
    }
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt: {
      // Indexed by distance from kInt8, so ValueKind must keep kInt8, kInt16 and kInt32 adjacent
      // and in this order. kInt is handled apart and may stand anywhere in the enum.
      static constexpr int8_t kCodes[] = {kExtInt8, kExtInt16, kExtInt32};
      int8_t code = kExtInt;
      if (v.Kind() != ValueKind::kInt) {
        code = kCodes[static_cast<int>(v.Kind()) - static_cast<int>(ValueKind::kInt8)];
      }
      // The payload is the shortest integer, not one of the kind's width; the code alone carries
      // the kind. Int8 5 becomes d4 01 05, and Int16 -300 becomes c7 03 02 d1 fe d4.
      std::string payload;
      PutInt(payload, *v.WidenSigned());
      PutExt(out, code, payload);
      return Ok();
    }
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint: {
      // Here all five unsigned kinds must be adjacent in ValueKind, in the order of this table.
      static constexpr int8_t kCodes[] = {kExtUint8, kExtUint16, kExtUint32, kExtUint64, kExtUint};
      int8_t code = kCodes[static_cast<int>(v.Kind()) - static_cast<int>(ValueKind::kUint8)];
      std::string payload;
      PutUint(payload, *v.WidenUnsigned());
      PutExt(out, code, payload);
      return Ok();
    }
    case ValueKind::kTextList: {
      const auto& list = *v.AsTextList();
      // Built apart from `out` because the extension header, which comes first, needs the finished
      // size. Without the extension the list would read back as a plain list of texts.
      std::string payload;
      Put(payload, mp_sizeof_array(static_cast<uint32_t>(list.size())),
          [&](char* p) { mp_encode_array(p, static_cast<uint32_t>(list.size())); });
      for (const auto& s : list) PutStr(payload, s);
      PutExt(out, kExtTextList, payload);
      return Ok();
    }
    case ValueKind::kTextMap: {
      const auto& m = *v.AsTextMap();
      std::string payload;
      Put(payload, mp_sizeof_map(static_cast<uint32_t>(m.size())),
          [&](char* p) { mp_encode_map(p, static_cast<uint32_t>(m.size())); });
      for (const auto& [k, s] : m) {
        PutStr(payload, k);
        PutStr(payload, s);
      }
      PutExt(out, kExtTextMap, payload);
      return Ok();
    }
    case ValueKind::kTagged: {
      // Two values back to back, with no array header around them: tag 3 with the text "ab" gives
      // the payload 03 a2 61 62, and the whole is d6 0c 03 a2 61 62.
      std::string payload;
      PutUint(payload, static_cast<uint64_t>(v.Tag()));
      PutStr(payload, *v.AsTagged(v.Tag()));
      PutExt(out, kExtTagged, payload);
      return Ok();
    }
    case ValueKind::kList: {
      const auto& list = *v.AsList();
      Put(out, mp_sizeof_array(static_cast<uint32_t>(list.size())),
          [&](char* p) { mp_encode_array(p, static_cast<uint32_t>(list.size())); });
      for (const auto& e : list) {
        if (auto r = Encode(out, e, depth + 1); !r) return r;
      }
      return Ok();
    }
    case ValueKind::kMap: {
      const auto& m = *v.AsMap();
      Put(out, mp_sizeof_map(static_cast<uint32_t>(m.size())),
          [&](char* p) { mp_encode_map(p, static_cast<uint32_t>(m.size())); });
      for (const auto& [k, e] : m) {
        PutStr(out, k);
        if (auto r = Encode(out, e, depth + 1); !r) return r;
      }
      return Ok();
    }
    case ValueKind::kObject: {
      const ValueObject* obj = v.AsObject();
      auto plain = obj->ToValue();
      if (!plain) return Errorf("msgpack: cannot encode a value of type %s", obj->TypeName());
      // The payload is the type name followed by the plain form; the name picks the decoder on
      // reading. The plain form counts as one level deeper, so objects whose plain form is again
      // an object also run into the depth limit.
      std::string payload;
      PutStr(payload, obj->TypeName());
      if (auto r = Encode(payload, *plain, depth + 1); !r) return r;
      PutExt(out, kExtObject, payload);
      return Ok();
    }
  }
  return Ok();
}

// ---- decoding ------------------------------------------------------------------------------

// mp_check counts the elements still to come in an int, so container sizes near 2^31 wrap it
// and it passes truncated input: every header and length is checked again here against `end`,
// and no reservation exceeds what the remaining bytes can hold.
class Reader {
 public:
  // Decodes the value at `p` and moves `p` past it; containers read their elements through the
  // same `p`. After an error `p` may stand anywhere within the data, so callers must not go on
  // from it.
  Result<Value> Read(const char*& p, const char* end, int depth) {
    if (depth > kMaxDepth) return Errorf("msgpack: value nested deeper than %d levels", kMaxDepth);
    if (p >= end) return Truncated();
    const mp_type type = mp_typeof(*p);
    // For an array or map only the header is checked, since each element is checked when its turn
    // comes; running mp_check over the whole container at every level would scan nested data again
    // and again. Extensions are left to ReadExt, and everything else must lie wholly within the
    // buffer before the unchecked mp_decode_ calls below.
    if (type == MP_ARRAY ? mp_check_array(p, end) > 0
        : type == MP_MAP ? mp_check_map(p, end) > 0
                         : type != MP_EXT && !CheckOne(p, end)) {
      return Truncated();
    }
    switch (type) {
      case MP_NIL:
        mp_decode_nil(&p);
        return Value();
      case MP_BOOL:
        return Value(mp_decode_bool(&p));
      case MP_UINT: {
        uint64_t u = mp_decode_uint(&p);
        // Refused because the cast would turn it negative: 2^63 would become INT64_MIN.
        if (u > static_cast<uint64_t>(INT64_MAX)) {
          return Errorf("msgpack: integer %d out of the int64 range", u);
        }
        return Value::Int64(static_cast<int64_t>(u));
      }
      case MP_INT:
        return Value::Int64(mp_decode_int(&p));
      case MP_FLOAT:
        return Value(mp_decode_float(&p));
      case MP_DOUBLE:
        return Value(mp_decode_double(&p));
      case MP_STR: {
        uint32_t len = 0;
        const char* s = mp_decode_str(&p, &len);
        return Value(std::string_view(s, len));
      }
      case MP_BIN: {
        uint32_t len = 0;
        const char* s = mp_decode_bin(&p, &len);
        return Value::Bytes(std::string_view(s, len));
      }
      case MP_ARRAY: {
        uint32_t n = mp_decode_array(&p);
        ValueList list;
        // The count comes from the data and can be far too large. An element takes at least one
        // byte, so a header claiming 4 billion elements with 10 bytes behind it reserves room for
        // 10, and the loop then fails once the bytes run out.
        list.reserve(std::min<size_t>(n, static_cast<size_t>(end - p)));
        for (uint32_t i = 0; i < n; ++i) {
          auto e = Read(p, end, depth + 1);
          if (!e) return e.error();
          list.push_back(std::move(*e));
        }
        return Value(std::move(list));
      }
      case MP_MAP: {
        uint32_t n = mp_decode_map(&p);
        ValueMap::Entries entries;
        // Halved because an entry needs at least one byte for its key and one for its value.
        entries.reserve(std::min<size_t>(n, static_cast<size_t>(end - p) / 2));
        for (uint32_t i = 0; i < n; ++i) {
          // Keys don't go through Read, so they need their own checks, in this order: mp_typeof
          // looks at *p, and mp_decode_str trusts the length it finds.
          if (p >= end) return Truncated();
          if (mp_typeof(*p) != MP_STR) return Errorf("msgpack: map key is not a string");
          if (!CheckOne(p, end)) return Truncated();
          uint32_t len = 0;
          const char* k = mp_decode_str(&p, &len);
          auto e = Read(p, end, depth + 1);
          if (!e) return e.error();
          entries.emplace_back(std::string(k, len), std::move(*e));
        }
        // Must come before the entries are moved into the map. Text maps are decoded by way of
        // this case too, so a repeated key is refused there as well.
        if (!SortedUnique(entries)) return Errorf("msgpack: map repeats a key");
        return Value(ValueMap(std::move(entries)));
      }
      case MP_EXT:
        return ReadExt(p, end, depth);
    }
    return Errorf("msgpack: unknown type byte 0x%02x", static_cast<uint8_t>(*p));
  }

 private:
  static Error Truncated() { return Errorf("msgpack: malformed or truncated data"); }
  // One scalar (or string) starting at p lies within the buffer.
  static bool CheckOne(const char* p, const char* end) {
    // mp_check advances the pointer it is given; the copy leaves `p` on the first byte, ready for
    // decoding.
    const char* q = p;
    return mp_check(&q, end) == 0;
  }
  // Sorts views of the keys and leaves `entries` in the order read. Equal keys end up side by
  // side: b, a, b sorts to a, b, b and gives false.
  static bool SortedUnique(ValueMap::Entries& entries) {
    std::vector<std::string_view> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }

  // Extension headers are checked here with their bounds: mp_check does not reject every
  // malformed one (0xc1, the never-used byte, passes it).
  Result<Value> ReadExt(const char*& p, const char* end, int depth) {
    auto malformed = [] { return Errorf("msgpack: malformed extension"); };
    const char* q = p;
    // Reads n bytes as one big-endian number, so 01 2c gives 300. It compares n with the bytes
    // left instead of computing q + n, which could point beyond the buffer.
    auto take = [&](size_t n, uint64_t& out) {
      if (static_cast<size_t>(end - q) < n) return false;
      out = 0;
      for (size_t i = 0; i < n; ++i) out = (out << 8) | static_cast<uint8_t>(*q++);
      return true;
    };
    uint64_t c = 0;
    if (!take(1, c)) return malformed();
    uint64_t len = 0;
    switch (c) {
      case 0xd4:
        len = 1;
        break;
      case 0xd5:
        len = 2;
        break;
      case 0xd6:
        len = 4;
        break;
      case 0xd7:
        len = 8;
        break;
      case 0xd8:
        len = 16;
        break;
      case 0xc7:
        if (!take(1, len)) return malformed();
        break;
      case 0xc8:
        if (!take(2, len)) return malformed();
        break;
      case 0xc9:
        if (!take(4, len)) return malformed();
        break;
      default:
        // The byte 0xc1 ends up here, as msgpuck classes it as an extension.
        return malformed();
    }
    uint64_t type = 0;
    // The type byte must be taken first, so that end - q counts payload bytes only.
    if (!take(1, type) || static_cast<uint64_t>(end - q) < len) return malformed();
    std::string_view payload(q, len);
    // Moves past the extension before its payload is looked at. The payload is then decoded within
    // its own bounds, and reading resumes after it however it is laid out.
    p = q + len;
    return DecodeExt(static_cast<int8_t>(static_cast<uint8_t>(type)), payload, depth);
  }

  // Accepts a payload holding exactly one value. mp_check leaves q behind that value, so q != qend
  // catches extra bytes: 05 05 is refused although it starts with a good integer. Reading at depth
  // + 1 makes extensions nested in extensions count towards the limit.
  Result<Value> DecodePayload(std::string_view payload, int depth) {
    const char* q = payload.data();
    const char* qend = q + payload.size();
    if (q == qend || mp_check(&q, qend) != 0 || q != qend) {
      return Errorf("msgpack: malformed extension payload");
    }
    q = payload.data();
    return Read(q, qend, depth + 1);
  }

  Result<Value> DecodeExt(int8_t type, std::string_view payload, int depth) {
    switch (type) {
      case kExtInt8:
      case kExtInt16:
      case kExtInt32:
      case kExtInt: {
        auto v = DecodePayload(payload, depth);
        if (!v) return v.error();
        auto i = v->AsInt64();
        if (!i) return Errorf("msgpack: malformed integer extension");
        // A break leaves only this inner switch and lands on the range error below. The test comes
        // before the narrowing cast: an Int8 extension holding 200 is an error and not -56.
        switch (type) {
          case kExtInt8:
            if (*i < INT8_MIN || *i > INT8_MAX) break;
            return Value::Int8(static_cast<int8_t>(*i));
          case kExtInt16:
            if (*i < INT16_MIN || *i > INT16_MAX) break;
            return Value::Int16(static_cast<int16_t>(*i));
          case kExtInt32:
            if (*i < INT32_MIN || *i > INT32_MAX) break;
            return Value::Int32(static_cast<int32_t>(*i));
          default:
            return Value::Int(*i);
        }
        return Errorf("msgpack: integer %d out of range for its kind", *i);
      }
      case kExtUint8:
      case kExtUint16:
      case kExtUint32:
      case kExtUint64:
      case kExtUint: {
        // Decoded directly and not through DecodePayload, because Read refuses integers above
        // INT64_MAX, which are valid for Uint64 and Uint. The test for an empty payload comes
        // first, since mp_typeof reads its first byte.
        const char* q = payload.data();
        const char* qend = q + payload.size();
        if (q == qend || mp_check(&q, qend) != 0 || q != qend ||
            mp_typeof(*payload.data()) != MP_UINT) {
          return Errorf("msgpack: malformed unsigned extension");
        }
        q = payload.data();
        uint64_t u = mp_decode_uint(&q);
        switch (type) {
          case kExtUint8:
            if (u > UINT8_MAX) break;
            return Value::Uint8(static_cast<uint8_t>(u));
          case kExtUint16:
            if (u > UINT16_MAX) break;
            return Value::Uint16(static_cast<uint16_t>(u));
          case kExtUint32:
            if (u > UINT32_MAX) break;
            return Value::Uint32(static_cast<uint32_t>(u));
          case kExtUint64:
            return Value::Uint64(u);
          default:
            return Value::Uint(u);
        }
        return Errorf("msgpack: integer %d out of range for its kind", u);
      }
      case kExtTextList: {
        auto v = DecodePayload(payload, depth);
        if (!v) return v.error();
        // The payload was read as an ordinary array; it counts as a text list only if every
        // element is text.
        const ValueList* list = v->AsList();
        if (list == nullptr) return Errorf("msgpack: malformed text list");
        TextList out;
        out.reserve(list->size());
        for (const auto& e : *list) {
          auto s = e.AsText();
          if (!s) return Errorf("msgpack: malformed text list");
          out.emplace_back(*s);
        }
        return Value(std::move(out));
      }
      case kExtTextMap: {
        auto v = DecodePayload(payload, depth);
        if (!v) return v.error();
        const ValueMap* m = v->AsMap();
        if (m == nullptr) return Errorf("msgpack: malformed text map");
        TextMap::Entries out;
        out.reserve(m->size());
        for (const auto& [k, e] : *m) {
          auto s = e.AsText();
          if (!s) return Errorf("msgpack: malformed text map");
          out.emplace_back(k, std::string(*s));
        }
        return Value(TextMap(std::move(out)));
      }
      case kExtTagged: {
        const char* q = payload.data();
        const char* qend = q + payload.size();
        if (q == qend || mp_check(&q, qend) != 0 || mp_typeof(*payload.data()) != MP_UINT) {
          return Errorf("msgpack: malformed tagged text");
        }
        // The first check stopped behind the tag, so this is where the text begins. The second
        // check must end exactly at qend; together they make the two unchecked decodes below stay
        // inside the payload.
        const char* text_start = q;
        if (q == qend || mp_check(&q, qend) != 0 || q != qend || mp_typeof(*text_start) != MP_STR) {
          return Errorf("msgpack: malformed tagged text");
        }
        q = payload.data();
        uint64_t tag = mp_decode_uint(&q);
        uint32_t len = 0;
        const char* s = mp_decode_str(&q, &len);
        // Tested on the full 64-bit number before the cast, so a tag such as 259 never becomes a
        // TextTag.
        if (tag == 0 || tag > 255) return Errorf("msgpack: unknown text tag %d", tag);
        return Value::Tagged(static_cast<TextTag>(tag), std::string_view(s, len));
      }
      case kExtObject: {
        const char* q = payload.data();
        const char* qend = q + payload.size();
        if (q == qend || mp_check(&q, qend) != 0 || mp_typeof(*payload.data()) != MP_STR) {
          return Errorf("msgpack: malformed object");
        }
        // Start of the plain form, kept because the next check moves q to the end of the payload.
        const char* plain_start = q;
        if (q == qend || mp_check(&q, qend) != 0 || q != qend) {
          return Errorf("msgpack: malformed object");
        }
        q = payload.data();
        uint32_t len = 0;
        const char* name = mp_decode_str(&q, &len);
        q = plain_start;
        // Done before the registry is locked: the plain form may hold further objects, whose
        // decoding takes the same non-recursive mutex.
        auto plain = Read(q, qend, depth + 1);
        if (!plain) return plain.error();
        // Copied under the lock and called after its release. A decoder that itself decodes
        // objects or registers a type would otherwise deadlock, and a registration in another
        // thread could replace the function while it runs.
        MsgPackObjectDecoder decoder;
        {
          std::lock_guard lock(RegistryMutex());
          auto it = Registry().find(std::string_view(name, len));
          if (it == Registry().end()) {
            return Errorf("msgpack: no decoder for objects of type %s",
                          std::string_view(name, len));
          }
          decoder = it->second;
        }
        return decoder(*plain);
      }
    }
    return Errorf("msgpack: unknown extension type %d", type);
  }
};

// The plain MessagePack that outside receivers read: every signed integer as int 64 (0xd3),
// unsigned ones as uint 64 (0xcf), floats as float 64 (0xcb), text lists and maps as arrays and
// maps, objects as their plain form. No extension types.
void PutFixedInt(std::string& out, int64_t v) {
  out.push_back(static_cast<char>(0xd3));
  // Shifting the unsigned form is well defined for negative numbers and yields two's complement:
  // -1 gives d3 and eight ff bytes, 5 gives d3, seven 00 bytes and 05.
  auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

// Kinds are lost on purpose of the format: Int8 5 and Int64 5 give the same nine bytes. Containers
// must recurse into this function and not into Encode, or the integers inside them would come out
// as extensions or in short form.
Result<void> EncodeWire(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) return Errorf("msgpack: value nested deeper than %d levels", kMaxDepth);
  switch (v.Kind()) {
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      PutFixedInt(out, *v.WidenSigned());
      return Ok();
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint: {
      out.push_back(static_cast<char>(0xcf));
      const uint64_t u = *v.WidenUnsigned();
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((u >> shift) & 0xFF));
      }
      return Ok();
    }
    case ValueKind::kFloat32:
      // Widening a float32 to a double is exact, so the number is unchanged.
      Put(out, mp_sizeof_double(0), [&](char* p) { mp_encode_double(p, *v.AsFloat32()); });
      return Ok();
    case ValueKind::kTextList: {
      const auto& list = *v.AsTextList();
      Put(out, mp_sizeof_array(static_cast<uint32_t>(list.size())),
          [&](char* p) { mp_encode_array(p, static_cast<uint32_t>(list.size())); });
      for (const auto& e : list) PutStr(out, e);
      return Ok();
    }
    case ValueKind::kTextMap: {
      const auto& m = *v.AsTextMap();
      Put(out, mp_sizeof_map(static_cast<uint32_t>(m.size())),
          [&](char* p) { mp_encode_map(p, static_cast<uint32_t>(m.size())); });
      for (const auto& [k, e] : m) {
        PutStr(out, k);
        PutStr(out, e);
      }
      return Ok();
    }
    case ValueKind::kTagged:
      // Only the text goes out; the tag is dropped.
      PutStr(out, *v.AsTagged(v.Tag()));
      return Ok();
    case ValueKind::kList: {
      const auto& list = *v.AsList();
      Put(out, mp_sizeof_array(static_cast<uint32_t>(list.size())),
          [&](char* p) { mp_encode_array(p, static_cast<uint32_t>(list.size())); });
      for (const auto& e : list) {
        if (auto r = EncodeWire(out, e, depth + 1); !r) return r;
      }
      return Ok();
    }
    case ValueKind::kMap: {
      const auto& m = *v.AsMap();
      Put(out, mp_sizeof_map(static_cast<uint32_t>(m.size())),
          [&](char* p) { mp_encode_map(p, static_cast<uint32_t>(m.size())); });
      for (const auto& [k, e] : m) {
        PutStr(out, k);
        if (auto r = EncodeWire(out, e, depth + 1); !r) return r;
      }
      return Ok();
    }
    case ValueKind::kObject: {
      auto plain = v.AsObject()->ToValue();
      if (!plain)
        return Errorf("msgpack: cannot encode a value of type %s", v.AsObject()->TypeName());
      // The plain form takes the object's place, without the type name that Encode would write.
      return EncodeWire(out, *plain, depth + 1);
    }
    default:
      // Reached by null, bool, float64, text and bytes, for which Encode uses no extension. A new
      // ValueKind would land here too, so one that Encode writes as an extension needs its own
      // case above.
      return Encode(out, v, depth);
  }
}

}  // namespace

// Appends the kind-preserving form. On failure `out` is cut back to its former size, so what it
// held before stays intact and no half-written value follows it.
Result<void> AppendMsgPack(std::string& out, const Value& v) {
  size_t mark = out.size();
  auto r = Encode(out, v, 0);
  if (!r) out.resize(mark);
  return r;
}

// Gives the same guarantee as AppendMsgPack for the plain form.
Result<void> AppendMsgPackWire(std::string& out, const Value& v) {
  size_t mark = out.size();
  auto r = EncodeWire(out, v, 0);
  if (!r) out.resize(mark);
  return r;
}

Result<std::string> EncodeMsgPack(const Value& v) {
  std::string out;
  // Needs no cutting back, since a partial `out` is dropped with the error.
  if (auto r = Encode(out, v, 0); !r) return r.error();
  return out;
}

// Takes the first value off the front of `data`, so values written one after another can be read
// in a loop: 05 c0 yields 5 and leaves c0. On failure `data` isn't moved, because the work is done
// on a local pointer.
Result<Value> ReadMsgPack(std::string_view& data) {
  const char* p = data.data();
  const char* end = p + data.size();
  if (p == end) return Errorf("msgpack: unexpected end of data");
  // A separate pointer, since mp_check moves it and Read has to start at the first byte. This pass
  // turns away most broken input before any container is built.
  const char* check = p;
  if (mp_check(&check, end) != 0) return Errorf("msgpack: malformed or truncated data");
  auto v = Reader().Read(p, end, 0);
  if (!v) return v.error();
  data.remove_prefix(static_cast<size_t>(p - data.data()));
  return v;
}

// For data that must hold one value and nothing else: 05 c0 fails here with one byte left over.
// `data` is a copy of the view, so the caller's own isn't moved.
Result<Value> DecodeMsgPack(std::string_view data) {
  auto v = ReadMsgPack(data);
  if (!v) return v.error();
  if (!data.empty()) return Errorf("msgpack: %d bytes after the value", data.size());
  return v;
}

// The name must equal the TypeName() of the objects, as that is what Encode writes and the lookup
// uses. Registering a name again replaces its decoder.
void RegisterMsgPackObject(std::string type_name, MsgPackObjectDecoder decoder) {
  std::lock_guard lock(RegistryMutex());
  Registry()[std::move(type_name)] = std::move(decoder);
}

}  // namespace fq::codec
