/*
 * Builds the editor forms of the processors, as a map from component name to form. ProcessorForms
 * makes the whole map anew on each call: for each component it chains Field calls on a FormBuilder
 * and stores what Done returns. Rows that several forms share stand above it as constants or come
 * from AnomalyRows, so their names and help texts are written once. The forms describe settings
 * and carry marks and example text; nothing here reads or checks a setting's value.
 */
#include "fq/graph/processors/forms.h"

#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::nodespec::forms {

namespace {

// Has to stay above kEnabledStatsRow, which copies it. Objects like these are set up in the order
// they are written in a source file, so a row placed earlier would copy a string that is not built
// yet.
const std::string kEnabledStats = "count, anomalymin";

// The anomaly and reporting settings the log-to-metric and ratio forms share.
std::vector<Row> AnomalyRows() {
  // Builds new rows for each caller: the log_to_metric form, its dimension groups and the ratio
  // form. A default stands both in the placeholder and in the help text, for example "3h" and
  // "Default value is 3h" for retention, so a changed default has to be edited in both places.
  return {
      {.name = "interval",
       .type = "duration",
       .placeholder = "1m",
       .help = "Interval to report metrics. Default value is 1m."},
      {.name = "retention",
       .type = "duration",
       .marks = kAdvanced,
       .placeholder = "3h",
       .help = "Retention for storing reported metrics to calculate anomaly scores. Default "
               "value is 3h."},
      {.name = "anomaly_confidence_period",
       .type = "duration",
       .marks = kHidden,
       .placeholder = "30m",
       .help = "Period for anomaly scores to be not reported. Default value is 30m."},
      {.name = "anomaly_tolerance",
       .type = "double",
       .marks = kHidden,
       .placeholder = "0.01",
       .help = "Tolerance below which a change does not count towards the anomaly score."},
      {.name = "anomaly_coefficient",
       .type = "double",
       .marks = kHidden,
       .placeholder = "10",
       .help = "Coefficient to amplify calculated anomaly scores between [0, 100] range. "
               "Default value is 10."},
      {.name = "skip_empty_intervals",
       .type = "bool",
       .marks = kHidden,
       .help = "Skips empty intervals when rolling so the anomaly scores are calculated based "
               "on history of non-zero intervals. Default value is true."},
      {.name = "only_report_nonzeros",
       .type = "bool",
       .marks = kHidden,
       .help = "Only report non-zero stats. Default value is true."},
  };
}

// Shared by log_to_metric, its dimension groups and ratio. Like the other constant rows it is
// built at program start, so ProcessorForms should not be called while another source file's
// globals are still being set up.
const Row kReportInPrometheus{.name = "enable_reporting_in_prometheus",
                              .type = "bool",
                              .marks = kHidden,
                              .help = "Also serves the metrics on the agent's Prometheus page."};
// Used by log_to_metric and by its dimension groups; the ratio form does without it.
const Row kDimensionsAsAttributes{.name = "dimensions_as_attributes",
                                  .type = "bool",
                                  .marks = kHidden,
                                  .help = "Sends dimensions as attributes of the metric."};
// The placeholder shows the format, names separated by commas, while the help lists the names to
// choose from. A new statistic has to be added to that help text by hand.
const Row kEnabledStatsRow{
    .name = "enabled_stats",
    .type = "[]text",
    .marks = kAdvanced,
    .placeholder = kEnabledStats,
    .help =
        "Statistics to report, among count, sum, avg, min, max, p25, p75, p95, p99, stddev, "
        "anomaly1, anomaly2 and anomalymin (the smaller of the two anomaly scores)."};
// Used by log_to_metric, log_to_pattern, top_k and ratio. The rows of a dimension group leave it
// out.
const Row kGroupBy{.name = "group_by",
                   .type = "[]text",
                   .marks = kHidden,
                   .help = "Fields whose values split the results into groups."};

// Adds the rows in the order given and returns the same builder, so a chain of Field calls can go
// on after it. It takes a non-const reference, which a temporary builder cannot bind to; that is
// why the forms that use it start from a named `b`.
FormBuilder& Rows(FormBuilder& b, const std::vector<Row>& rows) {
  for (const auto& r : rows) b.Field(r);
  return b;
}

}  // namespace

