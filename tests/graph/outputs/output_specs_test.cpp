// The 23 output rows of the node catalogue, and what the graph and validation read from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/nodespec/lookup.h"

namespace fq::graph::nodespec {
namespace {

// Puts a comma before each name but the first, so {log, metric} gives "log,metric" and an empty
// list gives "". The list's own order is kept, so a reordered list of types fails the comparison
// just as a missing type does.
std::string Joined(const std::vector<DataType>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ",") + t.Name;
  return out;
}

// Rows are matched to GetOutputs() by index, not by name, so the order of the catalogue is part of
// what is tested. A new output needs its row at the same position here; put anywhere else, it
// makes the rows from there on fail as well.
TEST(OutputSpecs, RowsInCatalogueOrder) {
  struct Row {
    // The rows fill these seven strings by position, so two swapped columns still compile and show
    // up only as failed expectations.
    std::string type, subcategories, incoming, internal, release, visibility, display;
    bool at_most_once;
  };
  // Shared by the elastic, tcp, http and fluentd rows, for both their incoming and their internal
  // types. Changing it changes what is expected of all four.
  const std::string wide = "cluster_pattern_and_sample,fqac,health,log,metric,signal";
  // The incoming type of the eight archive rows is "log", while their internal type is the literal
  // "archive". The two columns differ in these rows only.
  const std::string archive = "log";
  const Row rows[] = {
      {"elastic_output", "streaming", wide, wide, "beta", "", "mixed", false},
      {"datadog_output", "streaming",
       "cluster_pattern_and_sample,health,heartbeat,log,metric,signal",
       "cluster_pattern_and_sample,health,heartbeat,log,metric,signal", "beta", "", "mixed", false},
      {"splunk_output", "streaming", "cluster_pattern_and_sample,fqac,health,heartbeat,log,metric",
       "cluster_pattern_and_sample,fqac,health,heartbeat,log,metric", "beta", "", "mixed", false},
      {"sumologic_output", "streaming",
       "cluster_pattern_and_sample,fqac,health,heartbeat,log,metric,signal",
       "cluster_pattern_and_sample,fqac,health,heartbeat,log,metric,signal", "beta", "", "mixed",
       false},
      {"openmetrics_output", "streaming", "metric,heartbeat", "metric,heartbeat", "beta", "",
       "mixed", false},
      {"tcp_output", "streaming", wide, wide, "", "hidden", "mixed", false},
      {"http_output", "streaming", wide, wide, "", "hidden", "mixed", false},
      {"fluentd_output", "streaming", wide, wide, "experimental", "hidden", "mixed", false},
      {"fq_patterns_output", "fern quill", "cluster_pattern_and_sample",
       "cluster_pattern_and_sample", "beta", "", "pattern & sample", true},
      {"fq_archive_output", "fern quill", "log", "log", "beta", "", "log", true},
      {"fq_metrics_output", "fern quill", "heartbeat,metric", "heartbeat,metric", "beta", "",
       "mixed", true},
      {"fq_health_output", "diagnostics,fern quill", "health", "health", "beta", "advanced",
       "health", true},
      {"s3_output", "archive", archive, "archive", "beta", "", "log", false},
      {"gcs_output", "archive", archive, "archive", "beta", "", "log", false},
      {"blob_output", "archive", archive, "archive", "beta", "", "log", false},
      {"localstorage_output", "archive", archive, "archive", "beta", "", "log", false},
      {"minio_output", "archive", archive, "archive", "beta", "", "log", false},
      {"digitalocean_spaces_output", "archive", archive, "archive", "beta", "", "log", false},
      {"ibm_object_storage_output", "archive", archive, "archive", "beta", "", "log", false},
      {"zenko_output", "archive", archive, "archive", "beta", "", "log", false},
      {"slack_output", "trigger", "signal", "signal", "beta", "", "signal", false},
      {"teams_output", "trigger", "signal", "signal", "beta", "", "signal", false},
      {"webhook_output", "trigger", "signal", "signal", "beta", "", "signal", false},
  };
  const auto outputs = GetOutputs();
  // An assertion rather than an expectation: the loop below runs to outputs.size() and indexes
  // rows with it, so a longer catalogue would read past the array.
  ASSERT_EQ(outputs.size(), std::size(rows));
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& spec = outputs[i];
    const Row& want = rows[i];
    // Adds the row's type to each failure in this pass, since the expectations below are the same
    // for every row.
    SCOPED_TRACE(want.type);
    EXPECT_EQ(spec.NodeType, want.type);
    EXPECT_EQ(spec.NodeCategory, "output");
    std::string subs;
    // Subcategories are plain strings, while Joined reads the Name of a DataType, so the same
    // comma rule is repeated here. For fq_health_output it gives "diagnostics,fern quill".
    for (const auto& s : spec.NodeSubcategories) subs += (subs.empty() ? "" : ",") + s;
    EXPECT_EQ(subs, want.subcategories);
    EXPECT_EQ(Joined(spec.IncomingDataTypes), want.incoming);
    EXPECT_EQ(Joined(spec.GetInternalIncomingDataTypes()), want.internal);
    // An output ends its path through the graph, so no row may offer a type to a following node.
    EXPECT_TRUE(spec.OutgoingDataTypes.empty());
    EXPECT_TRUE(spec.OutputDisplayString.empty());
    EXPECT_EQ(spec.ReleaseStatus, want.release);
    EXPECT_EQ(spec.Config.Visibility, want.visibility);
    EXPECT_EQ(spec.Config.AtMostOnce, want.at_most_once);
    EXPECT_EQ(spec.InputDisplayString, want.display);
    // Incoming is tested before it is read; a spec without it counts as not mutating its data.
    const bool mutates = spec.DataConfig.Incoming && spec.DataConfig.Incoming->DoesMutate;
    // Mutation has no column in the table. elastic_output is the one row expected to mutate, so
    // another output that starts to do so must be added to this condition.
    EXPECT_EQ(mutates, want.type == "elastic_output");
  }
}

