/*
 * Turns written bytes into zstd frames on a sink, offers a writer that passes bytes through
 * unchanged, and decodes a whole zstd buffer under an output limit. In the zstd writer, Write,
 * Flush and Close all go through Step, which makes one library call into a fixed buffer and hands
 * its output on at once; they differ in the directive and in when their loop stops. After a
 * successful Close, writes fail until Reset reopens the same context.
 */
#include <zstd.h>

#include <vector>

#include "fq/base/format.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::compress {
namespace {

Error ZstdError(std::string_view what, size_t code) {
  return Errorf("zstd: %s: %s", what, ZSTD_getErrorName(code));
}

class ZstdWriter final : public Writer {
 public:
  ZstdWriter(ByteSink* sink, ZSTD_CCtx* cctx) : sink_(sink), cctx_(cctx) {
    out_.resize(ZSTD_CStreamOutSize());
  }
  ~ZstdWriter() override { ZSTD_freeCCtx(cctx_); }

  Result<void> Write(std::string_view bytes) override {
    if (closed_) return Error("zstd: write after close");
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    // Stops when the input is consumed, whatever Step returns: the library may still hold data,
    // which a later Write, Flush or Close brings out.
    while (in.pos < in.size) {
      if (auto r = Step(in, ZSTD_e_continue); !r) return r.error();
    }
    return Ok();
  }

  Result<void> Flush() override {
    if (closed_) return Ok();
    return Drain(ZSTD_e_flush);
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    if (auto r = Drain(ZSTD_e_end); !r) return r;
    // Without this flag, a second Close would end another, empty frame.
    closed_ = true;
    return Ok();
  }

  void Reset(ByteSink* sink) override {
    sink_ = sink;
    closed_ = false;
    // Resetting the session alone drops an unfinished frame but keeps the level and checksum flag
    // set at creation.
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
  }

 private:
  // One compression call; the count still to flush (0 when done).
  Result<size_t> Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(left)) return ZstdError("compression failed", left);
    if (out.pos > 0) {
      auto w = sink_->Write(std::string_view(out_.data(), out.pos));
      if (!w) return w.error();
    }
    return left;
  }

  Result<void> Drain(ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      auto left = Step(in, mode);
      if (!left) return left.error();
      // A nonzero count means output is still held inside the context, so the same directive is
      // repeated until it reaches 0.
      if (*left == 0) return Ok();
    }
  }

  ByteSink* sink_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  bool closed_ = false;
};

// Holds no bytes of its own, so Flush and Close have nothing to send.
class PassthroughWriter final : public Writer {
 public:
  explicit PassthroughWriter(ByteSink* sink) : sink_(sink) {}
  Result<void> Close() override { return Ok(); }
  Result<void> Flush() override { return Ok(); }
  // Its users hand the same buffer back on reset, so it keeps the first one.
  void Reset(ByteSink*) override {}
  Result<void> Write(std::string_view bytes) override { return sink_->Write(bytes); }

 private:
  ByteSink* sink_;
};

}  // namespace

Result<std::unique_ptr<Writer>> NewZstdWriter(ByteSink* sink, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return Error("zstd: cannot make a compression context");
  auto w = std::make_unique<ZstdWriter>(sink, cctx);
  // The writer already owns the context here, so the error returns below free it. Level 0 leaves
  // the library's default in place.
  if (level != 0) {
    const size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r)) return ZstdError("invalid compression level", r);
  }
  const size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(r)) return ZstdError("cannot enable the checksum", r);
  return std::unique_ptr<Writer>(std::move(w));
}

std::unique_ptr<Writer> NewPassthroughWriter(ByteSink* sink) {
  return std::make_unique<PassthroughWriter>(sink);
}

Result<std::string> ZstdDecompress(std::string_view data, size_t max_bytes) {
  if (data.empty()) return Error("zstd: no data");
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return Error("zstd: cannot make a decompression context");
  // Frees the context on every return path below.
  struct Free {
    ZSTD_DCtx* d;
    ~Free() { ZSTD_freeDCtx(d); }
  } free_ctx{dctx};
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 0;
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(last)) return ZstdError("decompression failed", last);
    // Checked before each append, so out.size() stays within max_bytes and the subtraction cannot
    // wrap.
    if (o.pos > max_bytes - out.size()) {
      return Errorf("zstd: decompressed data exceeds the limit of %d bytes", max_bytes);
    }
    out.append(buf.data(), o.pos);
    // Every input byte taken and room left in the output: the decoder holds nothing more.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  // The decoder returns 0 only when a frame is fully decoded and flushed, so input that stops
  // inside a frame leaves a nonzero value.
  if (last != 0) return Error("zstd: truncated frame");
  return out;
}

}  // namespace fq::codec::compress
