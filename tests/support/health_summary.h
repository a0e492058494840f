// A reporter's summary must tell what its health tells: a report decides on the summary which
// components it asks for their health in full.
//
//   EXPECT_EQ(test::SummaryOf(*reporter), test::SummaryFromHealth(*reporter));
#pragma once

#include <optional>
#include <string>

#include "fq/model/health.h"

namespace fq::test {

// "nok" or not, and the kind, as one text: "ok tailer", "nok seeker".
inline std::string SummaryText(bool unhealthy, std::string_view kind) {
  return std::string(unhealthy ? "nok " : "ok ") + std::string(kind);
}

// The reporter's summary, or "none" when it gives none.
inline std::string SummaryOf(model::Reporter& r) {
  const std::optional<model::HealthSummary> s = r.Summary();
  return s ? SummaryText(s->unhealthy, s->kind) : std::string("none");
}

// The same taken from the reporter's full health.
inline std::string SummaryFromHealth(model::Reporter& r) {
  const model::Health h = r.Health();
  std::string_view kind;
  if (const Value* c = h.Metrics.Find("component")) kind = c->AsText().value_or("");
  return SummaryText(h.Status == model::kHealthNOK, kind);
}

}  // namespace fq::test
