// The column-store log table's declared layout.
#include "fq/model/log_table_schema.h"

#include <gtest/gtest.h>

#include "fq/model/masking.h"

namespace fq::model {
namespace {

TEST(LogTableSchema, DeclaresVersionZeroOfTheLogsTable) {
  const auto& schemas = LogTableSchemas();
  // ASSERT rather than EXPECT on the sizes, because the positional reads after them would run past
  // the end of a shorter vector.
  ASSERT_EQ(schemas.size(), 1u);
  const VersionedSchema& s = schemas.at("0");
  EXPECT_EQ(s.TableName, "fq_logs");
  EXPECT_EQ(s.PartitionBy, "toYYYYMMDD(timestamp)");
  EXPECT_EQ(s.TTL, "toDateTime(timestamp + toIntervalDay(30))");
  EXPECT_EQ(s.SampleFactors, (std::vector<std::string>{"10", "100", "1000", "10000"}));
  ASSERT_EQ(s.TopLevelFields.size(), 5u);
  EXPECT_EQ(s.TopLevelFields[0].Codec, "Delta(8), ZSTD(1)");
  ASSERT_EQ(s.Columns.size(), 11u);
  EXPECT_EQ(s.Columns[5].Name, "resources_keys");
  EXPECT_EQ(s.Columns[8].Name, "attributes_values");
  EXPECT_EQ(s.Columns[4].Type, "String");  // host.name: a plain column, a low-cardinality field
  ASSERT_EQ(s.MaterializedColumns.size(), 12u);
  EXPECT_EQ(s.MaterializedColumns[0].Column.Type, "LowCardinality(String)");
  EXPECT_EQ(s.MaterializedColumns[6].Column.Name, "k8s.pod.name");
  // Keys and values sit in two parallel arrays, so the expression finds the key's position in one
  // and reads the other at that position.
  EXPECT_EQ(s.MaterializedColumns[6].Expression,
            "resources_values[indexOf(resources_keys, 'k8s.pod.name')]");
  EXPECT_EQ(s.MaterializedColumns[11].Column.Name, "ibody");
  EXPECT_EQ(s.MaterializedColumns[11].Expression, "lower(body)");
  ASSERT_EQ(s.Indexes.size(), 14u);
  EXPECT_EQ(s.Indexes[13].Name, "lower.body.idx");
  // The index is on ibody, the lower-cased copy of body declared as the last materialized column,
  // and not on body itself.
  EXPECT_EQ(s.Indexes[13].Column, "ibody");
}

TEST(MaskAPIKey, ShowsOnlyTheFirstGroupOfAFullKey) {
  // The first group and the dashes stay and the other characters become x. Input that is not a
  // full key gives a fixed text with none of the input in it.
  EXPECT_EQ(MaskAPIKey("3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64"),
            "3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  EXPECT_EQ(MaskAPIKey("short"), "Invalid apiKey: invalid");
}

}  // namespace
}  // namespace fq::model
