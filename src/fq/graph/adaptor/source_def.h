// Source definitions of input nodes: the one SourceDef an input node stands for, filled from the
// node's configuration, plus the converters of the node's include and exclude rules into the
// keys the source filters understand. Nothing here keeps state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/model/run_settings.h"
#include "fq/model/source_def.h"

namespace fq::graph::adaptor {

// What source definitions take of the run.
struct SourceDefRuntime {
  std::map<std::string, std::string> custom_attributes;
  bool onboarding = false;
  std::string tag;

  static SourceDefRuntime From(const model::RunSettings& settings) {
    return {settings.CustomAttributes, settings.IsOnboarding, settings.Tag};
  }
};

// One in-memory line producer: its lines arrive on `input`, and every line taken is confirmed
// on `acknowledged`.
struct MemoryInputSource {
  std::string name;
  std::shared_ptr<Channel<std::string>> input;
  std::shared_ptr<Channel<std::string>> acknowledged;
};
using MemoryInputSources = std::vector<MemoryInputSource>;

// The run's memory input producers, as the execution flow carries them
// (FlowServices::memory_inputs); absent means none.
struct MemoryInputsView {
  MemoryInputSources sources;
};

// How one input type makes the source definition of a configured node. Each input type's
// record carries its own (NodeType::source_def).
using SourceDefOf = std::function<Result<model::SourceDef>(const SourceDefRuntime& runtime,
                                                           const MemoryInputSources& memory_inputs,
                                                           const config::v3::Node& node)>;

// The node's source definition, as the record of the node's type makes it; "given node type %s
// is not an input type" for a type that is no registered input.
Result<model::SourceDef> GetSourceDef(const SourceDefRuntime& runtime,
                                      const MemoryInputSources& memory_inputs,
                                      const config::v3::Node& node);
// The definition of a network listener node ("tcp_input", "udp_input", "http_input").
Result<model::SourceDef> GetFQPortInputSourceDef(const SourceDefRuntime& runtime,
                                                 const config::v3::Node& node);

// What every source definition read on this host starts from: the run's tag and the host name.
model::SourceDef HostSourceDef(const SourceDefRuntime& runtime);
// An onboarding run detects multi-line records and stack traces of a source without a line
// pattern.
void ApplyOnboarding(const SourceDefRuntime& runtime, model::SourceDef& def);
// The node's report interval, when it sets one.
void SetStatInterval(const config::v3::Node& node, model::SourceDef& def);
// A listener node's TLS settings as its source carries them; none when the node sets none.
std::optional<model::TLS> ConvertTLS(const std::optional<config::v3::TLS>& tls);

// "k8s_namespace=a,k8s_labels.tier=db" becomes "namespace=a,labels.tier=db"; unknown keys and
// parts that are not one key=value are dropped, and a rule of which nothing is left too.
std::vector<std::string> ConvertK8sSourceSelectionFilterToV2(const std::vector<std::string>& rules);
// "docker_image_name=nginx,docker_container_name=web" becomes "image=nginx,name=web".
std::vector<std::string> ConvertDockerSourceSelectionFilterToV2(
    const std::vector<std::string>& rules);

}  // namespace fq::graph::adaptor
