/*
 * Rewrites field values on their way into enriched fields and prepares the data that templates
 * render. A transformer is built once by New, which settles its type and compiles a pattern, and
 * is then applied without being changed. EnrichmentField chains its transformers, each reading the
 * output of the one before. The template types both derive from the source tags: one flattens
 * itself into a map, the other prints as a record.
 */
#include "fq/model/enrichment.h"

#include "fq/codec/record.h"

namespace fq::model {

Result<Transformer> Transformer::New(std::string source, std::string target, std::string type) {
  Transformer t;
  t.ttype_ = type.empty() ? std::string("replace") : std::move(type);
  if (t.ttype_ == "regex") {
    // Compiled while source still holds the pattern, since the text is moved into the transformer
    // further down.
    auto re = Regex::Compile(source);
    if (!re) return re.error();
    t.re_ = std::move(*re);
  }
  t.source_ = std::move(source);
  t.target_ = std::move(target);
  return t;
}

std::string Transformer::Transform(std::string_view value) const {
  if (ttype_ == "regex" && re_) return re_->ReplaceAll(value, target_);
  if (ttype_ != "replace") return std::string(value);
  std::string out;
  // With target "-", "ab" becomes "-a-b-" and an empty value becomes "-".
  if (source_.empty()) {
    // The target goes before every character (a UTF-8 sequence counts as one) and at the end.
    for (size_t i = 0; i < value.size();) {
      out.append(target_);
      size_t step = 1;
      const auto lead = static_cast<unsigned char>(value[i]);
      if (lead >= 0xF0)
        step = 4;
      else if (lead >= 0xE0)
        step = 3;
      else if (lead >= 0xC0)
        step = 2;
      // A sequence cut off by the end of the value counts with the bytes it has, so i stops
      // exactly at the end.
      step = std::min(step, value.size() - i);
      out.append(value.substr(i, step));
      i += step;
    }
    out.append(target_);
    return out;
  }
  size_t pos = 0;
  while (true) {
    const size_t hit = value.find(source_, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos));
    out.append(target_);
    // Resuming behind the match keeps matches from overlapping and inserted text from being
    // searched: "aa" to "b" turns "aaa" into "ba".
    pos = hit + source_.size();
  }
  out.append(value.substr(pos));
  return out;
}

std::string EnrichmentField::Transform(std::string_view value) const {
  std::string v(value);
  for (const auto& t : Transformers) v = t.Transform(v);
  return v;
}

std::string TrimMetricName(std::string_view name) {
  auto trim = [](char c) { return c == '|' || c == '-'; };
  while (!name.empty() && trim(name.front())) name.remove_prefix(1);
  while (!name.empty() && trim(name.back())) name.remove_suffix(1);
  return std::string(name);
}

void MessageTemplateData::GoFormat(std::string& out, const FormatSpec& spec) const {
  // Viewed as its base, the object prints just its tags; passing *this itself would format the
  // whole record again.
  const CustomSourceTags& tags = *this;
  if (spec.plus || spec.sharp) {
    out += Sprintf(
        "{Tag:%s ConfigID:%s Host:%s Source:%s SourceType:%s CustomTags:%v ObservationTags:%v "
        "CustomSourceTags:%+v}",
        Tag, ConfigID, Host, Source, SourceType, CustomTags, ObservationTags, tags);
  } else {
    out += Sprintf("{%s %s %s %s %s %v %v %v}", Tag, ConfigID, Host, Source, SourceType, CustomTags,
                   ObservationTags, tags);
  }
}

Value TriggerCustomTemplateData::ToTemplateValue() const {
  Value tags = CustomSourceTags::ToTemplateValue();
  // The tags go in first so that the fields below win: a tag called "Host" is hidden at the top
  // level but stays reachable through "CustomSourceTags".
  ValueMap m = *tags.AsMap();
  m["CustomSourceTags"] = tags;
  m["Title"] = Value(Title);
  m["Message"] = Value(Message);
  m["Tag"] = Value(Tag);
  m["ConfigID"] = Value(ConfigID);
  m["Host"] = Value(Host);
  m["FQAC"] = Value(FQAC);
  m["Source"] = Value(Source);
  m["SourceType"] = Value(SourceType);
  m["MetricName"] = Value(MetricName);
  m["Epoch"] = Value(Epoch);
  m["Timestamp"] = Value(Timestamp);
  m["MatchedTerm"] = Value(MatchedTerm);
  m["ProcessorDescription"] = Value(ProcessorDescription);
  m["ThresholdDescription"] = Value(ThresholdDescription);
  m["SourceAttributes"] = Value(SourceAttributes);
  m["ThresholdValue"] = Value(ThresholdValue);
  m["ThresholdType"] = Value(ThresholdType);
  m["CurrentValue"] = Value(CurrentValue);
  return Value::Map(std::move(m));
}

}  // namespace fq::model
