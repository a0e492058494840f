/*
 * Compresses a buffer to gzip or zlib form and inflates a zlib stream under a size limit, each in
 * one call that returns a string. The gzip path runs through a stream writer and a string sink;
 * the zlib paths drive a z_stream directly and empty a 32 KiB buffer into the result on each turn.
 */
#include <zlib.h>

#include <array>

#include "fq/base/format.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/gzip.h"

namespace fq::codec {

Result<std::string> GzipBytes(std::string_view data, int level) {
  std::string out;
  StringSink sink(&out);
  auto w = compress::GzipWriter::New(&sink, compress::GzipHeader{}, level);
  if (!w) return w.error();
  if (auto r = (*w)->Write(data); !r) return r.error();
  if (auto r = (*w)->Close(); !r) return r.error();
  return out;
}

Result<std::string> ZlibBytes(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) return Errorf("zlib: invalid compression level %d", level);
  std::string out;
  std::array<unsigned char, 32 * 1024> buf{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    // The whole input is offered at once, so each turn just drains output: 70,000 compressed bytes
    // leave as 32,768, 32,768 and 4,464.
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&z);
      return Errorf("zlib: deflate failed");
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

Result<std::string> InflateZlib(std::string_view data, size_t max_bytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Errorf("zlib: cannot start inflating");
  std::string out;
  std::array<unsigned char, 32 * 1024> buf{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = buf.size() - z.avail_out;
    // Checked before the append, so the result never grows past max_bytes; exactly that size still
    // passes.
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return Errorf("zlib: inflated data exceeds %d bytes", max_bytes);
    }
    out.append(reinterpret_cast<const char*>(buf.data()), got);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with nothing produced means the input ran out before the stream's end, as with a
    // truncated or empty buffer.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
      inflateEnd(&z);
      return Errorf("zlib: %s", rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace fq::codec
