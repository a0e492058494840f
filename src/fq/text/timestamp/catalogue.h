// The catalogue of timestamp formats: 167 ids, each with its display format and the ordered
// parse layouts that turn such a timestamp into a point in time. Read-only after first use.
//
// Layout notation (read by ParseTime): the display-format tokens (yyyy, yy, MMMM, MMM, MM, dddd,
// ddd, dd, HH, hh, mm, ss, ZZZZ, ZZZ, Z:Z, zzzz, zzz) keep their meaning; "PM" is the capital
// half-day marker and "pm" the small one; "SSS" and "m=" are the unrefined placeholders of the
// fraction and of the monotonic-clock reading; a point followed by n zeros is a fraction field
// of exactly n digits; "m=" followed by a sign, digits and points is literal text; a space is a
// run of spaces; every other character is itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fq::text::timestamp {

struct CatalogueEntry {
  std::string_view id;
  std::string_view display_format;
};

// All 167 entries in catalogue order.
std::span<const CatalogueEntry> CatalogueEntries();

struct CatalogueRecord {
  std::string_view id;  // empty when the id is unknown
  std::string_view display_format;
  std::span<const std::string> layouts;
};
CatalogueRecord FindEntry(std::string_view id);

// The display format of `id`, or an empty view for an unknown id.
std::string_view DisplayFormatOf(std::string_view id);

// The parse layouts of `id` (shared, never modified), or an empty span for an unknown id.
std::span<const std::string> LayoutsOf(std::string_view id);

// The layouts a display format yields: one per variant of its variant token, in order.
std::vector<std::string> LayoutsFromDisplayFormat(std::string_view display_format);

}  // namespace fq::text::timestamp
