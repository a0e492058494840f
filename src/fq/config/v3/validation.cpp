/*
 * Checks a whole config and gathers what it finds into one report instead of stopping at the first
 * error. ValidateConfigV3 takes the settings, the nodes and the links in turn and then looks for
 * links that carry nothing; the node pass fills the name map that both later passes read. The
 * report is told which node or link is being checked, so that it can add a source line to an
 * error. It holds each error in several forms, as readable lines, as grouped maps for JSON and in
 * an error list, and keeps warnings in a list of their own.
 */
#include "fq/config/v3/validation.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/expr/manager.h"
#include "fq/runtime/logger.h"

namespace fq::config::v3 {
namespace {

// Lists of texts, and maps of them by name at any depth; an empty list or map is null, as an
// absent one is.
void WriteJson(codec::JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The overload for lists has to stay above this template. The call in the loop finds it by
// ordinary lookup where the template is defined, since argument-dependent lookup does not search
// this namespace. Keys come out sorted, because std::map iterates in that order.
template <class V>
void WriteJson(codec::JsonWriter& w, const std::map<std::string, V>& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteJson(w, v);
  }
  w.EndObject();
}

// Names are joined with "##" by the graph engine, and with "." into link names.
void ValidateName(const Node& n, ValidationError& r,
                  const std::unordered_map<std::string, const Node*>& seen) {
  // An unnamed node has no name to file an error under, so this goes to the graph errors. The
  // return keeps two unnamed nodes from being called duplicates.
  if (n.Name.empty()) {
    r.AddGraphError(Error(std::string(msg::kNodeNameRequired)));
    return;
  }
  // The first node of that name has already had the checks below, so its duplicate gets this one
  // error.
  if (seen.contains(n.Name)) {
    r.AddNodeError(n.Name, "name", msg::kDuplicateNodeName);
    return;
  }
  if (n.Name.find('.') != std::string::npos) {
    r.AddNodeError(n.Name, "name", msg::kNameWithDot);
  }
  if (n.Name.find("##") != std::string::npos) {
    r.AddNodeError(n.Name, "name", msg::kNameWithSeparator);
  }
}

// Checks every node type reads, before its own: a multiline line pattern is compiled when the
// input starts, where a bad one would only fall back to single lines.
void ValidateCommonFields(const Node& n, ValidationError& r) {
  if (!n.Input.LinePattern.empty()) {
    if (auto e = rules::RegexError(n.Input.LinePattern)) r.AddNodeError(n.Name, "line_pattern", *e);
  }
}

void ValidateNodes(const Config& c, ValidationError& r, const NodeSpecLookup& catalogue,
                   const ValidationOptions& options,
                   std::unordered_map<std::string, const Node*>& by_name) {
  std::set<std::string> at_most_once_seen;
  for (const auto& n : c.Nodes) {
    // Makes n the current node, which the report needs in order to find the source line of the
    // errors that follow.
    r.At(&n);
    ValidateName(n, r, by_name);
    // Must come after ValidateName, or each node would find itself in the map and count as a
    // duplicate. For a repeated name, emplace keeps the first node. Nodes of unknown type are
    // entered too, so links to them are not also reported as undefined. The pointers hold only
    // while c.Nodes is unchanged.
    by_name.emplace(n.Name, &n);
    auto spec = catalogue.Lookup(n.Type);
    if (!spec) {
      r.AddGraphError(Errorf(msg::kNoNodeSpec, n.Type));
      // Hint extends the newest entry of the report, so each call has to follow directly on the
      // error it explains.
      if (n.Type.empty()) {
        r.Hint("every node needs a type");
      } else if (auto near = NearestName(n.Type, catalogue.Types()); !near.empty()) {
        r.Hint(Sprintf("did you mean %q?", near));
      } else {
        r.Hint("no node type has that name (docs/nodes/index.md lists them)");
      }
      continue;
    }
    // The predicate is optional; without one, every type in the catalogue is let through.
    if (options.runs_node_type && !options.runs_node_type(n.Type)) {
      r.AddGraphError(Errorf(msg::kNotRun, n.Type, n.Name));
      r.Hint(
          "the release build has every node type (cmake --preset release, or scripts/quickstart "
          "--release)");
      continue;
    }
    if (spec->AtMostOnce) {
      // The first node of such a type passes. Each later one gets an error and skips its remaining
      // checks.
      if (!at_most_once_seen.insert(n.Type).second) {
        r.AddGraphError(Errorf(msg::kDefinedMoreThanOnce, n.Type));
        continue;
      }
    }
    ValidateCommonFields(n, r);
    // There are two levels here: no Check at all means the type is reported as unknown, while a
    // Check that holds an empty function means the type has nothing of its own to check.
    if (!spec->Check) {
      r.AddNodeError(n.Name, "type", Sprintf(msg::kUnknownNodeType, n.Type));
    } else if (*spec->Check) {
      (*spec->Check)(n, r, c.FQSettings);
    }
  }
  // Clears the current node so that later entries are not attributed to the last one. The cast
  // picks the overload, since a bare nullptr would fit a node as well as a link.
  r.At(static_cast<const Node*>(nullptr));
}

// The graph runs each item through its links by direct calls, so a cycle would pass an item
// round for ever; the engine refuses one when it is built. Links are taken in document order
// and the one that closes a cycle is named, with the cycle it closes.
class CycleFinder {
 public:
  // The nodes from `from` to `to` along the links taken so far, or none.
  std::vector<std::string> Path(const std::string& from, const std::string& to) const {
    // A breadth-first search, so the path found has the fewest links. The map serves both as the
    // visited set and as the way back, and the empty parent of the start ends that walk.
    std::map<std::string, std::string> parent{{from, ""}};
    std::vector<std::string> queue{from};
    for (size_t i = 0; i < queue.size(); ++i) {
      // A copy and not a reference, because push_back below may move the queue's elements. The
      // loop goes by index for the same reason.
      const std::string at = queue[i];
      if (at == to) {
        std::vector<std::string> path;
        for (std::string v = to; !v.empty(); v = parent[v]) path.push_back(v);
        return {path.rbegin(), path.rend()};
      }
      auto out = edges_.find(at);
      if (out == edges_.end()) continue;
      for (const auto& next : out->second) {
        if (parent.emplace(next, at).second) queue.push_back(next);
      }
    }
    return {};
  }
  // Two links between the same nodes on different paths become one edge, which is enough to find
  // cycles.
  void Add(const std::string& from, const std::string& to) { edges_[from].insert(to); }

