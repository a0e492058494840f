// The node-spec catalogue that the runtime holder keeps for graph nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fq::graph::nodespec {

using NodeType = std::string;

// The description of one node type.
struct NodeSpec {
  nodespec::NodeType NodeType;
};

struct Collection {
  std::vector<NodeSpec> Specs;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The collection with every form merged in, and the visible specs that have no form.
  virtual std::pair<Collection, std::vector<NodeSpec>> Configure() = 0;
  virtual Collection GetNodeSpecCollection() = 0;
  // A copy of the node spec of that type; nothing when no spec has that type.
  virtual std::optional<NodeSpec> MustGetNodeSpecOfType(std::string_view type) = 0;
};

class NoOpManager final : public Manager {
 public:
  void Init() {}
  std::pair<Collection, std::vector<NodeSpec>> Configure() override { return {}; }
  Collection GetNodeSpecCollection() override { return {}; }
  std::optional<NodeSpec> MustGetNodeSpecOfType(std::string_view) override { return std::nullopt; }
};

}  // namespace fq::graph::nodespec
