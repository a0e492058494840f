#include "fq/graph/processors/source_manipulator/manipulator.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "fq/base/format.h"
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

std::string TextAt(const ValueMap* m, std::string_view key) {
  if (m == nullptr) return "";
  const Value* v = m->Find(key);
  if (v == nullptr) return "";
  auto t = v->AsText();
  return t ? std::string(*t) : std::string();
}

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
      target_source_type_(std::move(target_source_type)),
      expression_managers_(std::move(managers)) {}

ProcessResult Manipulator::Process(const Context&, item::Item& item) {
  auto fq_item = factory().NewDefaultFQItem(item);
  static const ValueMap kEmpty;
  const ValueMap* data = fq_item->GetData();
  if (data == nullptr) data = &kEmpty;
  const Value* current_value = data->Find(item::key::kFq);
  const ValueMap* current = current_value ? current_value->AsMap() : nullptr;

  model::SourceDef def;
  def.Tag = TextAt(current, "tag");
  def.Host = TextAt(current, "host");
  def.Type = target_source_type_;
  def.ParentSourceName = TextAt(current, "__short_src_name");
  const std::string group = TextAt(current, "__group_name");
  const size_t bar = group.rfind('|');
  def.ParentGroupName = bar == std::string::npos ? group : group.substr(bar + 1);

  ValueMap vars;
  vars.Set("item", Value(*data));
  const Value var_value(std::move(vars));
  TextMap labels;
  std::map<std::string, std::string> further;
  for (const auto& [field, mgr] : expression_managers_) {
    auto value = mgr->EvalToString(var_value);
    if (!value) {
      // Nothing of the item has changed yet: it leaves with its previous source map.
      KeepTrack(value.error());
      return frame::Failure(
          Errorf("failed to evaluate expression for %s, err: %v", field, value.error()));
    }
    if (UpdateSourceDef(def, target_source_type_, field, *value)) continue;
    if (auto key = LabelKey(target_source_type_, field)) {
      labels.Set(*key, *value);
    } else {
      further[field] = std::move(*value);
    }
  }

  ValueMap fq_map = item::CreateFqMapFromSourceDef(def, TextAt(current, "ip"),
                                                   TextAt(current, "config_id"), &labels);
  for (const auto& [k, v] : further) fq_map.Set(k, Value(v));
  ValueMap parent;
  parent.Set("src_type", Value(TextAt(current, "src_type")));
  parent.Set("__short_src_name", Value(TextAt(current, "__short_src_name")));
  fq_map.Set("__parent", Value(std::move(parent)));
  fq_item->SetFqMap(std::move(fq_map));
  Hit();
  return frame::Pass();
}

}  // namespace fq::graph::processors
