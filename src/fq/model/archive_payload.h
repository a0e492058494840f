// One archived log line with its JSON, Parquet and Avro column names, its own streaming JSON
// codec, its reader from a parsed JSON tree, its bucket key and its attribute lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/observation.h"
#include "fq/model/source_tags.h"

namespace fq::codec {
class JsonWriter;
}  // namespace fq::codec

namespace fq::model {

struct ArchiveLogPayload {
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string Tag;
  std::string Host;
  std::string SourceType;
  std::string Source;
  std::string Raw;
  int64_t Length = 0;
  std::string Level;
  std::string AgentBuildVersion;
  std::string LogicalSource;
  model::CustomSourceTags CustomSourceTags;
  std::map<std::string, std::string> OtherTags;
  std::map<std::string, TagMetadata> TagsMetadata;
  std::map<std::string, std::string> LogFields;
  std::string FullSourceName;
  std::string OrgID;

  int64_t GetTimestamp() const { return Timestamp; }
  const std::string& GetRaw() const { return Raw; }
  const std::string& GetTag() const { return Tag; }
  const std::string& GetHost() const { return Host; }
  const std::map<std::string, std::string>& GetOtherTags() const { return OtherTags; }
  const std::map<std::string, std::string>& GetLogFields() const { return LogFields; }
  const std::string& GetECSCluster() const { return CustomSourceTags.ECSCluster; }
  const std::string& GetECSContainerName() const { return CustomSourceTags.ECSContainerName; }
  const std::string& GetECSTaskFamily() const { return CustomSourceTags.ECSTaskFamily; }
  const std::string& GetECSTaskVersion() const { return CustomSourceTags.ECSTaskVersion; }
  const std::string& GetK8sNamespace() const { return CustomSourceTags.K8sNamespace; }
  const std::string& GetK8sControllerKind() const { return CustomSourceTags.K8sControllerKind; }
  const std::string& GetK8sControllerLogicalName() const {
    return CustomSourceTags.K8sControllerLogicalName;
  }
  const std::string& GetK8sPodName() const { return CustomSourceTags.K8sPodName; }
  const std::string& GetK8sContainerName() const { return CustomSourceTags.K8sContainerName; }
  const std::string& GetK8sContainerImage() const { return CustomSourceTags.K8sContainerImage; }
  const std::string& GetDockerContainerName() const { return CustomSourceTags.DockerContainerName; }
  const std::string& GetDockerImageName() const { return CustomSourceTags.DockerImageName; }

  // The record's own JSON form: 24 keys in a fixed order, each only when not empty.
  void MarshalEasyJSON(codec::JsonWriter& w) const;
  // Reads that form: null leaves the record unchanged, other keys are skipped, a value of the
  // wrong kind is an error naming the key, and the record keeps what it had.
  Result<void> UnmarshalEasyJSON(std::string_view json);
  // Fills the record from a JSON object parsed with codec::ParseJson (keep_integers).
  void UnmarshalFromFastJSON(const Value& v);
  // "tag=..|host=..|source_type=..|source_name=..|logical_source=.." and the source type's tag
  // map in key order.
  std::string GetBucketKey() const;
  // "tag", "host" and "source" (the source name), matched exactly.
  std::pair<std::string, bool> GetAttributeVal(std::string_view name) const;
};
// The JSON form of the data model: every key left out when empty, the tags at the top level.
const codec::Record<ArchiveLogPayload>& DescribeRecord(const ArchiveLogPayload*);

// The Avro schema of archive files and compaction batches (31 fields, four-space indented).
std::string_view ArchiveLogPayloadAvroSchema();

}  // namespace fq::model