// The keys are the component names, for example "enrich" as in the node type. An assignment to a
// key that is already there replaces the earlier form without notice, so each name should be used
// once. A std::map keeps its keys sorted, so the order of the blocks below does not show in the
// result.
std::map<std::string, Component> ProcessorForms() {
  std::map<std::string, Component> forms;
  // A component without settings still gets an entry: the title and the description alone, with no
  // Field call before Done. The next two forms are built the same way.
  forms["base64_decode"] =
      FormBuilder("Base64 Decoder", "Decodes base64 encoded lines.", false).Done();
  forms["gzip_decompress"] =
      FormBuilder("GZIP Decompressor", "Decompresses gzip compressed lines.", false).Done();
  forms["opentsdb_parse"] =
      FormBuilder("OpenTSDB Parser", "Parses OpenTSDB put lines into metrics.", false).Done();
  // The pattern is the one required row. The default field name stands in the placeholder and
  // again in the help text of field_name, so the two have to change together. The fallback covers
  // lines without a match: with "info" there, a line the pattern misses gets the level "info".
  forms["log_level_detector"] =
      FormBuilder("Log Level Detector", "Finds the level of each line.", false)
          .WithDocLink("log_level_detector")
          .Field({.name = "pattern",
                  .type = "regex",
                  .marks = kRequired,
                  .help = "Pattern whose match is the level."})
          .Field({.name = "field_name",
                  .type = "text",
                  .placeholder = "level",
                  .help = "Field the level is written to; the default field name is level."})
          .Field({.name = "fallback_value",
                  .type = "text",
                  .help = "Level of a line the pattern does not match."})
          .Done();

  {
    // The block keeps `b` local, so the ratio form further down can use the same name for its own
    // builder.
    FormBuilder b("Log To Metric", "Turns matching lines into metrics.", false);
    b.WithDocLink("log_to_metric")
        .Field({.name = "pattern",
                .type = "text",
                .marks = kRequired,
                .placeholder = "(?i)error",
                .help = "Pattern of the lines to count; named groups become dimensions."});
    // Rows returns `b`, so the fields chained here land in the same form. The result is the
    // pattern first, then the seven shared rows, then metric_name and the rest.
    // value_adjustment_rules is a list in which each rule names its dimension, since one pattern
    // can capture several numbers.
    Rows(b, AnomalyRows())
        .Field({.name = "metric_name", .type = "text", .help = "Name of the reported metric."})
        .Field(kDimensionsAsAttributes)
        .Field(kReportInPrometheus)
        .Field(kEnabledStatsRow)
        .Field({.name = "value_adjustment_rules",
                .type = "[]ValueAdjustmentRule",
                .marks = kHidden,
                .help = "Expressions that adjust numeric dimensions before they are recorded.",
                .sub = {{.name = "numeric_dimension",
                         .type = "text",
                         .marks = kHidden,
                         .help = "Numeric dimension the rule adjusts."},
                        {.name = "expression",
                         .type = "text",
                         .marks = kHidden,
                         .help = "Expression of the adjusted value."}}})
        .Field(kGroupBy);
    // Collects the rows of one dimension group before the field that holds them is made: two of
    // its own here, seven from AnomalyRows and six from the list below, fifteen in all.
    std::vector<Row> group = {
        {.name = "dimensions", .type = "[]text", .help = "Dimensions of the group."},
        {.name = "numeric_dimension",
         .type = "text",
         .help = "Numeric dimension whose values are recorded."}};
    // The vector returned by the call lives until the loop ends, so the reference is good for each
    // pass; push_back copies the row.
    for (auto& r : AnomalyRows()) group.push_back(r);
    // These follow the anomaly rows. Three are the same constants the outer form uses, so a
    // setting reads alike at both levels. value_adjustment_rule is a single expression here, not a
    // list, because a group has just one numeric dimension for it to adjust.
    for (auto r : std::vector<Row>{{.name = "custom_suffix",
                  .type = "text",
                  .help = "Suffix of the group's metric names."},
                                   kDimensionsAsAttributes,
                                   kReportInPrometheus,
                                   kEnabledStatsRow,
                                   {.name = "value_adjustment_rule",
                                   .type = "text",
                                   .marks = kHidden,
                                   .help = "Expression that adjusts the numeric dimension."},
                                   {.name = "histogram_limit",
                                   .type = "int",
                                   .marks = kAdvanced,
                                   .help = "Most histograms the group keeps."}}) {
      group.push_back(r);
    }
    // `sub` takes a copy of `group`, so the vector has to be complete by now; a row pushed after
    // this line would not reach the form.
    b.Field({.name = "dimension_groups",
             .type = "[]DimensionGroup",
             .marks = kAdvanced,
             .help = "Groups of dimensions reported as metrics of their own.",
             .sub = group});
    forms["log_to_metric"] = b.Done();
  }

  // This form does not use AnomalyRows: its interval is called reporting_frequency and its
  // placeholder is 3m, not 1m. No row is marked required. The two limits marked kAdvanced bound
  // different things, retire_period how long an unseen pattern is kept and throttle_limit_per_sec
  // how many lines are clustered.
  forms["log_to_pattern"] = FormBuilder("Log To Pattern", "Clusters lines into patterns.", false)
                                .WithDocLink("log_to_pattern")
                                .Field({.name = "num_of_clusters",
                                        .type = "int",
                                        .placeholder = "15",
                                        .help = "Patterns reported each interval."})
                                .Field({.name = "samples_per_cluster",
                                        .type = "int",
                                        .placeholder = "1",
                                        .help = "Sample lines reported with each pattern."})
                                .Field({.name = "reporting_frequency",
                                        .type = "duration",
                                        .placeholder = "3m",
                                        .help = "Interval to report patterns."})
                                .Field({.name = "retire_period",
                                        .type = "duration",
                                        .marks = kAdvanced,
                                        .placeholder = "10m",
                                        .help = "Time after which an unseen pattern is dropped."})
                                .Field({.name = "throttle_limit_per_sec",
                                        .type = "int",
                                        .marks = kAdvanced,
                                        .placeholder = "200",
                                        .help = "Most lines clustered per second."})
                                .Field(kGroupBy)
                                .Done();
  // negate turns the choice around. With the placeholder's pattern debug|DEBUG, a line that
  // contains "DEBUG" is kept; with negate set that line is dropped and one with neither word is
  // kept. The pattern is required either way.
  forms["regex_filter"] =
      FormBuilder("Regex Filter", "Keeps the lines that match a pattern.", false)
          .WithDocLink("regex_filter")
          .Field({.name = "pattern",
                  .type = "regex",
                  .marks = kRequired,
                  .placeholder = "debug|DEBUG",
                  .help = "Pattern of the lines to keep."})
          .Field({.name = "negate",
                  .type = "bool",
                  .help = "Keeps the lines that do not match instead."})
          .Done();
  // The text to mask can come from `pattern` or from a built-in `predefined_pattern`, and neither
  // row is marked required. Marks are joined with |, so one row can carry several, such as hidden
  // and single select. capture_group_masks works on parts of a match: for password:\s*(?P<pw>\w+)
  // with the group "pw" and the mask "REDACTED", the word after the colon is replaced and
  // "password:" stays.
  forms["mask"] = FormBuilder("Mask Processor", "Masks what matches a pattern.", false)
                      .WithDocLink("mask")
                      .Field({.name = "pattern",
                              .type = "regex",
                              .marks = kInSample,
                              .placeholder = R"(password:\s*\w+)",
                              .help = "Pattern of the text to mask."})
                      .Field({.name = "predefined_pattern",
                              .type = "anyOption",
                              .marks = kHidden | kSingleSelect,
                              .help = "Built-in pattern to mask.",
                              .options = {"credit_card", "us_phone_dash"}})
                      .Field({.name = "mask",
                              .type = "text",
                              .placeholder = "****",
                              .help = "Text that replaces the match."})
                      .Field({.name = "capture_group_masks",
                              .type = "[]CaptureGroupMask",
                              .marks = kHidden | kInSample,
                              .help = "Masks of the pattern's named groups.",
                              .sub = {{.name = "capture_group",
                                       .type = "text",
                                       .marks = kHidden | kInSample,
                                       .placeholder = "pw",
                                       .help = "Named group to mask."},
                                      {.name = "mask",
                                       .type = "text",
                                       .marks = kHidden | kInSample,
                                       .placeholder = "REDACTED",
                                       .help = "Text that replaces the group."}}})
                      .Done();
  // The placeholder is a raw string, so its backslashes and quotes stand as typed. Such a string
  // ends at the first closing parenthesis followed by a quote, so an edited pattern must not
  // contain that pair. On an access line whose request part is "GET /a HTTP/1.1" 200, the named
  // groups give the method GET, the path /a and the code 200, and these values are joined into the
  // record key. The last separator option is the word tab, not the character.
  forms["top_k"] =
      FormBuilder("Top-k Processor", "Reports the most frequent records.", false)
          .WithDocLink("top_k")
          .Field(
              {.name = "pattern",
               .type = "regex",
               .marks = kInSample,
               .placeholder =
                   R"((?P<ip>\d+\.\d+\.\d+\.\d+) - \S+ "(?P<method>\w+) (?P<path>\S+) [^"]*" (?P<code>\d+))",
               .help = "Pattern whose named groups make the record key."})
          .Field({.name = "interval",
                  .type = "duration",
                  .placeholder = "1m",
                  .help = "Interval to report the table."})
          .Field({.name = "k",
                  .type = "int",
                  .placeholder = "10",
                  .help = "Records reported each interval."})
          .Field({.name = "lower_limit",
                  .type = "int",
                  .placeholder = "1",
                  .help = "Fewest occurrences of a reported record."})
          .Field({.name = "separator",
                  .type = "anyOption",
                  .help = "Separator is used to combine the named group values together to form "
                          "a record key. Default is comma ','",
                  .options = {",", ";", ".", "|", "tab"}})
          .Field(kGroupBy)
          .Field({.name = "exclude_capture_names",
                  .type = "bool",
                  .marks = kHidden,
                  .help = "Leaves the group names out of the record key."})
          .Done();
  // The delimiter is required, as the form names no default for it; the comma is placeholder text.
  // With a comma the line "a,b" is split into "a" and "b".
  forms["split_with_delimiter"] =
      FormBuilder("Split With Delimiter", "Splits lines at a delimiter.", false)
          .Field({.name = "delimiter",
                  .type = "text",
                  .marks = kRequired,
                  .placeholder = ",",
                  .help = "Text lines are split at."})
          .Done();
  // The order of the paths matters once exit_if_matched is used. If an item meets the conditions
  // of both the first and the second path, it goes out on both; with exit_if_matched set on the
  // first, it goes out on that one alone. Each path needs a name and a condition, while the list
  // itself carries no required mark.
  forms["route"] =
      FormBuilder("Route", "Sends items on the paths whose condition they meet.", false)
          .Field({.name = "paths",
                  .type = "[]Path",
                  .marks = kNoVisibility,
                  .help = "Paths and their conditions.",
                  .sub = {{.name = "path",
                           .type = "text",
                           .marks = kRequired,
                           .help = "Name of the path."},
                          {.name = "condition",
                           .type = "expression",
                           .marks = kRequired,
                           .help = "Condition of the items sent on the path."},
                          {.name = "exit_if_matched",
                           .type = "bool",
                           .help = "Stops at the first path whose condition holds."}}})
          .Done();
  // keep_log_if_failed decides what happens to a line whose field cannot be read, for example one
  // that is not JSON: set, the line is kept as the help text says.
  forms["extract_json_field"] =
      FormBuilder("Extract JSON Field", "Replaces lines with one field of their JSON.", false)
          .Field({.name = "field_path",
                  .type = "text",
                  .marks = kRequired,
                  .help = "Path of the field."})
          .Field({.name = "keep_log_if_failed",
                  .type = "bool",
                  .help = "Keeps a line whose field cannot be read."})
          .Done();
  // filter and condition are separate expressions and both are required: the first picks the
  // metrics, the second is what they are checked against. consecutive asks for a run: with 3, two
  // checks that hold followed by one that does not raise no signal.
  forms["threshold"] =
      FormBuilder("Threshold", "Raises a signal when metrics cross a condition.", false)
          .Field({.name = "filter",
                  .type = "expression",
                  .marks = kRequired,
                  .help = "Metrics the threshold checks."})
          .Field({.name = "condition",
                  .type = "expression",
                  .marks = kRequired,
                  .help = "Condition that raises the signal."})
          .Field({.name = "consecutive",
                  .type = "int",
                  .marks = kHidden,
                  .help = "Times in a row the condition must hold."})
          .Done();
  // The enrich node type builds a form of its own in EnrichForm, with the same row names, order
  // numbers and help texts. The two are written separately, so a row added or reworded here has to
  // be changed there as well. `order` counts from 1 within each level, so field_mappings and
  // field_name both have 1.
  forms["enrich"] =
      FormBuilder("Enrichment", "Adds fields to items.", false)
          .WithDocLink("enrich")
          .Field(
              {.name = "field_mappings",
               .type = "[]FieldMapping",
               .help = "Fields to add and their values.",
               .order = 1,
               .sub = {{.name = "field_name", .type = "text", .help = "Field to add.", .order = 1},
                       {.name = "value",
                        .type = "expression",
                        .help = "Expression of the field's value.",
                        .order = 2},
                       {.name = "override_if_exists",
                        .type = "bool",
                        .help = "Replaces a field that exists.",
                        .order = 3},
                       {.name = "value_hint",
                        .type = "hidden",
                        .marks = kNoVisibility,
                        .help = "Hint of the value for editors.",
                        .order = 4}}})
          .Done();
  // The source type is picked from a fixed list of five, and the single-select mark limits it to
  // one. The overrides then set single source fields by expression. In the placeholder
  // json(item._raw).file.path, the raw line is parsed as JSON: the line {"file":{"path":"/a"}}
  // gives "/a".
  forms["source_manipulate"] =
      FormBuilder("Manipulate Source", "Changes the source items are counted under.", false)
          .Field({.name = "target_source_type",
                  .type = "option",
                  .marks = kRequired | kInSample | kSingleSelect,
                  .help = "Kind of the source items get.",
                  .options = {"custom", "docker", "ecs", "file", "k8s"}})
          .Field({.name = "source_field_overrides",
                  .type = "[]SourceFieldOverride",
                  .marks = kRequired | kHidden | kInSample,
                  .help = "Source fields and the expressions of their values.",
                  .sub = {{.name = "field",
                           .type = "text",
                           .marks = kHidden | kInSample,
                           .placeholder = "file_path",
                           .help = "Source field to set."},
                          {.name = "expression",
                           .type = "expression",
                           .marks = kHidden | kInSample,
                           .placeholder = "json(item._raw).file.path",
                           .help = "Expression of the field's value."}}})
          .Done();
  {
    // The two patterns are separate and both are required, so a line that matches neither belongs
    // to neither side of the ratio. The builder is named because Rows needs one that outlives a
    // single expression.
    FormBuilder b("Ratio", "Reports the ratio of failure to success lines.", false);
    b.Field({.name = "failure_pattern",
             .type = "text",
             .marks = kRequired,
             .placeholder = "(?i)fail(ed|ure)",
             .help = "Pattern of the failure lines."})
        .Field({.name = "success_pattern",
                .type = "text",
                .marks = kRequired,
                .placeholder = "(?i)success",
                .help = "Pattern of the success lines."});
    // Takes the shared rows between the patterns and the name of the metric. The form has no
    // enabled_stats and no dimension rows, which the log_to_metric form does have.
    Rows(b, AnomalyRows())
        .Field({.name = "metric_name", .type = "text", .help = "Name of the reported metric."})
        .Field(kReportInPrometheus)
        .Field(kGroupBy);
    // Comes after the last Field call, so that the stored form has all the rows.
    forms["ratio"] = b.Done();
  }
  // Holds a single change, with its three settings at the top level; the log_transform form below
  // has the same three as the rows of a list. The value is not marked required, though the path
  // and the operation are. The operation is free text, so the form itself does not limit it to
  // known names.
  forms["output_transform"] =
      FormBuilder("Output Transform", "Changes a field of the records sent out.", false)
          .Field({.name = "field_path",
                  .type = "text",
                  .marks = kRequired,
                  .placeholder = "_fq.host",
                  .help = "Path of the field."})
          .Field({.name = "operation",
                  .type = "text",
                  .marks = kRequired,
                  .placeholder = "upsert",
                  .help = "What is done to the field."})
          .Field({.name = "value",
                  .type = "text",
                  .placeholder = "item.host",
                  .help = "Expression of the field's value."})
          .Done();
  // The changes are applied in the order of the list, so a later one can build on a field that an
  // earlier one has set. Each entry needs a path and an operation; the dot in the placeholder
  // fieldA.nestedField1 steps into a nested field.
  forms["log_transform"] = FormBuilder("Log Transform", "Changes fields of log items.", false)
                               .WithDocLink("log_transform")
                               .Field({.name = "transformations",
                                       .type = "[]Transformation",
                                       .help = "Changes, in order.",
                                       .sub = {{.name = "field_path",
                                                .type = "text",
                                                .marks = kRequired,
                                                .placeholder = "fieldA.nestedField1",
                                                .help = "Path of the field."},
                                               {.name = "operation",
                                                .type = "text",
                                                .marks = kRequired,
                                                .placeholder = "upsert",
                                                .help = "What is done to the field."},
                                               {.name = "value",
                                                .type = "text",
                                                .placeholder = "item._fq.host",
                                                .help = "Expression of the field's value."}}})
                               .Done();
  // The one setting is marked hidden and not required.
  forms["observer"] = FormBuilder("Observer", "Publishes the items it sees to the agent.", false)
                          .Field({.name = "observation_path",
                                  .type = "text",
                                  .marks = kHidden,
                                  .help = "Path of the observed value."})
                          .Done();
  return forms;
}

}  // namespace fq::graph::nodespec::forms
