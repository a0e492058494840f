/*
 * Checks the built-in catalogue of pipeline node types: look-ups by type name, row counts and
 * positions, a manager that answers nothing, the JSON of one spec, and a full table of expected
 * rows. For the full check, ExpectedRows builds the table, RowOf flattens each live spec into the
 * same Row shape, and the two lists are compared index by index, so order is fixed as well as
 * content. The tests share no state, since each makes its own manager. Adding or removing a node
 * type means changing both the table and the fixed counts and positions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/nodespec/manager.h"

namespace fq::graph::nodespec {
namespace {

using ::testing::ElementsAre;

// Keeps order and duplicates, so the ElementsAre and vector comparisons built on it fail when a
// spec lists the right types in another order. RowOf, further down, uses it too: unnamed
// namespaces inside the same enclosing namespace of one source file are a single namespace.
std::vector<std::string> Names(const std::vector<DataType>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.Name);
  return out;
}

TEST(Catalogue, LookUps) {
  auto m = NewManager();
  auto file = m->MustGetNodeSpecOfType("file_input");
  // A fatal check, because the lines after it dereference the result; a failed look-up ends the
  // test here instead of crashing it.
  ASSERT_TRUE(file);
  EXPECT_THAT(Names(file->OutgoingDataTypes), ElementsAre("log"));
  // An input node takes nothing in, and an empty type list is displayed as an empty string.
  EXPECT_EQ(file->InputDisplayString, "");
  // A miss gives an empty result despite the method's name. Matching is case-sensitive, and the
  // empty name matches no node.
  EXPECT_FALSE(m->MustGetNodeSpecOfType("File_input"));
  EXPECT_FALSE(m->MustGetNodeSpecOfType(""));

  auto observer = m->MustGetNodeSpecOfType("observer");
  ASSERT_TRUE(observer);
  // The same 14 types stand in the list named every in ExpectedRows, so a data type added to the
  // observer has to be added there and counted here.
  EXPECT_EQ(observer->IncomingDataTypes.size(), 14u);
  EXPECT_EQ(observer->OutgoingDataTypes.size(), 14u);
  // With several types on a side the display string is "mixed" rather than a list of names.
  EXPECT_EQ(observer->InputDisplayString, "mixed");
  EXPECT_EQ(observer->OutputDisplayString, "mixed");

  auto s3 = m->MustGetNodeSpecOfType("s3_output");
  ASSERT_TRUE(s3);
  EXPECT_THAT(Names(s3->IncomingDataTypes), ElementsAre("log"));
  // The internal list differs from the public one: log is what the node shows as its input,
  // archive is what it takes internally.
  EXPECT_THAT(Names(s3->GetInternalIncomingDataTypes()), ElementsAre("archive"));

  auto health = m->MustGetNodeSpecOfType("fq_node_health_input");
  ASSERT_TRUE(health);
  EXPECT_THAT(Names(health->OutgoingDataTypes), ElementsAre("health"));
  EXPECT_EQ(health->Config.Visibility, "advanced");
  EXPECT_TRUE(health->Config.AtMostOnce);
  EXPECT_EQ(health->OutputDisplayString, "health");

  auto l2p = m->MustGetNodeSpecOfType("log_to_pattern");
  EXPECT_EQ(l2p->InputDisplayString, "log");
  // A single type is not always displayed under its own name: the one outgoing type here is
  // cluster_pattern_and_sample.
  EXPECT_EQ(l2p->OutputDisplayString, "pattern & sample");
  // Two incoming types, metric and heartbeat, are already enough for "mixed".
  EXPECT_EQ(m->MustGetNodeSpecOfType("openmetrics_output")->InputDisplayString, "mixed");
  EXPECT_EQ(m->MustGetNodeSpecOfType("route")->PredefinedPaths,
            (std::vector<Path>{{"unmatched", "success"}}));
  EXPECT_EQ(m->MustGetNodeSpecOfType("base64_decode")->PredefinedPaths,
            (std::vector<Path>{{"", "success"}, {"failure", "failure"}}));
  EXPECT_TRUE(m->MustGetNodeSpecOfType("mask")->MutatesOutgoing());
  EXPECT_FALSE(m->MustGetNodeSpecOfType("regex_filter")->MutatesOutgoing());
  auto memory = m->MustGetNodeSpecOfType("memory_input");
  // The only input in the catalogue without a subcategory, which is why ExpectedRows builds its
  // row by hand.
  EXPECT_TRUE(memory->NodeSubcategories.empty());
  EXPECT_TRUE(memory->Config.NotVisible);
}

TEST(Catalogue, RowCountsInCatalogueOrder) {
  // The three group sizes add up to the whole collection: 19 + 22 + 23 = 64.
  EXPECT_EQ(GetInputs().size(), 19u);
  EXPECT_EQ(GetProcessors().size(), 22u);
  EXPECT_EQ(GetOutputs().size(), 23u);
  auto all = NewManager()->GetNodeSpecCollection().Specs;
  // Fatal, since the fixed positions below would read past the end of a shorter list.
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().NodeType, "file_input");
  // Groups follow one another as inputs, processors, outputs. Inputs fill 0 to 18, so the first
  // processor is at 19; 22 processors later, at 19 + 22 = 41, comes the first output.
  EXPECT_EQ(all[19].NodeType, "route");
  EXPECT_EQ(all[41].NodeType, "elastic_output");
  EXPECT_EQ(all.back().NodeType, "webhook_output");
}

TEST(Catalogue, NoOpManagerAnswersNothing) {
  NoOpManager m;
  // Even a type the real manager knows is not found here.
  EXPECT_FALSE(m.MustGetNodeSpecOfType("file_input"));
  EXPECT_TRUE(m.GetNodeSpecCollection().Specs.empty());
  auto [collection, without_form] = m.Configure();
  EXPECT_TRUE(collection.Specs.empty());
  EXPECT_TRUE(without_form.empty());
}

}  // namespace
}  // namespace fq::graph::nodespec

#include "fq/graph/nodespec/records.h"

namespace fq::graph::nodespec {
namespace {

TEST(Catalogue, JsonOfOneSpecFollowsTheOmissionRules) {
  // This spec suits the omission rules because its input display string, its paths and its
  // subcategories are all empty, while its output display string is not.
  auto memory = NewManager()->MustGetNodeSpecOfType("memory_input");
  ASSERT_TRUE(memory);
  auto json = codec::EncodeJson(*memory);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("node_category":"input")"));
  // Unlike the two keys at the end of this test, subcategories is written even when the list is
  // empty.
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("subcategories":)"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("node_type":"memory_input")"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("outputDisplayString":"log")"));
  // Empty values under these two keys leave the key out altogether, so the search is for the bare
  // key name.
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("inputDisplayString")));
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("predefined_paths")));
}

}  // namespace
}  // namespace fq::graph::nodespec

namespace fq::graph::nodespec {
namespace {

// One row of the built-in catalogue as it is published: every field configuration editors and
// the execution flow read.
struct Row {
  std::string type = {};
  std::string category = {};
  // Subcategories and type names are compared as vectors, so they must be listed here in the
  // catalogue's own order.
  std::vector<std::string> subcategories = {};
  std::vector<std::string> in = {};
  std::vector<std::string> out = {};
  // Unset and empty are different values in the comparison: a spec without an internal list must
  // match nullopt, not an empty vector.
  std::optional<std::vector<std::string>> internal_in = {};
  std::vector<Path> paths = {};
  // Empty is an expected value like any other, not a wildcard: tcp_output, for one, must have no
  // release status.
  std::string release = {};
  std::string visibility = {};
  bool at_most_once = false;
  bool not_visible = false;
  bool mutates = false;     // a link into the node copies shared items
  bool mutates_in = false;  // published only
};

// Builds the table in catalogue order, since EveryRowAsPublished pairs rows with specs by index.
// The lambdas fill what the rows of one group share; exceptions are set on the Row before it is
// pushed.
std::vector<Row> ExpectedRows() {
  // Shared by the processors with a failure path. The pair with the empty name comes first, and
  // the order counts in the comparison.
  const std::vector<Path> fails = {{"", "success"}, {"failure", "failure"}};
  // Used for both sides of the observer. It does not hold "custom", which in this table only
  // output_transform uses.
  const std::vector<std::string> every = {"signal",     "archive",
                                          "fqac",       "health",
                                          "diagnostic", "heartbeat",
                                          "metric",     "otlp_log",
                                          "otlp_trace", "otlp_metric",
                                          "k8s_event",  "k8s_traffic",
                                          "log",        "cluster_pattern_and_sample"};
  // The set of six types shared by the elastic, tcp, http and fluentd outputs. Other outputs
  // differ by a type or two and spell out their own lists.
  const std::vector<std::string> port = {
      "cluster_pattern_and_sample", "fqac", "health", "log", "metric", "signal"};
  auto input = [](std::string type, std::string sub, std::string out, std::string release,
                  std::string visibility, bool once = false) {
    // The incoming list is left out and so stays empty: an input row that named an incoming type
    // could not match.
    Row r{.type = type, .category = "input", .subcategories = {sub}, .out = {out}};
    r.release = release;
    r.visibility = visibility;
    r.at_most_once = once;
    return r;
  };
  auto proc = [](std::string type, std::vector<std::string> sub, std::vector<std::string> in,
                 std::vector<std::string> out, std::vector<Path> paths, std::string release,
                 std::string visibility, bool mutates) {
    Row r{.type = type, .category = "processor", .subcategories = sub, .in = in, .out = out};
    r.paths = std::move(paths);
    r.release = release;
    r.visibility = visibility;
    r.mutates = mutates;
    return r;
  };
  auto output = [](std::string type, std::vector<std::string> sub, std::vector<std::string> in,
                   std::string release, std::string visibility = "") {
    // The outgoing list stays empty, as outputs end a pipeline.
    Row r{.type = type, .category = "output", .subcategories = sub, .in = in};
    r.release = release;
    r.visibility = visibility;
    return r;
  };
  std::vector<Row> rows = {
      input("file_input", "standard", "log", "beta", ""),
      input("kubernetes_input", "standard", "log", "beta", ""),
      input("demo_input", "standard", "log", "beta", ""),
      input("exec_input", "standard", "log", "beta", ""),
      input("tcp_input", "standard", "log", "beta", ""),
      input("udp_input", "standard", "log", "beta", ""),
      input("http_input", "standard", "log", "beta", ""),
      input("fluentd_input", "standard", "log", "beta", ""),
      input("splunk_hec_input", "standard", "log", "", "hidden"),
      input("k8s_traffic_input", "standard", "metric", "", "hidden"),
      input("docker_input", "standard", "log", "beta", ""),
      input("fq_agent_stats_input", "diagnostics", "metric", "beta", "advanced", true),
      input("fq_system_stats_input", "diagnostics", "metric", "beta", "advanced", true),
      input("fq_container_stats_input", "diagnostics", "metric", "beta", "advanced", true),
      input("fq_pipeline_io_stats_input", "diagnostics", "metric", "beta", "advanced", true),
      input("fq_k8s_metrics_input", "diagnostics", "metric", "beta", "hidden", true),
      input("fq_component_health_input", "diagnostics", "health", "beta", "advanced", true),
      input("fq_node_health_input", "diagnostics", "health", "beta", "advanced", true),
  };
  // Built without the input lambda, which would put exactly one subcategory in the row. It goes
  // last among the inputs, at index 18.
  Row memory{.type = "memory_input", .category = "input", .out = {"log"}};
  memory.release = "experimental";
  memory.visibility = "hidden";
  memory.not_visible = true;
  rows.push_back(memory);

  const std::vector<std::string> log = {"log"};
  // The loop variable is a copy because elements of a braced list are const. These 18 rows and the
  // four hidden ones below make up the 22 processors.
  for (Row r : {
           proc("route", {"filters"}, log, log, {{"unmatched", "success"}}, "experimental", "basic",
                false),
           proc("regex_filter", {"filters", "optimizations"}, log, log, {}, "released", "", false),
           proc("mask", {"filters", "transformations"}, log, log, {}, "released", "", true),
           proc("top_k", {"filters", "optimizations"}, log, log, {}, "experimental", "basic",
                false),
           proc("log_level_detector", {"enrichments"}, log, log, fails, "beta", "advanced", true),
           proc("log_to_metric", {"analytics", "optimizations"}, log, {"metric"}, {}, "released",
                "", false),
           proc("log_to_pattern", {"analytics", "optimizations"}, log,
                {"cluster_pattern_and_sample"}, {}, "beta", "", false),
           proc("split_with_delimiter", {"transformations"}, log, log, {}, "beta", "", false),
           proc("base64_decode", {"transformations"}, log, log, fails, "released", "", true),
           proc("gzip_decompress", {"transformations"}, log, log, fails, "released", "", true),
           proc("enrich", {"enrichments"}, log, log, fails, "beta", "", true),
           proc("extract_json_field", {"transformations"}, log, log, fails, "beta", "advanced",
                true),
           proc("threshold", {"analytics", "optimizations"}, {"metric"}, {"signal"}, {}, "beta", "",
                false),
           proc("source_manipulate", {"transformations"}, log, log, fails, "experimental", "basic",
                true),
           proc("opentsdb_parse", {"transformations"}, log, {"metric"}, fails, "experimental",
                "hidden", true),
           proc("ratio", {"analytics", "optimizations"}, log, {"metric"}, {}, "experimental",
                "basic", false),
           proc("log_transform", {}, log, log, {}, "experimental", "basic", true),
           proc("output_transform", {}, {"custom", "log"}, {"custom"}, {}, "experimental", "basic",
                true),
       }) {
    rows.push_back(r);
  }
  const std::vector<std::string> buffered = {"log", "metric", "cluster_pattern_and_sample"};
  for (Row r : {proc("archive_buffered", {}, log, {"archive"}, {}, "beta", "", false),
                proc("item_buffered", {}, buffered, buffered, {}, "beta", "", false),
                proc("incoming_stats_processor", {}, log, log, {}, "beta", "", false),
                proc("observer", {}, every, every, {}, "beta", "", false)}) {
    // Set on the copy, after proc has built it, so the lambda needs no extra parameter for these
    // four rows.
    r.not_visible = true;
    rows.push_back(r);
  }

  Row elastic = output("elastic_output", {"streaming"}, port, "beta");
  // The only row with this flag. Its mutates flag stays false, so MutatesOutgoing must not report
  // a change that the spec declares on its incoming side.
  elastic.mutates_in = true;
  rows.push_back(elastic);
  rows.push_back(output(
      "datadog_output", {"streaming"},
      {"cluster_pattern_and_sample", "health", "heartbeat", "log", "metric", "signal"}, "beta"));
  rows.push_back(output(
      "splunk_output", {"streaming"},
      {"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric"}, "beta"));
  rows.push_back(output(
      "sumologic_output", {"streaming"},
      {"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric", "signal"},
      "beta"));
  rows.push_back(output("openmetrics_output", {"streaming"}, {"metric", "heartbeat"}, "beta"));
  rows.push_back(output("tcp_output", {"streaming"}, port, "", "hidden"));
  rows.push_back(output("http_output", {"streaming"}, port, "", "hidden"));
  rows.push_back(output("fluentd_output", {"streaming"}, port, "experimental", "hidden"));
  for (Row r :
       {output("fq_patterns_output", {"fern quill"}, {"cluster_pattern_and_sample"}, "beta"),
        output("fq_archive_output", {"fern quill"}, log, "beta"),
        output("fq_metrics_output", {"fern quill"}, {"heartbeat", "metric"}, "beta"),
        output("fq_health_output", {"diagnostics", "fern quill"}, {"health"}, "beta",
               "advanced")}) {
    // Of the outputs, only these four are limited to one instance; among the inputs, the
    // diagnostics rows are.
    r.at_most_once = true;
    rows.push_back(r);
  }
  for (std::string type :
       {"s3_output", "gcs_output", "blob_output", "localstorage_output", "minio_output",
        "digitalocean_spaces_output", "ibm_object_storage_output", "zenko_output"}) {
    Row r = output(type, {"archive"}, log, "beta");
    // The public incoming list stays log. Setting the optional here makes the comparison demand
    // the internal list as well, as s3_output shows in LookUps.
    r.internal_in = std::vector<std::string>{"archive"};
    rows.push_back(r);
  }
  for (std::string type : {"slack_output", "teams_output", "webhook_output"}) {
    rows.push_back(output(type, {"trigger"}, {"signal"}, "beta"));
  }
  return rows;
}

// Reduces a live spec to the fields the table holds. A field added to Row must be filled here and
// compared in EveryRowAsPublished, or it goes unchecked.
Row RowOf(const NodeSpec& s) {
  Row r{.type = s.NodeType,
        .category = s.NodeCategory,
        .subcategories = s.NodeSubcategories,
        .in = Names(s.IncomingDataTypes),
        .out = Names(s.OutgoingDataTypes)};
  // Copied only when present, so that an absent list stays nullopt.
  if (s.InternalIncomingDataTypes) r.internal_in = Names(*s.InternalIncomingDataTypes);
  r.paths = s.PredefinedPaths;
  r.release = s.ReleaseStatus;
  r.visibility = s.Config.Visibility;
  r.at_most_once = s.Config.AtMostOnce;
  r.not_visible = s.Config.NotVisible;
  r.mutates = s.MutatesOutgoing();
  // The incoming settings are optional, so they are tested before being read; a spec without them
  // counts as not mutating.
  r.mutates_in = s.DataConfig.Incoming && s.DataConfig.Incoming->DoesMutate;
  return r;
}

TEST(Catalogue, EveryRowAsPublished) {
  const std::vector<Row> want = ExpectedRows();
  const auto specs = NewManager()->GetNodeSpecCollection().Specs;
  // Fatal, because the loop indexes both lists by the size of the table.
  ASSERT_EQ(specs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Row& w = want[i];
    // Adds the node type to each failure message below; without it a mismatch would not show which
    // row it came from.
    SCOPED_TRACE(w.type);
    const Row got = RowOf(specs[i]);
    // The field checks are non-fatal, so one run reports all differences in all rows. If two rows
    // have swapped places, this check fails for both.
    EXPECT_EQ(got.type, w.type);
    EXPECT_EQ(got.category, w.category);
    EXPECT_EQ(got.subcategories, w.subcategories);
    EXPECT_EQ(got.in, w.in);
    EXPECT_EQ(got.out, w.out);
    EXPECT_EQ(got.internal_in, w.internal_in);
    // Row has no field for this list, because no spec in the catalogue may set it.
    EXPECT_FALSE(specs[i].InternalOutgoingDataTypes);
    EXPECT_EQ(got.paths, w.paths);
    EXPECT_EQ(got.release, w.release);
    EXPECT_EQ(got.visibility, w.visibility);
    EXPECT_EQ(got.at_most_once, w.at_most_once);
    EXPECT_EQ(got.not_visible, w.not_visible);
    EXPECT_EQ(got.mutates, w.mutates);
    EXPECT_EQ(got.mutates_in, w.mutates_in);
    // Display strings are not in the table. They are recomputed from the spec's own type lists,
    // which were compared above, so a stored string that no longer fits its types fails here.
    EXPECT_EQ(specs[i].InputDisplayString, DataTypesDisplayString(specs[i].IncomingDataTypes));
    EXPECT_EQ(specs[i].OutputDisplayString, DataTypesDisplayString(specs[i].OutgoingDataTypes));
  }
}

}  // namespace
}  // namespace fq::graph::nodespec