 private:
  std::map<std::string, std::set<std::string>> edges_;
};

// "", "errors" -> "the default path", "\"errors\"".
std::string PathName(const std::string& path) {
  // The default path is the empty text, which would be invisible in a message.
  return path.empty() ? std::string("the default path") : Sprintf("%q", path);
}

std::string PathList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + PathName(p);
  return out;
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ", ") + t;
  return out.empty() ? std::string("nothing") : out;
}

// What the graph builder leaves out without an error: a link whose ends share no data type, or
// that leaves its from-node on a path the node does not have, carries nothing; a path a node's
// own settings name that no link takes drops what it would carry.
void WarnOfLinksThatCarryNothing(const Config& c, ValidationError& r,
                                 const NodeSpecLookup& catalogue,
                                 const std::unordered_map<std::string, const Node*>& by_name) {
  // Caches the catalogue lookup by node type. References into a std::map survive later insertions,
  // which matters below, where the result for the from-node is still in use after the to-node's
  // type may have been added.
  std::map<std::string, std::optional<NodeTypeInfo>> types;
  auto info = [&](const Node& n) -> const std::optional<NodeTypeInfo>& {
    auto it = types.find(n.Type);
    if (it == types.end()) it = types.emplace(n.Type, catalogue.Lookup(n.Type)).first;
    return it->second;
  };
  std::set<std::pair<std::string, std::string>> taken;  // (node, path)
  for (const auto& l : c.Links) {
    auto from = by_name.find(l.From);
    auto to = by_name.find(l.To);
    // Links with an undefined end, and links from a node to itself, have been reported as errors
    // by ValidateLinks.
    if (from == by_name.end() || to == by_name.end() || l.From == l.To) continue;
    // Recorded before the checks below, so a path counts as taken even when its link is then
    // warned about or a type is unknown.
    taken.emplace(l.From, l.Path);
    const auto& fi = info(*from->second);
    const auto& ti = info(*to->second);
    if (!fi || !ti) continue;
    const std::string where = Sprintf("link from %s to %s: ", l.From, l.To);
    if (fi->PathsOf) {
      const NodePaths paths = fi->PathsOf(*from->second);
      if (std::find(paths.all.begin(), paths.all.end(), l.Path) == paths.all.end()) {
        r.AddWarning(l.Line, where + Sprintf("node %s has no path %s (its paths: %s), so the "
                                             "link carries nothing",
                                             l.From, PathName(l.Path), PathList(paths.all)));
        continue;
      }
    }
    // With nothing declared on one side there is nothing to compare, so no warning is given.
    if (fi->Emits.empty() || ti->Takes.empty()) continue;
    bool meet = false;
    for (const auto& t : fi->Emits) {
      meet = meet || std::find(ti->Takes.begin(), ti->Takes.end(), t) != ti->Takes.end();
    }
    // One shared type is enough. The text prefers Accepts to Takes when it is filled, but the
    // comparison uses Takes alone.
    if (!meet) {
      r.AddWarning(
          l.Line,
          where + Sprintf("%s (%s) emits %s and %s (%s) takes %s: no data type "
                          "meets, so the link carries nothing",
                          l.From, from->second->Type, TypeList(fi->Emits), l.To, to->second->Type,
                          TypeList(ti->Accepts.empty() ? ti->Takes : ti->Accepts)));
    }
  }
  for (const auto& n : c.Nodes) {
    const auto& ni = info(n);
    if (!ni || !ni->PathsOf) continue;
    // Only the paths that the node's own settings name are looked at here; others may stay without
    // a link and cause no warning.
    for (const auto& p : ni->PathsOf(n).named) {
      if (taken.contains({n.Name, p})) continue;
      r.AddWarning(n.Position.LineOf("paths"),
                   Sprintf("node %s: no link takes its path %s, so the items on it are dropped",
                           n.Name, PathName(p)));
    }
  }
}

