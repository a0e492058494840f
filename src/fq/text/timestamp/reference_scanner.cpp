/*
 * Turns each row of the pattern table into one RE2 expression and finds timestamps by trying them
 * all at a position. The constructor has Regex translate a row's display format token by token,
 * with helpers that spell out the years and the name lists. Scan walks the line from left to
 * right, keeps the longest match at a position and goes on behind it. With `first_only` the
 * finished spans go through storeMatchesV2 and ParseTimestamp to pick one.
 */
#include "fq/text/timestamp/reference_scanner.h"

#include <re2/re2.h>

#include <string>

#include "fq/text/timestamp/catalogue.h"
#include "fq/text/timestamp/format_tokens.h"
#include "fq/text/timestamp/pattern_table.h"
#include "fq/text/timestamp/scanner.h"
#include "fq/text/timestamp/time_parser.h"

namespace fq::text::timestamp {
namespace {

// With the present range, width 4 gives 2020 to 2099 and width 2 gives 20 to 99; a remainder below
// 10 would be padded, 5 to "05".
std::string Year(int width) {
  // The year range written out as alternatives of whole numbers.
  std::string alt;
  for (int y = kRecognisedYears.first; y <= kRecognisedYears.last; ++y) {
    std::string digits = std::to_string(width == 4 ? y : y % 100);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
    alt += (alt.empty() ? "" : "|") + digits;
  }
  return "(?:" + alt + ")";
}

std::string NameList(std::span<const std::string_view> names, bool either_case_first) {
  std::string alt;
  for (std::string_view name : names) {
    if (!alt.empty()) alt += "|";
    if (either_case_first) {
      // Flipping bit 0x20 swaps the case of an ASCII letter, so "Jan" becomes "[Jj]an". The name
      // must not be empty and must begin with a letter.
      char c = name[0];
      alt += std::string("[") + c + static_cast<char>(c ^ 0x20) + "]" + std::string(name.substr(1));
    } else {
      alt += std::string(name);
    }
  }
  return "(?:" + alt + ")";
}

std::string Regex(std::string_view format, const PatternRow& row) {
  // The optional leader is "[", "-" or "--", then at most one whitespace byte. It belongs to the
  // match, so a span starts at its leader.
  std::string re = R"((?:(?:\[|--?)[\t\n\v\f\r ]?)?)";
  for (const FormatToken& t : ReadDisplayFormat(format)) {
    switch (t.kind) {
      case TokenKind::kLiteral:
        re += RE2::QuoteMeta(t.text);
        break;
      case TokenKind::kSpace:
        re += " +";
        break;
      case TokenKind::kYear4:
        re += Year(4);
        break;
      case TokenKind::kYear2:
        re += Year(2);
        break;
      case TokenKind::kMonthFull:
        re += NameList(MonthNames(), true);
        break;
      case TokenKind::kMonthAbbr:
        re += NameList(MonthAbbreviations(), true);
        break;
      case TokenKind::kWeekdayFull:
        re += NameList(WeekdayNames(), true);
        break;
      case TokenKind::kWeekdayAbbr:
        re += NameList(WeekdayAbbreviations(), true);
        break;
      case TokenKind::kMonthNumber:
      case TokenKind::kHour12:
        // One or two digits, zero excluded: in "13" only the 1 can be taken, and the 3 is left to
        // the next token.
        re += "(?:0[1-9]|1[0-2]|[1-9])";
        break;
      case TokenKind::kDay:
        re += "(?:0[1-9]|[12][0-9]|3[01]|[1-9])";
        break;
      case TokenKind::kHour24:
        re += "(?:[01][0-9]|2[0-3]|[0-9])";
        break;
      case TokenKind::kMinute:
      case TokenKind::kSecond:
        re += "(?:[0-5][0-9]|[0-9])";
        break;
      case TokenKind::kFraction:
        re += row.fraction == FractionDigits::kUpToThree   ? "[0-9]{1,3}"
              : row.fraction == FractionDigits::kOneOrMore ? "[0-9]+"
                                                           : "[0-9]*";
        break;
      case TokenKind::kOffset4:
        re += "[+-][0-9]{4}";
        break;
      case TokenKind::kOffset2:
        re += "[+-][0-9]{2}";
        break;
      case TokenKind::kOffsetColon:
        re += "[+-][0-9]{2}:[0-9]{2}";
        break;
      case TokenKind::kQuotedOffsetOrZ:
        re += "(?:'[+-][0-9]{4}'|Z)";
        break;
      case TokenKind::kZone3:
        re += row.zone_from_both_lists ? "(?:" + NameList(ThreeLetterZones(), false) + "|" +
                                             NameList(FourLetterZones(), false) + ")"
                                       : NameList(ThreeLetterZones(), false);
        break;
      case TokenKind::kZone4:
        re += NameList(FourLetterZones(), false);
        break;
      case TokenKind::kMarker:
        re += "(?:AM|PM|am|pm)";
        break;
      case TokenKind::kAtLower:
        re += "at";
        break;
      case TokenKind::kAtUpper:
        re += "AT";
        break;
      case TokenKind::kOrdinal:
        re += "(?:st|nd|rd|th)";
        break;
      case TokenKind::kMonotonic:
        // The sign and the point are required, the digits on either side of the point are not.
        re += R"(m=[+-][0-9]*\.[0-9]*)";
        break;
    }
  }
  return re;
}

}  // namespace

// Entry i belongs to row i of PatternTable(); Scan relies on that to turn an index into an id.
struct ReferenceScanner::Impl {
  std::vector<std::unique_ptr<RE2>> patterns;
};

ReferenceScanner::ReferenceScanner() : impl_(std::make_unique<Impl>()) {
  RE2::Options options;
  // Without this RE2 prefers the earlier alternative, and a row could report less than its longest
  // match.
  options.set_longest_match(true);
  // One byte is one character, so lines that are not valid UTF-8 can be scanned too.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(true);
  for (const PatternRow& row : PatternTable()) {
    impl_->patterns.push_back(std::make_unique<RE2>(Regex(DisplayFormatOf(row.id), row), options));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
ReferenceScanner::~ReferenceScanner() = default;

std::vector<ReferenceSpan> ReferenceScanner::Scan(std::string_view line, bool first_only) const {
  std::vector<ReferenceSpan> spans;
  auto rows = PatternTable();
  size_t pos = 0;
  while (pos < line.size()) {
    size_t best_len = 0;
    int best = -1;
    for (size_t i = 0; i < impl_->patterns.size(); ++i) {
      re2::StringPiece m;
      if (impl_->patterns[i]->Match(re2::StringPiece(line.data(), line.size()), pos, line.size(),
                                    RE2::ANCHOR_START, &m, 1) &&
          (best < 0 || m.size() > best_len)) {
        // After the first match only a strictly longer one gets here, so the earlier row keeps a
        // tie.
        best = static_cast<int>(i);
        best_len = m.size();
      }
    }
    // An empty match would not move `pos`, so it counts as none.
    if (best < 0 || best_len == 0) {
      ++pos;
      continue;
    }
    spans.push_back(
        {static_cast<int64_t>(pos), static_cast<int64_t>(pos + best_len), rows[best].id});
    pos += best_len;
  }
  if (first_only && !spans.empty()) {
    // The first span that reads as a time, else the first span.
    for (const ReferenceSpan& s : spans) {
      if (ParseTimestamp(storeMatchesV2(s.ts, s.te, line, s.id, true), ZoneLookup{})) return {s};
    }
    spans.resize(1);
  }
  return spans;
}

}  // namespace fq::text::timestamp
