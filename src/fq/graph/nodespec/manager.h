// The node-spec catalogue that the runtime holder keeps for graph nodes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/graph/nodespec/form.h"
#include "fq/item/item.h"

namespace fq::graph::nodespec {

using NodeType = std::string;
using DataType = item::DataType;
using NodeCategory = std::string;
using NodeSubcategory = std::string;
using PathCondition = std::string;
using ReleaseStatus = std::string;

inline constexpr std::string_view kCategoryInput = "input";
inline constexpr std::string_view kCategoryProcessor = "processor";
inline constexpr std::string_view kCategoryOutput = "output";

inline constexpr std::string_view kConditionSuccess = "success";
inline constexpr std::string_view kConditionFailure = "failure";
// Serves both "success" and "failure".
inline constexpr std::string_view kConditionAll = "all";

// A named output path and the outcome it carries.
struct Path {
  std::string Name;
  PathCondition Condition;
  friend bool operator==(const Path&, const Path&) = default;
  // %#v: nodespec.Path{Name:"", Condition:"success"}; %+v: {Name: Condition:success}.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The path of a node whose spec predefines none: the empty name on "success".
const std::vector<Path>& DefaultPaths();

struct DataConfig {
  bool DoesMutate = false;
};

struct NodeDataConfig {
  std::optional<DataConfig> Incoming;
  std::optional<DataConfig> Outgoing;
};

// Presentation settings of a node type, with its form once `Configure` merged it in.
struct Config {
  std::string WizardAPIEndpoint;
  std::string LogoURL;
  bool NotVisible = false;
  std::string Visibility;  // "basic", "advanced", "hidden" or empty
  bool AtMostOnce = false;
  std::optional<Component> Features;
};

// The description of one node type.
struct NodeSpec {
  std::vector<DataType> IncomingDataTypes;
  std::vector<DataType> OutgoingDataTypes;
  std::string InputDisplayString;
  std::string OutputDisplayString;
  // The engine's view where it differs from the shown one; present and empty is not absent.
  std::optional<std::vector<DataType>> InternalIncomingDataTypes;
  std::optional<std::vector<DataType>> InternalOutgoingDataTypes;
  NodeDataConfig DataConfig;
  nodespec::Config Config;
  nodespec::NodeCategory NodeCategory;
  std::vector<NodeSubcategory> NodeSubcategories;
  nodespec::NodeType NodeType;
  std::vector<Path> PredefinedPaths;
  nodespec::ReleaseStatus ReleaseStatus;

  const std::vector<DataType>& GetInternalIncomingDataTypes() const {
    return InternalIncomingDataTypes ? *InternalIncomingDataTypes : IncomingDataTypes;
  }
  const std::vector<DataType>& GetInternalOutgoingDataTypes() const {
    return InternalOutgoingDataTypes ? *InternalOutgoingDataTypes : OutgoingDataTypes;
  }
  // Whether a link into a node of this type copies shared items.
  bool MutatesOutgoing() const { return DataConfig.Outgoing && DataConfig.Outgoing->DoesMutate; }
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

// The display text of a list of data types: "" for none, "mixed" for several, else the one
// type's name ("pattern", "sample" and "pattern & sample" for the cluster types).
std::string DataTypesDisplayString(const std::vector<DataType>& types);

// The entries of this build's node records (graph::BuiltInNodeTypes): 19 inputs, 22 processors
// and 23 outputs, in catalogue order.
std::vector<NodeSpec> GetInputs();
std::vector<NodeSpec> GetProcessors();
std::vector<NodeSpec> GetOutputs();

// The catalogue of this build's node records, with their forms.
std::unique_ptr<Manager> NewManager();

class NoOpManager final : public Manager {
 public:
  void Init() {}
  std::pair<Collection, std::vector<NodeSpec>> Configure() override { return {}; }
  Collection GetNodeSpecCollection() override { return {}; }
  std::optional<NodeSpec> MustGetNodeSpecOfType(std::string_view) override { return std::nullopt; }
};

}  // namespace fq::graph::nodespec
