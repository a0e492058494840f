// Validation of a graph document and its report. Validation never stops at the first problem:
// every problem becomes one entry of the report, grouped by graph, node, node field and link.
//
//   ValidationError report;
//   if (auto r = ValidateConfigV3(cfg, report); !r) {
//     if (const auto* v = r.error().Find<ValidationError>()) ...  // the same report
//     log(r.error().message());                                 // its JSON form
//   }
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/base/problems.h"
#include "fq/config/value_rules.h"

namespace fq::config::v3 {

class Config;
struct Node;
struct Link;
struct FQSetting;
class ValidationError;

// ---- the node-spec catalogue, as validation sees it -------------------------------------------

// The checks of one node type on a configured node, with the document's settings.
using NodeCheck = std::function<void(const Node&, ValidationError&, const FQSetting&)>;

// A check that reads only the node.
template <void (*F)(const Node&, ValidationError&)>
void NodeOnly(const Node& n, ValidationError& r, const FQSetting&) {
  F(n, r);
}

// The output paths of a configured node: every path a link may leave it on ("" is the default
// path), and those the node's own settings name (a route's `paths`), which a link should take.
struct NodePaths {
  std::vector<std::string> all;
  std::vector<std::string> named;
};

// What validation needs to know of one node type.
struct NodeTypeInfo {
  bool AtMostOnce = false;
  // The type's checks; nothing for a type no node record describes ("unknown node type"), a
  // null check for one with nothing more to check.
  std::optional<NodeCheck> Check = std::nullopt;
  // The data types a node of the type hands to its links and those it takes from them, as the
  // graph joins links; a link joins nothing when the two lists share no type. Empty when not
  // known (no link check).
  std::vector<std::string> Emits = {};
  std::vector<std::string> Takes = {};
  // The types a node of the type takes as its page lists them (Takes less the graph's own).
  std::vector<std::string> Accepts = {};
  // The output paths of a configured node of the type; null when not known (no path check).
  std::function<NodePaths(const Node&)> PathsOf = nullptr;
};

class NodeSpecLookup {
 public:
  virtual ~NodeSpecLookup() = default;
  // The type's entry; nothing when the catalogue has no such type (exact, case-sensitive).
  virtual std::optional<NodeTypeInfo> Lookup(std::string_view node_type) const = 0;
  // The types a document may name, for a "did you mean" when it names another.
  virtual std::vector<std::string> Types() const { return {}; }
};

// Whether the running program runs a node type (the catalogue also lists types that only other
// builds run).
using RunsNodeType = std::function<bool(std::string_view node_type)>;

struct ValidationOptions {
  // The node types validation knows (their entries in the node catalogue); required.
  std::shared_ptr<const NodeSpecLookup> catalogue;
  // When set, a node of a catalogued type the program does not run is an error, so that such a
  // document is refused before anything of it starts.
  RunsNodeType runs_node_type;
};

// Settings bounds.
// The shortest interval between two listings of the discovery watchers: a shorter one does not
// list faster (files are read once a second) and left discovery stuck after its first listing.
inline constexpr auto kMinSourceDiscoveryInterval = std::chrono::seconds(1);
// The tag is copied into the source of every record and statistic the agent makes.
inline constexpr size_t kMaxTagLength = 1024;

// ---- the report -----------------------------------------------------------------------------

// The report is also the error's fq::Problems: one line per problem as a person reads it
// ("line 13: node collector: endpoint is required"), in document order, each once; the JSON form
// (the error's text) is the record the log and the backend keep. Warnings are what lets the
// document run but loses what it reads: a link that can carry nothing, a path no link takes.
class ValidationError final : public Problems {
 public:
  using StringMap = std::map<std::string, std::vector<std::string>>;
  using NestedMap = std::map<std::string, StringMap>;

  // Errors of the graph as a whole, in the order added.
  const std::vector<std::string>& Graph() const { return graph_; }
  // Per node: "<field key> <message>".
  const StringMap& Nodes() const { return nodes_; }
  // Per node and field key: the bare messages.
  const NestedMap& NodeFields() const { return node_fields_; }
  // Per link's from-node and to-node: the messages.
  const NestedMap& Links() const { return links_; }
  // Every added error in the order added.
  const multierr::Error& Errors() const { return errors_; }

  // Errors of a node or link read from a document end in " (line N)": the line of the field
  // the error names, else the entry's. The entry is the one set by At; graph errors added while
  // a node is set take the line of its "type".
  void AddGraphError(const fq::Error& err);
  // A graph error at `line` (0: none).
  void AddGraphErrorAt(const fq::Error& err, int line);
  void AddNodeError(std::string_view node, std::string_view field, const fq::Error& err);
  void AddNodeError(std::string_view node, std::string_view field, std::string_view message);
  void AddLinkError(std::string_view from, std::string_view to, std::string_view message);
  // The entry the errors added next belong to; nullptr for none. It must outlive those calls.
  void At(const Node* node) { node_ = node, link_ = nullptr; }
  void At(const Link* link) { link_ = link, node_ = nullptr; }

  // A hint after the readable form of the problem added last ("did you mean ...").
  void Hint(std::string_view hint);
  // A warning at `line` (0: none), as a person reads it.
  void AddWarning(int line, std::string text);

  // The problems as people read them: "line N: " (when known), what they concern ("node a: ",
  // "link from a to b: "), the message; by line, each once.
  std::vector<std::string> Lines() const override;
  // The warnings in the same form.
  std::vector<std::string> Warnings() const;

  bool HasErrors() const { return errors_.Len() > 0; }
  // The report as an error (its text the JSON form, the report its detail), or nothing.
  std::optional<fq::Error> ErrorOrNil() const;
  // {"graph":...,"nodes":...,"node_fields":...,"links":...}: map keys sorted, "<>&" escaped,
  // absent lists and maps as null.
  std::string Error() const;

 private:
  std::string Located(std::string_view message, int line) const;
  // "node a: " or "link from a to b: " for the entry set by At; empty for none.
  std::string EntryPrefix() const;

  struct Readable {
    int line = 0;
    std::string text;
  };
  static std::vector<std::string> Sorted(std::vector<Readable> entries);

  const Node* node_ = nullptr;
  const Link* link_ = nullptr;
  std::vector<Readable> readable_;
  std::vector<Readable> warnings_;
  std::vector<std::string> graph_;
  StringMap nodes_;
  NestedMap node_fields_;
  NestedMap links_;
  multierr::Error errors_;
};

// Validates the whole document into `report`; the report as the error when it holds errors. A
// process without an installed catalogue fails with a wiring error, not a report.
Result<void> ValidateConfigV3(const Config& config, ValidationError& report,
                              const ValidationOptions& options = {});

// Whether the identifier is "<name>:<standard base64>" (exactly one ":").
using config::IsValidElasticCloudID;

}  // namespace fq::config::v3
