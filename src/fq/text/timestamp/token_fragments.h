// NFA fragments for the tokens of display formats, shared by the scanner and the field locator.
#pragma once

#include <span>
#include <string_view>

#include "fq/text/timestamp/automaton.h"
#include "fq/text/timestamp/format_tokens.h"
#include "fq/text/timestamp/pattern_table.h"

namespace fq::text::timestamp::internal {

using Fragment = NfaBuilder::Fragment;

// Fixed-width decimal numbers from `first` to `last`.
Fragment NumberRange(NfaBuilder& b, int first, int last, int width);

// Any of the names; with `either_case_first` the first letter may also be the other case.
Fragment Names(NfaBuilder& b, std::span<const std::string_view> names, bool either_case_first,
               uint8_t tags = 0);

// What a token matches in a scanned timestamp. `fraction` and `zones_both` carry the row's
// exceptions.
Fragment TokenFragment(NfaBuilder& b, const FormatToken& token, FractionDigits fraction,
                       bool zones_both);

// "[", "-" or "--", then at most one whitespace byte.
Fragment Leader(NfaBuilder& b);

Fragment Digit(NfaBuilder& b, uint8_t tags = 0);

}  // namespace fq::text::timestamp::internal
