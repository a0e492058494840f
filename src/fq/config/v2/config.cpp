/*
 * Ties the v2 document to the codec and to the configuration interface. Unmarshal expands the text
 * and decodes it through the descriptors below; GetConfigYmlContent goes the other way, rendering
 * chosen sections. Unmarshal does not validate: that is a separate call to Validate, which hands
 * the whole document to ValidateConfigV2.
 */
#include "fq/config/v2/config.h"

#include <set>

#include "fq/base/format.h"
#include "fq/base/problems.h"
#include "fq/codec/yaml.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/labels.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/templating.h"
#include "fq/config/v2/validation.h"

namespace fq::config::v2 {

const codec::Record<Import>& DescribeRecord(const Import*) {
  using R = Import;
  static const auto r = codec::Record<R>("Import")
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("pack_id", PackID))
                            .Field(FQ_F("conf_id", ConfigID))
                            .Field(FQ_F("prefix", Prefix))
                            .Field(FQ_F("exclude_workflows", ExcludeWorkflows))
                            .Field(FQ_F("params", Params))
                            .Done();
  return r;
}

const codec::Record<Config>& DescribeRecord(const Config*) {
  using R = Config;
  using codec::kNeverWrite;
  // The first argument of each entry is the key in the document, which can differ from the member:
  // "inputs" fills Sources and "processors" fills ProcessingRules.
  static const auto r = codec::Record<R>("Config")
                            .Field(FQ_F("imports", Imports))
                            .Field(FQ_F("workflows", Workflows))
                            .Field(FQ_F("inputs", Sources))
                            .Field(FQ_F("filters", Filters))
                            .Field(FQ_F("processors", ProcessingRules))
                            .Field(FQ_F("thresholds", Thresholds))
                            .Field(FQ_F("outputs", Outputs))
                            .Field(FQ_F("version", Version))
                            .Field(FQ_F("agent_settings", FQSettings))
                            .Field(FQ_F("workflow_conditions", WorkflowConditions))
                            .Field(FQ_F("last_updated", LastUpdated), kNeverWrite)
                            .Field(FQ_F("org_id", OrgID), kNeverWrite)
                            .Done();
  return r;
}

Result<Config> Unmarshal(std::string_view text, const Environment& env) {
  // Expansion works on the raw text before decoding, so a substituted value is parsed as part of
  // the YAML.
  auto expanded = ReplaceEnvVarsAndParams(text, std::nullopt, std::nullopt, false, env);
  if (!expanded) return Errorf(msg::kReplaceEnvFailed, expanded.error());
  Config cfg;
  // The decoder names the line and the field, never the text around them.
  if (auto r = codec::DecodeYamlInto(*expanded, cfg); !r) {
    return WithProblemsOf(Errorf(msg::kUnmarshalFailed, r.error()), r.error(), "");
  }
  return cfg;
}

Result<const Config*> CastConfigToV2(const model::IConfig& config) {
  // The pointer refers to the caller's object and is valid just as long as that object. Casting a
  // pointer gives null for another type rather than throwing, which leads to the error naming the
  // actual type.
  if (const auto* c = dynamic_cast<const Config*>(&config)) return c;
  return Errorf(msg::kNotV2, config::ConfigTypeName(config));
}

Result<std::string> Config::GetConfigYmlContent() const {
  // Only the keys listed here reach the text; "imports" and "workflow_conditions" are described
  // above but left out. A new section needs an entry both in the descriptor and here.
  static constexpr std::string_view kOrder[] = {"workflows",  "inputs",        "filters",
                                                "processors", "thresholds",    "outputs",
                                                "version",    "agent_settings"};
  return config::RenderSections(codec::DescriptorOf<Config>(), this, kOrder);
}

// The default applies to the answer alone: the Version field stays empty, and rendering uses the
// field.
model::ConfigVersion Config::GetVersion() const { return Version.empty() ? "v2" : Version; }

Result<void> Config::Validate() {
  if (auto e = ValidateConfigV2(*this, ValidationSwitches{})) return *e;
  return Ok();
}

std::map<std::string, Inputs> Config::GetInputsMap(const Inputs& inputs) const {
  // The qualifier is needed: the plain name would find this member and call itself without end.
  return v2::GetInputsMap(inputs);
}

Result<std::map<std::string, std::string>> Config::GetInputLabelsToTypesMap() const {
  return v2::GetInputLabelsToTypesMap(Sources);
}

// Checks all imports but reports at most one problem for each, the first that applies in the
// chain. Numbers in the messages count from 1: for imports named "a", "b" and "a", all with an ID
// and no prefix, just number 3 is reported.
void ValidateImports(const std::vector<Import>& imports, multierr::Error& errs) {
  std::set<std::string> names;
  std::set<std::string> prefixes;
  for (size_t i = 0; i < imports.size(); ++i) {
    const Import& imp = imports[i];
    const size_t number = i + 1;
    if (imp.ConfigID.empty() && imp.PackID.empty()) {
      errs.Append(Errorf(msg::kImportNoID, number));
    } else if (imp.Name.empty()) {
      errs.Append(Errorf(msg::kImportNoName, number));
    } else if (!names.insert(imp.Name).second) {
      // The insert is both the check and the registration, so a name is remembered only for
      // imports that have an ID.
      errs.Append(Errorf(msg::kImportSameName, number));
    } else if (!imp.Prefix.empty() && !prefixes.insert(imp.Prefix).second) {
      // Empty prefixes may repeat. An import refused for its name never gets this far, so its
      // prefix is not remembered either.
      errs.Append(Errorf(msg::kImportSamePrefix, number));
    }
  }
}

}  // namespace fq::config::v2
