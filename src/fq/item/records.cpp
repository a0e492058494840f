/*
 * Parses ids, builds dashboard links and UTC times, and looks up alert fields for the conversions
 * between records and items. The id and the time text meet in the link when an item is made from a
 * record; the Alert readers serve the way back, giving empty or zero for what is absent.
 */
#include "fq/item/records.h"

#include <chrono>
#include <limits>

#include "fq/base/format.h"
#include "fq/base/number_text.h"

namespace fq::item {

// The value counts even beside an error: CreateAlertItemFromAlertRecord stores it as the item's id
// either way.
ParsedID ParseFqacID(std::string_view text) {
  const auto n = number::ParseInt(text);
  if (n) return ParsedID{*n, std::nullopt};
  // Out of range keeps the nearest bound, as the reader gives it.
  return ParsedID{n.failure == number::Failure::kRange ? n.value : 0, n.Err("Atoi", text)};
}

// With id 7 and time T, "/d/%d?t=%s&p=%d%%" gives "/d/7?t=T&p=%d%": the second "%d" stays, as
// would a "%s" standing before the first "%d".
std::string FormatDashboardURL(std::string_view format, int64_t id, std::string_view time) {
  std::string out;
  out.reserve(format.size() + 32);
  bool id_done = false, time_done = false;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      if (verb == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (verb == 'd' && !id_done) {
        out += std::to_string(id);
        id_done = true;
        ++i;
        continue;
      }
      if (verb == 's' && id_done && !time_done) {
        out.append(time);
        time_done = true;
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string FormatAlertTime(int64_t unix_millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_millis)};
  // floor rounds towards the earlier day, so the time of day is never negative: -1 gives
  // 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                 tod.subseconds().count());
}

namespace records_internal {

namespace {
const Value* At(const ValueMap* alert, std::string_view k) {
  return alert == nullptr ? nullptr : alert->Find(k);
}
}  // namespace

std::string_view AlertText(const ValueMap* alert, std::string_view k) {
  const Value* v = At(alert, k);
  return v == nullptr ? std::string_view() : v->AsText().value_or(std::string_view());
}
double AlertFloat(const ValueMap* alert, std::string_view k) {
  const Value* v = At(alert, k);
  return v == nullptr ? 0 : v->AsFloat64().value_or(0);
}
int64_t AlertInt(const ValueMap* alert, std::string_view k) {
  return AlertOptionalInt(alert, k).value_or(0);
}
// Keeps an absent field apart from a stored 0, which AlertInt cannot; ToAlertRecord needs this to
// leave CaptureBytesize unset.
std::optional<int64_t> AlertOptionalInt(const ValueMap* alert, std::string_view k) {
  const Value* v = At(alert, k);
  if (v == nullptr) return std::nullopt;
  return v->AsInt64();
}

}  // namespace records_internal

}  // namespace fq::item
