// The node registry: every node type a graph configuration may name, one record each — its
// type, its kind, how a configured node becomes the type's settings (parse, run once), how the
// settings become what the execution flow puts in a node (create), its entry in the node
// catalogue, its form and the checks validation runs on a node of the type. Each area lists its
// types in its register.cpp, one line per type; nothing registers itself. The node catalogue,
// the forms, the kind sets and the validation all read these records.
//
//   // The type's own files: its settings record, its view and its constructor.
//   Result<MaskSettings> ParseMask(const config::v3::Node& node);
//   Result<std::shared_ptr<MaskProcessor>> NewMask(const frame::ProcessorView& view,
//                                                  const MaskSettings& settings);
//   NodeType MaskNodeType() {
//     return MakeNodeType("mask", Kind::kProcessor, ParseMask, NewMask)
//         .Listed({.subcategories = {"filters"}, .in = {"log"}, .out = {"log"}, ...})
//         .WithForm(MaskForm)
//         .Checked(NodeOnly<ValidateMask>);
//   }
//   // Its line in the area's register.cpp.
//   nodes.Add(MaskNodeType());
//
// A constructor's first parameter is the view named for it; the registry makes the view with
// `View::From(const FlowServices&)` (or `T::From` for a `std::shared_ptr<T>` view), so a view the
// run cannot make fails to compile. What create returns must fit the kind: a `model::SourceDef`
// for an input, a processor for a processor (a `BufferProcessor` for a buffer), a
// `PusherAndArchive` for a destination or backend output, a notifier for a notifier.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/parsed_config.h"
#include "fq/base/registry.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/flow_services.h"
#include "fq/graph/nodespec/listing.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/types.h"
#include "fq/model/source_def.h"

namespace fq::graph {

enum class Kind { kInput, kProcessor, kBuffer, kDestination, kNotifier, kBackendOutput };
std::string_view KindName(Kind kind);

// A destination's pusher, and whether it archives (the flow then puts an archive buffer in front
// of it).
struct PusherAndArchive {
  std::shared_ptr<StoppableItemPusher> pusher;
  bool archive_def = false;
};

// What a node type's create makes, by kind.
using NodeProduct = std::variant<model::SourceDef,                        // kInput
                                 std::shared_ptr<processors::Processor>,  // kProcessor, kBuffer
                                 PusherAndArchive,  // kDestination, kBackendOutput
                                 std::shared_ptr<StoppableItemNotifier>>;  // kNotifier

// The default of one key of a node type, as the type's page shows it and as a node that leaves the
// key empty gets it: `key` as a document writes it ("pool_size", "tls.min_version",
// "paths[].exit_if_matched": inside a section or each entry of a list, where the node has one),
// `value` its YAML text. A default the type works out itself (from the settings, the node's
// name) has `words` instead of a value, for the page alone.
struct KeyDefault {
  std::string key;
  std::string value = {};
  std::string words = {};
};

struct NodeType {
  std::string type;
  Kind kind = Kind::kProcessor;
  std::function<Result<ParsedConfig>(const config::v3::Node&)> parse;
  std::function<Result<NodeProduct>(const FlowServices&, const ParsedConfig&)> create;
  // Set by MakeNodeType: the NodeProduct alternative create makes, and whether that processor is
  // a buffer processor.
  size_t product = std::variant_npos;
  bool makes_buffer = false;

  // The type's entry in the node catalogue, without its form; none for a type the catalogue
  // does not list.
  std::optional<nodespec::NodeSpec> entry;
  // The form configuration editors show for the type; null for a type without one.
  std::function<nodespec::Component()> form;
  // The checks validation runs on a configured node of the type, after the ones every node
  // takes; null when there is nothing more to check.
  config::v3::NodeCheck check;
  // An aggregating processor: its results leave later, through a buffer node.
  bool aggregates = false;
  // A processor the engine inserts itself and never builds from a configured node.
  bool engine_only = false;
  // False for a type this build leaves out (a destination of another build): it is listed and
  // checked, and a node of it is refused.
  bool built = true;
  // A processor whose output counts as incoming data, as what an input reads does (it gives
  // items a new source): the flow puts the incoming-statistics node behind it.
  bool counts_incoming = false;
  // A processor that sends on paths its configured node names: the names, beside which the
  // declared paths do not apply. Null for a type whose paths are those it declares.
  std::function<std::vector<std::string>(const config::v3::Node&)> named_paths;
  // An input type's source definition of a configured node, which its create hands on; null
  // for the other kinds.
  adaptor::SourceDefOf source_def;

  // The defaults of the type's keys (see KeyDefault).
  std::vector<KeyDefault> defaults;

  // Parses the node with the defaults of its empty keys and creates from it; the first failure
  // as the type worded it.
  Result<NodeProduct> Make(const FlowServices& services, const config::v3::Node& node) const;
  // `node` as parse sees it: each default with a value set where the node leaves the key empty.
  Result<config::v3::Node> WithDefaults(const config::v3::Node& node) const;

