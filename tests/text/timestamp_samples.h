// One sample text per scanned form, written from its display format with fixed field values,
// and the instant it stands for.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "fq/text/timestamp/catalogue.h"
#include "fq/text/timestamp/format_tokens.h"
#include "fq/text/timestamp/pattern_table.h"

namespace fq::text::timestamp::testing {

// The text and the instant come out of one walk over the same format, so a scanner's answer for
// the text can be checked against the other two values.
struct Sample {
  std::string id;
  std::string text;
  int64_t unix_seconds;  // read with CET = +01:00 and CEST = +02:00
  int32_t nanos;
};

// Each token appends a fixed spelling and records the value that spelling stands for. A form with
// full date, 24-hour time and +0100 gives 17:06:07 on 2021-03-04, one hour ahead of UTC, so
// 1614877567 - 3600 = 1614873967.
inline Sample MakeSample(const PatternRow& row) {
  Sample s{std::string(row.id), "", 0, 0};
  // A form without a year keeps year 0, which puts its instant far before 1970. Month and day
  // start at 1 because day 0 would make timegm step back into the previous month.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, offset = 0;
  bool numeric_zone = false;
  int named_zone = 0;
  for (const FormatToken& t : ReadDisplayFormat(DisplayFormatOf(row.id))) {
    switch (t.kind) {
      case TokenKind::kLiteral:
        s.text += t.text;
        break;
      case TokenKind::kSpace:
        s.text += " ";
        break;
      case TokenKind::kYear4:
        s.text += "2021", year = 2021;
        break;
      case TokenKind::kYear2:
        s.text += "21", year = 2021;
        break;
      case TokenKind::kMonthFull:
        s.text += "March", month = 3;
        break;
      case TokenKind::kMonthAbbr:
        s.text += "Mar", month = 3;
        break;
      case TokenKind::kMonthNumber:
        s.text += "03", month = 3;
        break;
      case TokenKind::kWeekdayFull:
        s.text += "Thursday";
        break;
      case TokenKind::kWeekdayAbbr:
        s.text += "Thu";
        break;
      case TokenKind::kDay:
        s.text += "04", day = 4;
        break;
      case TokenKind::kHour24:
        s.text += "17", hour = 17;
        break;
      case TokenKind::kHour12:
        s.text += "05", hour = 17;  // always with PM
        break;
      case TokenKind::kMinute:
        s.text += "06", minute = 6;
        break;
      case TokenKind::kSecond:
        s.text += "07", second = 7;
        break;
      case TokenKind::kFraction:
        // The digits written must fit what the row accepts, and nanos must match them: 123 is
        // 123'000'000 and 123456 is 123'456'000.
        if (row.fraction == FractionDigits::kUpToThree) {
          s.text += "123", s.nanos = 123'000'000;
        } else {
          s.text += "123456", s.nanos = 123'456'000;
        }
        break;
      case TokenKind::kOffset4:
        if (!numeric_zone) offset = 3600;
        s.text += "+0100", numeric_zone = true;
        break;
      case TokenKind::kOffset2:
        if (!numeric_zone) offset = 3600;
        s.text += "+01", numeric_zone = true;
        break;
      case TokenKind::kOffsetColon:
        s.text += "+01:00", offset = 3600, numeric_zone = true;
        break;
      case TokenKind::kQuotedOffsetOrZ:
        // Leaves both zone variables alone, so a form with only this mark is read as UTC.
        s.text += "Z";
        break;
      case TokenKind::kZone3:
        s.text += "CET", named_zone = 3600;
        break;
      case TokenKind::kZone4:
        s.text += "CEST", named_zone = 7200;
        break;
      case TokenKind::kMarker:
        s.text += "PM";
        break;
      case TokenKind::kAtLower:
        s.text += "at";
        break;
      case TokenKind::kAtUpper:
        s.text += "AT";
        break;
      case TokenKind::kOrdinal:
        s.text += "th";
        break;
      case TokenKind::kMonotonic:
        // Text only: the monotonic reading does not move the instant.
        s.text += "m=+0.001234567";
        break;
    }
  }
  // A numeric offset beats a zone name wherever the two stand: CEST with +0100 counts 3600
  // seconds, not 7200.
  if (!numeric_zone) offset = named_zone;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the offset east of UTC is taken off afterwards.
  s.unix_seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  return s;
}

inline std::vector<Sample> AllSamples() {
  std::vector<Sample> samples;
  for (const PatternRow& row : PatternTable()) samples.push_back(MakeSample(row));
  return samples;
}

}  // namespace fq::text::timestamp::testing
