/*
 * Checks the byte classifiers and the bit-mask scans against plain loops that work out the same
 * answer one byte or bit at a time. The first test runs random texts through the classifier forms
 * with both tables, and ExpectClasses compares the masks with the sets the tables were built from.
 * The second builds its masks by hand, so it does not rest on the classifiers. Both seed their
 * generators with constants, so a failing input comes back on the next run.
 */
#include "fq/clustering/byte_masks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fq::clustering::bytes {
namespace {

// Two classes in one pair of tables, and four that need both pairs.
constexpr ByteSet kNarrow[] = {Set(" \t\n\v\f\r"), Range('0', '9') | Set(":/\\*-xsS")};
// The sets overlap, so one byte can set bits in several masks: '5' belongs to classes 1 and 2, a
// space to 0 and 3.
constexpr ByteSet kWide[] = {Set(" \t\n\v\f\r"), Range('0', '9') | Set(":/\\*-xsS"),
                             Range('0', '9'), Set(" \t\n\v\f\r()/;<>{}") | Range(0x80, 0xff)};
constexpr ClassTable kNarrowTable = MakeClasses(kNarrow);
constexpr ClassTable kWideTable = MakeClasses(kWide);

std::string RandomText(std::mt19937& rng, size_t n) {
  static const std::string alphabet = "ab0 9:/\\*-xsS\t\n(){};<>e\x80\xff";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text.push_back(rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()]);
  }
  return text;
}

template <size_t K>
void ExpectClasses(const std::string& text, const ByteSet (&sets)[K],
                   const std::vector<uint64_t> (&masks)[K]) {
  for (size_t k = 0; k < K; ++k) {
    for (size_t i = 0; i < Words(text.size()) * 64; ++i) {
      // The cast matters for bytes from 0x80 up: where char is signed they would otherwise index
      // the set with a negative number.
      const bool want = i < text.size() && sets[k][static_cast<unsigned char>(text[i])];
      ASSERT_EQ(Test(masks[k].data(), i), want)
          << "class " << k << " byte " << i << " of " << text.size();
    }
  }
}

// Every length around the 16-, 32- and 64-byte steps, every form of the classifier (the one
// Classify picks here, sixteen bytes at a time where the processor can, byte by byte), against
// the sets themselves; bits past the end stay clear.
TEST(ByteMasks, ClassesMatchTheirSets) {
  EXPECT_FALSE(kNarrowTable.wide);
  EXPECT_TRUE(kWideTable.wide);
  enum class Form { kChosen, kSixteen, kEachByte };
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    const std::string text = RandomText(rng, n);
    const size_t words = Words(n) + 1;
    for (Form form : {Form::kChosen, Form::kSixteen, Form::kEachByte}) {
      // Starting from all ones exposes a classifier that skips a word or only adds bits to what is
      // there.
      std::vector<uint64_t> narrow[2] = {std::vector<uint64_t>(words, ~0ull),
                                         std::vector<uint64_t>(words, ~0ull)};
      uint64_t* const narrow_out[2] = {narrow[0].data(), narrow[1].data()};
      std::vector<uint64_t> wide[4];
      for (auto& w : wide) w.assign(words, ~0ull);
      uint64_t* const wide_out[4] = {wide[0].data(), wide[1].data(), wide[2].data(),
                                     wide[3].data()};
      if (form == Form::kEachByte) {
        internal::ClassifyEachByte(text, kNarrowTable, narrow_out);
        internal::ClassifyEachByte(text, kWideTable, wide_out);
      } else if (form == Form::kSixteen) {
        // False means this form cannot run here, so the loop goes on to the next; once it takes
        // the narrow table it must take the wide one.
        if (!internal::ClassifySixteenAtATime(text, kNarrowTable, narrow_out)) continue;
        ASSERT_TRUE(internal::ClassifySixteenAtATime(text, kWideTable, wide_out));
      } else {
        Classify(text, kNarrowTable, narrow_out);
        Classify(text, kWideTable, wide_out);
      }
      ExpectClasses(text, kNarrow, narrow);
      ExpectClasses(text, kWide, wide);
    }
  }
}

TEST(ByteMasks, ScansFindTheNextAndPreviousBits) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 300;
    std::vector<uint64_t> mask(Words(n) + 1, 0);
    std::vector<bool> bits(n);
    for (size_t i = 0; i < n; ++i) {
      bits[i] = rng() % 5 == 0;
      if (bits[i]) mask[i / 64] |= uint64_t{1} << (i % 64);
    }
    // from reaches n itself, where both forward scans must return n, their answer when nothing is
    // found.
    for (size_t from = 0; from <= n; ++from) {
      size_t next = from, clear = from;
      while (next < n && !bits[next]) ++next;
      while (clear < n && bits[clear]) ++clear;
      ASSERT_EQ(NextSet(mask.data(), from, n), next) << n << " " << from;
      ASSERT_EQ(NextClear(mask.data(), from, n), clear) << n << " " << from;
      // PrevSet looks strictly below from, so bit from itself does not count and from 0 gives
      // kNone.
      size_t prev = kNone;
      for (size_t i = 0; i < from; ++i) {
        if (bits[i]) prev = i;
      }
      ASSERT_EQ(PrevSet(mask.data(), from), prev) << n << " " << from;
      // to lands between from and n inclusive: with n 10 and from 7 the remainder is 0 to 3, so to
      // is 7 to 10. An empty range must visit nothing.
      const size_t to = from + (n > from ? rng() % (n - from + 1) : 0);
      std::vector<size_t> want, got;
      for (size_t i = from; i < to; ++i) {
        if (bits[i]) want.push_back(i);
      }
      ForEachSet(mask.data(), from, to, [&](size_t i) {
        got.push_back(i);
        return true;
      });
      ASSERT_EQ(got, want) << n << " " << from << " " << to;
    }
  }
}

}  // namespace
}  // namespace fq::clustering::bytes
