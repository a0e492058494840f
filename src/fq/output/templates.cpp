#include "fq/output/templates.h"

#include "fq/base/format.h"
#include "fq/expr/template/library.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/logger.h"

namespace fq::output {
namespace {

Value TextMapValue(const std::map<std::string, std::string>& m) {
  ValueMap out;
  for (const auto& [k, v] : m) out[k] = Value(v);
  return Value::Map(std::move(out));
}

}  // namespace

Result<expr::tmpl::Template> ParseTemplate(std::string_view text) {
  expr::tmpl::Options o;
  if (text.find("[[") != std::string_view::npos && text.find("]]") != std::string_view::npos) {
    o.left_delim = "[[";
    o.right_delim = "]]";
  }
  o.funcs = expr::tmpl::LibraryFuncs();
  return expr::tmpl::Template::Parse(text, std::move(o));
}

Result<CustomTemplates> ParseCustomTagTemplateMappings(
    const std::map<std::string, std::string>& mappings) {
  CustomTemplates out;
  for (const auto& [name, text] : mappings) {
    runtime::GetDefaultLogger().Trace("initializing custom template %s: %s", name, text);
    auto t = ParseTemplate(text);
    if (!t) return Errorf("failed to parse template for %q, err: %v", name, t.error());
    out.emplace(name, std::move(*t));
  }
  return out;
}

Value ParseTemplateDataFromObservation(const model::ObservationGroup* group,
                                       const model::Observation* obs, std::string_view tag,
                                       std::string_view host, std::string_view config_id) {
  ValueMap m;
  m["Tag"] = Value(tag);
  m["ConfigID"] = Value(config_id);
  m["Host"] = Value(host);
  const model::ObservationAttributes* a =
      group != nullptr && group->Attributes ? group->Attributes.get() : nullptr;
  m["Source"] = Value(a ? a->SourceName : std::string());
  m["SourceType"] = Value(a ? a->SourceType : std::string());
  m["CustomTags"] = TextMapValue(a ? a->CustomTags : std::map<std::string, std::string>{});
  m["ObservationTags"] = TextMapValue(obs ? obs->Tags : std::map<std::string, std::string>{});
  model::CustomSourceTags source_tags;
  if (a) source_tags = model::MapToSourceTags(a->SourceType, &a->CustomTags);
  m["CustomSourceTags"] = source_tags.ToTemplateValue();
  return Value::Map(std::move(m));
}

Value MessageTemplateDataValue(const model::MessageTemplateData& data) {
  ValueMap m;
  m["Tag"] = Value(data.Tag);
  m["ConfigID"] = Value(data.ConfigID);
  m["Host"] = Value(data.Host);
  m["Source"] = Value(data.Source);
  m["SourceType"] = Value(data.SourceType);
  m["CustomTags"] = TextMapValue(data.CustomTags);
  m["ObservationTags"] = TextMapValue(data.ObservationTags);
  m["CustomSourceTags"] = data.CustomSourceTags::ToTemplateValue();
  return Value::Map(std::move(m));
}

model::MessageTemplateData AlertTemplateData(const model::AlertRecord& alert, std::string_view tag,
                                             std::string_view config_id, std::string_view host) {
  model::MessageTemplateData td;
  static_cast<model::CustomSourceTags&>(td) = alert.CustomSourceTags;
  td.Tag = std::string(tag);
  td.ConfigID = std::string(config_id);
  td.Host = std::string(host);
  td.Source = alert.SourceName;
  td.SourceType = alert.SourceType;
  td.CustomTags = alert.CustomTags;
  return td;
}

std::map<std::string, std::string> ParseTagTemplate(const CustomTemplates& templates,
                                                    bool add_integration, const Value& data) {
  std::map<std::string, std::string> out;
  for (const auto& [name, t] : templates) {
    auto text = t.Execute(data);
    if (!text) {
      runtime::GetDefaultLogger().Warn("Failed to render custom tag field template %q, err: %v",
                                       name, text.error());
      continue;
    }
    if (!text->empty() && *text != "<no value>") out[name] = *text;
  }
  if (add_integration) out["integration"] = "fernquill";
  return out;
}

std::map<std::string, std::string> FetchCustomTags(
    const model::ObservationGroup* group, const model::Observation* obs, std::string_view tag,
    const CustomTemplates& templates, const std::function<std::string()>& host,
    std::string_view config_id, bool add_integration) {
  if (templates.empty()) return {};
  const Value data =
      ParseTemplateDataFromObservation(group, obs, tag, host ? host() : std::string(), config_id);
  return ParseTagTemplate(templates, add_integration, data);
}

}  // namespace fq::output
