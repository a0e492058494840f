#include "fq/holders/config_text.h"

namespace fq::holders::internal {

void StructText::Append(const model::CaptureFlushCustom& v) {
  StructText(out_).Field("LabelGrouping", v.LabelGrouping).Field("FallbackMode", v.FallbackMode);
}

void StructText::Append(const model::DataPreferences& v) {
  StructText s(out_);
  s.Sep("Toggles");
  out_.append("map[");
  if (v.Toggles) {
    bool first = true;
    for (const auto& [kind, t] : *v.Toggles) {
      if (!first) out_.push_back(' ');
      first = false;
      out_.append(kind).push_back(':');
      StructText(out_).Field("Ingest", t.Ingest).Field("FrontEnd", t.FrontEnd);
    }
  }
  out_.push_back(']');
  s.Field("ClusterReportFrequency", v.ClusterReportFrequency);
}

void StructText::Append(const model::SentimentWords& v) {
  StructText(out_).Field("NegativeWords", v.NegativeWords).Field("PositiveWords", v.PositiveWords);
}

}  // namespace fq::holders::internal
