/*
 * Cuts input into blocks of at most 65,536 bytes, frames each as a snappy chunk with a masked
 * CRC-32C of its uncompressed bytes, and reads such a stream back from memory. Small writes gather
 * in a pending block; a whole block at hand goes straight to the chunk writer, which sends the
 * stream identifier ahead of the first chunk. The reader walks chunk by chunk, checks a data
 * chunk's checksum and the output limit before appending it, and stops at the first error.
 */
#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "fq/base/format.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::compress {
namespace {

constexpr unsigned char kChunkCompressed = 0x00;
constexpr unsigned char kChunkUncompressed = 0x01;
constexpr unsigned char kChunkPadding = 0xfe;
constexpr unsigned char kChunkStreamId = 0xff;
constexpr std::string_view kStreamIdentifier("\xff\x06\x00\x00sNaPpY", 10);

// Entry i is byte i pushed through eight shift steps, low bit first, with the bit-reversed
// Castagnoli polynomial. For i = 0x80, seven shifts leave 1 and the eighth gives 0x82f63b78.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t CrcTable(std::string_view data, uint32_t crc) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  // Inverted on entry and again on return, so the two cancel between calls: passing one call's
  // result as `crc` continues the checksum over the next piece.
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

#if defined(__x86_64__)
// The attribute allows SSE4.2 instructions in this function alone, so it may run only after the
// CPU check in Crc32c.
__attribute__((target("sse4.2"))) uint32_t CrcHardware(std::string_view data, uint32_t crc) {
  uint64_t c = ~crc;
  const char* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint64_t v;
    // memcpy reads eight bytes at any alignment; x86 is little-endian, so they enter the CRC in
    // the same order as in the byte loop below.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = __builtin_ia32_crc32qi(c32, static_cast<unsigned char>(*p));
    ++p;
    --n;
  }
  return ~c32;
}
#endif

// The checksum of a chunk: the CRC rotated and offset so that a CRC of CRCs stays distinct.
uint32_t Masked(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

// `length` counts the four checksum bytes too, so callers add 4. A stored full block has 65,540 =
// 0x010004, written low byte first as 04 00 01.
void PutChunkHeader(char* p, unsigned char type, size_t length, uint32_t masked) {
  p[0] = static_cast<char>(type);
  p[1] = static_cast<char>(length & 0xff);
  p[2] = static_cast<char>((length >> 8) & 0xff);
  p[3] = static_cast<char>((length >> 16) & 0xff);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>((masked >> (8 * i)) & 0xff);
}

class SnappyFramedWriter final : public Writer {
 public:
  explicit SnappyFramedWriter(ByteSink* sink) : sink_(sink) {
    pending_.reserve(kSnappyMaxBlock);
    // Eight bytes for the header precede the worst-case output, so a compressed chunk goes out in
    // one sink write.
    out_.resize(8 + snappy::MaxCompressedLength(kSnappyMaxBlock));
  }

  Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Never 0, since a full block is flushed before the loop goes on. With 10 bytes pending, a
      // write of 100,000 takes 65,526, flushes, and leaves 34,474 pending.
      const size_t room = kSnappyMaxBlock - pending_.size();
      // A whole block straight from the input saves a copy.
      if (pending_.empty() && bytes.size() >= kSnappyMaxBlock) {
        if (auto r = WriteChunk(bytes.substr(0, kSnappyMaxBlock)); !r) return r;
        bytes.remove_prefix(kSnappyMaxBlock);
        continue;
      }
      const size_t n = std::min(room, bytes.size());
      pending_.append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (pending_.size() == kSnappyMaxBlock) {
        if (auto r = FlushPending(); !r) return r;
      }
    }
    return Ok();
  }

  Result<void> Flush() override { return FlushPending(); }
  // The format has no end marker, so closing only sends the last short block; a second call finds
  // nothing pending.
  Result<void> Close() override { return FlushPending(); }

  void Reset(ByteSink* sink) override {
    sink_ = sink;
    pending_.clear();
    wrote_identifier_ = false;
  }

 private:
  Result<void> FlushPending() {
    if (pending_.empty()) return Ok();
    auto r = WriteChunk(pending_);
    // Cleared on failure too: the block is not offered again, and pending_ never stays full, which
    // Write relies on.
    pending_.clear();
    return r;
  }

  Result<void> WriteChunk(std::string_view block) {
    if (!wrote_identifier_) {
      if (auto r = sink_->Write(kStreamIdentifier); !r) return r;
      // Set only once the sink has taken the identifier, so after a failure the next chunk sends
      // it again.
      wrote_identifier_ = true;
    }
    const uint32_t masked = Masked(Crc32c(block));
    size_t compressed = 0;
    snappy::RawCompress(block.data(), block.size(), out_.data() + 8, &compressed);
    // Stored as it is when compression saves less than an eighth.
    if (compressed >= block.size() - block.size() / 8) {
      // For a full block the limit is 65,536 - 8,192 = 57,344 compressed bytes; below 8 input
      // bytes the eighth rounds to 0.
      char header[8];
      PutChunkHeader(header, kChunkUncompressed, block.size() + 4, masked);
      if (auto r = sink_->Write(std::string_view(header, 8)); !r) return r;
      return sink_->Write(block);
    }
    PutChunkHeader(out_.data(), kChunkCompressed, compressed + 4, masked);
    return sink_->Write(std::string_view(out_.data(), compressed + 8));
  }

  ByteSink* sink_;
  std::string pending_;
  std::string out_;
  bool wrote_identifier_ = false;
};

}  // namespace

