#include "fq/graph/outputs/notify/alert_lines.h"

#include "fq/base/format.h"

namespace fq::graph::outputs::notify {

std::string DefaultAlertLines(const item::AlertItem& alert, const char* format,
                              std::string_view separator) {
  const ValueMap* m = alert.GetInternalAlertMap();
  auto text = [&](std::string_view key) -> std::string_view {
    const Value* v = m == nullptr ? nullptr : m->Find(key);
    auto t = v == nullptr ? std::nullopt : v->AsText();
    return t ? *t : std::string_view();
  };
  const Value* value = m == nullptr ? nullptr : m->Find("value");
  const double number = value != nullptr && value->IsFloat() ? *value->WidenFloat() : 0;
  std::string out;
  out.reserve(256);
  auto line = [&](std::string_view label, std::string_view v) {
    if (!out.empty()) out += separator;
    out += Sprintf(format, label, v);
  };
  line("Description", text("description"));
  line("Tag", alert.GetTag());
  line("Host", alert.GetHost());
  line("Signal ID", text("signal_id"));
  line("Threshold filter", text("threshold_filter"));
  line("Threshold condition", text("threshold_condition"));
  line("Metric name", text("name"));
  line("Value", Sprintf("%.2f", number));
  return out;
}

}  // namespace fq::graph::outputs::notify
