/*
 * Reads an answer body into memory up to a byte cap, and packs data into one named gzip member
 * with zlib. The two functions share no state, and both hand failures back as error results. The
 * reader closes the body on every way out, so a caller must not read from it afterwards.
 */
#include "fq/stores/internal/io.h"

#include <zlib.h>

#include <array>
#include <chrono>
#include <vector>

#include "fq/base/format.h"

namespace fq::stores::internal {

Result<std::string> ReadCapped(net::Body& body, size_t cap, std::string_view what) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (true) {
    auto n = body.Read(buf);
    if (!n) {
      (void)body.Close();
      return Errorf("%s: reading the answer failed, err: %v", what, n.error());
    }
    if (*n == 0) break;
    // Tested before the append, so the text never passes the cap: at a cap of 10, chunks of 6 and
    // 4 succeed, 6 and 5 fail.
    if (out.size() + *n > cap) {
      (void)body.Close();
      return Errorf("%s: answer larger than %d bytes", what, cap);
    }
    out.append(buf.data(), *n);
  }
  (void)body.Close();
  return out;
}

Result<std::string> GzipNamed(std::string_view data, std::string_view name, WallTime mtime) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Errorf("gzip: cannot initialise the compressor");
  }
  // zlib keeps pointers to the header and this name, so both must live until the header is
  // written.
  std::vector<char> header_name(name.begin(), name.end());
  header_name.push_back('\0');
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(header_name.data());
  header.time = static_cast<uLong>(
      std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count());
  header.os = 255;  // unknown
  deflateSetHeader(&zs, &header);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + name.size() + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc;
  // Z_OK after Z_FINISH means the output is full. Growing may move the buffer, so next_out is set
  // anew behind the bytes already written.
  while ((rc = deflate(&zs, Z_FINISH)) == Z_OK) {
    const size_t used = out.size() - zs.avail_out;
    out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
  }
  const size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed (zlib code %d)", rc);
  out.resize(produced);
  return out;
}

}  // namespace fq::stores::internal
