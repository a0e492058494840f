#include "fq/graph/processors/source_manipulator/manipulator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/short_text.h"
#include "fq/item/lookup.h"
#include "fq/item/source_map.h"
#include "fq/model/source_def.h"

namespace fq::graph::processors {
namespace {

namespace st = item::source_type;

// Stores `value` in the definition field the target type gives `field`; false when the type
// has no definition field of that name.
bool UpdateSourceDef(model::SourceDef& def, std::string_view type, std::string_view field,
                     const std::string& value) {
  if (type == st::kCustom) {
    def.MetadataFields[std::string(field)] = value;
    return true;
  }
  struct Row {
    std::string_view type, field;
    std::string model::SourceDef::*member;
  };
  static const Row kRows[] = {
      {st::kECS, "ecs_container_id", &model::SourceDef::ContainerID},
      {st::kECS, "ecs_container_image", &model::SourceDef::ContainerImage},
      {st::kECS, "ecs_container_name", &model::SourceDef::ContainerName},
      {st::kECS, "ecs_file_path", &model::SourceDef::Path},
      {st::kK8s, "k8s_namespace", &model::SourceDef::PodNamespace},
      {st::kK8s, "k8s_pod_name", &model::SourceDef::PodName},
      {st::kK8s, "k8s_container_name", &model::SourceDef::ContainerName},
      {st::kK8s, "k8s_container_image", &model::SourceDef::ContainerImage},
      {st::kK8s, "k8s_file_path", &model::SourceDef::Path},
      {st::kFile, "file_path", &model::SourceDef::Path},
      {st::kFile, "file_glob_path", &model::SourceDef::GlobPath},
      {st::kDocker, "docker_container_id", &model::SourceDef::ContainerID},
      {st::kDocker, "docker_image_name", &model::SourceDef::ContainerImage},
  };
  for (const auto& r : kRows) {
    if (r.type == type && r.field == field) {
      def.*r.member = value;
      return true;
    }
  }
  return false;
}

// The label key under which the source map builder reads a label field of the type.
std::optional<std::string> LabelKey(std::string_view type, std::string_view field) {
  if (type == st::kECS) {
    if (field == "ecs_cluster") return Sprintf("labels.%s", item::kECSClusterLabel);
    if (field == "ecs_task_family") return Sprintf("labels.%s", item::kECSTaskFamilyLabel);
    if (field == "ecs_task_version") return Sprintf("labels.%s", item::kECSTaskVersionLabel);
  } else if (type == st::kK8s) {
    if (field == "k8s_controller_kind") return std::string("controllerKind");
    if (field == "k8s_controller_name") return std::string("controllerName");
    if (field == "k8s_controller_logical_name") return std::string("controllerLogicalName");
    if (field == "k8s_pod_id") return std::string("pod_id");
    if (field == "k8s_docker_id") return std::string("docker_id");
  } else if (type == st::kDocker) {
    if (field == "docker_container_name") return std::string("containerName");
  }
  return std::nullopt;
}

// The texts of the source map that make a manipulated map, in the order of a cache key.
constexpr size_t kSourceParts = 7;
using SourceParts = std::array<std::string_view, kSourceParts>;

// The map a thread last found, for the manipulator `owner` and the inputs that made it: the
// source texts and the evaluated fields' values (a literal field is the owner's own, the same
// for every item). Compared part by part, as the cache key would be (its parts are
// length-prefixed, so equal keys are equal parts), without the key being built.
struct LastMap {
  uint64_t owner = 0;
  std::array<std::string, kSourceParts> parts;
  std::vector<std::string> evaluated;
  Value map;

  bool Matches(uint64_t by, const SourceParts& source, std::span<const std::string> values) const {
    if (owner != by || evaluated.size() != values.size()) return false;
    for (size_t i = 0; i < kSourceParts; ++i) {
      if (!SameShortText(parts[i], source[i])) return false;
    }
    for (size_t i = 0; i < values.size(); ++i) {
      if (!SameShortText(evaluated[i], values[i])) return false;
    }
    return true;
  }
  void Keep(uint64_t by, const SourceParts& source, std::span<const std::string> values,
            const Value& m) {
    owner = by;
    for (size_t i = 0; i < kSourceParts; ++i) parts[i].assign(source[i]);
    evaluated.assign(values.begin(), values.end());
    map = m;
  }
};

// Bounds the made-map cache; a full cache starts over.
constexpr size_t kMaxCachedMaps = 1024;

// Appends a part to a cache key so that no two part lists give the same key.
void AppendKeyPart(std::string& key, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof(n));
  key.append(part);
}

// The texts of the source map that make a manipulated map, each "" when absent or not text,
// read in one walk over the map's entries, the parent group reduced to its last part. They view
// the map's own storage, which stays as it is until the item's source map is replaced, after the
// last use of the texts.
struct SourceTexts {
  enum Part : size_t { kTag, kHost, kParentSource, kParentGroup, kIp, kConfigId, kParentType };
  SourceParts parts;  // by Part, the order of a cache key

