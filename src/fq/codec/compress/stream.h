// Compression streams over a byte sink: gzip (RFC 1952 members with a chosen header), zstd
// frames, the snappy framing format, and a pass-through. All share one writer contract so the
// archive writers pick one by name.
//
//   std::string out;
//   codec::StringSink sink(&out);
//   auto w = codec::compress::NewZstdWriter(&sink);
//   (*w)->Write("line\n");
//   (*w)->Flush();   // the data so far is decodable; the frame stays open
//   (*w)->Close();   // ends the frame
//   out.clear();
//   (*w)->Reset(&sink);  // the next Write starts a new frame
//
// None of these lock: each belongs to one owner that serialises its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/codec/compress/sink.h"

namespace fq::codec::compress {

class Writer {
 public:
  virtual ~Writer() = default;
  // Ends the stream (trailer, end of frame, last chunk). A second Close does nothing.
  virtual Result<void> Close() = 0;
  // Writes out what is pending so that a reader of the bytes so far gets every input byte; the
  // stream stays open.
  virtual Result<void> Flush() = 0;
  // Starts a new stream on `sink`, dropping whatever was pending.
  virtual void Reset(ByteSink* sink) = 0;
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// The gzip member header. `mtime` is Unix seconds (0: none); `os` 255 is "unknown".
struct GzipHeader {
  std::string name;
  uint32_t mtime = 0;
  uint8_t os = 255;
};

// One gzip member per stream, deflated at `level` (zlib's scale; -1 is the default, 6). The
// header is written with the first bytes. Reset starts the next member with a plain header (no
// name, no time) unless ResetWithHeader is used.
class GzipWriter final : public Writer {
 public:
  static Result<std::unique_ptr<GzipWriter>> New(ByteSink* sink, GzipHeader header, int level = -1);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Close() override;
  Result<void> Flush() override;
  void Reset(ByteSink* sink) override { ResetWithHeader(sink, GzipHeader{}); }
  void ResetWithHeader(ByteSink* sink, GzipHeader header);
  Result<void> Write(std::string_view bytes) override;

  struct State;

 private:
  explicit GzipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One gzip member, as GzipWriter writes it (header, deflate at `level`, CRC and length), deflated
// on `threads` threads of its own while the caller goes on. The input is cut into blocks of
// `block` bytes; each is deflated apart by libdeflate's whole-buffer deflater (on archive lines
// 1.8 times zlib's speed at the same level), its last deflate block made not final and ended on a
// byte boundary as a flush ends it, and the blocks' output reaches the sink in order as one deflate
// stream. A block finds no matches in the blocks before it (the deflater cannot be primed with
// them): blocks of 2 MiB keep archive lines as small as one zlib deflater primed block after
// block makes them (512 KiB blocks come out 3 % larger, 1 MiB 1 %). A member's first
// kRampBytes go in blocks of at most kRampBlock: a sink that fails early in a member (a full
// disk) holds the caller back and fails its writes within a few blocks, as the queue of at most
// `threads` + 1 blocks fills, and a small archive is deflated on more than one thread. Any gzip
// reader gets the same input back. The header is written on the caller's thread with the first
// write or flush, so a sink that cannot be written fails there. Settle, Flush, Close and Reset
// first wait for every block written before them; a later failure of the sink or the deflater is
// kept, and the next write, Settle, Flush or Close returns it. Reset starts a new member with a
// plain header. Calls come from one owner, as for every writer here.
class ParallelGzipWriter final : public Writer {
 public:
  static constexpr size_t kDefaultBlock = 2 * 1024 * 1024;
  static constexpr size_t kRampBlock = 512 * 1024;
  static constexpr size_t kRampBytes = 4 * 1024 * 1024;
  static constexpr int kDefaultThreads = 2;
  // `name` names the threads.
  static Result<std::unique_ptr<ParallelGzipWriter>> New(ByteSink* sink, GzipHeader header,
                                                         std::string name, int level = -1,
                                                         int threads = kDefaultThreads,
                                                         size_t block = kDefaultBlock);
  ~ParallelGzipWriter() override;
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Waits until the sink holds the output of every byte written so far; the kept failure, if any.
  Result<void> Settle();
  Result<void> Close() override;
  Result<void> Flush() override;
  // Drops what is gathered or queued, waits for the blocks being deflated, and forgets a failure.
  void Reset(ByteSink* sink) override;
  Result<void> Write(std::string_view bytes) override;

  struct State;

 private:
  explicit ParallelGzipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One zstd frame per stream with the content checksum, at zstd's default level unless given.
Result<std::unique_ptr<Writer>> NewZstdWriter(ByteSink* sink, int level = 0);

// The snappy framing format: the stream identifier before the first chunk, then chunks of at
// most 65,536 input bytes, each compressed (or stored when compression does not pay) with the
// masked CRC-32C of its input. An empty stream is empty.
inline constexpr size_t kSnappyMaxBlock = 65536;
std::unique_ptr<Writer> NewSnappyFramedWriter(ByteSink* sink);

// Writes through unchanged. Reset keeps the sink it was made with.
std::unique_ptr<Writer> NewPassthroughWriter(ByteSink* sink);

// Readers of whole streams in memory, each refusing output beyond `max_bytes`.
// Every zstd frame in `data`, one after the other (checksums checked when present).
Result<std::string> ZstdDecompress(std::string_view data, size_t max_bytes);
// A snappy framed stream; the stream identifier must come first, checksums are checked,
// padding and skippable chunks are skipped.
Result<std::string> SnappyFramedDecompress(std::string_view data, size_t max_bytes);

// CRC-32C (Castagnoli) of `data`, continuing from `crc`.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

}  // namespace fq::codec::compress