void ValidateLinks(const Config& c, ValidationError& r,
                   const std::unordered_map<std::string, const Node*>& by_name) {
  std::set<std::string> seen;
  CycleFinder cycles;
  for (const auto& l : c.Links) {
    r.At(&l);
    // Remembered for the cycle check, which makes sense only between two defined nodes. Both ends
    // are reported separately, so one link can give two errors.
    const bool ends = by_name.contains(l.From) && by_name.contains(l.To);
    if (!by_name.contains(l.From)) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kFromNotDefined, l.From));
    }
    if (!by_name.contains(l.To)) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kToNotDefined, l.To));
    }
    if (l.From == l.To) r.AddLinkError(l.From, l.To, msg::kLoop);
    if (!seen.insert(l.Name()).second) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kDuplicateLink, l.From, l.To, l.Path));
    }
    // A link to its own node has been reported above. Left in, it would be found again as a cycle.
    if (!ends || l.From == l.To) continue;
    // A link closes a cycle exactly when its to-node already leads back to its from-node. After a
    // to b and b to c, the link c to a finds a, b, c, and the message reads "c, a, b, c".
    if (auto back = cycles.Path(l.To, l.From); !back.empty()) {
      std::string text = l.From;
      for (const auto& v : back) text += ", " + v;
      r.AddLinkError(l.From, l.To, Sprintf(msg::kCycle, text));
      // The closing link is left out of the edges, so they never contain a cycle and a later link
      // is not blamed for this one.
      continue;
    }
    cycles.Add(l.From, l.To);
  }
  r.At(static_cast<const Link*>(nullptr));
}

