// The data-set kinds a destination accepts, read from its comma-separated "features" text.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/records.h"

namespace fq::model {

class Features;
using FeaturesOption = std::function<void(Features&)>;

class Features {
 public:
  Features() = default;

  // Whether the kind is accepted; false for a value whose set was never made.
  bool Contains(std::string_view kind) const;
  // Adds every kind the other accepts; mode and version stay.
  void Merge(const Features& other);
  // The accepted kinds (sorted, though callers must not rely on an order).
  std::vector<std::string> ToList() const;

  const AgentMode& agent_mode() const { return agent_mode_; }
  const ConfigVersion& config_version() const { return config_version_; }

 private:
  friend FeaturesOption WithAgentMode(AgentMode mode);
  friend FeaturesOption WithConfigVersion(ConfigVersion version);
  friend std::pair<Features, std::optional<Error>> NewFeaturesPartial(
      std::string_view, std::span<const FeaturesOption>);

  AgentMode agent_mode_;
  ConfigVersion config_version_;
  std::optional<std::set<DataSetType>> datasets_;
};

FeaturesOption WithAgentMode(AgentMode mode);
FeaturesOption WithConfigVersion(ConfigVersion version);

// The workflow generation's reader: empty or "all" means "metric,fqac,cluster_pattern".
// An unknown item fails with "unknown feature type %s".
Result<Features> NewFeatures(std::string_view text, std::span<const FeaturesOption> options = {});
// The graph generation's reader: empty or "all" means "metric,fqac,cluster,log,alert,topk".
Result<Features> NewFeaturesV3(std::string_view text, std::span<const FeaturesOption> options = {});

// As NewFeatures, but also returns what was read before an unknown item.
std::pair<Features, std::optional<Error>> NewFeaturesPartial(
    std::string_view text, std::span<const FeaturesOption> options);

}  // namespace fq::model
