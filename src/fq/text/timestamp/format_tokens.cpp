/*
 * Splits a display format into typed tokens by longest match over a fixed spelling table. What no
 * spelling covers comes out as one-character literals, so no format is refused and the tokens'
 * texts joined give it back.
 */
#include "fq/text/timestamp/format_tokens.h"

#include <array>
#include <utility>

namespace fq::text::timestamp {
namespace {

constexpr std::array<std::pair<std::string_view, TokenKind>, 25> kTokens{{
    {"yyyy", TokenKind::kYear4},
    {"yy", TokenKind::kYear2},
    {"MMMM", TokenKind::kMonthFull},
    {"MMM", TokenKind::kMonthAbbr},
    {"MM", TokenKind::kMonthNumber},
    {"dddd", TokenKind::kWeekdayFull},
    {"ddd", TokenKind::kWeekdayAbbr},
    {"dd", TokenKind::kDay},
    {"HH", TokenKind::kHour24},
    {"hh", TokenKind::kHour12},
    {"mm", TokenKind::kMinute},
    {"ss", TokenKind::kSecond},
    {"SSS", TokenKind::kFraction},
    {"ZZZZ", TokenKind::kOffset4},
    {"ZZZ", TokenKind::kOffset2},
    {"Z:Z", TokenKind::kOffsetColon},
    {"'Z'", TokenKind::kQuotedOffsetOrZ},
    {"zzzz", TokenKind::kZone4},
    {"zzz", TokenKind::kZone3},
    {"AM_PM", TokenKind::kMarker},
    {"at_at", TokenKind::kAtLower},
    {"AT_AT", TokenKind::kAtUpper},
    {"TH_ND", TokenKind::kOrdinal},
    {"m=", TokenKind::kMonotonic},
    {" ", TokenKind::kSpace},
}};

}  // namespace

// The tokens' texts are views into `format`, whose characters must outlive them.
std::vector<FormatToken> ReadDisplayFormat(std::string_view format) {
  std::vector<FormatToken> tokens;
  size_t pos = 0;
  while (pos < format.size()) {
    std::string_view rest = format.substr(pos);
    // The one-byte literal is the fallback, so `pos` moves on at every turn. A spelling of any
    // length may replace it, even the single space; after that only a longer one does, so "MMMM"
    // beats "MMM" in either table order.
    FormatToken best{TokenKind::kLiteral, rest.substr(0, 1)};
    for (const auto& [spelling, kind] : kTokens) {
      if (rest.starts_with(spelling) &&
          (spelling.size() > best.text.size() || best.kind == TokenKind::kLiteral)) {
        best = {kind, rest.substr(0, spelling.size())};
      }
    }
    tokens.push_back(best);
    pos += best.text.size();
  }
  return tokens;
}

}  // namespace fq::text::timestamp