// Checks that the AtMostOnce flag from the table takes effect in validation: fq_metrics_output has
// it set, webhook_output does not.
TEST(OutputSpecs, BackendOutputsAtMostOnceNotifiersAnyNumber) {
  const config::v3::ValidationOptions options{.catalogue = graph::NodeSpecLookupOf(),
                                              .runs_node_type = {}};
  config::v3::ValidationError report;
  // The two nodes have different names, so a clash of names can't be what makes the config
  // invalid; what they share is their type.
  const std::string twice_metrics =
      "nodes:\n  - {name: a, type: fq_metrics_output}\n  - {name: b, type: fq_metrics_output}\n";
  auto metrics = config::v3::Unmarshal(twice_metrics);
  // Parsing has to succeed first, so that the refusal below comes from validation and not from
  // unreadable YAML.
  ASSERT_TRUE(metrics) << metrics.error().message();
  EXPECT_FALSE(config::v3::ValidateConfigV3(*metrics, report, options));
  const std::string twice_webhook =
      "nodes:\n"
      "  - {name: a, type: webhook_output, endpoint: \"http://127.0.0.1:1/\", payload: x}\n"
      "  - {name: b, type: webhook_output, endpoint: \"http://127.0.0.1:2/\", payload: x}\n";
  auto webhook = config::v3::Unmarshal(twice_webhook);
  ASSERT_TRUE(webhook) << webhook.error().message();
  // A new report, so nothing recorded for the refused metrics config is carried into this
  // validation.
  config::v3::ValidationError second;
  auto valid = config::v3::ValidateConfigV3(*webhook, second, options);
  // The streamed message is evaluated only when the expectation fails, so error() isn't called on
  // a valid result.
  EXPECT_TRUE(valid) << valid.error().message();
}

}  // namespace
}  // namespace fq::graph::nodespec
