#include "fq/config/v2/source_detection.h"

#include <string>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {
namespace {

// The mappings each source type must have, in the order they are checked.
const std::vector<std::string_view>* RequiredMappings(std::string_view source_type) {
  static const std::vector<std::string_view> kECS = {"ecs_container_id", "ecs_container_image",
                                                     "ecs_container_name"};
  static const std::vector<std::string_view> kK8s = {"k8s_namespace", "k8s_pod_name",
                                                     "k8s_container_name", "k8s_container_image"};
  static const std::vector<std::string_view> kFile = {"file_path", "file_glob_path"};
  static const std::vector<std::string_view> kDocker = {"docker_container_id",
                                                        "docker_container_image"};
  if (source_type == "ECS") return &kECS;
  if (source_type == "K8s") return &kK8s;
  if (source_type == "File") return &kFile;
  if (source_type == "Docker") return &kDocker;
  return nullptr;
}

}  // namespace

void ValidateSourceDetection(std::string_view owner, const SourceDetection* detection,
                             const FilterMap& filters,
                             const std::vector<std::string>& owner_filters, multierr::Error& errs) {
  if (detection == nullptr) return;
  for (const auto& name : owner_filters) {
    auto it = filters.find(name);
    if (it != filters.end() && it->second == "source-detection") {
      errs.Append(Errorf(msg::kSourceLevelConflict, owner));
      return;
    }
  }
  const SourceDetection& d = *detection;
  if (const auto* required = RequiredMappings(d.SourceType)) {
    for (std::string_view key : *required) {
      if (d.FieldMappings.contains(std::string(key))) continue;
      if (key == "k8s_namespace") {
        errs.Append(Errorf(msg::kSourceDetectionLacksNamespace, owner));
      } else {
        errs.Append(Errorf(msg::kSourceDetectionLacks, owner, key));
      }
    }
  } else if (d.SourceType == "Custom") {
    if (d.FieldMappings.empty()) errs.Append(Errorf(msg::kSourceDetectionNoMapping, owner));
    for (const auto& [key, value] : d.FieldMappings) {
      if (IsReservedFieldName(value)) errs.Append(Errorf(msg::kReservedFieldName, value));
    }
  } else {
    errs.Append(
        Errorf(msg::kSourceDetectionType, d.SourceType, "Custom, Docker, ECS, File, K8s", owner));
  }
  if (d.ProcessingMode.empty() || d.ProcessingMode == "json" || d.ProcessingMode == "attribute") {
    return;
  }
  if (d.ProcessingMode != "regex") {
    errs.Append(Errorf(msg::kSourceDetectionMode, d.ProcessingMode, owner));
    return;
  }
  for (const auto& [key, value] : d.FieldMappings) {
    if (value == "-") continue;
    auto re = Regex::Compile(value);
    if (!re) {
      errs.Append(Errorf(msg::kSourceDetectionRegex, value, owner, re.error()));
    } else if ((*re)->GroupIndex("field") < 0) {
      errs.Append(Errorf(msg::kSourceDetectionGroup, value, owner));
    }
  }
}

}  // namespace fq::config::v2
