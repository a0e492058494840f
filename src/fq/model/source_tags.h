// A source's identity in terms of the platform that produced it, with its three forms: the
// tags record, the legacy attribute map of first-generation sources and the hierarchy string.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"

namespace fq::model {

using StringMap = std::map<std::string, std::string>;

// Legacy attribute keys of the ECS container agent's Docker labels.
inline constexpr std::string_view kEcsClusterLabelKey = "labels.com.amazonaws.ecs.cluster";
inline constexpr std::string_view kEcsContainerNameLabelKey =
    "labels.com.amazonaws.ecs.container-name";
inline constexpr std::string_view kEcsFamilyLabelKey =
    "labels.com.amazonaws.ecs.task-definition-family";
inline constexpr std::string_view kEcsVersionLabelKey =
    "labels.com.amazonaws.ecs.task-definition-version";

struct CustomSourceTags {
  std::string ECSCluster;
  std::string ECSContainerName;
  std::string ECSTaskFamily;
  std::string ECSTaskVersion;
  std::string K8sNamespace;
  std::string K8sControllerKind;
  std::string K8sControllerLogicalName;
  std::string K8sPodName;
  std::string K8sContainerName;
  std::string K8sContainerImage;
  std::string DockerContainerName;
  std::string DockerImageName;
  std::string FileGlobPath;
  std::string Target;
  std::string IntegrationName;
  std::string DataType;

  bool operator==(const CustomSourceTags&) const = default;

  // "File,/var/log/*.log", "K8s,ns,Deployment,web,app", "Port,p1" ...
  std::string ToHierarchyString(std::string_view source_type, std::string_view source_name) const;
  // The legacy attribute map of the tags that belong to the source type, every key present.
  StringMap ToMap(std::string_view source_type) const;
  // Only the legacy keys whose values make up the hierarchy string.
  StringMap ToMapWithHierarchyComponents(std::string_view source_type) const;
  // Every non-empty tag that has a legacy key, whatever the source.
  StringMap ToMapWithoutSrc() const;
  // Sets all 16 fields from a parsed JSON object; a missing or non-text value sets empty.
  void UnmarshalFromFastJSON(const Value& object);
  // All 16 fields as templates see them: a map by field name.
  Value ToTemplateValue() const;
};
const codec::Record<CustomSourceTags>& DescribeRecord(const CustomSourceTags*);

// The 16 JSON keys in field order.
const std::array<std::string_view, 16>& SourceTagKeys();

// The "logicalSource" attribute when present (even empty), else the hierarchy string.
std::string GetOrConstructLogicalSource(const StringMap* attributes, std::string_view source_type,
                                        std::string_view source_name, const CustomSourceTags& tags);
// Tags filled from a legacy attribute map for the source type.
CustomSourceTags MapToSourceTags(std::string_view source_type, const StringMap* attributes);
// Every attribute except the ones MapToSourceTags takes for the source type.
StringMap AllButKnownSourceTags(std::string_view source_type, const StringMap* attributes);
// Tags read from a stored document's attributes (JSON keys); none for other source types.
std::optional<CustomSourceTags> ElasticAttributeMapToSourceTags(std::string_view source_type,
                                                                const StringMap* attributes);

}  // namespace fq::model
