/*
 * Turns a constant table of ids and display formats into a lookup from an id to the parse layouts
 * its format yields. The first lookup by id builds the map: formats are read into tokens and each
 * token is replaced by its alternative spellings, so one format can give several layouts in a
 * fixed order, while some epoch samples are taken as they stand. Later lookups read the same map,
 * which nothing changes once it is built. What the lookups hand out are views into the table or
 * the map, so callers own nothing. Listing the entries needs the table alone.
 */
#include "fq/text/timestamp/catalogue.h"

#include <array>
#include <unordered_map>

#include "fq/text/timestamp/format_tokens.h"

namespace fq::text::timestamp {
namespace {

// Ids are plain strings and need not run in sequence: 115 is not used, 53 follows the epoch
// samples, and some carry a suffix such as _TZ_TRIM. An id must be unique, because a second row
// with the same one would be dropped when the map is filled. Display formats may repeat: 16 and
// 118 share one, as do 13 and 146, so a format does not lead back to a single id.
constexpr CatalogueEntry kEntries[] = {
    {"1", "yyyy-MM-dd'T'HH:mm:ss*SSSZZZZ"},
    {"2", "yyyy MMM dd HH:mm:ss.SSS zzz"},
    {"3", "MMM dd HH:mm:ss ZZZZ yyyy"},
    {"4", "dd/MMM/yyyy:HH:mm:ss ZZZZ"},
    {"5", "MMM dd, yyyy hh:mm:ss AM_PM"},
    {"6", "MMM dd yyyy HH:mm:ss"},
    {"7", "MMM dd HH:mm:ss yyyy"},
    {"8", "MMM dd HH:mm:ss ZZZZ"},
    {"9", "MMM dd HH:mm:ss"},
    {"10", "yyyy-MM-dd'T'HH:mm:ssZZZZ"},
    {"11", "yyyy-MM-ddTHH:mm:ssZZZZ"},
    {"12", "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"},
    {"13", "yyyy-MM-ddTHH:mm:ss.SSS'Z'"},
    {"14", "yyyy-MM-dd HH:mm:ss ZZZZ"},
    {"15", "yyyy-MM-dd HH:mm:ssZZZZ"},
    {"16", "yyyy-MM-dd HH:mm:ss,SSS"},
    {"17", "yyyy/MM/dd*HH:mm:ss"},
    {"18", "yyyy MMM dd HH:mm:ss.SSS*zzz"},
    {"19", "yyyy MMM dd HH:mm:ss.SSS"},
    {"20", "yyyy-MM-dd HH:mm:ss,SSSZZZZ"},
    {"21", "yyyy-MM-dd HH:mm:ss.SSS"},
    {"22", "yyyy-MM-dd HH:mm:ss.SSSZZZZ"},
    {"23", "yyyy-MM-dd'T'HH:mm:ss.SSS"},
    {"24", "yyyy-MM-dd'T'HH:mm:ss"},
    {"25", "yyyy-MM-dd'T'HH:mm:ss'Z'"},
    {"26", "yyyy-MM-dd*HH:mm:ss:SSS"},
    {"27", "yyyy-MM-dd*HH:mm:ss"},
    {"28", "yy-MM-dd HH:mm:ss,SSS ZZZZ"},
    {"29", "yy-MM-dd HH:mm:ss,SSS"},
    {"30", "yy-MM-dd HH:mm:ss"},
    {"31", "yy/MM/dd HH:mm:ss"},
    {"32", "yyMMdd HH:mm:ss"},
    {"33", "yyyyMMdd HH:mm:ss.SSS"},
    {"34", "MM/dd/yy*HH:mm:ss"},
    {"35", "MM/dd/yyyy*HH:mm:ss"},
    {"36", "MM/dd/yyyy*HH:mm:ss*SSS"},
    {"37", "MM/dd/yy HH:mm:ss ZZZZ"},
    {"38", "MM/dd/yyyy HH:mm:ss ZZZZ"},
    {"39", "HH:mm:ss"},
    {"40", "HH:mm:ss.SSS"},
    {"41", "HH:mm:ss,SSS"},
    {"42", "dd/MMM HH:mm:ss,SSS"},
    {"43", "dd/MMM/yyyy:HH:mm:ss"},
    {"44", "dd/MMM/yyyy HH:mm:ss"},
    {"45", "dd-MMM-yyyy HH:mm:ss"},
    {"46", "dd-MMM-yyyy HH:mm:ss.SSS"},
    {"47", "dd MMM yyyy HH:mm:ss"},
    {"48", "dd MMM yyyy HH:mm:ss*SSS"},
    {"49", "MMdd_HH:mm:ss"},
    {"50", "MMdd_HH:mm:ss.SSS"},
    {"51", "MM/dd/yyyy hh:mm:ss AM_PM:SSS"},
    {"52", "MM/dd/yyyy hh:mm:ss AM_PM"},
    {"10_DIGIT_EPOCH", "1234567890"},
    {"10_DIGIT_EPOCH_WITH_BRACKET", "[1234567890]"},
    {"10_DIGIT_EPOCH_WITH_BRACKET_REST", "[1234567890, other]"},
    {"13_DIGIT_EPOCH", "1234567890123"},
    {"13_DIGIT_EPOCH_WITH_DOT", "1234567890.123"},
    {"16_DIGIT_EPOCH", "1234567890123456"},
    {"16_DIGIT_EPOCH_WITH_DOT", "1234567890.123456"},
    {"19_DIGIT_EPOCH", "1234567890123456789"},
    {"19_DIGIT_EPOCH_WITH_DOT", "1234567890.123456789"},
    {"JSON_FIFTH_FIELD_EPOCH", "field1, field2, field3, field4, 1234567890"},
    {"JSON_TIMESTAMP_EPOCH", "\"timestamp\":\"123456789013\""},
    {"53", "MMM dd, yyyy"},
    {"54", "MMM dd, 'yy"},
    {"55", "MMM. dd, 'yy"},
    {"56", "MMM. dd, yyyy"},
    {"57", "MMM dd, yyyy, hh:mm:ss AM_PM"},
    {"58", "dd MMM yy"},
    {"59", "dd MMM yyyy"},
    {"60", "dd MMMM yyyy"},
    {"61", "ddd dd MMM yyyy hh:mm:ss AM_PM zzz"},
    {"61_TZ_TRIM", "ddd dd MMM yyyy hh:mm:ss AM_PM"},
    {"62", "ddd MMM dd HH:mm:ss yyyy"},
    {"63", "ddd MMM dd HH:mm:ss ZZZZ yyyy"},
    {"64", "ddd MMM dd HH:mm:ss zzz yyyy"},
    {"65", "ddd MMM dd HH:mm:ss zzzz yyyy"},
    {"66", "ddd MMM dd HH:mm:ss zzzZZZZ yyyy"},
    {"67", "ddd MMM dd HH:mm:ss zzzzZZZZ yyyy"},
    {"68", "MMMM dd, yyyy at_at hh:mmAM_PM zzzZZZ"},
    {"69", "MMMM dd, yyyy AT_AT hh:mmAM_PM zzzZZZ"},
    {"70", "MMMM dd, yyyy, HH:mm:ss"},
    {"71", "MMMM dd, yyyy hh:mmAM_PM zzzZZZ"},
    {"72", "MMMM dd, yyyy HH:mm:ss"},
    {"73", "MMMM dd yyyy hh:mmAM_PM zzzZZZ"},
    {"74", "MMMM dd yyyy hh:mmAM_PM zzzZZZZ"},
    {"75", "MMMM dd yyyy HH:mm:ss"},
    {"76", "MMMM dd, yyyy"},
    {"77", "MMMM dd yyyy"},
    {"78", "MMMM ddTH_ND, yyyy"},
    {"79", "MMMM ddTH_ND yyyy"},
    {"80", "ddd, dd-MMM-yy HH:mm:ss zzz"},
    {"80_TZ_TRIM", "ddd, dd-MMM-yy HH:mm:ss"},
    {"81", "ddd, dd-MMM yyyy HH:mm:ss zzz"},
    {"81_TZ_TRIM", "ddd, dd-MMM yyyy HH:mm:ss"},
    {"82", "dddd, dd-MMM-yy HH:mm:ss zzz"},
    {"82_TZ_TRIM", "dddd, dd-MMM-yy HH:mm:ss"},
    {"83", "dddd, dd MMM yyyy HH:mm:ss ZZZZ"},
    {"84", "dd MMM yyyy, HH:mm:ss"},
    {"85", "dd MMM yyyy, HH:mm"},
    {"86", "dd MMM yyyy HH:mm"},
    {"87", "dd MMM yyyy HH:mm:ss.SSS"},
    {"88", "dd MMM yyyy, HH:mm:ss zzz"},
    {"89", "dd MMM yyyy, HH:mm:ss ZZZZ"},
    {"90", "dd-MMM-yyyy HH:mm:ss ZZZZ"},
    {"91", "dd-MMM-yy HH:mm:ss ZZZZ"},
    {"92", "yyyy-MMM-dd"},
    {"93", "MM/dd/yyyy"},
    {"94", "MM/dd/yy"},
    {"95", "MM/dd/yyyy HH:mm:ss"},
    {"96", "MM/dd/yyyy HH:mm"},
    {"97", "MM/dd/yyyy HH:mm:ss.SSS"},
    {"98", "MM:dd:yyyy HH:mm:ss"},
    {"99", "MM:dd:yyyy HH:mm"},
    {"100", "MM:dd:yyyy HH:mm:ss.SSS"},
    {"101", "MM/dd/yyyy HH:mm AM_PM"},
    {"102", "MM/dd/yyyy HH:mm:ss.SSS AM_PM"},
    {"103", "yyyy/MM/dd"},
    {"104", "yyyy/MM/dd HH:mm"},
    {"105", "yyyy/MM/dd HH:mm:ss"},
    {"106", "yyyy/MM/dd HH:mm:ss.SSS"},
    {"107", "yyyy/MM/dd HH:mm:ss AM_PM"},
    {"108", "yyyy/MM/dd HH:mm:ss.SSS AM_PM"},
    {"109", "yyyy-MM-dd"},
    {"110", "dd-MMM-yy"},
    {"111", "dd-MMM-yyyy"},
    {"112", "yyyy-MM"},
    {"113", "yyyy-MM-dd HH:mm:ss"},
    {"114", "yyyy-MM-dd HH:mm"},
    {"116", "yyyy-MM-dd HH:mm:ss AM_PM"},
    {"117", "yyyy-MM-dd HH:mm:ss.SSS AM_PM"},
    {"118", "yyyy-MM-dd HH:mm:ss,SSS"},
    {"119", "yyyy-MM-dd HH:mm:ss.SSS ZZZZ"},
    {"120", "yyyy-MM-dd HH:mm:ss ZZZZ ZZZ"},
    {"121", "yyyy-MM-dd HH:mm:ss ZZZZ ZZZZ"},
    {"122", "yyyy-MM-dd HH:mm:ss.SSS ZZZZ ZZZ"},
    {"123", "yyyy-MM-dd HH:mm:ss.SSS ZZZZ ZZZZ"},
    {"124", "yyyy-MM-dd HH:mm:ss Z:Z"},
    {"125", "yyyy-MM-dd HH:mm:ss.SSS Z:Z"},
    {"126", "yyyy-MM-dd HH:mm:ss ZZZZ zzz"},
    {"127", "yyyy-MM-dd HH:mm:ss.SSS ZZZZ zzz"},
    {"128", "yyyy-MM-dd HH:mm:ss ZZZZ zzz m="},
    {"129", "yyyy-MM-dd HH:mm:ss.SSS ZZZZ zzz m="},
    {"130", "yyyy-MM-dd HH:mm:ss zzz"},
    {"131", "yyyy-MM-dd HH:mm:ss.SSS zzz"},
    {"132", "yyyy-MM-dd HH:mm:ssZ:Z"},
    {"133", "yyyy:MM:dd HH:mm:ssZ:Z"},
    {"134", "dd:MM:yyyy HH:mm:ssZ:Z"},
    {"135", "yyyy-MM-dd HH:mm:ss.SSSZ:Z zzz"},
    {"135_TZ_TRIM", "yyyy-MM-dd HH:mm:ss.SSSZ:Z"},
    {"136", "yyyy-MM-dd HH:mm:ss Z:Z zzz"},
    {"137", "yyyy-MM-dd HH:mm:ss.SSS Z:Z zzz"},
    {"138", "yyyy-MM-ddTHH:mm:ss"},
    {"139", "yyyy-MM-ddTHH:mm:ss.SSS"},
    {"140", "yyyy-MM-ddTHH:mm:ssZ:Z"},
    {"141", "yyyy-MM-ddTHH:mm:ss.SSSZ:Z"},
    {"142", "yyyy-MM-ddTHH:mm:ss.SSSZZZZ"},
    {"143", "yyyy-MM-ddTHH:mmZZZZ"},
    {"144", "yyyy-MM-ddTHH:mm'Z'"},
    {"145", "yyyy-MM-ddTHH:mm:ss'Z'"},
    {"146", "yyyy-MM-ddTHH:mm:ss.SSS'Z'"},
    {"147", "yyyy.MM"},
    {"148", "yyyy.MM.dd"},
    {"149", "MM.dd.yyyy"},
    {"150", "MM.dd.yy"},
    {"151", "yyyyMMdd"},
    {"152", "yyyyMMddHHmmss"},
};
// Stops the build when a row is added or lost without this count being changed, which keeps the
// table in step with the number the header promises.
static_assert(std::size(kEntries) == 167);

struct Catalogue {
  struct Item {
    std::string_view display_format;
    // Holds at least one layout, since the expansion starts from one string and every token has at
    // least one variant.
    std::vector<std::string> layouts;
  };
  // Keys view the string literals in kEntries, which live as long as the program, so no id is
  // copied.
  std::unordered_map<std::string_view, Item> by_id;

