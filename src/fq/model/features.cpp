/*
 * Turns a destination's features text into a set of data-set kinds and answers questions about
 * that set. Both readers end in NewFeaturesPartial, which runs the options first, because the
 * configuration version affects how an item expands and the agent mode decides what is dropped at
 * the end. NewFeaturesV3 differs from NewFeatures in its default list alone; the version still has
 * to come in through an option.
 */
#include "fq/model/features.h"

#include <algorithm>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/model/core.h"

namespace fq::model {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool Features::Contains(std::string_view kind) const {
  return datasets_ && datasets_->contains(std::string(kind));
}

void Features::Merge(const Features& other) {
  // Making the set even when the other has none gives the insert a target; kinds present in both
  // are kept once.
  if (!datasets_) datasets_.emplace();
  if (other.datasets_) datasets_->insert(other.datasets_->begin(), other.datasets_->end());
}

std::vector<std::string> Features::ToList() const {
  if (!datasets_) return {};
  return {datasets_->begin(), datasets_->end()};
}

FeaturesOption WithAgentMode(AgentMode mode) {
  // The stored mode is copied, not moved, into the target, so one option can be applied to several
  // Features.
  return [mode = std::move(mode)](Features& f) { f.agent_mode_ = mode; };
}

FeaturesOption WithConfigVersion(ConfigVersion version) {
  return [version = std::move(version)](Features& f) { f.config_version_ = version; };
}

std::pair<Features, std::optional<Error>> NewFeaturesPartial(
    std::string_view text, std::span<const FeaturesOption> options) {
  std::string lowered = ascii::ToLower(text);
  if (lowered.empty() || lowered == "all") lowered = "metric,fqac,cluster_pattern";

  Features f;
  f.datasets_.emplace();
  for (const auto& option : options) option(f);
  auto& set = *f.datasets_;
  // Read after the options have run; before them the version would still be its default.
  const bool v3 = f.config_version_ == kConfigVersionV3;

  std::string_view rest = lowered;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string piece = ascii::ToLower(TrimBlanks(rest.substr(0, comma)));
    if (piece == "metric" || piece == "fqac" || piece == "log" || piece == "alert" ||
        piece == "event" || piece == "health" || piece == "heartbeat" || piece == "archive" ||
        piece == "topk") {
      set.insert(piece);
    } else if (piece == "context") {
      set.insert(std::string(dataset::kFqac));
    } else if (piece == "cluster") {
      set.insert(std::string(dataset::kClusterPattern));
      set.insert(std::string(dataset::kClusterSample));
      set.insert(std::string(dataset::kClusterPatternAndSample));
    } else if (piece == "cluster_pattern" || piece == "cluster_sample") {
      set.insert(piece);
      if (v3) set.insert(std::string(dataset::kClusterPatternAndSample));
    } else {
      // An empty item lands here too, so "metric," fails after storing "metric". This return comes
      // before the processor-mode reduction below.
      return {std::move(f), Errorf("unknown feature type %s", piece)};
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (f.agent_mode_ == kAgentModeProcessor) {
    std::erase_if(set, [](const std::string& kind) { return !ProcessorDataSets().contains(kind); });
  }
  return {std::move(f), std::nullopt};
}

Result<Features> NewFeatures(std::string_view text, std::span<const FeaturesOption> options) {
  auto [features, err] = NewFeaturesPartial(text, options);
  if (err) return *err;
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(features);
}

Result<Features> NewFeaturesV3(std::string_view text, std::span<const FeaturesOption> options) {
  std::string lowered = ascii::ToLower(text);
  // Being non-empty and not "all", this list passes the default of NewFeatures untouched; its
  // "cluster" item expands to three kinds there.
  if (lowered.empty() || lowered == "all") lowered = "metric,fqac,cluster,log,alert,topk";
  return NewFeatures(lowered, options);
}

}  // namespace fq::model
