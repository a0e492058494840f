#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/codec/compress/crc32.h"
#include "fq/codec/compress/deflate_end.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::compress {

namespace {

std::string HeaderBytes(const GzipHeader& header) {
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
  return h;
}

// zlib's default level, 6, is libdeflate's default too.
constexpr int kLibdeflateDefaultLevel = 6;

Result<void> CheckLevel(int level) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    return Errorf("gzip: invalid compression level: %d", level);
  }
  return Ok();
}

// The CRC and the input length modulo 2^32, little-endian, as the member's trailer holds them.
std::string TrailerBytes(uint32_t crc, uint32_t size) {
  std::string t(8, '\0');
  for (int i = 0; i < 4; ++i) {
    t[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    t[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return t;
}

}  // namespace

// Raw deflate between a header and a trailer written here, so every header byte is ours.
struct GzipWriter::State {
  ByteSink* sink = nullptr;
  GzipHeader header;
  int level = Z_DEFAULT_COMPRESSION;
  z_stream z{};
  bool z_ready = false;
  // Why the deflater is not ready, when a reset could not make it again.
  std::optional<Error> start_error;
  bool header_written = false;
  bool closed = false;
  uint32_t crc = 0;
  uint32_t size = 0;  // input length modulo 2^32, as the trailer keeps it
  std::array<unsigned char, 32 * 1024> out{};

  ~State() {
    if (z_ready) deflateEnd(&z);
  }

  Error NotReady() const {
    return start_error ? *start_error : Error("gzip: the deflater is not ready");
  }

  Result<void> WriteHeader() {
    if (header_written) return Ok();
    header_written = true;
    return sink->Write(HeaderBytes(header));
  }

  Result<void> Deflate(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Error("gzip: deflate failed");
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        auto w = sink->Write(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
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

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(ByteSink* sink, GzipHeader header, int level) {
  if (auto r = CheckLevel(level); !r) return r.error();
  auto s = std::make_unique<State>();
  s->sink = sink;
  s->header = std::move(header);
  s->level = level;
  if (auto r = s->Start(); !r) return r.error();
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(s)));
}

Result<void> GzipWriter::Write(std::string_view bytes) {
  if (s_->closed) return Error("gzip: write after close");
  if (!s_->z_ready) return s_->NotReady();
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
  if (!s_->z_ready) return s_->NotReady();
  if (auto r = s_->WriteHeader(); !r) return r;
  s_->z.avail_in = 0;
  return s_->Deflate(Z_SYNC_FLUSH);
}

Result<void> GzipWriter::Close() {
  if (s_->closed) return Ok();
  if (!s_->z_ready) return s_->NotReady();
  if (auto r = s_->WriteHeader(); !r) return r;
  s_->z.avail_in = 0;
  if (auto r = s_->Deflate(Z_FINISH); !r) return r;
  s_->closed = true;
  return s_->sink->Write(TrailerBytes(s_->crc, s_->size));
}

void GzipWriter::ResetWithHeader(ByteSink* sink, GzipHeader header) {
  s_->sink = sink;
  s_->header = std::move(header);
  s_->header_written = false;
  s_->closed = false;
  s_->crc = 0;
  s_->size = 0;
  // A reset of a deflater that started cannot fail; a failed one is made again, and when that
  // fails too the next Write, Flush or Close returns why.
  s_->start_error.reset();
  if (!s_->Start()) {
    if (s_->z_ready) deflateEnd(&s_->z);
    s_->z_ready = false;
    s_->z = z_stream{};
    if (auto restarted = s_->Start(); !restarted) s_->start_error = restarted.error();
  }
}

// The caller gathers blocks and hands them to the threads in order; each thread deflates the
// first block nobody took, and whichever finds the oldest block done writes it (one writer at a
// time, so the sink sees the blocks in order).
struct ParallelGzipWriter::State {
  struct Block {
    std::string input;
    std::string output;
    uint32_t crc = 0;  // of the input
    bool taken = false;
    bool done = false;
  };

  // A thread's deflaters: libdeflate's whole-buffer one, and zlib's should its output ever not
  // be read back as one whole stream (then the block is deflated again by zlib, so the member
  // stays whole).
  struct Deflaters {
    libdeflate_compressor* fast = nullptr;
    z_stream z{};
    bool z_ready = false;
    ~Deflaters() {
      if (fast != nullptr) libdeflate_free_compressor(fast);
      if (z_ready) deflateEnd(&z);
    }
  };

  ByteSink* sink = nullptr;
  GzipHeader header;
  int level = Z_DEFAULT_COMPRESSION;
  size_t block = kDefaultBlock;
  size_t max_blocks = 3;  // queued, being deflated or waiting to be written

  // The caller's.
  std::string gathering;
  bool header_written = false;
  bool closed = false;
  uint32_t size = 0;    // input length modulo 2^32
  uint64_t handed = 0;  // input handed on in blocks since the member began

  // The size of the block being gathered: small ones first (see kRampBytes).
  size_t BlockNow() const { return handed < kRampBytes ? std::min(block, kRampBlock) : block; }

  std::mutex mu;
  std::condition_variable cv;                 // a block queued, deflated or written; the stop
  std::deque<std::unique_ptr<Block>> blocks;  // in input order: those taken come first
  std::vector<std::unique_ptr<Block>> spare;  // kept for their room
  bool writing = false;
  bool discard = false;  // Reset: blocks done are dropped, not written
  bool stop = false;
  std::optional<Error> failed;
  std::atomic<bool> has_failed{false};
  uint32_t crc = 0;  // of the blocks written, folded in as they reach the sink
  std::vector<Task> threads;

  Block* FirstUntaken() {
    for (auto& b : blocks) {
      if (!b->taken) return b.get();
    }
    return nullptr;
  }

  void Fail(const Error& e) {
    if (failed) return;
    failed = e;
    has_failed.store(true, std::memory_order_relaxed);
  }

  void Recycle(std::unique_ptr<Block> b) {
    b->input.clear();
    b->output.clear();
    b->taken = b->done = false;
    spare.push_back(std::move(b));
  }

  // The block as a whole deflate stream whose last block is made not final and which is then
  // ended on a byte boundary, so the blocks follow one another in one stream.
  Result<void> DeflateBlock(Deflaters& d, Block& b) const {
    if (d.fast != nullptr) {
      const size_t room = libdeflate_deflate_compress_bound(d.fast, b.input.size()) + 8;
      size_t produced = 0;
      // Not zeroed: the deflater writes what is kept.
      b.output.resize_and_overwrite(room, [&](char* out, size_t) {
        produced = libdeflate_deflate_compress(d.fast, b.input.data(), b.input.size(), out, room);
        return produced;
      });
      if (produced > 0) {
        if (auto end = FindDeflateEnd(b.output); end && (end->end_bit + 7) / 8 == produced) {
          EndOnByteBoundary(b.output, *end);
          return Ok();
        }
      }
    }
    return DeflateBlockWithZlib(d, b);
  }

  Result<void> DeflateBlockWithZlib(Deflaters& d, Block& b) const {
    z_stream& z = d.z;
    if (!d.z_ready) {
      if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Error("gzip: cannot start the deflater");
      }
      d.z_ready = true;
    } else if (deflateReset(&z) != Z_OK) {
      return Error("gzip: cannot restart the deflater");
    }
    // Room for the worst case and the flush's empty stored block, not zeroed (the deflater
    // writes what is kept); grown should it not do.
    const size_t bound = deflateBound(&z, static_cast<uLong>(b.input.size())) + 64;
    b.output.resize_and_overwrite(bound, [bound](char*, size_t) { return bound; });
    z.next_in = reinterpret_cast<Bytef*>(b.input.data());
    z.avail_in = static_cast<uInt>(b.input.size());
    size_t produced = 0;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(b.output.data() + produced);
      z.avail_out = static_cast<uInt>(b.output.size() - produced);
      if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return Error("gzip: deflate failed");
      produced = b.output.size() - z.avail_out;
      // Done once the input is taken and the flush did not fill the room up.
      if (z.avail_in == 0 && z.avail_out != 0) break;
      const size_t room = b.output.size() * 2;
      b.output.resize_and_overwrite(room, [room](char*, size_t) { return room; });
    }
    // Cut to what the deflater wrote (never more than the room): a cut, so nothing is filled.
    b.output.erase(produced);
    return Ok();
  }

  // Writes the blocks that are done, oldest first, while nobody else writes.
  void WriteDone(std::unique_lock<std::mutex>& lock) {
    while (!writing && !blocks.empty() && blocks.front()->done) {
      std::unique_ptr<Block> b = std::move(blocks.front());
      blocks.pop_front();
      if (!discard && !stop && !failed) {
        writing = true;
        lock.unlock();
        Result<void> r = sink->Write(b->output);
        lock.lock();
        writing = false;
        if (!r) Fail(r.error());
        crc = static_cast<uint32_t>(
            crc32_combine(crc, b->crc, static_cast<z_off_t>(b->input.size())));
      }
      Recycle(std::move(b));
      cv.notify_all();
    }
  }

  void Run() {
    Deflaters d;
    d.fast = libdeflate_alloc_compressor(level < 0 ? kLibdeflateDefaultLevel : level);
    std::unique_lock lock(mu);
    for (;;) {
      Block* b = nullptr;
      cv.wait(lock, [&] { return stop || (b = FirstUntaken()) != nullptr; });
      if (stop) break;
      b->taken = true;
      const bool skip = failed.has_value() || discard;
      lock.unlock();
      Result<void> r = Ok();
      if (!skip) {
        r = DeflateBlock(d, *b);
        b->crc = Crc32(0, b->input);
      }
      lock.lock();
      if (!r) Fail(r.error());
      b->done = true;
      WriteDone(lock);
      cv.notify_all();
    }
  }

  Result<void> WriteHeader() {
    if (header_written) return Ok();
    header_written = true;
    return sink->Write(HeaderBytes(header));
  }

  // Queues the gathered block (waiting for room) and starts the next one.
  Result<void> Hand() {
    std::unique_ptr<Block> b;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return blocks.size() < max_blocks; });
      if (failed) {
        gathering.clear();
        return *failed;
      }
      if (!spare.empty()) {
        b = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!b) b = std::make_unique<Block>();
    handed += gathering.size();
    b->input.swap(gathering);
    gathering.reserve(BlockNow());
    {
      std::lock_guard lock(mu);
      blocks.push_back(std::move(b));
    }
    cv.notify_all();
    return Ok();
  }

  Result<void> Settle() {
    if (!gathering.empty()) {
      if (auto r = Hand(); !r) return r;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocks.empty() && !writing; });
    if (failed) return *failed;
    return Ok();
  }
};