  Catalogue() {
    for (const CatalogueEntry& e : kEntries) {
      std::vector<std::string> layouts;
      // Only the end of the id is tested: 10_DIGIT_EPOCH and JSON_TIMESTAMP_EPOCH keep their text
      // as the single layout, while 10_DIGIT_EPOCH_WITH_BRACKET goes through the token reader.
      if (e.id.ends_with("EPOCH")) {
        // Sample values rather than formats: the text itself is the layout.
        layouts.emplace_back(e.display_format);
      } else {
        layouts = LayoutsFromDisplayFormat(e.display_format);
      }
      by_id.emplace(e.id, Item{e.display_format, std::move(layouts)});
    }
  }
};

// Built on the first call and kept until the program exits; the language makes concurrent first
// calls wait for one construction. The reference is const, so later readers need no lock.
const Catalogue& TheCatalogue() {
  static const Catalogue catalogue;
  return catalogue;
}

// The order of the variants becomes the order of the layouts. A token without alternatives comes
// back as its own text; an empty list here would wipe out every layout collected so far.
std::vector<std::string_view> Variants(const FormatToken& token) {
  switch (token.kind) {
    case TokenKind::kMarker:
      return {"PM", "pm"};
    case TokenKind::kOrdinal:
      return {"th", "nd", "st", "rd"};
    case TokenKind::kQuotedOffsetOrZ:
      // The quotes are part of the first variant and stay in the layout.
      return {"'ZZZZ'", "Z"};
    case TokenKind::kAtLower:
      return {"at"};
    case TokenKind::kAtUpper:
      return {"AT"};
    default:
      return {token.text};
  }
}

}  // namespace

std::span<const CatalogueEntry> CatalogueEntries() { return kEntries; }

// The id in the result is the map's key, not the argument, so it stays valid after the caller's
// string is gone.
CatalogueRecord FindEntry(std::string_view id) {
  const auto& by_id = TheCatalogue().by_id;
  auto it = by_id.find(id);
  if (it == by_id.end()) return {};
  return {it->first, it->second.display_format, it->second.layouts};
}

std::string_view DisplayFormatOf(std::string_view id) {
  const auto& by_id = TheCatalogue().by_id;
  auto it = by_id.find(id);
  return it == by_id.end() ? std::string_view() : it->second.display_format;
}

// The span points at the vector inside the map, which holds because the map gains no entries and
// its vectors are left alone after construction.
std::span<const std::string> LayoutsOf(std::string_view id) {
  const auto& by_id = TheCatalogue().by_id;
  auto it = by_id.find(id);
  if (it == by_id.end()) return {};
  return it->second.layouts;
}

// Forms a product over the tokens: each one replaces the list by every variant appended to every
// prefix. With a single two-way marker, "HH:mm AM_PM" ends as "HH:mm PM" and "HH:mm pm"; a
// four-way ordinal gives four layouts.
std::vector<std::string> LayoutsFromDisplayFormat(std::string_view display_format) {
  // The one empty string is the first prefix; starting from an empty list would leave nothing to
  // append to and yield no layouts.
  std::vector<std::string> layouts{std::string()};
  for (const FormatToken& token : ReadDisplayFormat(display_format)) {
    std::vector<std::string_view> variants = Variants(token);
    std::vector<std::string> grown;
    grown.reserve(layouts.size() * variants.size());
    // With variants in the outer loop, the earlier of two variant tokens changes fastest: a marker
    // and then an ordinal would give PM-th, pm-th, PM-nd, pm-nd and so on, eight in all. For a
    // format with one variant token the nesting makes no difference.
    for (std::string_view v : variants) {
      for (const std::string& prefix : layouts) grown.push_back(prefix + std::string(v));
    }
    layouts = std::move(grown);
  }
  return layouts;
}

}  // namespace fq::text::timestamp