void ValidateSettings(const Config& c, ValidationError& r) {
  const FQSetting& s = c.FQSettings;
  const DocumentPosition& at = c.SettingsPosition;
  // A setting that is absent passes, because the getters have a default for it; zero and negative
  // values are refused.
  auto positive = [&](std::string_view key, const std::optional<Duration>& d) {
    if (d && *d <= Duration::zero()) {
      r.AddGraphErrorAt(Errorf(msg::kSettingNotPositive, key, *d), at.LineOf(key));
    }
  };
  positive("archive_flush_interval", s.ArchiveFlushInterval);
  positive("item_buffer_flush_interval", s.ItemBufferFlushInterval);
  if (s.SourceDiscoveryInterval && *s.SourceDiscoveryInterval < kMinSourceDiscoveryInterval) {
    r.AddGraphErrorAt(Errorf(msg::kSettingTooShort, "source_discovery_interval",
                             Duration(kMinSourceDiscoveryInterval), *s.SourceDiscoveryInterval),
                      at.LineOf("source_discovery_interval"));
  }
  // The length is counted in bytes, so a character outside ASCII counts more than once in UTF-8.
  // Exactly kMaxTagLength is accepted.
  if (s.Tag.size() > kMaxTagLength) {
    r.AddGraphErrorAt(Errorf(msg::kTagTooLong, s.Tag.size(), kMaxTagLength), at.LineOf("tag"));
  }
}

}  // namespace

namespace {

// A line of 0 or less means that the position is unknown, and the text is then left as it is.
std::string AtLine(int line, std::string_view text) {
  return line > 0 ? Sprintf("line %d: %s", line, text) : std::string(text);
}

}  // namespace

std::string ValidationError::EntryPrefix() const {
  // The node is asked first, so a link is named only when no node is current. With neither, as for
  // the settings, there is no prefix.
  if (node_ != nullptr) {
    return node_->Name.empty() ? std::string("node without a name: ")
                               : "node " + node_->Name + ": ";
  }
  if (link_ != nullptr) return Sprintf("link from %s to %s: ", link_->From, link_->To);
  return {};
}

void ValidationError::Hint(std::string_view hint) {
  // Appends to the last entry in order of insertion, whatever its line, and does nothing when
  // there is none.
  if (readable_.empty()) return;
  readable_.back().text += "; ";
  readable_.back().text += hint;
}

void ValidationError::AddWarning(int line, std::string text) {
  warnings_.push_back({line, std::move(text)});
}

