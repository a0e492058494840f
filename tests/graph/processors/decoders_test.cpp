// Base64, gzip and JSON-path decoding of log lines: results, counters and the last error.
#include "fq/graph/processors/decoders/decoders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "graph/processors/fixture.h"

namespace fq::graph::processors::decoders {
namespace {

using ::testing::HasSubstr;

// Makes one complete gzip member in a single deflate call, so two results joined together form a
// valid two-member stream, which the "two members" case relies on.
std::string Gzip(std::string_view plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and a CRC trailer in place of its
  // own wrapper. Without it the decompressor would see no gzip magic bytes.
  EXPECT_EQ(
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives the worst-case size for this stream, so with the spare bytes one call with
  // Z_FINISH has room to reach Z_STREAM_END.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the unused zero bytes off the end. Left in place they would follow the member as if they
  // were more input. total_out is read while the stream still exists, before deflateEnd.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string LastError(frame::StreamProcessor& p) {
  auto h = p.Health();
  auto* v = h.Metrics.Find(frame::kLastErrorKey);
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

struct Outcome {
  bool stop;
  std::string error;  // substring of the result's error; "" for none
  std::string raw;    // the raw bytes afterwards
  double hits, misses;
};

// Counters are compared exactly, so p must be fresh and must have handled just this item. When an
// error is wanted but absent, the ASSERT leaves only this helper: the checks of raw bytes and
// counters below are skipped, while the caller's loop goes on.
void Expect(testing::ProcessorRun& run, frame::StreamProcessor& p, item::Item& item,
            const ProcessResult& r, const Outcome& want) {
  EXPECT_EQ(r.ShouldStop(), want.stop);
  if (want.error.empty()) {
    EXPECT_FALSE(r.Err()) << r.Err()->message();
  } else {
    ASSERT_TRUE(r.Err());
    EXPECT_THAT(r.Err()->message(), HasSubstr(want.error));
  }
  EXPECT_EQ(run.Raw(item), want.raw);
  EXPECT_EQ(p.Count(frame::kHitCount), want.hits);
  EXPECT_EQ(p.Count(frame::kMissCount), want.misses);
}

TEST(Base64Decoder, DecodesPaddedUnpaddedAndBrokenLines) {
  struct Case {
    std::string name;
    std::optional<std::string> raw;
    Outcome want;
  };
  // Padding is optional and line breaks are skipped, but a space is refused: in "aGVs bG8=" it
  // sits at offset 4, the offset the message names. Empty input decodes to empty output and is a
  // hit, unlike in the gzip table. After a failure the raw bytes are still the encoded ones.
  const Case cases[] = {
      {"padded", "aGVsbG8=", {false, "", "hello", 1, 0}},
      {"unpadded", "aGVsbG8", {false, "", "hello", 1, 0}},
      {"empty", "", {false, "", "", 1, 0}},
      {"line breaks", "aGVs\nbG8g\r\nd29ybGQ=", {false, "", "hello world", 1, 0}},
      {"space", "aGVs bG8=", {true, "illegal base64 data at input byte 4", "aGVs bG8=", 0, 1}},
      {"no raw", std::nullopt, {true, "failed to get raw data", "<none>", 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewDecoder(run.View(), "checkout");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "checkout-base64-decoder");
    auto item = run.Log(c.raw);
    auto r = (*p)->Process(Background(), *item);
    Expect(run, **p, *item, r, c.want);
  }
}

TEST(Base64Decoder, KeepsTheDecoderErrorAsLastError) {
  testing::ProcessorRun run;
  auto p = NewDecoder(run.View(), "b");
  ASSERT_TRUE(p);
  auto bad = run.Log("a b");
  (*p)->Process(Background(), *bad);
  // This line decodes well, yet the check below still expects the error of the line before it: a
  // success does not clear the last error.
  auto good = run.Log("aGk=");
  (*p)->Process(Background(), *good);
  EXPECT_EQ(LastError(**p), "illegal base64 data at input byte 1");
  // An item that is no log line is stopped without an error but still counted, so the misses are
  // two: the bad line and this metric.
  auto metric = run.Metric();
  auto r = (*p)->Process(Background(), *metric);
  EXPECT_TRUE(r.ShouldStop());
  EXPECT_FALSE(r.Err());
  EXPECT_EQ((*p)->Count(frame::kMissCount), 2);
}

TEST(GzipDecompressor, DecompressesAndFailsCleanly) {
  const std::string one = Gzip("first line");
  const std::string two = Gzip(" and more");
  std::string damaged = Gzip("some text to damage here");
  // The trailer is four bytes of CRC followed by four of length, so the sixth byte from the end
  // belongs to the CRC. The compressed data stays intact and only the checksum comparison can
  // fail.
  damaged[damaged.size() - 6] ^= 0x55;  // inside the CRC trailer
  // Drops the four length bytes, so the text can be inflated in full and the input ends inside the
  // trailer.
  const std::string truncated = one.substr(0, one.size() - 4);
  struct Case {
    std::string name;
    std::optional<std::string> raw;
    bool keep;
    Outcome want;
  };
  // With keep set, a failure lets the item pass with no error and its bytes unchanged, but it is
  // still counted as a miss. So "truncated" and "truncated kept" differ in the result and agree on
  // the counters.
  const Case cases[] = {
      {"one member", one, false, {false, "", "first line", 1, 0}},
      {"two members", one + two, false, {false, "", "first line and more", 1, 0}},
      {"empty", "", false, {true, "failed to create gzip reader, err: EOF", "", 0, 1}},
      {"empty kept", "", true, {false, "", "", 0, 1}},
      {"not gzip",
       "plain text here",
       false,
       {true, "failed to create gzip reader, err: gzip: invalid header", "plain text here", 0, 1}},
      {"bad checksum", damaged, false, {true, "failed to decompress, err: gzip:", damaged, 0, 1}},
      {"truncated",
       truncated,
       false,
       {true, "failed to decompress, err: unexpected EOF", truncated, 0, 1}},
      {"truncated kept", truncated, true, {false, "", truncated, 0, 1}},
      {"no raw kept", std::nullopt, true, {false, "", "<none>", 0, 1}},
      {"no raw", std::nullopt, false, {true, "failed to get raw data", "<none>", 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewDecompressor(run.View(), "z", c.keep);
    ASSERT_TRUE(p);
    auto item = run.Log(c.raw);
    auto r = (*p)->Process(Background(), *item);
    Expect(run, **p, *item, r, c.want);
  }
}

TEST(GzipDecompressor, CapsTheDecompressedSize) {
  testing::ProcessorRun run;
  const std::string bomb = Gzip(std::string(1 << 20, 'a'));  // 1 MiB of one letter: ~1 KiB
  // 64 * 1024 is the 65536 named in the message, far below the 1048576 bytes the input expands to.
  auto p = NewDecompressor(run.View(), "z", false, 64 * 1024);
  ASSERT_TRUE(p);
  auto item = run.Log(bomb);
  auto r = (*p)->Process(Background(), *item);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err()->message(),
            "failed to decompress, err: gzip: decompressed data exceeds the limit of 65536 bytes");
  EXPECT_EQ(run.Raw(*item), bomb);  // nothing of the partial output is kept
  // The limit is inclusive: output of exactly 1 << 20 bytes passes under a limit of 1 << 20.
  auto roomy = NewDecompressor(run.View(), "z2", false, 1 << 20);
  ASSERT_TRUE(roomy);
  auto fits = run.Log(bomb);
  EXPECT_FALSE((*roomy)->Process(Background(), *fits).Err());
  EXPECT_EQ(run.Raw(*fits).size(), size_t{1} << 20);
}

TEST(FieldExtractor, ExtractsByPath) {
  struct Case {
    std::string name;
    std::string path;
    bool keep;
    std::string raw;
    Outcome want;
  };
  // Holds both a nested a.b and a key that is literally "a.b", so the path's escaping alone
  // decides between "inner" and "dotted". The number's trailing zero and the escaped quote show
  // that values come out as they are spelled in the source: 12.50 and not 12.5, with the backslash
  // kept.
  const std::string nested = R"({"a":{"b":"inner"},"a.b":"dotted","n":12.50,"s":"x\"y"})";
  const Case cases[] = {
      {"string", "s", false, nested, {false, "", R"(x\"y)", 1, 0}},
      {"escaped dot", R"(a\.b)", false, nested, {false, "", "dotted", 1, 0}},
      {"nested", "a.b", false, nested, {false, "", "inner", 1, 0}},
      {"number", "n", false, nested, {false, "", "12.50", 1, 0}},
      {"object", "a", false, nested, {false, "", R"({"b":"inner"})", 1, 0}},
      {"missing",
       "zz",
       false,
       nested,
       {true, "failed to extract data from json path: zz from raw data: " + nested, nested, 0, 1}},
      {"missing kept", "zz", true, nested, {false, "", nested, 0, 1}},
      {"not json",
       "a",
       false,
       "not json",
       {true, "failed to parse raw data as json, err: failed to parse data to JSON object",
        "not json", 0, 1}},
      {"empty wildcard",
       "records[*]",
       false,
       R"({"records":[]})",
       {true,
        R"(extracted empty data from json path: records[*] from raw data: {"records":[]}, err: <nil>)",
        R"({"records":[]})", 0, 1}},
      {"empty wildcard kept",
       "records[*]",
       true,
       R"({"records":[]})",
       {false, "", R"({"records":[]})", 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewFieldExtractor(run.View(), "j", c.path, c.keep);
    ASSERT_TRUE(p);
    auto item = run.Log(c.raw);
    auto r = (*p)->Process(Background(), *item);
    Expect(run, **p, *item, r, c.want);
  }
}

TEST(FieldExtractor, WildcardMakesOneCopyPerElement) {
  testing::ProcessorRun run;
  auto p = NewFieldExtractor(run.View(), "j", "records[*].msg", false);
  ASSERT_TRUE(p);
  // The middle record has no msg and is skipped, so three elements give two items, in order. The
  // hit counter goes up once for the input line, not once per copy.
  const std::string raw = R"({"records":[{"msg":"one"},{"x":1},{"msg":"three"}]})";
  auto item = run.Log(raw);
  auto r = (*p)->Process(Background(), *item);
  EXPECT_FALSE(r.Err());
  EXPECT_FALSE(r.ShouldStop());
  ASSERT_EQ(r.MultiItems().size(), 2u);
  EXPECT_EQ(run.Raw(*r.MultiItems()[0]), "one");
  EXPECT_EQ(run.Raw(*r.MultiItems()[1]), "three");
  EXPECT_EQ(run.Raw(*item), raw);  // the input item is left as it was
  EXPECT_EQ((*p)->Count(frame::kHitCount), 1);
  // Last error after a parse failure is the parser's own error.
  auto bad = run.Log("{");
  (*p)->Process(Background(), *bad);
  // The result of a parse failure carries a longer message that starts with "failed to parse raw
  // data as json"; the last error holds the inner text without that prefix.
  EXPECT_THAT(LastError(**p), HasSubstr("failed to parse data to JSON object, err:"));
}

}  // namespace
}  // namespace fq::graph::processors::decoders
