// The versioned layout of the column-store log table: columns with their codecs, the
// Kubernetes and container columns materialised from the resource attributes, skip indexes,
// partitioning and time to live. A declaration only: nothing reads it at run time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fq::model {

struct Column {
  std::string Name;
  std::string Type;
  std::string Codec;
};

struct MaterializedColumn {
  model::Column Column;
  std::string Expression;
};

struct Index {
  std::string Name;
  std::string Type;
  std::string Granularity;
  std::string Column;
};

struct VersionedSchema {
  std::string TableName;
  std::vector<std::string> PrimaryKeys;
  std::vector<std::string> OrderBys;
  std::string PartitionBy;
  std::string TTL;
  std::string IndexGranularity;
  std::string AggregateGranularity;
  std::vector<std::string> SampleFactors;
  std::vector<Column> TopLevelFields;
  std::vector<Column> Columns;
  std::vector<MaterializedColumn> MaterializedColumns;
  std::vector<Index> Indexes;
};

// The array columns of the resource and record attributes.
extern const std::string kResourcesKeys;    // "resources_keys"
extern const std::string kResourcesValues;  // "resources_values"
extern const std::string kAttributesKeys;   // "attributes_keys"
extern const std::string kAttributesValues; // "attributes_values"

// Schema version -> layout; one version, "0", of the table "fq_logs". Built once.
const std::map<std::string, VersionedSchema>& LogTableSchemas();

}  // namespace fq::model
