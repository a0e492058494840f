// The CRC-32 of gzip trailers (the reflected polynomial 0xEDB88320), with zlib's convention: the
// running value starts at 0 and each call continues it, so Crc32(Crc32(0, a), b) is the CRC of
// a then b. Where the processor has carry-less multiplication, long inputs are folded 64 bytes
// at a time; elsewhere, and for what is left, zlib computes it.
#pragma once

#include <cstdint>
#include <string_view>

namespace fq::codec::compress {

uint32_t Crc32(uint32_t crc, std::string_view bytes);

}  // namespace fq::codec::compress
