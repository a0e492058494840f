#include <zlib.h>

#include <algorithm>
#include <array>

#include "fq/base/format.h"
#include "fq/codec/compress/crc32.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::compress {

// Raw deflate between a header and a trailer written here, so every header byte is ours.
struct GzipWriter::State {
  ByteSink* sink = nullptr;
  GzipHeader header;
  int level = Z_DEFAULT_COMPRESSION;
  z_stream z{};
  bool z_ready = false;
  bool header_written = false;
  bool closed = false;
  uint32_t crc = 0;
  uint32_t size = 0;  // input length modulo 2^32, as the trailer keeps it
  std::array<unsigned char, 32 * 1024> out{};

  ~State() {
    if (z_ready) deflateEnd(&z);
  }

  Result<void> WriteHeader() {
    if (header_written) return Ok();
    std::string h;
    h.reserve(10 + header.name.size() + 1);
    h.push_back(static_cast<char>(0x1f));
    h.push_back(static_cast<char>(0x8b));
    h.push_back(8);  // deflate
    h.push_back(header.name.empty() ? 0 : 0x08);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((header.mtime >> (8 * i)) & 0xff));
    h.push_back(0);  // extra flags
    h.push_back(static_cast<char>(header.os));
    if (!header.name.empty()) {
      // The name field ends at the first NUL, so a name holding one is cut there.
      h.append(header.name.substr(0, header.name.find('\0')));
      h.push_back('\0');
    }
    header_written = true;
    return sink->Write(h);
  }

  Result<void> Deflate(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Error("gzip: deflate failed");
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        auto w = sink->Write(
            std::string_view(reinterpret_cast<const char*>(out.data()), produced));
        if (!w) return w;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return Ok();
        continue;
      }
      // Done once the input is taken and the output buffer was not filled up.
      if (z.avail_in == 0 && z.avail_out != 0) return Ok();
    }
  }

  Result<void> Start() {
    if (z_ready) {
      if (deflateReset(&z) != Z_OK) return Error("gzip: cannot restart the deflater");
      return Ok();
    }
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("gzip: cannot start the deflater");
    }
    z_ready = true;
    return Ok();
  }
};

GzipWriter::GzipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipWriter::~GzipWriter() = default;

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(ByteSink* sink, GzipHeader header,
                                                    int level) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    return Errorf("gzip: invalid compression level: %d", level);
  }
  auto s = std::make_unique<State>();
  s->sink = sink;
  s->header = std::move(header);
  s->level = level;
  if (auto r = s->Start(); !r) return r.error();
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(s)));
}

Result<void> GzipWriter::Write(std::string_view bytes) {
  if (s_->closed) return Error("gzip: write after close");
  if (!s_->z_ready) return Error("gzip: the deflater is not ready");
  if (auto r = s_->WriteHeader(); !r) return r;
  // Each write goes to the deflater at once (none is held back here), so the compressed bytes
  // so far, which the archive writers' size checks read, grow as zlib lets them out.
  s_->crc = Crc32(s_->crc, bytes);
  // zlib takes at most 4 GiB per call.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    s_->size += static_cast<uint32_t>(n);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s_->z.avail_in = static_cast<uInt>(n);
    if (auto r = s_->Deflate(Z_NO_FLUSH); !r) return r;
    bytes.remove_prefix(n);
  }
  return Ok();
}

Result<void> GzipWriter::Flush() {
  if (s_->closed) return Ok();
  if (!s_->z_ready) return Error("gzip: the deflater is not ready");
  if (auto r = s_->WriteHeader(); !r) return r;
  s_->z.avail_in = 0;
  return s_->Deflate(Z_SYNC_FLUSH);
}

Result<void> GzipWriter::Close() {
  if (s_->closed) return Ok();
  if (!s_->z_ready) return Error("gzip: the deflater is not ready");
  if (auto r = s_->WriteHeader(); !r) return r;
  s_->z.avail_in = 0;
  if (auto r = s_->Deflate(Z_FINISH); !r) return r;
  s_->closed = true;
  char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((s_->crc >> (8 * i)) & 0xff);
    trailer[4 + i] = static_cast<char>((s_->size >> (8 * i)) & 0xff);
  }
  return s_->sink->Write(std::string_view(trailer, sizeof(trailer)));
}

void GzipWriter::ResetWithHeader(ByteSink* sink, GzipHeader header) {
  s_->sink = sink;
  s_->header = std::move(header);
  s_->header_written = false;
  s_->closed = false;
  s_->crc = 0;
  s_->size = 0;
  // A reset of a deflater that started cannot fail; a failed one is made again on next use.
  if (!s_->Start()) {
    if (s_->z_ready) deflateEnd(&s_->z);
    s_->z_ready = false;
    s_->z = z_stream{};
    (void)s_->Start();
  }
}

}  // namespace fq::codec::compress
