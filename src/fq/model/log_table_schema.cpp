/*
 * Builds the single layout of the log table as strings in ClickHouse's dialect and hands it out
 * through a map keyed by version. The attribute column names are set during static initialisation,
 * and the layout copies them in when the map is first asked for. That first call must therefore
 * come after this file's globals are set, not from another file's static initialiser. Columns,
 * expressions and indexes refer to each other by name alone, so renaming a column means changing
 * every mention of it.
 */
#include "fq/model/log_table_schema.h"

#include "fq/base/format.h"

namespace fq::model {

// The "s" after %s is literal text: "resource" becomes "resources_keys", while "attributes" is
// plural already and takes a plain %s.
const std::string kResourcesKeys = Sprintf("%ss_keys", "resource");
const std::string kResourcesValues = Sprintf("%ss_values", "resource");
const std::string kAttributesKeys = Sprintf("%s_keys", "attributes");
const std::string kAttributesValues = Sprintf("%s_values", "attributes");

namespace {

VersionedSchema SchemaV0() {
  VersionedSchema s;
  s.TableName = "fq_logs";
  s.PrimaryKeys = {"timestamp"};
  s.OrderBys = {"timestamp"};
  s.PartitionBy = "toYYYYMMDD(timestamp)";
  s.TTL = "toDateTime(timestamp + toIntervalDay(30))";
  s.IndexGranularity = "8192";
  s.AggregateGranularity = "15s";
  s.SampleFactors = {"10", "100", "1000", "10000"};

  const Column timestamp{"timestamp", "DateTime64(3)", "Delta(8), ZSTD(1)"};
  const std::string low = "LowCardinality(String)";
  s.TopLevelFields = {timestamp,
                      {"fq.org.id", low, "ZSTD(1)"},
                      {"severity_text", low, "ZSTD(1)"},
                      {"fq.tag", low, "ZSTD(1)"},
                      {"host.name", low, "ZSTD(1)"}};
  s.Columns = {timestamp,
               {"fq.org.id", low, "ZSTD(1)"},
               {"severity_text", low, "ZSTD(1)"},
               {"fq.tag", low, "ZSTD(1)"},
               {"host.name", "String", "ZSTD(1)"},
               {kResourcesKeys, "Array(LowCardinality(String))", "ZSTD(1)"},
               {kResourcesValues, "Array(String)", "ZSTD(1)"},
               {kAttributesKeys, "Array(LowCardinality(String))", "ZSTD(1)"},
               {kAttributesValues, "Array(String)", "ZSTD(1)"},
               {"body", "String", "ZSTD(2)"},
               {"id", "UUID", "ZSTD(1)"}};

  // Each name serves twice in the loop below: as the new column's name and as the key looked up in
  // the resource arrays.
  const std::pair<const char*, const char*> from_resources[] = {
      {"k8s.namespace.name", "LowCardinality(String)"},
      {"k8s.deployment.name", "String"},
      {"k8s.statefulset.name", "String"},
      {"k8s.job.name", "String"},
      {"k8s.cronjob.name", "String"},
      {"k8s.container.name", "String"},
      {"k8s.pod.name", "String"},
      {"container.name", "String"},
      {"container.image.name", "String"},
      {"container.image.tag", "String"},
      {"fq.filepath", "String"},
  };
  for (const auto& [name, type] : from_resources) {
    // The two arrays must stay parallel, value i belonging to key i. For k8s.pod.name the
    // expression is resources_values[indexOf(resources_keys, 'k8s.pod.name')], where indexOf
    // counts from 1 and gives 0 for a missing key.
    s.MaterializedColumns.push_back(
        {{name, type, "LZ4"},
         Sprintf("%ss_values[indexOf(%ss_keys, '%s')]", "resource", "resource", name)});
  }
  s.MaterializedColumns.push_back({{"ibody", "String", "ZSTD(2)"}, Sprintf("lower(%s)", "body")});

  const std::string bloom = "bloom_filter(0.01)";
  // Granularity counts blocks of IndexGranularity rows: with 8192, an entry at "8" covers 65536
  // rows and one at "2" covers 16384. The last field has to name a stored or materialised column;
  // lower.body.idx depends on ibody.
  s.Indexes = {{"body.idx", "tokenbf_v1(10240, 3, 0)", "2", "body"},
               {"fq.tag.idx", "set(100)", "4", "fq.tag"},
               {"host.name.idx", bloom, "8", "host.name"},
               {"k8s.namespace.name.idx", bloom, "8", "k8s.namespace.name"},
               {"k8s.deployment.idx", bloom, "8", "k8s.deployment.name"},
               {"k8s.statefulset.idx", bloom, "8", "k8s.statefulset.name"},
               {"k8s.job.idx", bloom, "8", "k8s.job.name"},
               {"k8s.cronjob.idx", bloom, "8", "k8s.cronjob.name"},
               {"k8s.container.idx", bloom, "8", "k8s.container.name"},
               {"container.idx", bloom, "8", "container.name"},
               {"container.image.idx", bloom, "8", "container.image.name"},
               {"container.image.tag.idx", bloom, "8", "container.image.tag"},
               {"fq.filepath.idx", bloom, "8", "fq.filepath"},
               {"lower.body.idx", "tokenbf_v1(10240, 3, 0)", "2", "ibody"}};
  return s;
}

}  // namespace

const std::map<std::string, VersionedSchema>& LogTableSchemas() {
  static const std::map<std::string, VersionedSchema> schemas = {{"0", SchemaV0()}};
  return schemas;
}

}  // namespace fq::model
