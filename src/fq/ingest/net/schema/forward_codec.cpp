/*
 * Decodes Fluentd forward messages from MessagePack bytes. ReadValue builds a tree of MpValue
 * whose byte fields are views into the input, and reports how much input it needs when the bytes
 * stop short. DecodeMessage picks the message form from the second element and builds the entries
 * through Entry, EventTime and Record; a packed stream is unzipped if need be and goes through
 * ReadValue again, entry by entry. Also here are the digest used by the handshake and the text
 * form of timestamps. No state is kept between calls.
 */
#include "fq/ingest/net/schema/forward_codec.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/gzip.h"

namespace fq::ingest::net::forward {
namespace {

// Value and Items call each other, so nesting in the input is depth on the call stack. The
// outermost value has depth 0; depth 64 is still read, 65 is refused.
constexpr int kMaxDepth = 64;
// Caps the room reserved on the sender's word, not the number of entries accepted.
constexpr size_t kMaxSizeHint = 65536;

// The bytes 0x01 0x02 give 258. Without the cast to uint8_t, a char above 0x7f could be
// sign-extended and overwrite the higher bytes. The result holds at most 8 bytes.
uint64_t BigEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// One parse attempt over data. The position is passed by reference and moves only past bytes that
// have been read. The first status other than kOk goes straight up through the callers, so err and
// want describe the place where the parse stopped.
struct Reader {
  std::string_view data;
  size_t max_bytes;
  std::string& err;
  size_t want = 0;

  // When bytes are missing, this decides whether waiting can help. The limit applies to the end
  // position, not to n alone: with max_bytes 1000, 20 missing bytes at position 990 are refused
  // because they end at 1010. pos must not lie beyond the end of data, or the unsigned subtraction
  // wraps around.
  ReadStatus Need(size_t pos, size_t n) {
    if (data.size() - pos >= n) return ReadStatus::kOk;
    if (pos + n > max_bytes) {
      err = Sprintf("value of %d bytes exceeds the limit of %d bytes", n, max_bytes);
      return ReadStatus::kInvalid;
    }
    want = pos + n;
    return ReadStatus::kNeedMore;
  }

  ReadStatus Uint(size_t& pos, size_t n, uint64_t& out) {
    if (auto s = Need(pos, n); s != ReadStatus::kOk) return s;
    out = BigEndian(data.data() + pos, n);
    pos += n;
    return ReadStatus::kOk;
  }

  ReadStatus Bytes(size_t& pos, uint64_t n, std::string_view& out) {
    if (auto s = Need(pos, n); s != ReadStatus::kOk) return s;
    out = data.substr(pos, n);
    pos += n;
    return ReadStatus::kOk;
  }

  // Serves arrays and maps alike: a map of 3 pairs comes in with n = 6, and its items alternate
  // key and value.
  ReadStatus Items(size_t& pos, uint64_t n, MpValue& out, int depth) {
    // Every element takes a byte at least.
    if (pos + n > max_bytes) {
      err = Sprintf("%d elements exceed the limit of %d bytes", n, max_bytes);
      return ReadStatus::kInvalid;
    }
    // Reserves no more than the bytes at hand can fill: a head that claims a million elements with
    // 10 bytes behind it reserves 10.
    out.items.reserve(std::min<uint64_t>(n, data.size() - pos));
    for (uint64_t k = 0; k < n; ++k) {
      out.items.emplace_back();
      if (auto s = Value(pos, out.items.back(), depth + 1); s != ReadStatus::kOk) return s;
    }
    return ReadStatus::kOk;
  }

  // The type byte sits between the length and the payload, and n counts the payload only. The type
  // is signed.
  ReadStatus Ext(size_t& pos, uint64_t n, MpValue& out) {
    uint64_t type = 0;
    if (auto s = Uint(pos, 1, type); s != ReadStatus::kOk) return s;
    out.kind = MpValue::Kind::kExt;
    out.ext_type = static_cast<int8_t>(type);
    return Bytes(pos, n, out.bytes);
  }

