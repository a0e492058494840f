/*
 * Builds the NFA pieces that recognise one display-format token each, from byte sets, literals and
 * alternatives made through the caller's NfaBuilder. TokenFragment picks the piece for a token
 * kind: numbers go through SmallNumber or NumberRange, which pad their bounds and let DigitRange
 * split them digit by digit, and words with a fixed list go through Names. A fragment checks the
 * shape and range of its own field and nothing across fields, so day 31 matches whatever the month
 * is.
 */
#include "fq/text/timestamp/token_fragments.h"

#include <string>
#include <vector>

namespace fq::text::timestamp::internal {

Fragment Digit(NfaBuilder& b, uint8_t tags) { return b.Set(ByteRange('0', '9'), tags); }

namespace {

// A number already wider than `width` comes back unchanged, so both bounds of a range must fit the
// width for DigitRange to get texts of equal length.
std::string Pad(int value, int width) {
  std::string text = std::to_string(value);
  while (static_cast<int>(text.size()) < width) text.insert(text.begin(), '0');
  return text;
}

// Digit strings of equal length from `lo` to `hi` (both as padded text).
Fragment DigitRange(NfaBuilder& b, std::string_view lo, std::string_view hi) {
  // The recursion takes one digit off both bounds per level, so `hi` runs out together with `lo`.
  if (lo.empty()) return b.Empty();
  unsigned char l = lo[0], h = hi[0];
  std::string_view lo_rest = lo.substr(1), hi_rest = hi.substr(1);
  std::string zeros(lo_rest.size(), '0'), nines(lo_rest.size(), '9');
  if (l == h) return b.Seq(b.Set(ByteRange(l, l)), DigitRange(b, lo_rest, hi_rest));
  std::vector<Fragment> options;
  // Different leading digits split the range by first digit. For 01 to 12 this gives '0' followed
  // by 1-9, then '1' followed by 0-2; for 00 to 59 the middle part adds '1'-'4' followed by any
  // digit.
  options.push_back(b.Seq(b.Set(ByteRange(l, l)), DigitRange(b, lo_rest, nines)));
  // Adjacent leading digits have nothing between them, and ByteRange would get its bounds
  // reversed.
  if (h - l > 1) {
    options.push_back(b.Seq(b.Set(ByteRange(l + 1, h - 1)), DigitRange(b, zeros, nines)));
  }
  options.push_back(b.Seq(b.Set(ByteRange(h, h)), DigitRange(b, zeros, hi_rest)));
  return b.Alt(options);
}

Fragment Sign(NfaBuilder& b) { return b.Set(Bytes("+-")); }

Fragment Digits(NfaBuilder& b, int n) {
  Fragment f = b.Empty();
  for (int i = 0; i < n; ++i) f = b.Seq(f, Digit(b));
  return f;
}

// A one- or two-digit number: the two-digit forms from `two_first` to `two_last` (padded),
// or one digit from `one_first` to `one_last`.
Fragment SmallNumber(NfaBuilder& b, int two_first, int two_last, char one_first, char one_last) {
  // For days this accepts "7" and "07" up to "31", but neither "0" nor "00".
  return b.Alt({NumberRange(b, two_first, two_last, 2), b.Set(ByteRange(one_first, one_last))});
}

}  // namespace

Fragment NumberRange(NfaBuilder& b, int first, int last, int width) {
  return DigitRange(b, Pad(first, width), Pad(last, width));
}

Fragment Names(NfaBuilder& b, std::span<const std::string_view> names, bool either_case_first,
               uint8_t tags) {
  std::vector<Fragment> options;
  for (std::string_view name : names) {
    ByteSet first = Bytes(name.substr(0, 1));
    if (either_case_first) {
      char c = name[0];
      // Flipping bit 0x20 swaps the case of an ASCII letter, 'M' (0x4D) to 'm' (0x6D). The names
      // must therefore start with such a letter; the rest has to match exactly.
      first.set(static_cast<unsigned char>(c ^ 0x20));
    }
    options.push_back(b.Seq(b.Set(first, tags), b.Literal(name.substr(1), tags)));
  }
  return b.Alt(options);
}

Fragment Leader(NfaBuilder& b) {
  Fragment lead = b.Alt({b.Literal("["), b.Literal("-"), b.Literal("--")});
  ByteSet blank = ByteRange(0x09, 0x0D);
  blank.set(' ');
  return b.Seq(lead, b.Opt(b.Set(blank)));
}

Fragment TokenFragment(NfaBuilder& b, const FormatToken& token, FractionDigits fraction,
                       bool zones_both) {
  switch (token.kind) {
    case TokenKind::kLiteral:
      return b.Literal(token.text);
    case TokenKind::kSpace:
      // One blank in the format accepts a run of blanks in the text.
      return b.Plus(b.Literal(" "));
    case TokenKind::kYear4:
      return NumberRange(b, kRecognisedYears.first, kRecognisedYears.last, 4);
    case TokenKind::kYear2:
      // DigitRange needs the lower bound first, so the two remainders must still be in order.
      return NumberRange(b, kRecognisedYears.first % 100, kRecognisedYears.last % 100, 2);
    case TokenKind::kMonthFull:
      return Names(b, MonthNames(), true);
    case TokenKind::kMonthAbbr:
      return Names(b, MonthAbbreviations(), true);
    case TokenKind::kMonthNumber:
    case TokenKind::kHour12:
      return SmallNumber(b, 1, 12, '1', '9');
    case TokenKind::kWeekdayFull:
      return Names(b, WeekdayNames(), true);
    case TokenKind::kWeekdayAbbr:
      return Names(b, WeekdayAbbreviations(), true);
    case TokenKind::kDay:
      return SmallNumber(b, 1, 31, '1', '9');
    case TokenKind::kHour24:
      return SmallNumber(b, 0, 23, '0', '9');
    case TokenKind::kMinute:
    case TokenKind::kSecond:
      return SmallNumber(b, 0, 59, '0', '9');
    case TokenKind::kFraction:
      switch (fraction) {
        case FractionDigits::kUpToThree:
          // The nested options make this one, two or three digits.
          return b.Seq(Digit(b), b.Opt(b.Seq(Digit(b), b.Opt(Digit(b)))));
        case FractionDigits::kOneOrMore:
          return b.Plus(Digit(b));
        case FractionDigits::kAny:
          return b.Star(Digit(b));
      }
      break;
    case TokenKind::kOffset4:
      // The digits are not range-checked, so "+9999" matches as well.
      return b.Seq(Sign(b), Digits(b, 4));
    case TokenKind::kOffset2:
      return b.Seq(Sign(b), Digits(b, 2));
    case TokenKind::kOffsetColon:
      return b.Seq(b.Seq(Sign(b), Digits(b, 2)), b.Seq(b.Literal(":"), Digits(b, 2)));
    case TokenKind::kQuotedOffsetOrZ:
      return b.Alt({b.Seq(b.Seq(b.Literal("'"), Sign(b)), b.Seq(Digits(b, 4), b.Literal("'"))),
                    b.Literal("Z")});
    case TokenKind::kZone3:
      // With the row's exception a three-letter zone token also takes the four-letter names.
      if (zones_both)
        return b.Alt({Names(b, ThreeLetterZones(), false), Names(b, FourLetterZones(), false)});
      return Names(b, ThreeLetterZones(), false);
    case TokenKind::kZone4:
      return Names(b, FourLetterZones(), false);
    case TokenKind::kMarker:
      return b.Alt({b.Literal("AM"), b.Literal("PM"), b.Literal("am"), b.Literal("pm")});
    case TokenKind::kAtLower:
      return b.Literal("at");
    case TokenKind::kAtUpper:
      return b.Literal("AT");
    case TokenKind::kOrdinal:
      return b.Alt({b.Literal("st"), b.Literal("nd"), b.Literal("rd"), b.Literal("th")});
    case TokenKind::kMonotonic:
      // The point is required, while the digits on either side of it may be missing.
      return b.Seq(b.Seq(b.Literal("m="), Sign(b)),
                   b.Seq(b.Star(Digit(b)), b.Seq(b.Literal("."), b.Star(Digit(b)))));
  }
  return b.Empty();
}

}  // namespace fq::text::timestamp::internal
