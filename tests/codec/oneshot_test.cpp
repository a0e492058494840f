/*
 * Round-trips an empty, a one-byte and a long buffer through the one-shot gzip and zlib helpers,
 * then checks that zlib inflation refuses half a stream, foreign bytes and output above the
 * caller's cap.
 */
#include <gtest/gtest.h>

#include <string>

#include "fq/codec/gzip.h"

namespace fq::codec {
namespace {

TEST(OneShot, GzipAndZlibRoundTrip) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const std::string& data : {std::string(), std::string("x"), text}) {
    SCOPED_TRACE(data.size());
    auto gz = GzipBytes(data);
    ASSERT_TRUE(gz);
    auto reader = GzipReader::Open(*gz);
    ASSERT_TRUE(reader);
    // The long text is 48,890 bytes, so it fits in the 1 MiB given here.
    auto back = reader->ReadAll(1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);

    auto z = ZlibBytes(data);
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x78) << "a zlib header";
    auto inflated = InflateZlib(*z);
    ASSERT_TRUE(inflated) << inflated.error().message();
    EXPECT_EQ(*inflated, data);
  }
}

TEST(OneShot, InflateRefusesDamageTruncationAndTheCap) {
  const std::string data(100'000, 'a');
  auto z = ZlibBytes(data);
  ASSERT_TRUE(z);
  EXPECT_FALSE(InflateZlib(z->substr(0, z->size() / 2)));
  EXPECT_FALSE(InflateZlib("not zlib at all"));
  // The stream is whole, so only the cap can refuse it; the message tells that from damage.
  auto capped = InflateZlib(*z, 1000);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().message().find("exceeds 1000 bytes"), std::string::npos);
  EXPECT_FALSE(ZlibBytes("x", 42)) << "no such level";
}

}  // namespace
}  // namespace fq::codec
