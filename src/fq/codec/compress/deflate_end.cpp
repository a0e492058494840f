#include "fq/codec/compress/deflate_end.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace fq::codec::compress {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kTableBits = 10;
constexpr uint64_t kTableMask = (1u << kTableBits) - 1;

enum class Alphabet : uint8_t { kCodeLengths, kLitLen, kDistance };

// What the next bits of the stream are: a literal or a code length, a match length (whose
// distance follows), the block's end, a code longer than the table reaches, or no code.
enum class Kind : uint8_t { kSymbol, kLength, kEndOfBlock, kLong, kNone };

struct Entry {
  uint16_t symbol = 0;
  uint8_t bits = 0;  // the code's and, for lengths and distances, the extra bits after it
  Kind kind = Kind::kNone;
};

// The extra bits after a length or distance symbol, or -1 for a symbol no stream may hold.
int ExtraBits(Alphabet alphabet, int symbol) {
  switch (alphabet) {
    case Alphabet::kCodeLengths:
      return 0;
    case Alphabet::kLitLen:
      if (symbol <= 264 || symbol == 285) return 0;
      return symbol < 285 ? (symbol - 261) / 4 : -1;
    case Alphabet::kDistance:
      if (symbol >= 30) return -1;
      return symbol < 4 ? 0 : symbol / 2 - 1;
  }
  return -1;
}

Kind KindOf(Alphabet alphabet, int symbol) {
  if (ExtraBits(alphabet, symbol) < 0) return Kind::kNone;
  if (alphabet != Alphabet::kLitLen || symbol < 256) return Kind::kSymbol;
  return symbol == 256 ? Kind::kEndOfBlock : Kind::kLength;
}

// A canonical Huffman code: codes up to kTableBits long are read with one look-up of the next
// bits; longer ones (rare symbols) code by code from the count of codes of each length.
struct Code {
  Alphabet alphabet = Alphabet::kLitLen;
  std::array<Entry, 1u << kTableBits> table;
  std::array<uint16_t, kMaxCodeBits + 1> count{};
  std::array<uint16_t, 288> symbols{};  // by code length, then by symbol

  // False for lengths that more codes than there are can be made of; an incomplete code is
  // taken (a stream using a missing code is refused when it is read).
  bool Build(const uint8_t* lengths, int n, Alphabet a) {
    alphabet = a;
    count.fill(0);
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    std::array<uint16_t, kMaxCodeBits + 2> offset{};
    for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + count[len];
    std::array<uint32_t, kMaxCodeBits + 1> next{};
    uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    table.fill(Entry{});
    for (int s = 0; s < n; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      symbols[offset[len]++] = static_cast<uint16_t>(s);
      const uint32_t c = next[len]++;
      if (len <= kTableBits) {
        const uint32_t reversed = Reverse(c, len);
        const Kind kind = KindOf(a, s);
        const int extra = kind == Kind::kNone ? 0 : ExtraBits(a, s);
        const Entry e{static_cast<uint16_t>(s), static_cast<uint8_t>(len + extra), kind};
        for (uint32_t i = reversed; i <= kTableMask; i += 1u << len) table[i] = e;
      } else {
        table[Reverse(c >> (len - kTableBits), kTableBits)].kind = Kind::kLong;
      }
    }
    return true;
  }

  static uint32_t Reverse(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
    return r;
  }

  // The entry of the code at the start of `bits` (the stream's next bits, first bit lowest).
  Entry Decode(uint64_t bits) const {
    const Entry e = table[bits & kTableMask];
    if (e.kind != Kind::kLong) return e;
    // Canonical decoding, one bit at a time: the codes of each length follow those before.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int n = count[len];
      if (code - n < first) {
        const int s = symbols[index + (code - first)];
        const Kind kind = KindOf(alphabet, s);
        if (kind == Kind::kNone) return Entry{};
        return Entry{static_cast<uint16_t>(s), static_cast<uint8_t>(len + ExtraBits(alphabet, s)),
                     kind};
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return Entry{};
  }
};

struct FixedCodes {
  Code litlen, distance;
  FixedCodes() {
    std::array<uint8_t, 288> l{};
    for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    litlen.Build(l.data(), 288, Alphabet::kLitLen);
    std::array<uint8_t, 32> d{};
    d.fill(5);
    distance.Build(d.data(), 32, Alphabet::kDistance);
  }
};

// The stream's bits, first bit lowest; reads past the end give zeros (and `Past` says so).
struct BitReader {
  const unsigned char* data;
  size_t size;
  size_t pos = 0;  // in bits