ParallelGzipWriter::ParallelGzipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

ParallelGzipWriter::~ParallelGzipWriter() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  for (auto& t : s_->threads) {
    if (t.joinable()) t.Join();
  }
}

Result<std::unique_ptr<ParallelGzipWriter>> ParallelGzipWriter::New(ByteSink* sink,
                                                                    GzipHeader header,
                                                                    std::string name, int level,
                                                                    int threads, size_t block) {
  if (auto r = CheckLevel(level); !r) return r.error();
  auto s = std::make_unique<State>();
  s->sink = sink;
  s->header = std::move(header);
  s->level = level;
  s->block = block > 0 ? block : kDefaultBlock;
  threads = std::max(threads, 1);
  s->max_blocks = static_cast<size_t>(threads) + 1;
  s->gathering.reserve(s->BlockNow());
  State* raw = s.get();
  for (int i = 0; i < threads; ++i) {
    s->threads.push_back(StartNamedTask(name, [raw] { raw->Run(); }));
  }
  return std::unique_ptr<ParallelGzipWriter>(new ParallelGzipWriter(std::move(s)));
}

Result<void> ParallelGzipWriter::Write(std::string_view bytes) {
  State& s = *s_;
  if (s.closed) return Error("gzip: write after close");
  if (s.has_failed.load(std::memory_order_relaxed)) {
    std::lock_guard lock(s.mu);
    return *s.failed;
  }
  // Nothing is handed on before the header, so the sink is the caller's here.
  if (auto r = s.WriteHeader(); !r) return r;
  s.size += static_cast<uint32_t>(bytes.size());
  while (!bytes.empty()) {
    const size_t block = s.BlockNow();
    const size_t n = std::min(bytes.size(), block - std::min(block, s.gathering.size()));
    s.gathering.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (s.gathering.size() >= block) {
      if (auto r = s.Hand(); !r) return r;
    }
  }
  return Ok();
}

