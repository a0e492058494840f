// Observations: the metric batches that registries, reporters and pushers exchange.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fq::model {

using TagType = std::string;

struct TagMetadata {
  TagType Type;
};

// A tag map with a kind per tag; the payload of "register-custom-tags".
struct TagsData {
  std::map<std::string, std::string> Tags;
  std::map<std::string, TagMetadata> Metadata;
};

struct ObservationAttributes {
  std::string Name;
  std::string Source;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  std::string LogType;
  std::string LogPattern;
  std::map<std::string, std::string> CustomTags;
  std::map<std::string, TagMetadata> TagsMetadata;
  std::string Host;
};

struct Observation {
  int64_t Timestamp = 0;  // Unix nanoseconds
  std::optional<double> FloatValue;
  std::map<std::string, std::string> Tags;
  std::map<std::string, TagMetadata> TagsMetadata;
  std::optional<std::string> StringValue;
  std::vector<uint8_t> Bytes;
  std::string FilePath;
  std::map<std::string, std::string> Metadata;
  std::string PathPrefix;
  bool IsArchive = false;
  int64_t LineCount = 0;
  std::any Object;
  std::string ObjectType;
};

struct ObservationGroup {
  std::vector<std::shared_ptr<Observation>> Observations;
  std::shared_ptr<ObservationAttributes> Attributes;
};

// How a batch is pushed.
struct PushOptions {};

struct Observations {
  std::vector<std::shared_ptr<ObservationGroup>> Groups;
  model::PushOptions PushOptions;
};

}  // namespace fq::model