  // At least the next 57 bits.
  uint64_t Peek() const {
    const size_t byte = pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= size) {
      std::memcpy(&v, data + byte, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    } else {
      for (size_t i = 0; byte + i < size && i < 8; ++i) v |= uint64_t{data[byte + i]} << (8 * i);
    }
    return v >> (pos & 7);
  }
  bool Past() const { return pos > size * 8; }
};

bool ReadDynamicCodes(BitReader& in, Code& litlen, Code& distance) {
  uint64_t b = in.Peek();
  const int hlit = static_cast<int>(b & 31) + 257;
  const int hdist = static_cast<int>((b >> 5) & 31) + 1;
  const int hclen = static_cast<int>((b >> 10) & 15) + 4;
  in.pos += 14;
  if (hlit > 286 || hdist > 30) return false;
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint8_t cl[19] = {};
  b = in.Peek();  // 19 lengths of 3 bits fit in the 57 bits a peek gives
  for (int i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<uint8_t>((b >> (3 * i)) & 7);
  in.pos += 3 * static_cast<size_t>(hclen);
  Code lengths_code;
  if (!lengths_code.Build(cl, 19, Alphabet::kCodeLengths)) return false;

  uint8_t lengths[286 + 30] = {};
  const int total = hlit + hdist;
  int n = 0;
  while (n < total) {
    b = in.Peek();
    const Entry e = lengths_code.Decode(b);
    if (e.kind != Kind::kSymbol) return false;
    in.pos += e.bits;
    b >>= e.bits;
    if (e.symbol < 16) {
      lengths[n++] = static_cast<uint8_t>(e.symbol);
      continue;
    }
    uint8_t value = 0;
    int repeat = 0;
    if (e.symbol == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + static_cast<int>(b & 3);
      in.pos += 2;
    } else if (e.symbol == 17) {
      repeat = 3 + static_cast<int>(b & 7);
      in.pos += 3;
    } else {
      repeat = 11 + static_cast<int>(b & 127);
      in.pos += 7;
    }
    if (n + repeat > total) return false;
    std::memset(lengths + n, value, static_cast<size_t>(repeat));
    n += repeat;
    if (in.Past()) return false;
  }
  if (lengths[256] == 0) return false;  // a block must be able to end
  return litlen.Build(lengths, hlit, Alphabet::kLitLen) &&
         distance.Build(lengths + hlit, hdist, Alphabet::kDistance);
}

// Reads a Huffman block's codes up to its end-of-block code. The bits are taken into a word
// a few bytes at a time (the hot loop of the walk, so not through Peek).
bool SkipCodes(BitReader& in, const Code& litlen, const Code& distance) {
  const size_t limit = in.size * 8;
  size_t byte = in.pos >> 3;  // the next byte to take
  uint64_t bits = 0;          // bits above `have` are zeros or the stream's next bits
  int have = 0;
  const auto refill = [&] {  // leaves at least 56 bits
    if (byte + 8 <= in.size) {
      uint64_t w;
      std::memcpy(&w, in.data + byte, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      bits |= w << have;
      byte += static_cast<size_t>((63 - have) >> 3);
      have |= 56;
    } else {
      for (; have <= 56; have += 8, ++byte) {
        bits |= uint64_t{byte < in.size ? in.data[byte] : 0u} << have;
      }
    }
  };
  refill();
  bits >>= in.pos & 7;
  have -= static_cast<int>(in.pos & 7);
  for (;;) {
    // A length with its extra bits takes at most 20 bits and its distance 28.
    if (have < 48) {
      refill();
      if (byte * 8 - static_cast<size_t>(have) > limit) return false;
    }
    // Both look-ups are made whatever the first code is, and the bits taken chosen without a
    // branch: literals and matches come in no order a predictor could learn.
    Entry e = litlen.table[bits & kTableMask];
    if (e.kind > Kind::kLength) [[unlikely]] {
      e = litlen.Decode(bits);
      if (e.kind == Kind::kEndOfBlock) {
        have -= e.bits;
        in.pos = byte * 8 - static_cast<size_t>(have);
        return in.pos <= limit;
      }
      if (e.kind > Kind::kLength) return false;
    }
    const bool match = e.kind == Kind::kLength;
    Entry d = distance.table[(bits >> e.bits) & kTableMask];
    if (match && d.kind != Kind::kSymbol) [[unlikely]] {
      d = distance.Decode(bits >> e.bits);
      if (d.kind != Kind::kSymbol) return false;
    }
    const int taken = e.bits + (match ? d.bits : 0);
    bits >>= taken;
    have -= taken;
  }
}

}  // namespace

std::optional<DeflateEnd> FindDeflateEnd(std::string_view stream) {
  static const FixedCodes kFixed;
  BitReader in{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()};
  Code litlen, distance;
  for (;;) {
    const size_t header = in.pos;
    const uint64_t b = in.Peek();
    const bool final = (b & 1) != 0;
    const int type = static_cast<int>((b >> 1) & 3);
    in.pos += 3;
    if (type == 0) {
      const size_t byte = (in.pos + 7) / 8;
      if (byte + 4 > stream.size()) return std::nullopt;
      const auto* p = reinterpret_cast<const unsigned char*>(stream.data()) + byte;
      const unsigned len = p[0] | (p[1] << 8), nlen = p[2] | (p[3] << 8);
      if (len != (~nlen & 0xffffu)) return std::nullopt;
      in.pos = (byte + 4 + len) * 8;
    } else if (type == 1) {
      if (!SkipCodes(in, kFixed.litlen, kFixed.distance)) return std::nullopt;
    } else if (type == 2) {
      if (!ReadDynamicCodes(in, litlen, distance) || !SkipCodes(in, litlen, distance)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (in.Past()) return std::nullopt;
    if (final) return DeflateEnd{header, in.pos};
  }
}

void EndOnByteBoundary(std::string& stream, const DeflateEnd& end) {
  stream.erase((end.end_bit + 7) / 8);
  stream[end.final_block_bit / 8] &= static_cast<char>(~(1u << (end.final_block_bit % 8)));
  const unsigned used = end.end_bit % 8;  // bits of the last byte that belong to the stream
  if (used != 0) stream.back() &= static_cast<char>((1u << used) - 1);
  // An empty stored block: its three header bits (not final, stored) are zeros after the end,
  // then zeros to the byte boundary, then the length 0 and its complement.
  if (used == 0 || used > 5) stream.push_back('\0');
  stream.append("\x00\x00\xff\xff", 4);
}

}  // namespace fq::codec::compress