Result<void> ParallelGzipWriter::Settle() { return s_->Settle(); }

// Every block ends on a byte boundary as a flush would end it, so once they are all written the
// bytes so far give every input byte.
Result<void> ParallelGzipWriter::Flush() {
  if (s_->closed) return Ok();
  if (auto r = s_->Settle(); !r) return r;
  return s_->WriteHeader();
}

Result<void> ParallelGzipWriter::Close() {
  State& s = *s_;
  if (s.closed) return Ok();
  if (auto r = s.Settle(); !r) return r;
  if (auto r = s.WriteHeader(); !r) return r;
  // The blocks so far end on a byte boundary; an empty last block with fixed codes ends the
  // deflate stream (what a deflater writes when it finishes with no input left).
  static constexpr char kLastEmptyBlock[] = {0x03, 0x00};
  if (auto r = s.sink->Write(std::string_view(kLastEmptyBlock, sizeof(kLastEmptyBlock))); !r) {
    return r;
  }
  s.closed = true;
  return s.sink->Write(TrailerBytes(s.crc, s.size));
}

void ParallelGzipWriter::Reset(ByteSink* sink) {
  State& s = *s_;
  s.gathering.clear();
  {
    std::unique_lock lock(s.mu);
    // Those nobody took yet go at once (they are the last ones); the others are waited for and
    // dropped.
    while (!s.blocks.empty() && !s.blocks.back()->taken) {
      s.Recycle(std::move(s.blocks.back()));
      s.blocks.pop_back();
    }
    s.discard = true;
    s.cv.wait(lock, [&] { return s.blocks.empty() && !s.writing; });
    s.discard = false;
    s.failed.reset();
    s.has_failed.store(false, std::memory_order_relaxed);
    s.crc = 0;
  }
  s.sink = sink;
  s.header = GzipHeader{};
  s.header_written = false;
  s.closed = false;
  s.size = 0;
  s.handed = 0;
}

}  // namespace fq::codec::compress