std::vector<std::string> ValidationError::Sorted(std::vector<Readable> entries) {
  // Lines in document order; what no line places (settings read from elsewhere) after them.
  std::stable_sort(entries.begin(), entries.end(), [](const Readable& a, const Readable& b) {
    const int la = a.line > 0 ? a.line : std::numeric_limits<int>::max();
    const int lb = b.line > 0 ? b.line : std::numeric_limits<int>::max();
    return la < lb;
  });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string line = AtLine(e.line, e.text);
    // The set takes a copy of the text before the move, so the order of these two steps matters.
    // Equal texts on different lines both stay, since the line number is part of the text.
    if (seen.insert(line).second) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> ValidationError::Lines() const { return Sorted(readable_); }

std::vector<std::string> ValidationError::Warnings() const { return Sorted(warnings_); }

std::string ValidationError::Located(std::string_view message, int line) const {
  if (line <= 0) return std::string(message);
  return Sprintf(msg::kLocated, message, line);
}

void ValidationError::AddGraphError(const fq::Error& err) {
  // Graph errors raised during the node pass are about the type or the name, and are placed at the
  // node's type key. With no current node the line is unknown.
  AddGraphErrorAt(err, node_ != nullptr ? node_->Position.LineOf("type") : 0);
}

void ValidationError::AddGraphErrorAt(const fq::Error& err, int line) {
  readable_.push_back({line, EntryPrefix() + err.message()});
  // Without a line, the original error object goes into the list. With one, a new error is built
  // from the text that includes the line.
  if (line <= 0) {
    graph_.push_back(err.message());
    errors_.Append(err);
    return;
  }
  std::string text = Located(err.message(), line);
  graph_.push_back(text);
  errors_.Append(fq::Error(std::move(text)));
}

void ValidationError::AddNodeError(std::string_view node, std::string_view field,
                                   const fq::Error& err) {
  AddNodeError(node, field, err.message());
}

void ValidationError::AddNodeError(std::string_view node, std::string_view field,
                                   std::string_view message) {
  std::string name(node);
  std::string key(field);
  // The line is looked up only if the named node is the current one; for another node the position
  // would be wrong, so the error goes without.
  const int line = node_ != nullptr && node_->Name == node ? node_->Position.LineOf(key) : 0;
  std::string located = Located(message, line);
  readable_.push_back(
      {line, Sprintf("node %s: %s %s", name.empty() ? "without a name" : name, key, message)});
  nodes_[name].push_back(Sprintf("%s %s", key, located));
  errors_.Append(Errorf(msg::kNodeError, name, key, located));
  // The last use of the text, so it can be moved; the entries above still had to read it. The same
  // message is filed here by field and in nodes_ as one list for each node.
  node_fields_[name][key].push_back(std::move(located));
}

void ValidationError::AddLinkError(std::string_view from, std::string_view to,
                                   std::string_view message) {
  // The line is that of the current link, not one looked up from the two names, so this belongs
  // inside the link pass.
  const int line = link_ != nullptr ? link_->Line : 0;
  std::string located = Located(message, line);
  readable_.push_back({line, Sprintf("link from %s to %s: %s", from, to, message)});
  errors_.Append(Errorf(msg::kLinkError, from, to, located));
  links_[std::string(from)][std::string(to)].push_back(std::move(located));
}

std::optional<fq::Error> ValidationError::ErrorOrNil() const {
  if (!HasErrors()) return std::nullopt;
  // The detail is a copy of the report, so the returned error stays usable after the report is
  // gone. The type is written as fq::Error because plain Error is the method here.
  return fq::Error(Error()).WithDetail(std::make_shared<ValidationError>(*this));
}

std::string ValidationError::Error() const {
  std::string out;
  codec::JsonWriter w(out);
  // The four keys are written each time, and a section without errors is null, so a reader can
  // count on the same shape.
  w.BeginObject();
  w.Key("graph");
  WriteJson(w, graph_);
  w.Key("nodes");
  WriteJson(w, nodes_);
  w.Key("node_fields");
  WriteJson(w, node_fields_);
  w.Key("links");
  WriteJson(w, links_);
  w.EndObject();
  w.Finish();
  return out;
}

Result<void> ValidateConfigV3(const Config& config, ValidationError& report,
                              const ValidationOptions& options) {
  const NodeSpecLookup* catalogue = options.catalogue.get();
  // Without a catalogue no node type can be looked up, so this is returned at once and nothing is
  // added to the report.
  if (catalogue == nullptr) return Error(std::string(msg::kNoCatalogue));
  std::unordered_map<std::string, const Node*> by_name;
  by_name.reserve(config.Nodes.size());
  ValidateSettings(config, report);
  // Has to run before the two passes below, which would otherwise find an empty map and take each
  // link's ends for undefined.
  ValidateNodes(config, report, *catalogue, options, by_name);
  ValidateLinks(config, report, by_name);
  WarnOfLinksThatCarryNothing(config, report, *catalogue, by_name);
  // The caller's report stays filled either way, so warnings can be read from it after a success
  // too.
  if (auto e = report.ErrorOrNil()) return *e;
  return Ok();
}

Result<void> Config::Validate() {
  // This report lives only for the call: its errors travel in the result, but after a success its
  // warnings are lost. A caller who wants them uses ValidateConfigV3 directly.
  ValidationError report;
  return ValidateConfigV3(*this, report);
}

namespace rules {

// The result is the error text, so an empty optional means that the pattern compiles. The compiled
// regex is dropped.
std::optional<std::string> RegexError(std::string_view pattern) {
  auto re = fq::Regex::Compile(pattern);
  if (re) return std::nullopt;
  return Sprintf(msg::kInvalidRegex, pattern, re.error());
}

// A null result means that the error is already in the report, so the caller only has to return.
// Otherwise the caller gets the compiled regex and need not compile it again.
std::shared_ptr<const fq::Regex> RequiredPattern(const Node& n, ValidationError& r) {
  if (n.Pattern.empty()) {
    r.AddNodeError(n.Name, "pattern", msg::kRequired);
    return nullptr;
  }
  auto re = fq::Regex::Compile(n.Pattern);
  if (!re) {
    r.AddNodeError(n.Name, "pattern", Sprintf(msg::kInvalidRegex, n.Pattern, re.error()));
    return nullptr;
  }
  return std::move(*re);
}

// Builds a manager only to see whether the expression is accepted, and discards it. An empty
// result means that it is.
std::optional<fq::Error> ExpressionError(std::string_view expression) {
  auto m = expr::NewManager(kManagerName, expression);
  if (m) return std::nullopt;
  return m.error();
}

}  // namespace rules
}  // namespace fq::config::v3
