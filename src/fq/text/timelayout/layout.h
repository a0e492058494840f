// Parsing a time text by a layout written as the reference moment, Mon Jan 2 15:04:05 MST 2006
// (zone -0700), in the wanted form: "2006-01-02T15:04:05Z07:00", "02/Jan/2006:15:04:05 -0700",
// "Jan _2 3:04:05.000 PM".
//
//   auto ns = timelayout::Parse("2006-01-02 15:04:05", "2024-05-01 10:00:00");  // UTC
//
// Elements: years 2006 and 06; months January, Jan, 01 and 1; days 02, _2 and 2; weekdays
// Monday and Mon (read, not checked); hours 15, 03 and 3 with PM or pm; minutes 04 and 4;
// seconds 05 and 5, optionally followed in the text by a fraction the layout does not show;
// fractions .000 (exactly that many digits) and .999 (optional, any number); zones Z07:00:00,
// Z07:00, Z070000, Z0700, Z07 (Z for UTC), the same with - instead of Z, and MST (a name, read
// as UTC). Any other layout text must appear as it is. A text without a zone is UTC.
#pragma once

#include <cstdint>
#include <string_view>

#include "fq/base/error.h"

namespace fq::text::timelayout {

// Nanoseconds since the Unix epoch. Errors name the element that does not fit:
// "parsing time "<value>" as "<layout>": cannot parse "<rest>" as "<element>"", or
// "... month out of range" and the like.
Result<int64_t> Parse(std::string_view layout, std::string_view value);

}  // namespace fq::text::timelayout
