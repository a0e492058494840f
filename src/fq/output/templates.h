// Custom-tag templates: a destination's map of tag names to template texts, parsed once when
// the destination is built and rendered for every observation or alert.
//
//   auto templates = ParseCustomTagTemplateMappings({{"team", "{{ .CustomTags.team }}"}});
//   auto tags = FetchCustomTags(group, obs, tag, *templates, host_fn, config_id, false);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/expr/template/template.h"
#include "fq/model/alert.h"
#include "fq/model/enrichment.h"
#include "fq/model/observation.h"

namespace fq::output {

using CustomTemplates = std::map<std::string, expr::tmpl::Template>;

// "[[" and "]]" as delimiters when the text holds both, else "{{" and "}}"; the template
// library's functions; a missing map key renders as "<no value>".
Result<expr::tmpl::Template> ParseTemplate(std::string_view text);
// "failed to parse template for %q, err: %v" names the first tag that does not parse.
Result<CustomTemplates> ParseCustomTagTemplateMappings(
    const std::map<std::string, std::string>& mappings);

// The template data of an observation: Tag, ConfigID, Host, Source, SourceType, CustomTags,
// ObservationTags and CustomSourceTags.
Value ParseTemplateDataFromObservation(const model::ObservationGroup* group,
                                       const model::Observation* obs, std::string_view tag,
                                       std::string_view host, std::string_view config_id);

// The same data from a record: the source tags under "CustomSourceTags".
Value MessageTemplateDataValue(const model::MessageTemplateData& data);

// The template data of an alert: its source, source type, custom tags and source tags, no
// observation tags.
model::MessageTemplateData AlertTemplateData(const model::AlertRecord& alert, std::string_view tag,
                                             std::string_view config_id, std::string_view host);

// Renders every template; empty results and "<no value>" add no tag, a failing template only
// loses its own tag. With `add_integration`, "integration" = "fernquill".
std::map<std::string, std::string> ParseTagTemplate(const CustomTemplates& templates,
                                                    bool add_integration, const Value& data);

// No templates: an empty map (without building template data).
std::map<std::string, std::string> FetchCustomTags(
    const model::ObservationGroup* group, const model::Observation* obs, std::string_view tag,
    const CustomTemplates& templates, const std::function<std::string()>& host,
    std::string_view config_id, bool add_integration);

}  // namespace fq::output
