/*
 * Turns messages of a parent source into sources of their own: values read from a message become a
 * source definition, and the controller gets a copy of the parent's pipelines for it. Register
 * keeps those pipelines as templates under a group name. RegisterIfNewSrc looks in known_ by the
 * values read, then in detected_ by the definition's name, and crafts only when both miss. Each
 * hit renews an access time that Evict checks; eviction and removal events end in RemoveNamed. mu_
 * guards those maps and parents_, templates_mu_ the template snapshot, and a mutex per source name
 * serves crafting and removal.
 */
#include "fq/ingest/detection/detector.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "fq/base/periodic.h"
#include "fq/base/component.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::detection {
namespace {

using StringMap = std::map<std::string, std::string>;
using Setter = std::string model::SourceDef::*;

struct Converter {
  std::string_view key;
  Setter field;
  bool optional;
};

// The fields a detected source of each type takes from its message, in the order its
// definition is built.
const std::vector<std::pair<std::string_view, std::vector<Converter>>>& SourceTypeConverters() {
  // Allocated once and never freed, so it stays usable while the process exits. ReadOrigin follows
  // the row order, which decides both the layout of the origin key and which missing value an
  // error names.
  static const auto* table = new std::vector<std::pair<std::string_view, std::vector<Converter>>>{
      {"Docker",
       {{"docker_container_id", &model::SourceDef::ContainerID, false},
        {"docker_container_image", &model::SourceDef::ContainerImage, false}}},
      {"ECS",
       {{"ecs_container_id", &model::SourceDef::ContainerID, false},
        {"ecs_container_image", &model::SourceDef::ContainerImage, false},
        {"ecs_container_name", &model::SourceDef::ContainerName, false}}},
      {"File",
       {{"file_path", &model::SourceDef::Path, false},
        {"file_glob_path", &model::SourceDef::GlobPath, false}}},
      {"K8s",
       {{"k8s_namespace", &model::SourceDef::PodNamespace, false},
        {"k8s_pod_name", &model::SourceDef::PodName, false},
        {"k8s_container_name", &model::SourceDef::ContainerName, false},
        {"k8s_container_image", &model::SourceDef::ContainerImage, false},
        {"k8s_logfile_path", &model::SourceDef::Path, true}}},
  };
  return *table;
}

// A handful of types: a scan with the length compared first.
const std::vector<Converter>* ConvertersOf(std::string_view type) {
  for (const auto& [name, converters] : SourceTypeConverters()) {
    if (name == type) return &converters;
  }
  return nullptr;
}

struct AttributeRow {
  std::string_view key;
  std::string_view name;
};

// Parse adds these on top of the converters' fields and skips a row whose value is missing, so
// detection does not fail over them: for "Docker", the docker_container_name value becomes the
// attribute containerName.
const std::map<std::string_view, std::vector<AttributeRow>>& SourceTypeAttributes() {
  static const auto* table = new std::map<std::string_view, std::vector<AttributeRow>>{
      {"Docker", {{"docker_container_name", "containerName"}, {"docker_image_name", "imageName"}}},
      {"ECS",
       {{"ecs_cluster", "labels.com.amazonaws.ecs.cluster"},
        {"ecs_container", "labels.com.amazonaws.ecs.container-name"},
        {"ecs_task_family", "labels.com.amazonaws.ecs.task-definition-family"},
        {"ecs_task_version", "labels.com.amazonaws.ecs.task-definition-version"}}},
      {"File", {{"file_glob_path", "globPath"}}},
      {"K8s",
       {{"k8s_controller_kind", "controllerKind"},
        {"k8s_controller_name", "controllerName"},
        {"k8s_controller_logical_name", "controllerLogicalName"},
        {"k8s_pod_name", "pod_name"},
        {"k8s_pod_id", "pod_id"},
        {"k8s_container_name", "container_name"},
        {"k8s_container_image", "container_image"},
        {"k8s_docker_id", "docker_id"},
        {"k8s_namespace", "namespace_name"}}},
  };
  return *table;
}

// Calls `f` with each path segment of a JSON mapping (split at ".", a backslash taking the
// next character) until it returns false; false then.
template <class F>
bool ForEachSegment(std::string_view path, F&& f) {
  // Paths are short: one pass finds the dots, and a backslash sends the path to the slow form.
  size_t start = 0;
  // For "a.b\.c.d" this pass hands out "a" and stops at the backslash; the slow form then starts
  // again at "b" and hands out "b.c" and "d".
  size_t i = 0;
  for (; i < path.size(); ++i) {
    if (path[i] == '\\') break;
    if (path[i] == '.') {
      if (!f(path.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  // The last segment may be empty: "a." gives "a" and "", and an empty path gives one empty
  // segment.
  if (i == path.size()) return f(path.substr(start));
  path.remove_prefix(start);
  std::string seg;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      seg.push_back(path[++i]);
    } else if (c == '.') {
      // The view points into seg, which is cleared next, so f has to copy what it keeps.
      if (!f(std::string_view(seg))) return false;
      seg.clear();
    } else {
      seg.push_back(c);
    }
  }
  return f(std::string_view(seg));
}

// The whole segment has to be a number in range: "2" gives 2, while "2x", "-1", "" and a number
// too large for size_t give nothing.
std::optional<size_t> Index(std::string_view s) {
  size_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A mapping of "-" gives the literal value "-" in the JSON and attribute look-ups without
// consulting the message; in regex mode this holds when the mapping has no pattern.
bool IsDash(std::string_view text) { return text == "-"; }

// How one mode looks a mapping's value up: a view into the message or the mode's document,
// valid while they are.
class Lookup {
 public:
  // Holds no function, so it must not be called. RegisterIfNewSrc keeps one like this only for an
  // unreadable message, and then returns before reading a value.
  Lookup() = default;
  template <class F>
  explicit Lookup(const F& f)
      : fn_([](const void* f, const model::SourceDetectionMapping& m) {
          return (*static_cast<const F*>(f))(m);
        }),
        f_(&f) {}
  std::optional<std::string_view> operator()(const model::SourceDetectionMapping& m) const {
    return fn_(f_, m);
  }

 private:
  std::optional<std::string_view> (*fn_)(const void*, const model::SourceDetectionMapping&) =
      nullptr;
  // An address, not a copy: the callable given to the constructor has to outlive the Lookup, which
  // is why the caller's lambdas are named locals and not temporaries.
  const void* f_ = nullptr;
};

// Walks one step per segment: in {"pods":[{"name":"web"}]} the path "pods.0.name" goes from the
// map to the list, to its element 0 and on to "web".
std::optional<std::string_view> JSONValue(const Value& doc,
                                          const model::SourceDetectionMapping& m) {
  if (IsDash(m.Text)) return "-";
  const Value* at = &doc;
  const bool found = ForEachSegment(m.Text, [&](std::string_view seg) {
    if (const ValueMap* map = at->AsMap()) {
      at = map->Find(seg);
    } else if (const ValueList* list = at->AsList()) {
      auto i = Index(seg);
      at = (i && *i < list->size()) ? &(*list)[*i] : nullptr;
    } else {
      at = nullptr;
    }
    return at != nullptr;
  });
  if (!found) return std::nullopt;
  return at->AsText();
}

// The value is what the group named "field" captured; a pattern without that group gives nothing.
std::optional<std::string_view> RegexValue(std::string_view raw,
                                           const model::SourceDetectionMapping& m) {
  if (!m.Pattern) {
    if (IsDash(m.Text)) return "-";
    return std::nullopt;
  }
  Regex::Groups groups;
  if (!m.Pattern->FindSubmatch(raw, &groups)) return std::nullopt;
  const int i = m.Pattern->GroupIndex("field");
  if (i < 0 || static_cast<size_t>(i) >= groups.size()) return std::nullopt;
  // A group that took no part in the match counts as an empty value, not a missing one, so
  // detection goes on with it.
  return groups[i] ? *groups[i] : std::string_view();
}

std::optional<std::string_view> AttributeValue(const StringMap& tags,
                                               const model::SourceDetectionMapping& m) {
  if (IsDash(m.Text)) return "-";
  auto it = tags.find(m.Text);
  if (it == tags.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The JSON paths of a detection's mappings ("-" stands for itself), their texts read from a
// message without building it, and the look-up of a mapping's text among them.
class MappedTexts {
 public:
  // False when the message has to be parsed in full.
  bool Read(const model::SourceDetection& d, std::string_view message) {
    // RegisterIfNewSrc keeps one instance per thread; clearing keeps the vectors' capacity for the
    // next message.
    mappings_.clear();
    flat_.clear();
    ends_.clear();
    escaped_.clear();
    for (const auto& [_, m] : d.FieldMappings) {
      if (IsDash(m.Text)) continue;
      const bool escapes = m.Text.find('\\') != std::string::npos;
      ForEachSegment(m.Text, [&](std::string_view seg) {
        // The slow form of ForEachSegment reuses its buffer, so these segments are copied; a deque
        // does not move its elements as it grows, which keeps the views to them valid.
        if (escapes) seg = escaped_.emplace_back(seg);
        flat_.push_back(seg);
        return true;
      });
      mappings_.push_back(&m);
      ends_.push_back(flat_.size());
    }
    paths_.clear();
    // Spans are made after flat_ is complete because growth would move it. Mappings "a.b" and "c"
    // give flat_ {a, b, c} and ends_ {2, 3}, hence the spans [0, 2) and [2, 3).
    for (size_t i = 0, begin = 0; i < ends_.size(); begin = ends_[i++]) {
      paths_.emplace_back(flat_.data() + begin, ends_[i] - begin);
    }
    return codec::ReadJsonTexts(message, paths_, texts_, storage_);
  }
  std::optional<std::string_view> operator()(const model::SourceDetectionMapping& m) const {
    if (IsDash(m.Text)) return "-";
    for (size_t i = 0; i < mappings_.size(); ++i) {
      // Matched by address, so a mapping has to come from the very detection given to the last
      // Read; a copy would not be found.
      if (mappings_[i] == &m) return texts_[i];
    }
    return std::nullopt;
  }

 private:
  std::vector<const model::SourceDetectionMapping*> mappings_;
  std::vector<std::string_view> flat_;  // every path's segments, one path after another
  std::vector<size_t> ends_;
  std::deque<std::string> escaped_;  // segments with escapes, unescaped
  std::vector<std::span<const std::string_view>> paths_;
  std::vector<std::optional<std::string_view>> texts_;
  std::string storage_;
};

const model::SourceDetectionMapping* FindMapping(const model::SourceDetection& d,
                                                 std::string_view key) {
  // A handful of mappings: a scan compares without making a key.
  for (const auto& [k, m] : d.FieldMappings) {
    if (k == key) return &m;
  }
  return nullptr;
}

// Reads the values a message gives its source type's fields: `on_value(key, value)` for each
// one found ("Custom": every mapping; otherwise the type's fields, in their order, and
// `field` is where the value goes). False when the source type makes no source; an error
// names a required value that is missing.
template <class F>
Result<bool> ReadOrigin(const Lookup& lookup, const model::SourceDetection& d, F&& on_value) {
  if (std::string_view(d.SourceType) == "Custom") {
    bool any = false;
    for (const auto& [key, mapping] : d.FieldMappings) {
      if (auto v = lookup(mapping)) {
        // The null converter tells Parse that the value is metadata and has no member of its own.
        on_value(key, *v, nullptr);
        any = true;
      }
    }
    if (!any) {
      return Errorf(
          "expected value(s) according to mapping(s) for source type %q, but mapping(s) is/are "
          "not found or given path(s) is/are not valid",
          "Custom");
    }
    return true;
  }
  const std::vector<Converter>* converters = ConvertersOf(d.SourceType);
  if (converters == nullptr) return false;
  for (const Converter& conv : *converters) {
    const model::SourceDetectionMapping* m = FindMapping(d, conv.key);
    auto v = m != nullptr ? lookup(*m) : std::nullopt;
    // Earlier fields have already gone to on_value when a required one turns out missing, so
    // callers drop what they collected on an error.
    if (!v) {
      if (conv.optional) continue;
      return Errorf(
          "expected mapping for %q for source type %q, but mapping not found or given path is "
          "not valid",
          conv.key, d.SourceType);
    }
    on_value(conv.key, *v, &conv);
  }
  return true;
}

// A length and the bytes, so no value can run into the next one.
void AppendPart(std::string& out, std::string_view part) {
  // Without the lengths "ab" then "c" would equal "a" then "bc"; with them one starts with 2 and
  // the other with 1. The bytes are in native order, which is enough for a key that stays in
  // memory.
  const auto n = static_cast<uint32_t>(part.size());
  const size_t at = out.size();
  if (out.capacity() < at + sizeof(n) + part.size()) out.reserve(2 * (at + sizeof(n) + part.size()));
  out.resize(at + sizeof(n) + part.size());
  std::memcpy(out.data() + at, &n, sizeof(n));
  // memcpy must not get a null pointer even for zero bytes, and an empty view may hold one.
  if (!part.empty()) std::memcpy(out.data() + at + sizeof(n), part.data(), part.size());
}

struct Parsed {
  std::optional<model::SourceDef> def;
  StringMap attributes;
};

Result<Parsed> Parse(const Lookup& lookup, const model::SourceDetection& d,
                     const model::SourceDef& parent, std::string_view host, std::string_view tag) {
  Parsed out;
  model::SourceDef& def = out.def.emplace();
  def.Tag = std::string(tag);
  def.Host = std::string(host);
  const bool custom = std::string_view(d.SourceType) == "Custom";
  auto origin =
      ReadOrigin(lookup, d, [&](std::string_view key, std::string_view v, const Converter* conv) {
        if (conv != nullptr) {
          def.*conv->field = std::string(v);
        } else {
          def.MetadataFields[std::string(key)] = std::string(v);
        }
      });
  if (!origin) return std::unexpected(origin.error());
  if (!*origin) {
    out.def.reset();
    return out;
  }
  def.Type = d.SourceType;
  if (custom) {
    out.attributes = def.MetadataFields;
  } else {
    const auto& attrs = SourceTypeAttributes();
    if (auto a = attrs.find(d.SourceType); a != attrs.end()) {
      for (const AttributeRow& row : a->second) {
        const model::SourceDetectionMapping* m = FindMapping(d, row.key);
        if (auto v = m != nullptr ? lookup(*m) : std::nullopt) {
          out.attributes[std::string(row.name)] = std::string(*v);
        }
      }
    }
  }
  // try_emplace keeps what the message gave; the parent fills in only names still free.
  for (const auto& [k, v] : parent.Attributes) out.attributes.try_emplace(k, v);
  return out;
}

// Only the source-level filters after the first source-detection filter, without further ones.
std::vector<model::FilterDef> AfterDetection(const std::vector<model::FilterDef>& filters) {
  // The filters [A, detection, B, detection, C] give [B, C], and a list without a detection filter
  // gives nothing.
  std::vector<model::FilterDef> out;
  bool seen = false;
  for (const model::FilterDef& f : filters) {
    if (f.Type == model::filter_type::kSourceDetection) {
      seen = true;
      continue;
    }
    if (seen) out.push_back(f);
  }
  return out;
}

}  // namespace

// templates_ starts as an empty map, and each later assignment sets a new one, so Snapshot never
// returns null.
DynamicSourceDetector::DynamicSourceDetector(DetectorRuntime rt, DetectorOptions options)
    : rt_(std::move(rt)), options_(options), templates_(std::make_shared<const Templates>()) {}

// The task uses this object, so it has to be over before the members go, also when Stop was not
// called.
DynamicSourceDetector::~DynamicSourceDetector() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
}

Result<std::shared_ptr<DynamicSourceDetector>> NewDynamicSourceDetector(DetectorRuntime rt,
                                                                        DetectorOptions options) {
  auto d = std::make_shared<DynamicSourceDetector>(std::move(rt), options);
  if (d->rt_.events) {
    if (auto s = d->rt_.events->Subscribe(model::kPipelineDefRemovedEvent, "", d); !s) {
      return Errorf("failed to subscribe for pipeline def removed event, err: %v", s.error());
    }
  }
  return d;
}

int64_t DynamicSourceDetector::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt_.clock->Now().time_since_epoch())
      .count();
}

void DynamicSourceDetector::Start(std::shared_ptr<model::PipelineController> controller) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (stopped_.load() || running_.load()) return;  // a stopped detector is not started again
  controller_ = std::move(controller);
  auto [ctx, cancel] = WithCancel(Background(*rt_.clock));
  cancel_ = cancel;
  run_ctx_ = ctx;
  task_ = runtime::StartTask(*rt_.logger, Name(), [this, ctx = ctx] { Run(ctx); });
  // Detection sees the controller and the context once this is set.
  running_.store(true);
  rt_.logger->Debug("%s started", Name());
}

Result<void> DynamicSourceDetector::Stop(const Context& deadline) {
  (void)deadline;  // the task ends at once: its removals' calls end with its context
  std::lock_guard lifecycle(lifecycle_mu_);
  bool expected = true;
  // From here on new messages and registrations are refused; only one caller gets past this line.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  stopped_.store(true);
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
  {
    std::lock_guard lock(templates_mu_);
    // Calls still running keep the snapshot they took; the new map only serves later readers.
    // Origins in known_ tied to the dropped templates expire with the last snapshot.
    templates_ = std::make_shared<const Templates>();
  }
  if (rt_.events) rt_.events->Unsubscribe(model::kPipelineDefRemovedEvent, "", *this);
  rt_.logger->Debug("%s stopped", Name());
  return Ok();
}

void DynamicSourceDetector::Run(Context ctx) {
  auto ticker = rt_.clock->NewTicker(options_.eviction_tick);
  if (!ticker) {
    rt_.logger->Error("%s cannot evict sources, err: %v", Name(), ticker.error());
    // Detection itself works without eviction, so the task just waits for its end.
    ctx.Done().Wait();
    return;
  }
  RunEvery(ctx, **ticker, [this] { Evict(); });
}

std::shared_ptr<const DynamicSourceDetector::Templates> DynamicSourceDetector::Snapshot() const {
  // Covers the copy of the pointer only; the map behind it is const and is read without a lock.
  std::lock_guard lock(templates_mu_);
  return templates_;
}

void DynamicSourceDetector::Register(const std::vector<model::PipelineDef>& defs) {
  std::lock_guard lock(templates_mu_);
  // Changes go into a copy that replaces the old map at the end, so readers see all of defs or
  // none. The lock spans both, or two registrations at once would lose one.
  auto next = std::make_shared<Templates>(*templates_);
  for (const model::PipelineDef& def : defs) {
    model::SourceDef source = def.Source;
    source.FilterDefs = AfterDetection(source.FilterDefs);
    const std::string key = source.GroupName();
    if (rt_.logger->TraceOn()) {
      rt_.logger->Trace(
          "Adding rule def %+v for source def %+v in source generator, source def key is %q",
          def.Rule.Name, source.Name(), key);
    }
    model::PipelineDef t;
    t.Workflow = def.Workflow;
    t.WorkflowConditions = def.WorkflowConditions;
    t.Filters = def.Filters;
    t.Rule = def.Rule;
    t.AllFilterDefs = def.AllFilterDefs;
    t.Source = std::move(source);
    // One template per workflow and rule: registering again replaces it.
    TemplateList& entry = (*next)[key];
    if (entry.defs.empty()) {
      // A token that lives as long as some snapshot has this entry; known_ holds it weakly. An
      // entry removed and registered again gets a new token, so origins remembered before stay
      // expired.
      entry.alive = std::make_shared<const int>(0);
      entry.group_name = key;
      entry.short_group_name = t.Source.ShortGroupName();
      entry.short_name = t.Source.ShortName();
    }
    auto& list = entry.defs;
    bool replaced = false;
    for (auto& existing : list) {
      if (existing.Workflow == t.Workflow && existing.Rule.Name == t.Rule.Name) {
        existing = t;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(std::move(t));
  }
  templates_ = std::move(next);
}

Result<void> DynamicSourceDetector::RegisterPipelineDefs(
    const std::vector<model::PipelineDef>& defs) {
  if (!running_.load()) {
    return Errorf("unable to register workflow since source detector is not started");
  }
  Register(defs);
  return Ok();
}

size_t DynamicSourceDetector::TemplateCount(std::string_view key) const {
  auto t = Snapshot();
  auto it = t->find(key);
  return it == t->end() ? 0 : it->second.defs.size();
}

std::vector<std::string> DynamicSourceDetector::DetectedSources() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : detected_) out.push_back(name);
  return out;
}

// An empty result means the message gets no source, an error that its values could not be read or
// crafting failed; the last member is true only for a source crafted by this call. Steps run from
// cheap to costly: origin in known_, then name in detected_, then the same name again under its
// crafting mutex, then Craft.
Result<model::RegisteredSource> DynamicSourceDetector::RegisterIfNewSrc(
    std::span<const uint8_t> raw, const model::SourceDetection& detection,
    std::string_view parent_key, bool from_parent_source) {
  if (!running_.load()) {
    return Errorf("unable to parse log and obtain ingester since source detector is not started");
  }
  const std::string_view data(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::string& mode = detection.ProcessingMode;
  auto failed = [&](const Error& err) {
    return Errorf("failed to parse given message for source detection with mode %q, err: %v", mode,
                  err);
  };
  // The parent's templates; a message of a parent without any gets no source.
  std::shared_ptr<const Templates> templates;
  // Points into templates, the snapshot held beside it, so it stays valid while other threads
  // register or remove.
  const TemplateList* list = nullptr;
  auto find_templates = [&] {
    templates = Snapshot();
    auto found = templates->find(parent_key);
    if (found == templates->end()) {
      rt_.logger->Trace("Failed to find pipeline defs for %s", parent_key);
      return false;
    }
    if (found->second.defs.empty()) {
      rt_.logger->Trace("Number of pipeline defs are zero for %s so skipping it", parent_key);
      return false;
    }
    list = &found->second;
    return true;
  };

  // The mode's document, which the values read point into. The parent's tags are read only
  // for a parent with templates.
  std::optional<Value> doc;
  std::optional<Error> unreadable;
  StringMap tags;
  const auto by_regex = [&](const model::SourceDetectionMapping& m) { return RegexValue(data, m); };
  const auto by_tags = [&](const model::SourceDetectionMapping& m) {
    return AttributeValue(tags, m);
  };
  const auto by_path = [&](const model::SourceDetectionMapping& m) { return JSONValue(*doc, m); };
  thread_local MappedTexts mapped;
  Lookup lookup;
  if (std::string_view(mode) == "regex") {
    lookup = Lookup(by_regex);
  } else if (std::string_view(mode) == "attribute") {
    if (!find_templates()) return model::RegisteredSource{};
    if (rt_.attributes) tags = rt_.attributes->GetCustomTags(parent_key).Tags;
    lookup = Lookup(by_tags);
  } else if (mapped.Read(detection, data)) {
    // Modes other than regex and attribute are read as JSON: first just the mapped texts, and the
    // whole document only when Read declines.
    lookup = Lookup(mapped);
  } else if (auto parsed = codec::ParseJson(data); parsed) {
    doc = std::move(*parsed);
    lookup = Lookup(by_path);
  } else {
    // Kept, not returned: a parent without templates gets an empty result even for an unreadable
    // message, and that is checked first below.
    unreadable = parsed.error();
  }

  // The origin: what identifies the message's source under its parent.
  thread_local std::string origin;
  origin.clear();
  AppendPart(origin, parent_key);
  AppendPart(origin, detection.SourceType);
  Result<bool> read = false;
  if (!unreadable) {
    read = ReadOrigin(lookup, detection, [](std::string_view key, std::string_view v,
                                             const Converter*) {
      // The key names go in with the values, as two Custom messages may each lack another mapping:
      // a=x and b=x must not give one origin.
      AppendPart(origin, key);
      AppendPart(origin, v);
    });
  }
  // The parent's logical source, which the definition carries.
  auto parent_logical = [&] {
    std::string out;
    if (!rt_.attributes) return out;
    auto parent_tags = rt_.attributes->GetCustomTags(parent_key);
    if (auto it = parent_tags.Tags.find("logicalSource"); it != parent_tags.Tags.end()) {
      out = it->second;
    }
    return out;
  };
  auto use = [&](Crafted& c) {
    c.accessed->store(NowNanos());
    return c.ingester;
  };

  // A known origin: its definition and its source's ingester, while the parent's templates
  // it was made from are there.
  if (read && *read) {
    std::shared_ptr<const model::SourceDef> def;
    std::shared_ptr<model::Ingester> ingester;
    std::shared_ptr<std::atomic<int64_t>> accessed;
    {
      std::shared_lock lock(mu_);
      auto k = known_.find(std::string_view(origin));
      // A remembered origin counts only while its source has an ingester and the parent's template
      // list it came from still exists; otherwise the message takes the full path.
      if (k != known_.end() && k->second.source->ingester && !k->second.parent.expired()) {
        // Without attributes parent_logical gives an empty string, so an empty stored value
        // already matches and the answer needs no second step.
        if (!rt_.attributes && k->second.def->ParentLogicalSource.empty()) {
          return model::RegisteredSource{use(*k->second.source), k->second.def, false};
        }
        def = k->second.def;
        ingester = k->second.source->ingester;
        accessed = k->second.source->accessed;
      }
    }
    // When the parent's logical source has changed, the remembered definition is stale: a new one
    // is built below and replaces it under the same origin.
    if (def && def->ParentLogicalSource == parent_logical()) {
      accessed->store(NowNanos());
      return model::RegisteredSource{std::move(ingester), std::move(def), false};
    }
  }

  // Anything else in full.
  if (!list && !find_templates()) return model::RegisteredSource{};
  if (unreadable) return failed(*unreadable);
  if (!read) return failed(read.error());
  if (!*read) {
    rt_.logger->Trace("Created source def is nil");
    return model::RegisteredSource{};
  }
  auto parsed = Parse(lookup, detection, list->defs.front().Source, rt_.host, rt_.tag);
  if (!parsed) return failed(parsed.error());
  model::SourceDef& made = *parsed->def;
  made.ParentGroupName = list->short_group_name;
  made.ParentSourceName = list->short_name;
  made.ParentLogicalSource = parent_logical();
  const std::string name = made.Name();
  auto def = std::make_shared<const model::SourceDef>(std::move(made));
  const std::string key = origin;  // the scratch is reused by the calls crafting makes
  auto known = [&]() -> std::shared_ptr<model::Ingester> {
    std::unique_lock lock(mu_);
    auto it = detected_.find(name);
    if (it == detected_.end() || !it->second.ingester) return nullptr;
    // Another origin led to a source that exists; remembering it lets the next such message end at
    // known_.
    RememberLocked(key, def, name, list->alive);
    return use(it->second);
  };
  if (auto ingester = known()) return model::RegisteredSource{std::move(ingester), def, false};

  // Crafting is exclusive per source; other sources' hits and craftings go on meanwhile.
  std::shared_ptr<std::mutex> slot = Slot(name);
  std::unique_lock crafting(*slot);
  auto release = [&] {
    crafting.unlock();
    ReleaseSlot(name, slot);
  };
  // Another thread may have crafted the source while this one waited for the mutex.
  if (auto ingester = known()) {
    release();
    return model::RegisteredSource{std::move(ingester), def, false};
  }
  {
    std::shared_lock lock(mu_);
    auto p = parents_.find(parent_key);
    // With a limit of 2 and two sources listed under the parent, a message of a third gets an
    // empty result; sources already detected were answered above and stay usable.
    if (p != parents_.end() && p->second.size() >= options_.max_sources_per_parent) {
      lock.unlock();
      bool first = false;
      {
        std::lock_guard w(warned_mu_);
        // insert reports true only for a parent not in the set yet, so the warning comes once per
        // parent, not once per message.
        first = warned_full_.insert(std::string(parent_key)).second;
      }
      if (first) {
        rt_.logger->Warn(
            "%s detected %d sources under %s already, further sources are not detected", Name(),
            static_cast<int64_t>(options_.max_sources_per_parent), parent_key);
      }
      release();
      return model::RegisteredSource{};
    }
  }
  auto crafted =
      Craft(def, key, list->alive, parsed->attributes, list->defs, parent_key, from_parent_source);
  release();
  return crafted;
}

// mu_ must be held exclusively. known_ points at the entry in detected_, and the entry lists its
// origins in turn, so that Take can drop them before the entry goes.
void DynamicSourceDetector::RememberLocked(const std::string& origin,
                                           const std::shared_ptr<const model::SourceDef>& def,
                                           const std::string& name,
                                           const std::shared_ptr<const int>& parent) {
  auto it = detected_.find(name);
  if (it == detected_.end()) return;
  known_.insert_or_assign(origin, Known{def, name, &it->second, parent});
  auto& origins = it->second.origins;
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    origins.push_back(origin);
  }
}

Result<void> DynamicSourceDetector::Announce(bool add, const Announcement& a) {
  if (!rt_.processor || !rt_.aggregator) return Ok();
  // Bounded, and ended at once by Stop.
  auto [ctx, cancel] = WithTimeout(run_ctx_, options_.aggregator_timeout);
  Result<void> told =
      add ? rt_.aggregator->AddPipelineDef(ctx, a) : rt_.aggregator->RemovePipelineDef(ctx, a);
  cancel();
  return told;
}

// Called with the source's crafting mutex held but without mu_, so slow controller and aggregator
// calls do not hold up hits on other sources. The source becomes visible in the maps only after
// all its pipelines exist.
Result<model::RegisteredSource> DynamicSourceDetector::Craft(
    std::shared_ptr<const model::SourceDef> shared, const std::string& origin,
    const std::shared_ptr<const int>& parent_alive, const StringMap& attributes, const std::vector<model::PipelineDef>& templates,
    std::string_view parent_key, bool from_parent_source) {
  const model::SourceDef& def = *shared;
  model::TagsData tags;
  tags.AddAll(attributes, "source");
  const model::CustomSourceTags source_tags = model::MapToSourceTags(def.Type, &attributes);
  tags.Add("logicalSource", source_tags.ToHierarchyString(def.Type, def.ShortGroupName()),
           "source");
  if (rt_.attributes) rt_.attributes->RegisterCustomTags(def.GroupName(), tags);

  std::shared_ptr<model::Ingester> ingester;
  std::vector<model::PipelineDef> made;
  for (const model::PipelineDef& t : templates) {
    model::SourceDef parent_copy = t.Source;
    if (from_parent_source && rt_.attributes) {
      auto parent_tags = rt_.attributes->GetCustomTags(parent_copy.GroupName());
      if (auto it = parent_tags.Tags.find("logicalSource"); it != parent_tags.Tags.end()) {
        parent_copy.LogicalSource = it->second;
      }
    }
    model::PipelineDef pd = t;
    pd.Source = def;
    // Parse sets no filters, so these come from the template, where Register has already cut them
    // down to those after detection.
    pd.Source.FilterDefs = t.Source.FilterDefs;
    if (from_parent_source) pd.ParentSource = std::make_shared<const model::SourceDef>(parent_copy);
    if (rt_.processor) {
      Announcement a{rt_.host, pd.Source, pd.Workflow, tags, tags, nullptr};
      if (from_parent_source) a.ParentSource = pd.ParentSource;
      if (auto told = Announce(true, a); !told) {
        // An aggregator that cannot be reached does not stop the source: the pipeline is made all
        // the same.
        rt_.logger->Error(
            "Failed to send source detection pipelinedef add to aggregator. ignoring this error. "
            "srcdef: %s, wf: %s, err: %v",
            def.Name(), pd.Workflow, told.error());
      }
    }
    auto channel = controller_->Add(pd);
    if (!channel) {
      return Errorf("failed to create pipeline definition for new source type, err: %v",
                    channel.error());
    }
    // One ingester serves all templates; it is made from the first pipeline and its channel.
    if (!ingester) {
      auto created = controller_->CreateIngester(pd, *channel);
      if (!created) {
        return Errorf("failed to create ingester for new source type, err: %v", created.error());
      }
      ingester = *created;
    }
    made.push_back(std::move(pd));
  }
  const std::string name = def.Name();
  {
    std::unique_lock lock(mu_);
    parents_[std::string(parent_key)].insert(name);
    detected_[name] =
        Crafted{def, ingester, made, std::make_shared<std::atomic<int64_t>>(NowNanos()), {}};
    // After the entry is in detected_, since RememberLocked does nothing for a name it cannot
    // find.
    RememberLocked(origin, shared, name, parent_alive);
  }
  // The detected source gets templates under its own group name, so it can be a parent in turn;
  // RemovePipelines erases them.
  Register(made);
  return model::RegisteredSource{ingester, std::move(shared), true};
}

// Removes sources from the maps under one lock and hands them back, so their pipelines can be
// taken down without it. A negative unused_since turns the check of the access time off.
std::vector<DynamicSourceDetector::Crafted> DynamicSourceDetector::Take(
    std::string_view parent, const std::vector<std::string>& names, int64_t unused_since) {
  std::vector<Crafted> gone;
  std::unique_lock lock(mu_);
  for (const std::string& name : names) {
    auto it = detected_.find(name);
    // A source used again since it was picked for eviction stays.
    if (unused_since >= 0 && it != detected_.end() && it->second.accessed->load() > unused_since) {
      continue;
    }
    if (!parent.empty()) {
      if (auto p = parents_.find(parent); p != parents_.end()) {
        p->second.erase(name);
        if (p->second.empty()) parents_.erase(p);
      }
      bool listed = false;
      // A source detected under parents A and B stays while B still lists it: removing A's
      // children takes only A's link away.
      for (const auto& [_, children] : parents_) listed = listed || children.contains(name);
      if (listed) continue;
    } else {
      for (auto p = parents_.begin(); p != parents_.end();) {
        p->second.erase(name);
        p = p->second.empty() ? parents_.erase(p) : std::next(p);
      }
    }
    if (it != detected_.end()) {
      for (const std::string& origin : it->second.origins) {
        // The origin may have been remembered for another source since, and that entry must stay.
        if (auto k = known_.find(origin); k != known_.end() && k->second.name == name) {
          known_.erase(k);
        }
      }
      gone.push_back(std::move(it->second));
      detected_.erase(it);
    }
  }
  return gone;
}

// Works on sources that Take has already removed from the maps, so nothing needs mu_ here; a
// failed announcement is logged and the pipeline is removed all the same.
void DynamicSourceDetector::RemovePipelines(const std::vector<Crafted>& gone) {
  for (const Crafted& c : gone) {
    const std::string group = c.src_def.GroupName();
    model::TagsData tags;
    if (rt_.attributes) tags = rt_.attributes->GetCustomTags(group);
    rt_.logger->Trace("Custom tags for group %s is %+v", group, tags.Tags);
    for (const model::PipelineDef& pd : c.pipeline_defs) {
      if (rt_.processor) {
        Announcement a{rt_.host, pd.Source, pd.Workflow, tags, {}, pd.ParentSource};
        if (auto told = Announce(false, a); !told) {
          rt_.logger->Error(
              "Failed to send pipelinedef removal to aggregator. ignoring this error. srcdef: "
              "%s, wf: %s, err: %v",
              c.src_def.Name(), pd.Workflow, told.error());
        }
      }
      if (controller_) controller_->Remove(pd);
    }
    // Its own templates go with it, so detecting it again does not add more.
    std::lock_guard lock(templates_mu_);
    if (templates_->contains(group)) {
      auto next = std::make_shared<Templates>(*templates_);
      // Erasing the group also lets its token expire, and with it the origins of sources detected
      // under this one.
      next->erase(group);
      templates_ = std::move(next);
    }
  }
}

void DynamicSourceDetector::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kPipelineDefRemovedEvent) return;
  const auto* def = event.Payload.As<model::PipelineDef>();
  if (def == nullptr) return;
  const std::string key = def->Source.GroupName();
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    auto p = parents_.find(key);
    if (p == parents_.end()) return;
    // Copied because RemoveNamed takes mu_ itself and shrinks this set as it goes.
    names.assign(p->second.begin(), p->second.end());
  }
  RemoveNamed(key, names, -1);
}

