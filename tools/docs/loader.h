// A document loaded as the agent loads it before a run starts: strict decoding, validation against
// the node types this build runs, then every node parsed by its type with its defaults. The page
// generator probes what a node type requires with it, and the pages' tests load every example.
//
//   docs::Loader loader;
//   if (auto r = loader.Load(yaml); !r) ... r.error().message() ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/graph/registry.h"

namespace fq::docs {

class Loader {
 public:
  Loader();
  // Why the registration failed, when it did (the loader then knows the types before it).
  const Result<void>& registered() const { return registered_; }
  const graph::NodeRegistry& registry() const { return *registry_; }

  // The first failure of decoding, validation or a node's parse.
  Result<void> Load(std::string_view yaml) const;
  // `node` as its type's parse receives it: with the type's defaults.
  Result<config::v3::Node> Resolved(const config::v3::Node& node) const;

 private:
  std::shared_ptr<graph::NodeRegistry> registry_;
  Result<void> registered_;
};

}  // namespace fq::docs
