// The masking engine: every accepted whole match replaced where it was found.
#include "fq/text/mask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/regex.h"
#include "fq/text/mask_patterns.h"
#include "support/repeatable_random.h"

namespace fq::text {
namespace {

// The line as a search from left to right masks it, each accepted match appended with the
// bytes before it as it is found (empty matches right after a match skipped, the search moved
// on by a character after an empty one).
std::optional<std::string> MaskedByAppending(const Regex& re, std::string_view raw,
                                             std::string_view mask, const MaskValidation& valid) {
  std::string out;
  bool changed = false;
  size_t p = 0;
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while (pos <= raw.size()) {
    auto m = re.FindAt(raw, pos);
    if (!m) break;
    const size_t s = static_cast<size_t>(m->data() - raw.data());
    const size_t e = s + m->size();
    if (!(s == e && s == prev_end)) {
      prev_end = e;
      if (!valid || valid(raw.substr(s, e - s))) {
        out.append(raw.substr(p, s - p));
        out.append(mask);
        p = e;
        changed = true;
      }
    }
    if (s == e) {
      if (e >= raw.size()) break;
      pos = e + 1;  // the subjects here are ASCII
    } else {
      pos = e;
    }
  }
  if (!changed) return std::nullopt;
  out.append(raw.substr(p));
  return out;
}

// Over generated lines (no match, one, more than a line usually holds, empty matches, matches
// at both ends) and masks shorter, longer and empty, the masked line is the appending search's.
TEST(Masker, WholeMatchesMaskedAsByAppending) {
  const auto& card = PredefinedMaskPatterns().at("credit_card");
  const auto& phone = PredefinedMaskPatterns().at("us_phone_dash");
  struct Case {
    RegexPtr re;
    MaskValidation valid;
  };
  const Case cases[] = {
      {card.Pattern, card.Validate},
      {phone.Pattern, nullptr},
      {Regex::MustCompile("x"), nullptr},
      {Regex::MustCompile("a+|bc"), nullptr},
      {Regex::MustCompile("a*"), nullptr},
      {Regex::MustCompile("[0-9]+"), [](std::string_view m) { return m.size() % 2 == 0; }},
  };
  const std::string masks[] = {"******", "", "#", "<a much longer mask than any match>"};
  const std::string pieces[] = {"x",  "a",    "aa", "bc", "b",  " ",
                                "12", "7",    "-",  "4111111111111111",
                                "555-123-4567",   "xxxxxxxxxxxxxxxxxxxxxxxxx", "4111111111111112"};
  fq::test::RepeatableRandom next(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.re->Pattern());
    for (const auto& mask : masks) {
      const Masker masker(c.re, mask, {}, c.valid);
      std::string out;
      for (int round = 0; round < 400; ++round) {
        std::string line;
        for (size_t k = next() % 30; k > 0; --k) line += pieces[next() % std::size(pieces)];
        SCOPED_TRACE(line);
        const auto want = MaskedByAppending(*c.re, line, mask, c.valid);
        out = "left over from the line before";
        ASSERT_EQ(masker.Apply(line, out), want.has_value());
        if (want) {
          EXPECT_EQ(out, *want);
        }
        EXPECT_EQ(masker.Mask(line), want.value_or(line));
      }
    }
  }
}

// A card mask with the card check masks the numbers the check accepts and no other: runs of 12 to
// 20 digits starting as each kind of card number does, some of them completed to pass the check,
// between blanks, dashes and letters; as the appending search with the check masks them.
TEST(Masker, CardMaskMasksWhatTheCardCheckAccepts) {
  const auto& card = PredefinedMaskPatterns().at("credit_card");
  const Masker masker(card.Pattern, std::nullopt, {}, card.Validate);
  fq::test::RepeatableRandom next(13);
  const std::string_view starts[] = {"4",  "51", "55",   "2221", "2720", "34",   "37", "300",
                                     "36", "38", "6011", "65",   "2131", "1800", "35", "9"};
  const std::string_view between[] = {" ", "-", "x", " id ", ""};
  size_t masked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    for (size_t k = 1 + next() % 4; k > 0; --k) {
      std::string run(starts[next() % std::size(starts)]);
      const size_t len = 12 + next() % 9;
      while (run.size() < len) run.push_back(static_cast<char>('0' + next() % 10));
      if (next() % 2 == 0) {
        // The last digit chosen to pass the check.
        for (char d = '0'; d <= '9'; ++d) {
          run.back() = d;
          if (ValidCreditCard(run)) break;
        }
      }
      line += run;
      line += between[next() % std::size(between)];
    }
    SCOPED_TRACE(line);
    const auto want = MaskedByAppending(*card.Pattern, line, kDefaultMask, card.Validate);
    EXPECT_EQ(masker.Mask(line), want.value_or(line));
    masked += want.has_value();
  }
  EXPECT_GT(masked, 500u);  // the check passes often enough to be tested both ways
}

// Written over the line itself, from its first byte and from bytes before it in the same buffer,
// the masked line is the appending search's: the pieces before, between and after two matches
// of every length up to 40 bytes, so that each move the writing makes, of every length around
// the sixteen bytes it copies at once, overlaps its place by every amount the masks leave.
TEST(Masker, WrittenOverTheLineAsByAppending) {
  const auto& phone = PredefinedMaskPatterns().at("us_phone_dash");
  const std::string masks[] = {"", "#", "******", "123456789012"};
  const std::string filler = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& mask : masks) {
    SCOPED_TRACE(mask);
    const Masker masker(phone.Pattern, mask, {}, nullptr);
    for (size_t before : {0, 1, 15, 16, 17, 40}) {
      for (size_t between = 0; between <= 40; ++between) {
        for (size_t after = 0; after <= 40; ++after) {
          const std::string line = filler.substr(0, before) + "555-123-4567" +
                                   filler.substr(0, between) + "555-123-4567" +
                                   filler.substr(0, after);
          const auto want = MaskedByAppending(*phone.Pattern, line, mask, nullptr);
          ASSERT_TRUE(want.has_value()) << line;
          for (size_t lead : {0, 3}) {
            SCOPED_TRACE(line + " from " + std::to_string(lead) + " bytes before");
            std::string buffer = std::string(lead, '?') + line;
            const std::string_view raw(buffer.data() + lead, line.size());
            MaskSpans spans;
            ASSERT_TRUE(masker.FindMasked(raw, spans));
            ASSERT_TRUE(spans.Shrinks());
            masker.WriteMasked(raw, spans, buffer.data());
            ASSERT_EQ(buffer.substr(0, spans.size()), *want);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace fq::text
