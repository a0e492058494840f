// Where a raw deflate stream (RFC 1951) ends, found by walking its blocks without writing what
// they decode to. A whole-buffer deflater ends each buffer with a last block; to join such
// buffers into one stream, that block's final bit is cleared and the stream is carried on to
// a byte boundary after its end (`EndOnByteBoundary`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fq::codec::compress {

struct DeflateEnd {
  size_t final_block_bit = 0;  // the final-block flag of the last block, as a bit offset
  size_t end_bit = 0;          // the first bit after the last block's end-of-block code
};

// The end of the first deflate stream in `stream`, or nothing when it is not a whole, valid
// stream (cut short, a bad block type or stored length, a code table that does not add up, a
// code that no table holds). Distances are not checked against what came before.
std::optional<DeflateEnd> FindDeflateEnd(std::string_view stream);

// Turns `stream`, one whole deflate stream that ends at `end`, into the beginning of a longer
// one: its last block is no longer final, and an empty stored block after it ends it on a byte
// boundary, as a sync flush ends what a streaming deflater has written so far. Bytes after the
// stream's end are dropped.
void EndOnByteBoundary(std::string& stream, const DeflateEnd& end);

}  // namespace fq::codec::compress
