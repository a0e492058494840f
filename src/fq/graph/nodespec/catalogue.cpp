#include <map>
#include <utility>

#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/nodespec/listing.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"

namespace fq::graph::nodespec {
namespace {

std::vector<DataType> TypesOf(const std::vector<std::string>& names) {
  std::vector<DataType> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back({n});
  return out;
}

class Catalogue final : public Manager {
 public:
  Catalogue(std::vector<NodeSpec> specs, std::map<NodeType, std::function<Component()>> forms)
      : forms_(std::move(forms)) {
    collection_.Specs = std::move(specs);
  }
  // Merges the forms into the specs; the visible specs left without one come second.
  std::pair<Collection, std::vector<NodeSpec>> Configure() override {
    std::vector<NodeSpec> without_form;
    for (auto& s : collection_.Specs) {
      if (auto it = forms_.find(s.NodeType); it != forms_.end() && it->second) {
        s.Config.Features = it->second();
      } else if (!s.Config.NotVisible) {
        without_form.push_back(s);
      }
    }
    return {collection_, std::move(without_form)};
  }
  Collection GetNodeSpecCollection() override { return collection_; }
  std::optional<NodeSpec> MustGetNodeSpecOfType(std::string_view type) override {
    for (const auto& s : collection_.Specs) {
      if (s.NodeType == type) return s;
    }
    return std::nullopt;
  }

 private:
  Collection collection_;
  std::map<NodeType, std::function<Component()>> forms_;
};

// This build's entries of one category, in catalogue order.
std::vector<NodeSpec> SpecsOf(std::string_view category) {
  std::vector<NodeSpec> out;
  for (const auto& s : BuiltInNodeTypes().Catalogue()->GetNodeSpecCollection().Specs) {
    if (s.NodeCategory == category) out.push_back(s);
  }
  return out;
}

}  // namespace

const std::vector<Path>& SuccessFailurePaths() {
  static const std::vector<Path> paths = {{"", "success"}, {"failure", "failure"}};
  return paths;
}

NodeSpec MakeSpec(std::string_view category, std::string_view type, const Listing& l) {
  NodeSpec s;
  s.IncomingDataTypes = TypesOf(l.in);
  s.OutgoingDataTypes = TypesOf(l.out);
  if (!l.internal_in.empty()) s.InternalIncomingDataTypes = TypesOf(l.internal_in);
  s.InputDisplayString = DataTypesDisplayString(s.IncomingDataTypes);
  s.OutputDisplayString = DataTypesDisplayString(s.OutgoingDataTypes);
  if (l.mutates) s.DataConfig.Outgoing = DataConfig{true};
  if (l.incoming_mutates) s.DataConfig.Incoming = DataConfig{true};
  s.Config.NotVisible = l.not_visible;
  s.Config.Visibility = l.visibility;
  s.Config.AtMostOnce = l.at_most_once;
  s.NodeCategory = std::string(category);
  s.NodeSubcategories = l.subcategories;
  s.NodeType = std::string(type);
  s.PredefinedPaths = l.paths;
  s.ReleaseStatus = l.release;
  return s;
}

std::unique_ptr<Manager> NewCatalogue(std::vector<NodeSpec> specs,
                                      std::map<NodeType, std::function<Component()>> forms) {
  return std::make_unique<Catalogue>(std::move(specs), std::move(forms));
}

std::string DataTypesDisplayString(const std::vector<DataType>& types) {
  if (types.empty()) return "";
  if (types.size() > 1) return "mixed";
  const std::string& n = types[0].Name;
  if (n == "cluster_sample") return "sample";
  if (n == "cluster_pattern") return "pattern";
  if (n == "cluster_pattern_and_sample") return "pattern & sample";
  return n;
}

std::vector<NodeSpec> GetInputs() { return SpecsOf(kCategoryInput); }
std::vector<NodeSpec> GetProcessors() { return SpecsOf(kCategoryProcessor); }
std::vector<NodeSpec> GetOutputs() { return SpecsOf(kCategoryOutput); }

std::unique_ptr<Manager> NewManager() { return BuiltInNodeTypes().Catalogue(); }

namespace forms {
namespace {

// This build's forms of one category by node type.
std::map<std::string, Component> FormsOf(std::string_view category) {
  std::map<std::string, Component> out;
  for (const auto& t : BuiltInNodeTypes().Records()) {
    if (t->entry && t->entry->NodeCategory == category && t->form) out[t->type] = t->form();
  }
  return out;
}

}  // namespace

std::map<std::string, Component> GetInputConfigs() { return FormsOf(kCategoryInput); }
std::map<std::string, Component> GetProcessorConfigs() { return FormsOf(kCategoryProcessor); }
std::map<std::string, Component> GetOutputConfigs() { return FormsOf(kCategoryOutput); }

}  // namespace forms

}  // namespace fq::graph::nodespec