  static SourceTexts Of(const ValueMap* m) {
    SourceTexts t;
    if (m == nullptr) return t;
    for (const auto& [k, v] : *m) {
      if (std::string_view* slot = t.Slot(k)) *slot = v.AsText().value_or(std::string_view());
    }
    std::string_view& group = t.parts[kParentGroup];
    if (const size_t bar = group.rfind('|'); bar != std::string_view::npos) {
      group.remove_prefix(bar + 1);
    }
    return t;
  }
  std::string_view operator[](Part p) const { return parts[p]; }

 private:
  // The part a key fills, by its length first (the bytes then compared in place); nullptr for
  // every other key.
  std::string_view* Slot(std::string_view k) {
    switch (k.size()) {
      case 2:
        return item::IsKey(k, "ip") ? &parts[kIp] : nullptr;
      case 3:
        return item::IsKey(k, "tag") ? &parts[kTag] : nullptr;
      case 4:
        return item::IsKey(k, "host") ? &parts[kHost] : nullptr;
      case 8:
        return item::IsKey(k, "src_type") ? &parts[kParentType] : nullptr;
      case 9:
        return item::IsKey(k, "config_id") ? &parts[kConfigId] : nullptr;
      case 12:
        return item::IsKey(k, "__group_name") ? &parts[kParentGroup] : nullptr;
      case 16:
        return item::IsKey(k, "__short_src_name") ? &parts[kParentSource] : nullptr;
      default:
        return nullptr;
    }
  }
};

}  // namespace

Result<std::string> GetParsedSourceType(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "ecs") return std::string(st::kECS);
  if (lower == "k8s") return std::string(st::kK8s);
  if (lower == "file") return std::string(st::kFile);
  if (lower == "custom") return std::string(st::kCustom);
  if (lower == "docker") return std::string(st::kDocker);
  return Errorf("unsupported source type: %s", text);
}

Result<std::shared_ptr<Manipulator>> NewManipulator(
    const ManipulatorRuntime& runtime, std::string_view node_name,
    std::string_view target_source_type, const std::vector<SourceFieldOverride>& overrides) {
  static const frame::FrameDef kDef{.suffix = "-source-manipulator",
                                    .component = "source_manipulator"};
  auto f = frame::NewFrame(runtime, node_name, kDef);
  if (!f) return std::unexpected(f.error());
  auto type = GetParsedSourceType(target_source_type);
  if (!type) return Errorf("failed to parse source type, err: %v", type.error());
  Manipulator::Managers managers;
  for (const auto& o : overrides) {
    auto mgr = expr::NewManager(f->name, o.Expression);
    if (!mgr) {
      return Errorf("failed to create expression manager for field: %s of %s, err: %v", o.Field,
                    f->name, mgr.error());
    }
    managers[o.Field] = std::move(*mgr);  // a field listed twice keeps the later expression
  }
  return std::make_shared<Manipulator>(std::move(*f), std::move(*type), std::move(managers));
}

Manipulator::Manipulator(frame::Frame f, std::string target_source_type, Managers managers)
    : StreamProcessor(std::move(f)),
      id_(NewInstanceId()),
      target_source_type_(std::move(target_source_type)),
      expression_managers_(std::move(managers)),
      fields_(FieldsOf(expression_managers_)),
      evaluated_fields_(static_cast<size_t>(std::count_if(
          fields_.begin(), fields_.end(), [](const Field& f) { return f.constant == nullptr; }))) {}

std::vector<Manipulator::Field> Manipulator::FieldsOf(const Managers& managers) {
  std::vector<Field> fields;
  fields.reserve(managers.size());
  for (const auto& [name, mgr] : managers) fields.push_back({name, mgr.get(), mgr->ConstantText()});
  return fields;
}

