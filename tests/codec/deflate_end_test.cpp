// The walk to a deflate stream's end: on the streams of two deflaters at every level and
// strategy it finds the last block where zlib's inflater finds it, whole streams joined by it
// inflate to their inputs in order, and what is not a whole stream is refused without reading
// past it.
#include "fq/codec/compress/deflate_end.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace fq::codec::compress {
namespace {

std::string Lines(size_t n) {
  std::string s;
  uint32_t x = 11;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "{\"timestamp\":" + std::to_string(1700000000000u + x % 100000) +
         ",\"raw\":\"GET /api/v1/orders/" + std::to_string(x % 977) + " 200\"}\n";
  }
  s.resize(n);
  return s;
}

std::string Noise(size_t n, uint64_t seed = 1) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252u * seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

std::string ZlibDeflate(std::string_view in, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.erase(out.size() - z.avail_out);  // erase, as resize here trips a bound warning at -O2
  deflateEnd(&z);
  return out;
}

std::string LibdeflateDeflate(std::string_view in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Where zlib's inflater, stopping at every block boundary, finds the last block. (It gives no
// exact end: after the last block it drops the bits up to the byte boundary.)
size_t ZlibFinalBlockBit(std::string_view stream, size_t input_size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(input_size + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  size_t last_boundary = 0;  // the first block's header, where a raw stream starts
  for (;;) {
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_STREAM_END) break;
    EXPECT_EQ(rc, Z_OK);
    if (rc != Z_OK) break;
    // Stopped before a block's header (128) and not after the last block (64): that block may
    // be the last one.
    if ((z.data_type & (128 | 64)) == 128) last_boundary = z.total_in * 8 - (z.data_type & 7);
  }
  inflateEnd(&z);
  return last_boundary;
}

// A deflate bit stream written by hand, first bit lowest.
struct Bits {
  std::string bytes;
  size_t n = 0;
  Bits& Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++n) {
      if (n % 8 == 0) bytes.push_back('\0');
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (1 << (n % 8)));
    }
    return *this;
  }
  // The header of a last dynamic block with `hlit` + 257 and `hdist` + 1 codes and the lengths
  // of the code length codes for 16, 17, 18 and 0 (the first four of their order).
  static Bits Dynamic(uint32_t hlit, uint32_t hdist, std::initializer_list<uint32_t> lengths) {
    Bits b;
    b.Put(1, 1).Put(2, 2).Put(hlit, 5).Put(hdist, 5).Put(0, 4);
    for (uint32_t l : lengths) b.Put(l, 3);
    return b;
  }
};

// Inflates a raw deflate stream; `complete` is false for bytes that only run up to a flush.
std::optional<std::string> Inflate(std::string_view stream, bool complete) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out;
  char room[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(room);
    z.avail_out = sizeof(room);
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(room, sizeof(room) - z.avail_out);
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (complete ? rc != Z_STREAM_END : (rc != Z_OK && rc != Z_BUF_ERROR)) return std::nullopt;
  return out;
}

struct Producer {
  const char* name;
  std::string (*deflate)(std::string_view);
};