  // The record with its catalogue entry: `listing` under the category of its kind.
  NodeType&& Listed(const nodespec::Listing& listing) &&;
  NodeType&& WithForm(std::function<nodespec::Component()> make) && {
    form = std::move(make);
    return std::move(*this);
  }
  NodeType&& Checked(config::v3::NodeCheck c) && {
    check = std::move(c);
    return std::move(*this);
  }
  NodeType&& Defaulted(std::vector<KeyDefault> d) && {
    for (auto& k : d) defaults.push_back(std::move(k));
    return std::move(*this);
  }
  NodeType&& Aggregating() && {
    aggregates = true;
    return std::move(*this);
  }
  NodeType&& EngineOnly() && {
    engine_only = true;
    return std::move(*this);
  }
  NodeType&& CountsIncoming() && {
    counts_incoming = true;
    return std::move(*this);
  }
  NodeType&& WithNamedPaths(std::function<std::vector<std::string>(const config::v3::Node&)> f) && {
    named_paths = std::move(f);
    return std::move(*this);
  }
};

// The catalogue category of a kind: "input", "processor" or "output".
std::string_view CategoryOf(Kind kind);

// The parse of a type whose constructor reads the configured node itself.
Result<config::v3::Node> KeepNode(const config::v3::Node& node);

namespace registry_detail {

template <class V>
struct ViewMaker {
  static V Make(const FlowServices& services) { return V::From(services); }
};
template <class T>
struct ViewMaker<std::shared_ptr<T>> {
  static std::shared_ptr<T> Make(const FlowServices& services) { return T::From(services); }
};

template <class P>
constexpr size_t ProductIndex() {
  if constexpr (std::is_same_v<P, model::SourceDef>) {
    return 0;
  } else if constexpr (std::is_convertible_v<P, std::shared_ptr<processors::Processor>>) {
    return 1;
  } else if constexpr (std::is_same_v<P, PusherAndArchive>) {
    return 2;
  } else if constexpr (std::is_convertible_v<P, std::shared_ptr<StoppableItemNotifier>>) {
    return 3;
  } else {
    return std::variant_npos;
  }
}

template <class P>
NodeProduct ToProduct(P made) {
  if constexpr (ProductIndex<P>() == 1) {
    return std::shared_ptr<processors::Processor>(std::move(made));
  } else if constexpr (ProductIndex<P>() == 3) {
    return std::shared_ptr<StoppableItemNotifier>(std::move(made));
  } else {
    return made;
  }
}

}  // namespace registry_detail

// A view a node constructor may take: one the run's services make.
template <class View>
concept NodeView = requires(const FlowServices& services) {
  { registry_detail::ViewMaker<View>::Make(services) } -> std::convertible_to<View>;
};

// The record of one type from its parse, `Result<Settings>(const config::v3::Node&)`, and its
// create, `Result<Product>(const View&, const Settings&)`.
template <class Parse, class Create>
NodeType MakeNodeType(std::string type, Kind kind, Parse parse, Create create) {
  using Settings = typename ReturnOf<Parse>::value_type;
  using View = ArgOf<Create, 0>;
  using Product = typename ReturnOf<Create>::value_type;
  static_assert(std::is_same_v<ArgOf<Parse, 0>, config::v3::Node>,
                "parse takes the configured node");
  static_assert(std::is_same_v<ArgOf<Create, 1>, Settings>, "create takes what parse makes");
  static_assert(NodeView<View>, "create's view has no From(const FlowServices&)");
  static_assert(registry_detail::ProductIndex<Product>() != std::variant_npos,
                "create makes no node product (source, processor, pusher or notifier)");
  NodeType t;
  t.type = std::move(type);
  t.kind = kind;
  t.product = registry_detail::ProductIndex<Product>();
  t.makes_buffer = std::is_convertible_v<Product, std::shared_ptr<processors::BufferProcessor>>;
  t.parse = [parse = std::move(parse)](const config::v3::Node& node) -> Result<ParsedConfig> {
    auto settings = parse(node);
    if (!settings) return std::unexpected(settings.error());
    return ParsedConfig::Of<Settings>(std::move(*settings));
  };
  t.create = [create = std::move(create), name = t.type](
                 const FlowServices& services, const ParsedConfig& parsed) -> Result<NodeProduct> {
    const Settings* settings = parsed.Find<Settings>();
    if (settings == nullptr) return Errorf("the settings of node type %s are not its own", name);
    auto made = create(registry_detail::ViewMaker<View>::Make(services), *settings);
    if (!made) return std::unexpected(made.error());
    return registry_detail::ToProduct(std::move(*made));
  };
  return t;
}

class NodeRegistry {
 public:
  // The records are the catalogue: every type added carries its entry.
  NodeRegistry() = default;
  // Every type added must be in `catalogue` instead (a test's own catalogue).
  explicit NodeRegistry(std::shared_ptr<nodespec::Manager> catalogue);

  // Fails naming the type when it is registered already, when the catalogue lacks it, when its
  // parse or create is missing, or when what it creates does not fit its kind.
  Result<void> Add(NodeType type);
  Result<void> Add(std::vector<NodeType> types);

  Result<std::shared_ptr<const NodeType>> Find(std::string_view type) const {
    return types_.Find(type);
  }
  bool Contains(std::string_view type) const { return types_.Contains(type); }
  // Registered types in byte order.
  std::vector<std::string> Names() const { return types_.Names(); }
  // The records in the order added.
  std::vector<std::shared_ptr<const NodeType>> Records() const;
  // The catalogue of the records: inputs, then processors, then outputs, each in the order
  // added, with their forms.
  std::unique_ptr<nodespec::Manager> Catalogue() const;
  // Installs `type` in place of the registered one (or beside the others) for a test's scope.
  Registry<NodeType>::Replacement Replace(NodeType type);

 private:
  std::shared_ptr<nodespec::Manager> catalogue_;
  Registry<NodeType> types_{"node"};
  std::vector<std::string> order_;
};

}  // namespace fq::graph
