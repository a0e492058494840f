#include "fq/graph/outputs/notify/alert_lines.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fq/codec/json.h"
#include "fq/item/lookup.h"

namespace fq::graph::outputs::notify {
namespace {

constexpr std::array<std::string_view, 8> kLabels = {
    "Description",         "Tag",         "Host", "Signal ID", "Threshold filter",
    "Threshold condition", "Metric name", "Value"};

// The alert map's entries the message shows, read in one walk over the (sorted) map.
struct AlertTexts {
  std::string_view description, name, signal_id, condition, filter, title;
  const Value* value = nullptr;
};

// The key is the name: a comparison of a fixed length, which the compiler writes out in place.
template <size_t N>
bool Named(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

AlertTexts ReadAlert(const ValueMap* m) {
  AlertTexts t;
  if (m == nullptr) return t;
  auto text = [](const Value& v) {
    auto s = v.AsText();
    return s ? *s : std::string_view();
  };
  for (const auto& [key, v] : *m) {
    // Told apart by length and first byte before the bytes are compared.
    const std::string_view k = key;
    switch (k.size()) {
      case 4:
        if (Named(k, "name")) t.name = text(v);
        break;
      case 5:
        if (Named(k, "title")) {
          t.title = text(v);
        } else if (Named(k, "value")) {
          t.value = &v;
        }
        break;
      case 9:
        if (Named(k, "signal_id")) t.signal_id = text(v);
        break;
      case 11:
        if (Named(k, "description")) t.description = text(v);
        break;
      case 16:
        if (Named(k, "threshold_filter")) t.filter = text(v);
        break;
      case 19:
        if (Named(k, "threshold_condition")) t.condition = text(v);
        break;
      default:
        break;
    }
  }
  return t;
}

// Room for any finite double with two decimals: up to 309 digits, a sign, a point and two
// more.
constexpr size_t kTwoDecimalsRoom = 320;

// The value with two decimals, in `digits`. Hundredths that come out whole, well within a
// double's exact integers, are that many hundredths exactly (the product's rounding error is
// far below half of one): written as digits without the general conversion.
std::string_view TwoDecimals(double v, char (&digits)[kTwoDecimalsRoom]) {
  if (const double hundredths = std::fabs(v) * 100;
      hundredths < 0x1p50 && hundredths == std::floor(hundredths)) {
    const auto n = static_cast<uint64_t>(hundredths);
    char* p = digits;
    if (std::signbit(v)) *p++ = '-';
    p = std::to_chars(p, digits + sizeof(digits), n / 100).ptr;
    p[0] = '.';
    p[1] = static_cast<char>('0' + n % 100 / 10);
    p[2] = static_cast<char>('0' + n % 10);
    return std::string_view(digits, p + 3 - digits);
  }
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v, std::chars_format::fixed, 2);
  return std::string_view(digits, ec == std::errc() ? end - digits : 0);
}

}  // namespace

DefaultAlertMessage::DefaultAlertMessage(std::string_view marker, std::string_view separator) {
  codec::AppendJsonEscaped(marker_, marker);
  for (size_t i = 0; i < kLabels.size(); ++i) {
    std::string start;
    if (i > 0) start.append(separator);
    start.append(marker).append(kLabels[i]).append(marker).append(": ");
    codec::AppendJsonEscaped(starts_[i], start);
  }
}

std::string DefaultAlertMessage::Body(const output::notify::ChatBodyPieces& pieces,
                                      const item::AlertItem& alert) const {
  const AlertTexts t = ReadAlert(alert.GetInternalAlertMap());
  // GetTag and GetHost, with the source map looked up once.
  const ValueMap* fq = alert.GetFqMap();
  auto source_text = [fq](std::string_view key) {
    const Value* v = item::FindIn(fq, key);
    auto s = v == nullptr ? std::nullopt : v->AsText();
    return s ? *s : std::string_view();
  };
  const double number = t.value != nullptr && t.value->IsFloat() ? *t.value->WidenFloat() : 0;
  char digits[kTwoDecimalsRoom];
  const std::string_view shown_value = TwoDecimals(number, digits);
  const std::string_view values[8] = {t.description, source_text("tag"), source_text("host"),
                                      t.signal_id,   t.filter,           t.condition,
                                      t.name,        shown_value};
  size_t room = pieces.head.size() + pieces.between.size() + pieces.tail.size() +
                2 * marker_.size() + t.title.size() + 4;
  for (size_t i = 0; i < kLabels.size(); ++i) room += starts_[i].size() + values[i].size();
  std::string out;
  out.reserve(room + 16);
  out.append(pieces.head);
  out.push_back('"');
  out.append(marker_);
  codec::AppendJsonEscaped(out, t.title);
  out.append(marker_);
  out.push_back('"');
  out.append(pieces.between);
  out.push_back('"');
  for (size_t i = 0; i < kLabels.size(); ++i) {
    out.append(starts_[i]);
    codec::AppendJsonEscaped(out, values[i]);
  }
  out.push_back('"');
  out.append(pieces.tail);
  return out;
}

}  // namespace fq::graph::outputs::notify