const Producer kProducers[] = {
    {"libdeflate 0", [](std::string_view in) { return LibdeflateDeflate(in, 0); }},
    {"libdeflate 1", [](std::string_view in) { return LibdeflateDeflate(in, 1); }},
    {"libdeflate 6", [](std::string_view in) { return LibdeflateDeflate(in, 6); }},
    {"libdeflate 9", [](std::string_view in) { return LibdeflateDeflate(in, 9); }},
    {"libdeflate 12", [](std::string_view in) { return LibdeflateDeflate(in, 12); }},
    {"zlib 0", [](std::string_view in) { return ZlibDeflate(in, 0, Z_DEFAULT_STRATEGY); }},
    {"zlib 6", [](std::string_view in) { return ZlibDeflate(in, 6, Z_DEFAULT_STRATEGY); }},
    {"zlib 9", [](std::string_view in) { return ZlibDeflate(in, 9, Z_DEFAULT_STRATEGY); }},
    {"zlib fixed codes", [](std::string_view in) { return ZlibDeflate(in, 6, Z_FIXED); }},
    {"zlib codes only", [](std::string_view in) { return ZlibDeflate(in, 6, Z_HUFFMAN_ONLY); }},
    {"zlib runs", [](std::string_view in) { return ZlibDeflate(in, 6, Z_RLE); }},
};

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> Inputs() {
  return {{"empty", ""},
          {"one byte", "a"},
          {"lines", Lines(300'000)},
          {"noise", Noise(150'000)},
          {"one byte repeated", std::string(200'000, 'x')},
          {"lines then noise", Lines(70'000) + Noise(70'000) + Lines(70'000)}};
}

TEST(FindDeflateEnd, FindsTheLastBlockWhereZlibsInflaterFindsIt) {
  for (const auto& p : kProducers) {
    for (const auto& in : Inputs()) {
      SCOPED_TRACE(std::string(p.name) + ", " + in.name);
      const std::string stream = p.deflate(in.bytes);
      const auto got = FindDeflateEnd(stream);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->final_block_bit, ZlibFinalBlockBit(stream, in.bytes.size()));
      EXPECT_EQ((got->end_bit + 7) / 8, stream.size()) << "nothing follows the stream";
      EXPECT_GT(got->end_bit, stream.size() * 8 - 8);
    }
  }
}

// Each piece a whole stream of its own; joined, they are one stream of the pieces in order,
// which a flush-style reader can read up to the end of every piece (so each end is found to the
// bit: the bits after it are cleared for the next block).
TEST(EndOnByteBoundary, JoinedStreamsInflateToTheirInputsInOrder) {
  const auto inputs = Inputs();
  std::string joined, want;
  size_t n = 0;
  for (const auto& p : kProducers) {
    for (const auto& in : inputs) {
      if (n++ % 3 != 0) continue;  // a third of the pairs, each producer and input among them
      SCOPED_TRACE(std::string(p.name) + ", " + in.name);
      std::string piece = p.deflate(in.bytes);
      const auto end = FindDeflateEnd(piece);
      ASSERT_TRUE(end.has_value());
      EndOnByteBoundary(piece, *end);
      EXPECT_FALSE(FindDeflateEnd(piece).has_value()) << "no longer ends a stream";
      joined += piece;
      want += in.bytes;
      const auto so_far = Inflate(joined, false);
      ASSERT_TRUE(so_far.has_value());
      ASSERT_TRUE(*so_far == want) << "up to the end of this piece";
    }
  }
  joined.append("\x03\x00", 2);  // an empty last block with fixed codes
  const auto back = Inflate(joined, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == want);
  const auto end = FindDeflateEnd(joined);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->end_bit, joined.size() * 8 - 6) << "the empty last block's ten bits";
}

TEST(FindDeflateEnd, RefusesWhatIsNotAWholeStream) {
  const std::string stream = LibdeflateDeflate(Lines(20'000), 6);
  const std::string stored = ZlibDeflate(Noise(1000), 0, Z_DEFAULT_STRATEGY);
  for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(FindDeflateEnd(std::string_view(stream).substr(0, cut)).has_value());
  }
  std::string bad_length = stored;
  bad_length[3] ^= 1;  // the stored block's length no longer the complement of the next two
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no stream at all", ""},
      {"reserved block type", Bits().Put(1, 1).Put(3, 2).Put(0, 13).bytes},
      {"stored length and complement differ", bad_length},
      {"stored block longer than the bytes", stored.substr(0, stored.size() - 1)},
      {"more literal and length codes than there are", Bits::Dynamic(30, 0, {1, 0, 0, 1}).bytes},
      {"more distance codes than there are", Bits::Dynamic(0, 30, {1, 0, 0, 1}).bytes},
      {"over-subscribed code length codes", Bits::Dynamic(0, 0, {1, 1, 1, 1}).bytes},
      // 16 (code 1) repeats the length before it, and there is none.
      {"a repeat before any length", Bits::Dynamic(0, 0, {1, 0, 0, 1}).Put(1, 1).Put(0, 2).bytes},
      // 18 (code 1) writes 138 and then 120 zeros: the end-of-block code gets no length.
      {"no end-of-block code",
       Bits::Dynamic(0, 0, {0, 0, 1, 1}).Put(1, 1).Put(127, 7).Put(1, 1).Put(109, 7).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FindDeflateEnd(c.bytes).has_value());
  }
  // Whatever the bytes, the walk stays inside them.
  for (int seed = 0; seed < 2000; ++seed) {
    const std::string junk = Noise(static_cast<size_t>(1 + seed % 300), seed + 2);
    if (const auto end = FindDeflateEnd(junk)) {
      EXPECT_LE(end->end_bit, junk.size() * 8);
      EXPECT_LT(end->final_block_bit, end->end_bit);
    }
  }
}

}  // namespace
}  // namespace fq::codec::compress
