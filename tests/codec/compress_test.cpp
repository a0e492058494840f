// The compression streams: gzip headers byte by byte, zstd frames that stay open across a
// flush, the snappy framing format, each read back by the project's readers and by the
// independent tools (gzip, zstd, python3-snappy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "fq/codec/compress/crc32.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/gzip.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::codec::compress {
namespace {

using ::testing::HasSubstr;

// Makes compressible text that is the same on every call, so a test can call it again for the
// expected value. A shorter text is a prefix of a longer one.
std::string Text(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 7;
  while (s.size() < n) {
    // Unsigned arithmetic wraps, which keeps the sequence well defined.
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the archive\n";
  }
  // The last line usually overshoots, so the text is cut to exactly `n` bytes and may end
  // mid-line.
  s.resize(n);
  return s;
}

// Decodes `bytes` with a shell command reading file "in" and writing file "out" in `dir`.
std::string Tool(const test::TempDir& dir, const std::string& bytes, const std::string& command) {
  test::WriteFile(dir.Path("in"), bytes);
  // Without this, a command that writes nothing could pass on the output of an earlier run.
  std::remove(dir.Path("out").c_str());
  auto r = test::RunShell("(" + command + ")");
  // A fatal ASSERT needs a function returning void, so this one records the failure and goes on to
  // return what was written.
  EXPECT_EQ(r.exit_code, 0) << command << ": " << r.output;
  return test::ReadFile(dir.Path("out"));
}

// python3-snappy's framing decoder. Debian's build of its C checksum refuses arguments under
// Python 3.11, so a plain Python CRC-32C stands in for it when it fails; the chunk parsing,
// decompression and checks stay python3-snappy's.
constexpr std::string_view kPythonFramingReader = R"PY(
import sys
import snappy.snappy as s

def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF

try:
    s._crc32c(b"x")
except SystemError:
    s._crc32c = crc32c
d = s.StreamDecompressor()
out = d.decompress(open(sys.argv[1], "rb").read())
d.flush()
open(sys.argv[2], "wb").write(out)
)PY";

TEST(GzipWriter, HeaderBytesBeforeAndAfterReset) {
  std::string out;
  StringSink sink(&out);
  auto w = GzipWriter::New(&sink, GzipHeader{.name = "fernquill", .mtime = 0x01020304});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Write("hello\n"));
  ASSERT_TRUE((*w)->Close());
  // The literal is split because the "fe" of the name would otherwise be read as more digits of
  // \xff. The length is explicit because of the zero bytes inside: 10 fixed bytes, 9 of name and
  // its terminator make 20. The time 0x01020304 is stored low byte first.
  const std::string named(
      "\x1f\x8b\x08\x08\x04\x03\x02\x01\x00\xff"
      "fernquill\0",
      20);
  EXPECT_EQ(out.substr(0, named.size()), named);

  std::string second;
  StringSink second_sink(&second);
  (*w)->Reset(&second_sink);
  ASSERT_TRUE((*w)->Write("again\n"));
  ASSERT_TRUE((*w)->Close());
  // Reset does not carry the name and time over: the flag byte and the four time bytes are all 0.
  EXPECT_EQ(second.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  for (const auto& [member, want] : {std::pair{out, "hello\n"}, std::pair{second, "again\n"}}) {
    auto r = GzipReader::Open(member);
    ASSERT_TRUE(r);
    auto plain = r->ReadAll(1 << 20);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, want);
  }
}

TEST(GzipWriter, GzipToolReadsAFlushedAndClosedMember) {
  const std::string gzip = test::FindProgram("gzip");
  FQ_REQUIRE_PEER(gzip, "gzip");
  test::TempDir dir("gzip");
  const std::string input = Text(300'000);
  std::string out;
  StringSink sink(&out);
  auto w = GzipWriter::New(&sink, GzipHeader{.name = "fernquill", .mtime = 1700000000});
  ASSERT_TRUE(w);
  // The flush falls after 1,000 of 300,000 bytes, so the tool has to read across it and still find
  // one unbroken member.
  ASSERT_TRUE((*w)->Write(input.substr(0, 1000)));
  ASSERT_TRUE((*w)->Flush());
  ASSERT_TRUE((*w)->Write(input.substr(1000)));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Tool(dir, out, gzip + " -dc " + dir.Path("in") + " > " + dir.Path("out")), input);
}