void DynamicSourceDetector::Evict() {
  const int64_t now = NowNanos();
  const int64_t ttl =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.time_to_live).count();
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, c] : detected_) {
      // Both checks agree on the edge: at time 100 with a life of 30 a source used at 70 is picked
      // here, and Take spares it only if used after 70.
      if (c.accessed->load() + ttl <= now) names.push_back(name);
    }
  }
  if (names.empty()) return;
  RemoveNamed("", names, now - ttl);
}

std::shared_ptr<std::mutex> DynamicSourceDetector::Slot(const std::string& name) {
  std::lock_guard lock(crafting_mu_);
  auto& s = crafting_[name];
  // Shared, so a thread waiting on the mutex keeps it alive after ReleaseSlot has dropped it from
  // the map.
  if (!s) s = std::make_shared<std::mutex>();
  return s;
}

void DynamicSourceDetector::ReleaseSlot(const std::string& name,
                                        const std::shared_ptr<std::mutex>& slot) {
  std::lock_guard lock(crafting_mu_);
  // The name may have a newer mutex by now, which has to stay for its users.
  if (auto it = crafting_.find(name); it != crafting_.end() && it->second == slot) {
    crafting_.erase(it);
  }
}

void DynamicSourceDetector::RemoveNamed(std::string_view parent,
                                        const std::vector<std::string>& names,
                                        int64_t unused_since) {
  // Each under its crafting slot, so a message that finds the source gone crafts it again only
  // once its old pipelines and templates are removed.
  for (const std::string& name : names) {
    auto slot = Slot(name);
    {
      std::lock_guard crafting(*slot);
      // Out of the maps first, so no later message finds the source while its pipelines are being
      // removed.
      RemovePipelines(Take(parent, {name}, unused_since));
    }
    ReleaseSlot(name, slot);
  }
}

}  // namespace fq::ingest::detection
