#include "fq/graph/outputs/notify/alert_lines.h"

#include <charconv>

namespace fq::graph::outputs::notify {

void DefaultAlertLines(std::string& out, const item::AlertItem& alert, std::string_view marker,
                       std::string_view separator) {
  const ValueMap* m = alert.GetInternalAlertMap();
  auto text = [&](std::string_view key) -> std::string_view {
    const Value* v = m == nullptr ? nullptr : m->Find(key);
    auto t = v == nullptr ? std::nullopt : v->AsText();
    return t ? *t : std::string_view();
  };
  const Value* value = m == nullptr ? nullptr : m->Find("value");
  const double number = value != nullptr && value->IsFloat() ? *value->WidenFloat() : 0;
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), number,
                                 std::chars_format::fixed, 2);
  const std::string_view shown_value(digits, ec == std::errc() ? end - digits : 0);

  out.clear();
  bool first = true;
  auto line = [&](std::string_view label, std::string_view v) {
    if (!first) out += separator;
    first = false;
    out += marker;
    out += label;
    out += marker;
    out += ": ";
    out += v;
  };
  line("Description", text("description"));
  line("Tag", alert.GetTag());
  line("Host", alert.GetHost());
  line("Signal ID", text("signal_id"));
  line("Threshold filter", text("threshold_filter"));
  line("Threshold condition", text("threshold_condition"));
  line("Metric name", text("name"));
  line("Value", shown_value);
}

void DefaultAlertText(std::string& title, std::string& message, const item::AlertItem& alert,
                      std::string_view marker, std::string_view separator) {
  title.clear();
  title += marker;
  title += alert.GetAlertTitle();
  title += marker;
  DefaultAlertLines(message, alert, marker, separator);
}

}  // namespace fq::graph::outputs::notify