// The folded CRC against zlib's, at lengths around its block sizes, from unaligned starts and
// continued across calls.
TEST(Crc32, MatchesZlib) {
  // The longest view, 65,537 bytes from offset 13, ends at 65,550, inside the buffer.
  std::string data(70'000, '\0');
  uint32_t x = 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  // The running CRC goes in as the first argument, as with Crc32, so both can be started and
  // continued from the same values.
  auto zlib = [](uint32_t crc, std::string_view s) {
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  for (size_t len : {0, 1, 15, 16, 63, 64, 65, 255, 256, 257, 271, 319, 320, 1000, 4096, 65'537}) {
    for (size_t offset : {0, 1, 7, 13}) {
      const std::string_view s(data.data() + offset, len);
      SCOPED_TRACE(testing::Message() << "length " << len << ", offset " << offset);
      EXPECT_EQ(Crc32(0, s), zlib(0, s));
      // A non-zero start shows that the value passed in is mixed in the way zlib does it.
      EXPECT_EQ(Crc32(0xdeadbeef, s), zlib(0xdeadbeef, s));
      // At length 1 the first half is empty, so the inner call must hand back its starting value
      // unchanged.
      const size_t half = len / 2;
      EXPECT_EQ(Crc32(Crc32(0, s.substr(0, half)), s.substr(half)), zlib(0, s));
    }
  }
}

// Small and large writes mixed read back in order: a flush hands on every line so far, and a
// reset leaves nothing of the old stream in the next one.
TEST(GzipWriter, MixedWritesReachFlushAndCloseAndNotTheNextStream) {
  const std::string gzip = test::FindProgram("gzip");
  FQ_REQUIRE_PEER(gzip, "gzip");
  test::TempDir dir("gzip-lines");
  const std::string text = Text(200'000);
  std::string out;
  StringSink sink(&out);
  auto w = GzipWriter::New(&sink, GzipHeader{.name = "fernquill", .mtime = 1700000000});
  ASSERT_TRUE(w);
  std::string input;
  size_t at = 0;
  // Line lengths from a few bytes to past zlib's window, short ones after long ones.
  for (size_t n : {200, 300, 32 * 1024 - 1, 40, 32 * 1024, 50'000, 10, 500}) {
    // The sizes add up to 116,585, within the 200,000 bytes of text, so no line comes out short.
    const std::string line = text.substr(at, n);
    at += n;
    ASSERT_TRUE((*w)->Write(line));
    input += line;
    // Only the fourth line has this length. By then 200 + 300 + 32,767 + 40 = 33,307 bytes are
    // written, more than zlib's 32 KiB window.
    if (n == 40) {
      ASSERT_TRUE((*w)->Flush());
      test::WriteFile(dir.Path("in"), out);
      // The stream is still open: the tool prints what it holds, then reports its missing end.
      test::RunShell("(" + gzip + " -dc " + dir.Path("in") + " > " + dir.Path("out") + ")");
      EXPECT_EQ(test::ReadFile(dir.Path("out")), input) << "every line before the flush";
    }
  }
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Tool(dir, out, gzip + " -dc " + dir.Path("in") + " > " + dir.Path("out")), input);

  std::string dropped, second;
  StringSink dropped_sink(&dropped), second_sink(&second);
  (*w)->Reset(&dropped_sink);
  // This stream is left unclosed, so whatever the writer still holds of it must be discarded by
  // the next Reset and not turn up in `second`.
  ASSERT_TRUE((*w)->Write("not to be kept\n"));
  (*w)->Reset(&second_sink);
  ASSERT_TRUE((*w)->Write("kept\n"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Tool(dir, second, gzip + " -dc " + dir.Path("in") + " > " + dir.Path("out")), "kept\n");
}

TEST(ZstdWriter, FlushKeepsTheFrameOpenAndCloseEndsIt) {
  const std::string input = Text(200'000);
  std::string out;
  StringSink sink(&out);
  auto w = NewZstdWriter(&sink);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Write(input.substr(0, 5000)));
  EXPECT_TRUE(out.empty() || out.size() < 5000) << "small input stays in the encoder";
  ASSERT_TRUE((*w)->Flush());
  // A copy is needed, since `out` grows with the later writes while the open frame is looked at
  // again below.
  const std::string flushed = out;
  ASSERT_FALSE(flushed.empty());
  // ZstdDecompress gives an error for an unfinished frame, not the part it could decode. The zstd
  // tool below shows that all 5,000 bytes were already there.
  auto open = ZstdDecompress(flushed, 1 << 20);
  ASSERT_FALSE(open) << "the frame is still open after a flush";
  EXPECT_THAT(open.error().message(), HasSubstr("truncated"));
  ASSERT_TRUE((*w)->Write(input.substr(5000)));
  ASSERT_TRUE((*w)->Close());
  auto all = ZstdDecompress(out, 1 << 20);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, input);

  const std::string zstd = test::FindProgram("zstd");
  FQ_REQUIRE_PEER(zstd, "zstd");
  test::TempDir dir("zstd");
  test::WriteFile(dir.Path("in"), flushed);
  // The tool prints what the open frame holds, then reports the frame's missing end.
  test::RunShell("(" + zstd + " -dc " + dir.Path("in") + " > " + dir.Path("out") + ")");
  EXPECT_EQ(test::ReadFile(dir.Path("out")), input.substr(0, 5000));
  EXPECT_EQ(Tool(dir, out, zstd + " -dc " + dir.Path("in") + " > " + dir.Path("out")), input);

  // After Reset the next stream is a frame of its own.
  std::string next;
  StringSink next_sink(&next);
  (*w)->Reset(&next_sink);
  ASSERT_TRUE((*w)->Write("second"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(*ZstdDecompress(next, 100), "second");
}

TEST(ZstdReader, RefusesDamageAndOutputBeyondTheCap) {
  std::string out;
  StringSink sink(&out);
  auto w = NewZstdWriter(&sink);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(Text(10'000)));
  ASSERT_TRUE((*w)->Close());
  // The frame itself is whole; only its 10,000 bytes of content against a cap of 1,000 make it
  // fail.
  EXPECT_THAT(ZstdDecompress(out, 1000).error().message(), HasSubstr("exceeds the limit"));
  std::string damaged = out;
  // Flips four bits in the middle byte. Damage can show up in different ways, so the check is for
  // a refusal and not for a certain message.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(ZstdDecompress(damaged, 1 << 20));
  EXPECT_FALSE(ZstdDecompress("not zstd", 1 << 20));
}

TEST(SnappyFramedWriter, SeventyThousandBytesAreTheIdentifierAndTwoChunks) {
  const std::string input = Text(70'000);
  std::string out;
  StringSink sink(&out);
  auto w = NewSnappyFramedWriter(&sink);
  ASSERT_TRUE(w->Write(input.substr(0, 100)));
  EXPECT_TRUE(out.empty()) << "input is gathered until a block is full";
  ASSERT_TRUE(w->Write(input.substr(100)));
  ASSERT_TRUE(w->Close());

  // Walk the chunks: type and length of each.
  std::vector<std::pair<int, size_t>> chunks;
  // Each chunk starts with a type byte and a 24-bit length, low byte first, that leaves out these
  // four bytes. The identifier ff 06 00 00 gives type 255 and length 6, so the next chunk is at
  // 10. The loop condition keeps the header read inside the output.
  for (size_t at = 0; at + 4 <= out.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + at);
    const size_t len = p[1] | (size_t{p[2]} << 8) | (size_t{p[3]} << 16);
    chunks.emplace_back(p[0], len);
    at += 4 + len;
  }
  // A chunk covers at most 65,536 bytes of input, so 70,000 split into 65,536 and 4,464, after the
  // identifier.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(out.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  EXPECT_EQ(chunks[1].first, 0x00) << "compressible text is a compressed chunk";
  EXPECT_EQ(chunks[2].first, 0x00);

  auto back = SnappyFramedDecompress(out, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, input);

  // Asks the same interpreter that runs the script below, since another Python on the machine may
  // have different modules.
  const bool has_snappy = test::RunShell("/usr/bin/python3 -c 'import snappy'").exit_code == 0;
  FQ_REQUIRE_PEER(std::string(has_snappy ? "python3-snappy" : ""), "python3-snappy");
  test::TempDir dir("snappy");
  test::WriteFile(dir.Path("read.py"), kPythonFramingReader);
  EXPECT_EQ(Tool(dir, out,
                 "/usr/bin/python3 " + dir.Path("read.py") + " " + dir.Path("in") + " " +
                     dir.Path("out")),
            input);
}

TEST(SnappyFramedWriter, IncompressibleBlocksAreStoredAndResetRepeatsTheIdentifier) {
  std::string noise(1000, '\0');
  // A xorshift generator with a fixed seed: its bytes hold no repeats worth compressing, and every
  // run gets the same ones.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string out;
  StringSink sink(&out);
  auto w = NewSnappyFramedWriter(&sink);
  ASSERT_TRUE(w->Write(noise));
  // 1,000 bytes are far from a full block, so it is Flush that must push them out.
  ASSERT_TRUE(w->Flush());
  // The identifier takes the first ten bytes, which puts the type of the first data chunk at index
  // 10.
  EXPECT_EQ(static_cast<unsigned char>(out[10]), 0x01) << "a stored chunk";
  EXPECT_EQ(*SnappyFramedDecompress(out, 1 << 20), noise);

  std::string next;
  StringSink next_sink(&next);
  w->Reset(&next_sink);
  // The identifier is not written by Reset or by an empty Close; it comes out only once there is
  // data. The writer also goes on taking input after this Close.
  ASSERT_TRUE(w->Close());
  EXPECT_TRUE(next.empty()) << "an empty stream writes nothing";
  ASSERT_TRUE(w->Write("x"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(next.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
}

TEST(SnappyFramedReader, RefusesBrokenStreams) {
  std::string good;
  StringSink sink(&good);
  auto w = NewSnappyFramedWriter(&sink);
  ASSERT_TRUE(w->Write(Text(1000)));
  ASSERT_TRUE(w->Close());
  std::string bad_crc = good;
  // Ten bytes of identifier and four of chunk header come first, so index 14 is the first byte of
  // the chunk's checksum.
  bad_crc[14] ^= 1;
  // Every case expects its own message, which shows that the stream was refused for the intended
  // reason. Dropping three bytes makes the last chunk's length reach too far, and the cap of 10 is
  // set against 1,000 bytes of good data.
  struct Case {
    std::string name;
    std::string data;
    size_t cap;
    std::string error;
  } cases[] = {
      {"no identifier", good.substr(10), 1 << 20, "does not start with its identifier"},
      {"cut chunk", good.substr(0, good.size() - 3), 1 << 20, "runs past the end"},
      {"checksum", bad_crc, 1 << 20, "checksum mismatch"},
      {"reserved type", good + std::string("\x02\x00\x00\x00", 4), 1 << 20, "unskippable"},
      {"cap", good, 10, "exceeds the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SnappyFramedDecompress(c.data, c.cap);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // Padding and skippable chunks are passed over.
  EXPECT_EQ(*SnappyFramedDecompress(good + std::string("\xfe\x01\x00\x00\x00\x80\x00\x00\x00", 9),
                                    1 << 20),
            Text(1000));
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  // The earlier checksum is the second argument here, whereas Crc32 takes it first. Continuing
  // from "12345" must give the value of the whole string.
  EXPECT_EQ(Crc32c("6789", Crc32c("12345")), 0xe3069283u);
}

// A sink that takes `limit` bytes and then fails.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Result<void> Write(std::string_view bytes) override {
    // A write is taken whole or not at all. With a limit of 3,000 and 2,900 taken, 200 more bytes
    // fail and the count stays at 2,900. A limit of 0 refuses the first write that has any bytes.
    if (taken_ + bytes.size() > limit_) return Error("disk full");
    taken_ += bytes.size();
    return Ok();
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

// Inflates the gzip bytes so far, which need not be a whole member: what a reader gets of them.
std::string InflatePrefix(std::string_view bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char room[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(room);
    z.avail_out = sizeof(room);
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    // Output is kept before the return code is looked at, as the call that ends the stream or runs
    // out of input may still have produced some.
    out.append(room, sizeof(room) - z.avail_out);
    if (rc == Z_STREAM_END) break;
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << "inflate: " << rc;
    // Input used up with room to spare means that nothing is left to hand out. If the output
    // filled the room exactly, zlib may hold more, so the loop goes round again; when there was
    // none, that call returns Z_BUF_ERROR, which is why it is accepted above.
    if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return out;
}

// The bytes zlib's gzip reader takes for the first member of `bytes`, or 0 when it does not end.
size_t FirstMemberSize(std::string_view bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string room(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // Each round overwrites the same room, since only the input position matters here. A member cut
  // short ends the loop with an error code and so gives 0.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(room.data());
    z.avail_out = static_cast<uInt>(room.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  // What zlib has not consumed lies beyond the first member: of 1,000 bytes with 40 left over, the
  // member took 960.
  const size_t taken = rc == Z_STREAM_END ? bytes.size() - z.avail_in : 0;
  inflateEnd(&z);
  return taken;
}

// Deflated in blocks on several threads, the member gives every byte written so far after each
// settle and flush, and every byte after the close to zlib, the project's reader and the gzip
// tool, Python's and Node.js's gzip readers; it is one member, and costs little beyond what one
// deflater makes: each block starts afresh, a few hundred bytes a block.
TEST(ParallelGzipWriter, ReadersGetEveryByteAfterEachSettleFlushAndClose) {
  struct Case {
    const char* name;
    int threads;
    size_t block;
    std::vector<size_t> sizes;  // cycled through
    int writes;
    int settle_every;  // 0: only at the end
    // Write indexes start at 0, so -1 matches none of them and means no flush; the same goes for
    // the reset below.
    int flush_at = -1;
    int reset_at = -1;
  } cases[] = {
      {"lines, settled after each", 2, 4096, {237}, 1500, 1},
      {"lines of mixed lengths, settled now and then", 4, 4096, {237, 12, 900}, 3000, 97},
      {"one thread, writes larger than a block", 1, 1024, {5000, 3}, 200, 7},
      {"empty writes among lines", 2, 4096, {0, 100}, 600, 50},
      {"blocks larger than the window, a flush midway", 3, 100'000, {237}, 4000, 0, 1700},
      {"a reset midway", 2, 4096, {237}, 1000, 0, -1, 400},
  };
  test::TempDir dir("pgzip");
  const std::string in_out = " " + dir.Path("in") + " " + dir.Path("out");
  const struct {
    const char* name;
    std::string program, arguments;
  } readers[] = {
      {"the gzip tool", test::FindProgram("gzip"),
       " -dc " + dir.Path("in") + " > " + dir.Path("out")},
      {"Python's gzip", test::FindProgram("python3"),
       " -c 'import gzip, sys; open(sys.argv[2], \"wb\").write(gzip.decompress(open(sys.argv[1], "
       "\"rb\").read()))'" +
           in_out},
      {"Node.js's zlib", test::FindProgram("node"),
       " -e 'const fs = require(\"fs\"); fs.writeFileSync(process.argv[2], "
       "require(\"zlib\").gunzipSync(fs.readFileSync(process.argv[1])))'" +
           in_out},
  };
  const std::string text = Text(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first, next, plain_out;
    StringSink first_sink(&first), next_sink(&next), plain_sink(&plain_out);
    const GzipHeader header{.name = "fernquill", .mtime = 1700000000};
    auto w = ParallelGzipWriter::New(&first_sink, header, "test-deflate", -1, c.threads, c.block);
    // A single-threaded writer with the same header serves as the yardstick for the header bytes
    // and the size.
    auto plain = GzipWriter::New(&plain_sink, header);
    ASSERT_TRUE(w && plain);
    // Follows the string that the current stream goes to; the reset switches it to `next` and
    // empties `written` along with it.
    std::string* actual = &first;
    std::string written;
    size_t at = 0;
    for (int i = 0; i < c.writes; ++i) {
      if (i == c.reset_at) {
        (*w)->Reset(&next_sink);
        actual = &next;
        written.clear();
      }
      const size_t n = c.sizes[static_cast<size_t>(i) % c.sizes.size()];
      // When the text runs out, reading starts again near its beginning, at a place that varies
      // with the write. The largest write is 5,000 bytes, so it fits from there.
      if (at + n > text.size()) at = static_cast<size_t>(i) % 977;
      const std::string_view line = std::string_view(text).substr(at, n);
      at += n;
      written.append(line);
      // The yardstick gets only the first stream, as nothing is compared with it after a reset.
      if (actual == &first) {
        ASSERT_TRUE((*plain)->Write(line));
      }
      ASSERT_TRUE((*w)->Write(line));
      if (i == c.flush_at) {
        // At index 1700, 1,701 × 237 = 403,137 bytes are written: four full blocks and 3,137 bytes
        // of a fifth, which the flush must push out too.
        ASSERT_TRUE((*w)->Flush());
        // Comparing inside ASSERT_TRUE keeps a failure from printing strings of several hundred
        // kilobytes.
        ASSERT_TRUE(InflatePrefix(*actual) == written) << "after the flush";
      }
      if (c.settle_every > 0 && (i + 1) % c.settle_every == 0) {
        ASSERT_TRUE((*w)->Settle());
        ASSERT_TRUE(InflatePrefix(*actual) == written) << "after write " << i;
      }
    }
    ASSERT_TRUE((*w)->Close());
    ASSERT_TRUE((*plain)->Close());
    auto reader = codec::GzipReader::Open(*actual);
    ASSERT_TRUE(reader);
    auto back = reader->ReadAll(8 << 20);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == written) << "the project's reader";
    for (const auto& r : readers) {
      // A program that was not found only drops its own reader; the others still run.
      if (!r.program.empty()) {
        EXPECT_TRUE(Tool(dir, *actual, r.program + r.arguments) == written) << r.name;
      }
    }
    // Gzip readers accept several members in a row, so correct output alone would not show that
    // there is just one. This does.
    EXPECT_EQ(FirstMemberSize(*actual), actual->size()) << "one member, to the last byte";
    if (actual == &next) {
      // Index 3 is the flag byte, and 0 means that no name follows.
      EXPECT_EQ(next[3], 0) << "a reset starts with a plain header";
    } else {
      const std::string head = plain_out.substr(0, 10 + header.name.size() + 1);
      EXPECT_EQ(first.substr(0, head.size()), head) << "the header GzipWriter writes";
      // Settling cuts blocks short and makes the output larger, so the size is held to a bound
      // only where the blocks could fill up.
      if (c.settle_every == 0) {
        // Blocks of 100,000 bytes, each deflated afresh, cost about 2.5 %; many small blocks,
        // a block per write, would come out far larger.
        EXPECT_LT(static_cast<double>(first.size()),
                  1.04 * static_cast<double>(plain_out.size()) + 64);
      }
    }
  }
}

TEST(ParallelGzipWriter, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    size_t limit;  // bytes the sink takes
    bool first_write_fails;
  } cases[] = {
      {"the header refused: the first write fails itself", 0, true},
      {"a later block refused: the next call after it fails", 3000, false},
  };
  const std::string text = Text(400'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSink sink(c.limit);
    auto w = ParallelGzipWriter::New(&sink, GzipHeader{}, "test-deflate", -1, 2, 1024);
    ASSERT_TRUE(w);
    auto first = (*w)->Write(text.substr(0, 100));
    // With a limit of 0 the sink refuses the header, and that error must come back from this very
    // call. With 3,000 the first 100 bytes go through.
    ASSERT_EQ(first.has_value(), !c.first_write_fails);
    if (!first) {
      EXPECT_THAT(first.error().message(), HasSubstr("disk full"));
    }
    std::optional<Error> failed;
    // Blocks are deflated on other threads, so a failure may surface some calls after the write
    // that caused it. The loop writes on until a call reports it. After a refused header the next
    // call must report the same error again.
    for (size_t at = 100; at + 100 <= text.size() && !failed; at += 100) {
      if (auto r = (*w)->Write(text.substr(at, 100)); !r) failed = r.error();
    }
    // If none of the writes returned the failure, Close is the last call that can, and it must not
    // report success.
    if (!failed) {
      auto r = (*w)->Close();
      ASSERT_FALSE(r);
      failed = r.error();
    }
    EXPECT_THAT(failed->message(), HasSubstr("disk full"));
    // The error stays with the writer after it has been reported. Only the Reset below clears it,
    // and the writer then produces a whole member.
    ASSERT_FALSE((*w)->Settle()) << "kept";
    std::string out;
    StringSink good(&out);
    (*w)->Reset(&good);
    ASSERT_TRUE((*w)->Write("kept\n"));
    ASSERT_TRUE((*w)->Close());
    auto reader = codec::GzipReader::Open(out);
    ASSERT_TRUE(reader);
    EXPECT_EQ(*reader->ReadAll(1 << 20), "kept\n");
    // This differs from the snappy writer above, which accepts a write after Close.
    EXPECT_FALSE((*w)->Write("more")) << "a closed member takes no more";
  }
}

TEST(PassthroughWriter, ResetKeepsTheFirstSink) {
  std::string first, second;
  StringSink a(&first), b(&second);
  auto w = NewPassthroughWriter(&a);
  ASSERT_TRUE(w->Write("one"));
  w->Reset(&b);
  ASSERT_TRUE(w->Write("two"));
  // Both writes arrive in the first sink, so Reset does not redirect this writer as it does the
  // compressing ones. The bytes are also there without a Flush or Close.
  EXPECT_EQ(first, "onetwo");
  EXPECT_EQ(second, "");
}

}  // namespace
}  // namespace fq::codec::compress