uint32_t Crc32c(std::string_view data, uint32_t crc) {
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return CrcHardware(data, crc);
#endif
  return CrcTable(data, crc);
}

std::unique_ptr<Writer> NewSnappyFramedWriter(ByteSink* sink) {
  return std::make_unique<SnappyFramedWriter>(sink);
}

Result<std::string> SnappyFramedDecompress(std::string_view data, size_t max_bytes) {
  if (data.empty()) return Error("snappy: no data");
  std::string out;
  bool seen_identifier = false;
  size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < 4) return Errorf("snappy: truncated chunk header at %d", offset);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    const unsigned char type = p[0];
    const size_t length = p[1] | (size_t{p[2]} << 8) | (size_t{p[3]} << 16);
    if (length > data.size() - offset - 4) {
      return Errorf("snappy: chunk at %d runs past the end of the data", offset);
    }
    const std::string_view body = data.substr(offset + 4, length);
    offset += 4 + length;
    if (type == kChunkStreamId) {
      // Skipping the four header bytes leaves the body to compare. A repeated identifier passes,
      // so streams joined end to end decode as one.
      if (body != kStreamIdentifier.substr(4)) return Error("snappy: invalid stream identifier");
      seen_identifier = true;
      continue;
    }
    if (!seen_identifier) return Error("snappy: the stream does not start with its identifier");
    if (type == kChunkCompressed || type == kChunkUncompressed) {
      if (body.size() < 4) return Error("snappy: chunk too short for its checksum");
      uint32_t want = 0;
      for (int i = 0; i < 4; ++i) want |= uint32_t{static_cast<unsigned char>(body[i])} << (8 * i);
      std::string_view payload = body.substr(4);
      std::string block;
      if (type == kChunkCompressed) {
        size_t n = 0;
        // The claimed size is checked before the resize, so a corrupt chunk cannot ask for more
        // than one block of memory.
        if (!snappy::GetUncompressedLength(payload.data(), payload.size(), &n) ||
            n > kSnappyMaxBlock) {
          return Error("snappy: corrupt compressed chunk");
        }
        block.resize(n);
        if (!snappy::RawUncompress(payload.data(), payload.size(), block.data())) {
          return Error("snappy: corrupt compressed chunk");
        }
        payload = block;
      } else if (payload.size() > kSnappyMaxBlock) {
        return Error("snappy: stored chunk larger than a block");
      }
      if (Masked(Crc32c(payload)) != want) return Error("snappy: checksum mismatch");
      // out never grows past max_bytes, so the subtraction cannot wrap. With a limit of 100 and 60
      // bytes out, a payload of 41 is refused.
      if (payload.size() > max_bytes - out.size()) {
        return Errorf("snappy: decompressed data exceeds the limit of %d bytes", max_bytes);
      }
      out.append(payload);
      continue;
    }
    if (type == kChunkPadding || type >= 0x80) continue;  // padding and skippable chunks
    // Reached by types 0x02 to 0x7f, whose data cannot be passed over without losing content.
    return Errorf("snappy: unskippable chunk type %d", static_cast<int>(type));
  }
  return out;
}

}  // namespace fq::codec::compress
