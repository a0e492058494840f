#include "fq/item/records.h"

#include <chrono>
#include <limits>

#include "fq/base/format.h"

namespace fq::item {

ParsedID ParseFqacID(std::string_view text) {
  auto syntax = [&] {
    return ParsedID{0, Errorf("strconv.Atoi: parsing %q: invalid syntax", text)};
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return syntax();
  uint64_t magnitude = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return syntax();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  if (overflow) {
    return ParsedID{
        negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
        Errorf("strconv.Atoi: parsing %q: value out of range", text)};
  }
  const int64_t value =
      negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return ParsedID{value, std::nullopt};
}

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
std::optional<int64_t> AlertOptionalInt(const ValueMap* alert, std::string_view k) {
  const Value* v = At(alert, k);
  if (v == nullptr) return std::nullopt;
  return v->AsInt64();
}

}  // namespace records_internal

}  // namespace fq::item
