// Reading gzip data (one or more members in a row) held whole in memory, with a cap on what
// it may inflate to so a small hostile payload cannot exhaust memory; and one-shot gzip and
// zlib (RFC 1950) compression of a whole body.
//
//   auto reader = codec::GzipReader::Open(bytes);        // fails on a bad or missing header
//   if (!reader) ...
//   auto plain = reader->ReadAll(64 << 20);              // fails on damage or past the cap
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::codec {

inline constexpr size_t kDefaultMaxDecompressedBytes = size_t{64} << 20;  // 64 MiB

class GzipReader {
 public:
  // Checks the first member's header: "EOF" for no data, "unexpected EOF" for a cut header,
  // "gzip: invalid header" for anything that is not gzip.
  static Result<GzipReader> Open(std::string_view data);

  // Inflates every member, checking each member's CRC-32 and length. Fails on damaged or
  // truncated data and when the output would exceed `max_bytes`; nothing is returned then.
  Result<std::string> ReadAll(size_t max_bytes) const;

 private:
  explicit GzipReader(std::string_view data) : data_(data) {}
  std::string_view data_;
};

// `data` as one gzip member with a plain header, at zlib's `level` (-1: the default).
Result<std::string> GzipBytes(std::string_view data, int level = -1);
// `data` in the zlib format (deflate between a two-byte header and an Adler-32), at `level`.
Result<std::string> ZlibBytes(std::string_view data, int level = -1);
// Inflates zlib-format bytes; fails on damaged or truncated data and past `max_bytes`.
Result<std::string> InflateZlib(std::string_view data,
                                size_t max_bytes = kDefaultMaxDecompressedBytes);

}  // namespace fq::codec