ProcessResult Manipulator::Process(const Context&, item::Item& item) {
  // An item of the flat schema with a data map is changed in place; any other through a view
  // of the flat schema, as a view shares the data map it writes.
  std::unique_ptr<item::DefaultFQItem> view;
  // Base() is the item itself exactly when it is a schema item (what a dynamic_cast finds); a
  // decorator answers with the item it wraps.
  item::BaseItem* fq_item = item.Base();
  if (fq_item != nullptr && static_cast<item::Item*>(fq_item) != &item) fq_item = nullptr;
  if (fq_item == nullptr || fq_item->GetSchema() != item::Schema::kFQ ||
      fq_item->GetData() == nullptr) {
    view = factory().NewDefaultFQItem(item);
    fq_item = view.get();
  } else {
    item.Size();  // as making a view would: typed items fill their raw size first
  }
  static const ValueMap kEmpty;
  const ValueMap* data = fq_item->GetData();
  if (data == nullptr) data = &kEmpty;
  const Value* current_value = data->Find(item::key::kFq);
  const ValueMap* current = current_value ? current_value->AsMap() : nullptr;

  const SourceTexts texts = SourceTexts::Of(current);
  const SourceParts& source = texts.parts;
  // The fields without a literal are evaluated into the thread's texts, in field order.
  thread_local std::vector<std::string> evaluated;
  evaluated.resize(evaluated_fields_);
  size_t i = 0;
  for (const Field& f : fields_) {
    if (f.constant != nullptr) continue;
    auto value = f.manager->EvalItemToString(*data);
    if (!value) {
      // Nothing of the item has changed yet: it leaves with its previous source map.
      KeepTrack(value.error());
      return frame::Failure(
          Errorf("failed to evaluate expression for %s, err: %v", f.name, value.error()));
    }
    evaluated[i++] = std::move(*value);
  }

  // Consecutive items of a source mostly come from the same inputs: the thread keeps the last
  // map it found and compares the inputs before it builds a key for the shared cache.
  thread_local LastMap last;
  if (last.Matches(id_, source, evaluated)) {
    fq_item->SetSharedFqMap(last.map);
    Hit();
    return frame::Pass();
  }
  // The cache key is built in the thread's buffer: only a miss of the cache copies it.
  thread_local std::string key;
  key.clear();
  for (std::string_view part : source) AppendKeyPart(key, part);
  i = 0;
  for (const Field& f : fields_) AppendKeyPart(key, f.constant ? *f.constant : evaluated[i++]);
  if (auto cached = CachedFqMap(key)) {
    last.Keep(id_, source, evaluated, *cached);
    fq_item->SetSharedFqMap(std::move(*cached));
    Hit();
    return frame::Pass();
  }
  std::vector<std::pair<std::string_view, std::string>> values;
  values.reserve(fields_.size());
  i = 0;
  for (const Field& f : fields_) {
    values.emplace_back(f.name, f.constant ? *f.constant : evaluated[i++]);
  }
  model::SourceDef def;
  def.Tag = texts[SourceTexts::kTag];
  def.Host = texts[SourceTexts::kHost];
  def.Type = target_source_type_;
  def.ParentSourceName = texts[SourceTexts::kParentSource];
  def.ParentGroupName = texts[SourceTexts::kParentGroup];
  TextMap labels;
  std::map<std::string, std::string> further;
  for (auto& [field, value] : values) {
    if (UpdateSourceDef(def, target_source_type_, field, value)) continue;
    if (auto label = LabelKey(target_source_type_, field)) {
      labels.Set(*label, value);
    } else {
      further[std::string(field)] = std::move(value);
    }
  }
  ValueMap fq_map = item::CreateFqMapFromSourceDef(def, texts[SourceTexts::kIp],
                                                   texts[SourceTexts::kConfigId], &labels);
  for (const auto& [k, v] : further) fq_map.Set(k, Value(v));
  ValueMap parent;
  parent.Set("src_type", Value(texts[SourceTexts::kParentType]));
  parent.Set("__short_src_name", Value(texts[SourceTexts::kParentSource]));
  fq_map.Set("__parent", Value(std::move(parent)));
  Value fq_value(std::move(fq_map));
  CacheFqMap(key, fq_value);
  last.Keep(id_, source, evaluated, fq_value);
  fq_item->SetSharedFqMap(std::move(fq_value));
  Hit();
  return frame::Pass();
}

std::optional<Value> Manipulator::CachedFqMap(const std::string& key) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Manipulator::CacheFqMap(std::string key, const Value& fq_map) const {
  std::unique_lock lock(cache_mu_);
  if (cache_.size() >= kMaxCachedMaps) cache_.clear();
  cache_.emplace(std::move(key), fq_map);
}

}  // namespace fq::graph::processors
