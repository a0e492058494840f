// The workflow (v2) configuration document: workflows that join inputs (picked by label) to
// processing rules, filters, thresholds and destinations, with the agent settings. A document
// without "version", or with "version: v2", is one. It is expanded as a template, decoded
// strictly, written back, read through its getters and validated as a whole.
//
//   auto cfg = config::v2::Unmarshal(text);      // templating, then strict decoding
//   if (!cfg) return cfg.error();                // "failed to unmarshal config content, ..."
//   if (auto v = cfg->Validate(); !v) ...        // every problem of the document at once
//
// A loaded Config is immutable once shared: only the three setters run before that.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/v2/env.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/outputs.h"
#include "fq/config/v2/rules.h"
#include "fq/config/v2/settings.h"
#include "fq/config/v2/workflows.h"
#include "fq/model/config.h"

namespace fq::config::v2 {

// A pack or configuration that the document was assembled from; only checked.
struct Import {
  std::string Name;
  std::string PackID;
  std::string ConfigID;
  std::string Prefix;
  bool ExcludeWorkflows = false;
  std::map<std::string, std::string> Params;

  // ConfigID when set, else PackID.
  const std::string& ID() const { return ConfigID.empty() ? PackID : ConfigID; }
};

class Config final : public model::IConfig {
 public:
  std::vector<Import> Imports;
  std::map<std::string, WorkflowConfig> Workflows;  // by workflow name, in name order
  Inputs Sources;
  std::vector<Filter> Filters;
  Rule ProcessingRules;
  std::vector<AdvancedThreshold> Thresholds;
  Output Outputs;
  std::string Version;
  FQSetting FQSettings;
  std::vector<WorkflowCondition> WorkflowConditions;
  std::chrono::system_clock::time_point LastUpdated;  // set after loading, never written
  std::string OrgID;                                  // set after loading, never written

  // "workflows", "inputs", "filters", "processors", "thresholds", "outputs", "version" and
  // "agent_settings", each a YAML text of its own, empty ones left out, joined by line feeds.
  Result<std::string> GetConfigYmlContent() const override;
  std::chrono::system_clock::time_point GetLastUpdated() const override { return LastUpdated; }
  std::string GetLogLevel() const override { return FQSettings.Logs.Level; }
  std::string GetOrgID() const override { return OrgID; }
  // FQ_TAG_OVERRIDE of the live process environment wins over the document's tag.
  std::string GetTag() const override { return FQSettings.TagString(); }
  // "v2" when the document has no version.
  model::ConfigVersion GetVersion() const override;
  void SetLastUpdated(std::chrono::system_clock::time_point t) override { LastUpdated = t; }
  void SetOrgID(std::string org_id) override { OrgID = std::move(org_id); }
  void SetTag(std::string tag) override { FQSettings.Tag = std::move(tag); }
  // The whole-document validation with both switches off.
  Result<void> Validate() override;

  // Label -> the inputs of `inputs` that carry it.
  std::map<std::string, Inputs> GetInputsMap(const Inputs& inputs) const;
  // Label -> the key of the input kind that carries it (the kind declared later wins).
  Result<std::map<std::string, std::string>> GetInputLabelsToTypesMap() const;
};

// Templating (Env from the process environment of `env`, Param written back), then strict
// decoding. Errors never carry the document, whose expansion may hold credentials.
Result<Config> Unmarshal(std::string_view text, const Environment& env = {});

// The workflow-generation record behind the interface, or
// "this is not a v2 config, config type is <type>".
Result<const Config*> CastConfigToV2(const model::IConfig& config);

// Appends the problems of the imports, numbered from 1.
void ValidateImports(const std::vector<Import>& imports, multierr::Error& errs);

const codec::Record<Import>& DescribeRecord(const Import*);
const codec::Record<Config>& DescribeRecord(const Config*);

}  // namespace fq::config::v2