  // The range of the head byte selects the kind. Small forms hold their value or length in the
  // head itself: 0x93 is an array of 3, 0xa5 a string of 5 bytes. The others read it from the
  // bytes that follow. out may be partly filled when the status is not kOk, so it counts only on
  // kOk.
  ReadStatus Value(size_t& pos, MpValue& out, int depth) {
    if (depth > kMaxDepth) {
      err = "values nested too deeply";
      return ReadStatus::kInvalid;
    }
    uint64_t head = 0;
    if (auto s = Uint(pos, 1, head); s != ReadStatus::kOk) return s;
    const auto b = static_cast<uint8_t>(head);
    using K = MpValue::Kind;
    uint64_t n = 0;
    ReadStatus s = ReadStatus::kOk;
    if (b <= 0x7f) {
      out.kind = K::kUint;
      out.u = b;
    } else if (b >= 0xe0) {
      // The byte read as signed is the value: 0xff is -1 and 0xe0 is -32.
      out.kind = K::kInt;
      out.i = static_cast<int8_t>(b);
    } else if ((b & 0xf0) == 0x80) {
      out.kind = K::kMap;
      return Items(pos, 2 * uint64_t{b & 0x0fu}, out, depth);
    } else if ((b & 0xf0) == 0x90) {
      out.kind = K::kArray;
      return Items(pos, b & 0x0fu, out, depth);
    } else if ((b & 0xe0) == 0xa0) {
      out.kind = K::kStr;
      return Bytes(pos, b & 0x1fu, out.bytes);
    } else {
      switch (b) {
        case 0xc0:
          out.kind = K::kNil;
          break;
        case 0xc2:
          out.kind = K::kBool;
          out.b = false;
          break;
        case 0xc3:
          out.kind = K::kBool;
          out.b = true;
          break;
        case 0xc4:
        case 0xc5:
        case 0xc6:
          // The width of the length doubles from code to code: 0xc4 has one byte, 0xc5 two, 0xc6
          // four. The same shift gives the widths in the cases below.
          if ((s = Uint(pos, size_t{1} << (b - 0xc4), n)) != ReadStatus::kOk) return s;
          out.kind = K::kBin;
          return Bytes(pos, n, out.bytes);
        case 0xc7:
        case 0xc8:
        case 0xc9:
          if ((s = Uint(pos, size_t{1} << (b - 0xc7), n)) != ReadStatus::kOk) return s;
          return Ext(pos, n, out);
        case 0xca: {
          if ((s = Uint(pos, 4, n)) != ReadStatus::kOk) return s;
          uint32_t bits = static_cast<uint32_t>(n);
          float f;
          // Copies the bit pattern; a plain conversion would turn the integer's value into a float
          // instead.
          std::memcpy(&f, &bits, 4);
          out.kind = K::kFloat;
          out.f = f;
          break;
        }
        case 0xcb: {
          if ((s = Uint(pos, 8, n)) != ReadStatus::kOk) return s;
          std::memcpy(&out.f, &n, 8);
          out.kind = K::kFloat;
          break;
        }
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
          if ((s = Uint(pos, size_t{1} << (b - 0xcc), n)) != ReadStatus::kOk) return s;
          out.kind = K::kUint;
          out.u = n;
          break;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
          const size_t w = size_t{1} << (b - 0xd0);
          if ((s = Uint(pos, w, n)) != ReadStatus::kOk) return s;
          out.kind = K::kInt;
          // Sign-extend from the width read.
          const unsigned shift = static_cast<unsigned>(64 - 8 * w);
          // One byte 0xfe arrives as n = 254. The shift of 56 puts it in the top byte, and
          // shifting back as a signed number gives -2. At full width the shift is 0.
          out.i = static_cast<int64_t>(n << shift) >> shift;
          break;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
          // These codes carry no length field; the code itself gives 1, 2, 4, 8 or 16 bytes. 0xd7
          // stands for 8, the size that EventTime accepts.
          return Ext(pos, size_t{1} << (b - 0xd4), out);
        case 0xd9:
        case 0xda:
        case 0xdb:
          if ((s = Uint(pos, size_t{1} << (b - 0xd9), n)) != ReadStatus::kOk) return s;
          out.kind = K::kStr;
          return Bytes(pos, n, out.bytes);
        case 0xdc:
        case 0xdd:
          if ((s = Uint(pos, b == 0xdc ? 2 : 4, n)) != ReadStatus::kOk) return s;
          out.kind = K::kArray;
          return Items(pos, n, out, depth);
        case 0xde:
        case 0xdf:
          if ((s = Uint(pos, b == 0xde ? 2 : 4, n)) != ReadStatus::kOk) return s;
          out.kind = K::kMap;
          // n comes from at most 4 bytes, so doubling it cannot overflow 64 bits.
          return Items(pos, 2 * n, out, depth);
        // Only 0xc1 gets here, a byte that MessagePack leaves unused.
        default:
          err = Sprintf("invalid MessagePack byte 0x%02x", b);
          return ReadStatus::kInvalid;
      }
    }
    return ReadStatus::kOk;
  }
};

// A nil record counts as an empty one. Keys at this level must be text, whereas ToValue finds
// names for other keys in nested maps.
Result<ValueMap> Record(const MpValue& v) {
  if (v.kind == MpValue::Kind::kNil) return ValueMap{};
  if (v.kind != MpValue::Kind::kMap) return Errorf("record is not a map");
  ValueMap out;
  for (size_t k = 0; k + 1 < v.items.size(); k += 2) {
    if (!v.items[k].IsText()) return Errorf("record key is not a string");
    out.Set(v.items[k].bytes, ToValue(v.items[k + 1]));
  }
  return out;
}

// Elements after the time and the record are ignored.
Result<ForwardEntry> Entry(const MpValue& v) {
  if (v.kind != MpValue::Kind::kArray || v.items.size() < 2) {
    return Errorf("entry is not an array of time and record");
  }
  auto time = EventTime(v.items[0]);
  if (!time) return time.error();
  auto record = Record(v.items[1]);
  if (!record) return record.error();
  return ForwardEntry{*time, std::move(*record)};
}

Result<std::vector<ForwardEntry>> PackedEntries(std::string_view packed, bool compressed,
                                                size_t hint, size_t max_bytes) {
  std::string inflated;
  if (compressed) {
    auto reader = codec::GzipReader::Open(packed);
    if (!reader) return reader.error();
    // The limit bounds what a small compressed stream can expand to in memory.
    auto plain = reader->ReadAll(codec::kDefaultMaxDecompressedBytes);
    if (!plain) return plain.error();
    inflated = std::move(*plain);
    // From here on packed points into inflated, as do the values parsed below, so inflated has to
    // live until the loop is done.
    packed = inflated;
  }
  std::vector<ForwardEntry> out;
  // Some senders give the stream's bytes as "size", not its entries: an entry takes three bytes
  // at least, which bounds what is worth reserving.
  out.reserve(std::min(hint, packed.size() / 3));
  size_t pos = 0;
  // The stream is already in memory and, once inflated, may be larger than max_bytes. Without the
  // larger bound, the checks in Reader could refuse an entry for its position in the stream.
  const size_t limit = std::max(max_bytes, packed.size());
  while (pos < packed.size()) {
    MpValue v;
    std::string err;
    auto s = ReadValue(packed, pos, v, limit, err);
    // There is no more input to wait for, so kNeedMore means a truncated entry here. One bad entry
    // refuses the whole stream; entries are numbered from 1 in the error.
    if (s != ReadStatus::kOk) {
      return Errorf("entry %d: %s", out.size() + 1,
                    s == ReadStatus::kNeedMore ? "unexpected EOF" : err);
    }
    auto entry = Entry(v);
    if (!entry) return Errorf("entry %d: %v", out.size() + 1, entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

// pos moves only on kOk, so a caller can add bytes and try again from the same place. On
// kNeedMore, want is a length counted from the start of data, enough for the next step but not
// always for the whole value; on the other results it is 0.
ReadStatus ReadValue(std::string_view data, size_t& pos, MpValue& out, size_t max_bytes,
                     std::string& err, size_t* want) {
  Reader r{data, max_bytes, err};
  size_t at = pos;
  auto s = r.Value(at, out, 0);
  if (s == ReadStatus::kOk) pos = at;
  if (want != nullptr) *want = r.want;
  return s;
}

// Binaries become text with their bytes unchanged, and extensions become null, wherever they stand
// in the tree.
Value ToValue(const MpValue& v) {
  using K = MpValue::Kind;
  switch (v.kind) {
    case K::kNil:
      return Value::Null();
    case K::kBool:
      return Value(v.b);
    case K::kInt:
      return Value::Int64(v.i);
    case K::kUint:
      return Value::Uint64(v.u);
    case K::kFloat:
      return Value(v.f);
    case K::kStr:
    case K::kBin:
      return Value::Text(v.bytes);
    case K::kArray: {
      ValueList list;
      list.reserve(v.items.size());
      for (const auto& item : v.items) list.push_back(ToValue(item));
      return Value(std::move(list));
    }
    case K::kMap: {
      ValueMap map;
      for (size_t k = 0; k + 1 < v.items.size(); k += 2) {
        const auto& key = v.items[k];
        // An integer key 7 becomes the name "7". Keys of other kinds that are not text keep the
        // empty name.
        std::string name = key.IsText() ? std::string(key.bytes) : "";
        if (!key.IsText()) {
          if (key.kind == K::kInt) name = std::to_string(key.i);
          if (key.kind == K::kUint) name = std::to_string(key.u);
        }
        map.Set(name, ToValue(v.items[k + 1]));
      }
      return Value(std::move(map));
    }
    case K::kExt:
      return Value::Null();
  }
  return Value::Null();
}

// Gives nanoseconds since the Unix epoch from an extension, from whole seconds, or from either of
// these paired with metadata.
Result<int64_t> EventTime(const MpValue& v) {
  using K = MpValue::Kind;
  if (v.kind == K::kArray) {
    // A sender that keeps its metadata sends it beside the time: [time, {metadata}]. A message
    // carries a tag and records only, so the metadata has nowhere to go and is left out.
    if (v.items.size() != 2 || v.items[0].kind == K::kArray || v.items[1].kind != K::kMap) {
      return Errorf("event time is an array of %d elements, not [time, metadata map]",
                    v.items.size());
    }
    // Goes one level down at most, since an array in first place was refused above.
    return EventTime(v.items[0]);
  }
  if (v.kind == K::kExt) {
    if (v.ext_type != 0 || v.bytes.size() != 8) {
      return Errorf("event time is an extension of type %d and %d bytes, not EventTime", v.ext_type,
                    v.bytes.size());
    }
    // Four bytes of seconds, then four of nanoseconds: 1700000000 and 500000000 give
    // 1700000000500000000. The largest 32-bit number of seconds still fits an int64_t after the
    // multiplication.
    const auto sec = static_cast<int64_t>(BigEndian(v.bytes.data(), 4));
    const auto nsec = static_cast<int64_t>(BigEndian(v.bytes.data() + 4, 4));
    return sec * 1'000'000'000 + nsec;
  }
  // The bound is 9223372036 seconds, beyond which the multiplication would overflow. A time in
  // milliseconds such as 1700000000000 is therefore refused, not misread.
  if (v.kind == K::kUint && v.u <= uint64_t{INT64_MAX / 1'000'000'000}) {
    return static_cast<int64_t>(v.u) * 1'000'000'000;
  }
  if (v.kind == K::kInt && v.i >= 0 && v.i <= INT64_MAX / 1'000'000'000) {
    return v.i * 1'000'000'000;
  }
  return Errorf("event time is neither EventTime nor integer seconds");
}

// The result only guides how much to reserve, so a missing or negative size is 0 and a large one
// is capped. A size that is no number at all is still an error, and it refuses the message.
Result<size_t> SizeHint(const ValueMap& options) {
  const Value* size = options.Find("size");
  if (size == nullptr) return size_t{0};
  int64_t n = 0;
  // Senders write the smallest form that holds the number: a positive fixint or any of the
  // unsigned and signed widths.
  if (auto i = size->WidenSigned()) {
    n = *i;
  } else if (auto u = size->WidenUnsigned()) {
    return std::min<uint64_t>(*u, kMaxSizeHint);
  } else if (auto t = size->AsText()) {
    // A number sent as text is accepted: "250" gives 250.
    auto parsed = number::Atoi(*t);
    if (!parsed) return Errorf("failed to convert size to int: %v", parsed.error());
    n = *parsed;
  } else {
    return Errorf("failed to convert size to int: %v", Errorf("size is not an integer"));
  }
  if (n < 0) return size_t{0};
  return std::min<size_t>(static_cast<size_t>(n), kMaxSizeHint);
}

Result<FluentdForward> DecodeMessage(const MpValue& message, size_t max_bytes) {
  using K = MpValue::Kind;
  if (message.kind != K::kArray) return Errorf("message is not an array");
  const auto& items = message.items;
  if (items.size() < 2) return Errorf("message has %d elements, want at least 2", items.size());
  if (!items[0].IsText()) return Errorf("tag is not a string");
  FluentdForward out;
  out.Tag = std::string(items[0].bytes);
  // An array in this place may be a list of entries or a time with its metadata. [tag,
  // [1700000000, {}], {"a": 1}] is a single event, while [tag, [[1700000000, {"a": 1}]]] is a list
  // of one entry. They differ in whether the inner first element is an array and whether a map
  // follows at index 2.
  const auto& second = items[1];
  // Message mode: [tag, time, record, options?], the time alone or as [time, {metadata}].
  const bool time_with_metadata =
      second.kind == K::kArray && second.items.size() == 2 && second.items[0].kind != K::kArray &&
      second.items[1].kind == K::kMap && items.size() >= 3 && items[2].kind == K::kMap;
  const bool single = second.kind == K::kExt || second.kind == K::kInt || second.kind == K::kUint ||
                      time_with_metadata;
  // A single event has its record at index 2, which moves the options to 3.
  const size_t options_at = single ? 3 : 2;
  if (single && items.size() < 3) return Errorf("message has no record");
  // Anything but a map in the options' place, nil for instance, counts as no options.
  if (items.size() > options_at && items[options_at].kind == K::kMap) {
    out.Options =
        ToValue(items[options_at]).AsMap() ? *ToValue(items[options_at]).AsMap() : ValueMap{};
  }
  const ValueMap no_options;
  const ValueMap& options = out.Options ? *out.Options : no_options;
  auto hint = SizeHint(options);
  if (!hint) return hint.error();
  if (const Value* chunk = options.Find("chunk")) {
    if (auto text = chunk->AsText()) out.Chunk = std::string(*text);
  }
  if (single) {
    MpValue entry;
    entry.kind = K::kArray;
    // Puts the time and the record into the shape of a list entry, so that Entry checks all forms
    // by the same rules.
    entry.items = {second, items[2]};
    auto e = Entry(entry);
    if (!e) return Errorf("entry 1: %v", e.error());
    out.Messages.push_back(std::move(*e));
  } else if (second.kind == K::kArray) {
    out.Messages.reserve(std::min(*hint, second.items.size()));
    for (size_t k = 0; k < second.items.size(); ++k) {
      auto e = Entry(second.items[k]);
      if (!e) return Errorf("entry %d: %v", k + 1, e.error());
      out.Messages.push_back(std::move(*e));
    }
  } else if (second.IsText()) {
    const Value* compressed = options.Find("compressed");
    // Any other value, or none, leaves the stream to be read as it is.
    const bool gzip =
        compressed != nullptr && compressed->AsText() && *compressed->AsText() == "gzip";
    auto entries = PackedEntries(second.bytes, gzip, *hint, max_bytes);
    if (!entries) return entries.error();
    out.Messages = std::move(*entries);
  } else {
    return Errorf("entries are neither an array nor a packed stream");
  }
  return out;
}

// The parts run together without separators, so {"ab", "c"} and {"abc"} give the same digest. The
// result is 128 lower-case digits, the high half of each byte first.
std::string HexSha512(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string FormatTimestamp(int64_t unix_nanos) {
  int64_t sec = unix_nanos / 1'000'000'000;
  int64_t rem = unix_nanos % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a correction: -1 gives sec 0 and rem
  // -1, which become -1 and 999999999 and print as 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one buffer between threads.
  gmtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem / 1'000'000);
}

}  // namespace fq::ingest::net::forward
