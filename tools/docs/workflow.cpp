// The workflow (v2) document reference: the prose of each section written here, the keys of
// each section taken from the records the document is decoded with (config/v2), so a key that
// is added, renamed or dropped changes the page.
#include <set>
#include <string>
#include <vector>

#include "fq/codec/record.h"
#include "fq/config/v2/config.h"
#include "fq/workflow/adaptor/outputs.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"
#include "tools/docs/workflow_texts.h"

namespace fq::docs {
namespace {

using codec::FieldKind;
using codec::RecordBase;
namespace v2 = config::v2;

// The pointers taken from this reference are stored in the Kind lists, and KeyRows compares
// records by address. Both rely on DescriptorOf giving the same lasting object for a type on every
// call.
template <class T>
const RecordBase& Rec() {
  return codec::DescriptorOf<T>();
}

// The keys without an entry in the texts, found while the page is made.
std::vector<std::string>& Missing() {
  // Filled by TextOf whenever a table is made, for whichever page, and emptied by
  // UndocumentedWorkflowKeys alone. It has no lock, so tables must not be made on two threads at
  // once.
  static std::vector<std::string> missing;
  return missing;
}

// The entry of a key: the record's own ("InputFile.path"), else the one every record shares
// ("*.labels").
// A destination's settings record takes its keys from the destination entry's.
const WorkflowKey* TextOf(const RecordBase& r, const std::string& key) {
  // The most specific entry is tried first, so a record can have its own words for a key that "*"
  // covers for the others.
  const auto& texts = WorkflowKeyTexts();
  if (auto it = texts.find(std::string(r.type_name()) + "." + key); it != texts.end()) {
    return &it->second;
  }
  // Tried before "*": a stream's settings record on its own page then shows the same words as the
  // destination table of the workflow page.
  if (r.type_name().ends_with("Settings")) {
    if (auto it = texts.find("Destination." + key); it != texts.end()) return &it->second;
  }
  if (auto it = texts.find("*." + key); it != texts.end()) return &it->second;
  // The name is made of the record's type and the key, not of the path on the page, so it is the
  // very key to add to the texts. A record listed in several tables puts it here several times.
  Missing().push_back(std::string(r.type_name()) + "." + key);
  return nullptr;
}

// The YAML keys of a record, the keys of its inline records among them and those of its nested
// sections as "a.b" ("a[].b" in the entries of a list). `required`: the keys that loading shows
// a section cannot do without.
// Sections many entries share, listed once under "Shared sections" and named where they occur.
bool Shared(const RecordBase* r) {
  // KeyRows passes on what NestedRecord returns, which is null for a field that leads to no
  // record.
  if (r == nullptr) return false;
  // The names must match the records' type names exactly; a record whose name no longer matches is
  // written out in full wherever it occurs. A name added here also needs its table under "Shared
  // sections" in WorkflowPage, since KeyRows then prints only a link to it.
  const std::string_view n = r->type_name();
  return n == "Enrichments" || n == "SourceDetection" || n == "LateArrivalHandling" || n == "TLS" ||
         n == "SASL";
}

// Where the shared sections are, from the workflow page and from the pages beside it.
thread_local std::string shared_link = "#shared-sections";

// How far the rows go into the records a key leads to.
enum class Depth { kNone, kSections, kAll };

// Appends one row per YAML key of `r`, each followed by the rows of the record it leads to as far
// as `nested` allows. `required` holds the bare keys of `r` itself, without `prefix`. The text of
// each row comes from TextOf, which notes the keys that have none.
void KeyRows(const RecordBase& r, const std::string& prefix, Depth nested,
             const std::set<std::string>& required, std::string& out) {
  for (const auto& f : r.fields()) {
    if (f.inline_record) {
      // Inline keys belong to the same YAML mapping as their holder's, so the prefix and the
      // required keys apply to them unchanged.
      KeyRows(*f.inline_record(), prefix, nested, required, out);
      continue;
    }
    // Keys that YAML does not read, or that are flagged as never written, get no row. The test
    // stands before TextOf so that they are not noted as missing either.
    if (!f.ReadIn(codec::Format::kYaml) || (f.flags & codec::kNeverWrite)) continue;
    const WorkflowKey* text = TextOf(r, f.yaml_key);
    const std::string key = prefix + f.yaml_key;
    // Either source is enough: the required keys handed in, or a "yes" in the key's text.
    const bool needed = required.contains(f.yaml_key) || (text && text->required == "yes");
    std::string def = text && !text->def.empty() ? text->def : std::string();
    // A default from the texts goes in as written, so it carries its own code marks. Without one,
    // an optional bool shows "`false`" and another optional key "none"; a required key keeps an
    // empty cell, as no default applies to it.
    if (def.empty() && !needed) def = f.kind == FieldKind::kBool ? "`false`" : "none";
    std::string what = text ? text->what : std::string("Undocumented.");
    const RecordBase* held = NestedRecord(f);
    // A record that holds itself is not treated as shared at that field, so its own table does not
    // send the reader back to the same place.
    const bool shared = Shared(held) && &r != held;
    if (shared && nested != Depth::kNone)
      what += " Its keys: [shared sections](" + shared_link + ").";
    if (text && !text->allowed.empty()) what += " One of " + text->allowed + ".";
    // The column holds "yes", or whatever else the key's text says about when it is needed, or
    // nothing.
    std::string req = needed ? "yes" : (text && text->required != "yes" ? text->required : "");
    out += "| " + Code(key) + " | " + KindText(f) + ((f.flags & codec::kSecret) ? ", secret" : "") +
           " | " + def + " | " + req + " | " + Cell(what) + " |\n";
    const bool list = f.kind == FieldKind::kList;
    // kAll follows sections and lists, kSections follows sections but leaves a list at its own
    // row, and kNone follows neither. With kSections and the prefix "inputs.", the list `files`
    // gives the single row "inputs.files".
    const RecordBase* inner =
        nested == Depth::kAll || (nested == Depth::kSections && !list) ? held : nullptr;
    // The link added above stands in for the rows; writing both would repeat the shared keys under
    // each entry that holds them.
    if (shared) inner = nullptr;
    // Stops the recursion at a record that directly holds itself. A loop through a second record
    // is not caught by this test.
    if (inner != nullptr && inner != &r) {
      // The required keys are not passed down: they name keys of the outer record, and a nested
      // key that happens to share a name would be marked as required too. Nested keys rely on
      // their texts for that column.
      KeyRows(*inner, key + (f.kind == FieldKind::kList ? "[]." : "."), nested, {}, out);
    }
  }
}

// With `nested`, the keys of nested sections too.
std::string Keys(const RecordBase& r, const std::string& prefix = "", Depth nested = Depth::kAll,
                 const std::set<std::string>& required = {}) {
  // The five columns must match the cells KeyRows writes. The blank line added behind the rows
  // closes the table, so callers can go straight on with a heading.
  std::string out = "| Key | Kind | Default | Required | What it does |\n|---|---|---|---|---|\n";
  KeyRows(r, prefix, nested, required, out);
  return out + "\n";
}

// One entry kind of a section. `key` is both the end of the heading and the end of the name its
// example is found by, and a list's key carries "[]". `record` points to a descriptor that is not
// owned here.
struct Kind {
  std::string key;
  const RecordBase* record;
  std::string what;
};

// Writes one part per kind in the order given: heading, sentence, example if there is one, key
// table.
std::string Kinds(const std::string& section, const std::vector<Kind>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    // For the section "inputs" and the key "files[]" the example is looked up as "inputs.files[]".
    // A kind without one gets no YAML block.
    const WorkflowExample* example = ExampleOf(section + "." + k.key);
    // Without an example the set is empty, and the Required column then rests on the key texts
    // alone.
    const std::set<std::string> required =
        example ? RequiredKeys(*example) : std::set<std::string>{};
    out += "### `" + section + "." + k.key + "`\n\n" + k.what + "\n\n";
    // The document's text must end with a newline, or the closing fence would not stand on a line
    // of its own.
    if (example) out += "```yaml\n" + example->document + "```\n\n";
    // The prefix is empty because the heading already says where the entry stands: the keys read
    // as they are written inside it.
    out += Keys(*k.record, "", Depth::kAll, required);
  }
  return out;
}

}  // namespace

std::string WorkflowKeysTable(const codec::RecordBase& record,
                              const std::set<std::string>& required) {
  // KeyRows reads the link from this variable. The callers' pages lie in docs/workflow, one folder
  // below workflow.md, so the bare anchor would point into the wrong page. It is set back before
  // returning because WorkflowPage needs the anchor alone.
  shared_link = "../workflow.md#shared-sections";
  std::string out = Keys(record, "", Depth::kAll, required);
  shared_link = "#shared-sections";
  return out;
}

// The workflow generation's stream types, as the destinations register them.
std::string TypeList(const std::set<std::string, std::less<>>& types) {
  // The set's order is kept, so the types come out sorted and the page does not change from run to
  // run.
  return CodeList(std::vector<std::string>(types.begin(), types.end()), ", ");
}

// Makes the whole page only for what TextOf notes on the way. The list therefore covers the
// records WorkflowPage walks; a key met only on the separate pages of WorkflowKindPages is not in
// it.
std::vector<std::string> UndocumentedWorkflowKeys() {
  // Tables made earlier in the same process may have left names behind.
  Missing().clear();
  (void)WorkflowPage();
  // Removes the repeats that a record listed in several tables causes, and sorts the names.
  std::set<std::string> unique(Missing().begin(), Missing().end());
  return {unique.begin(), unique.end()};
}

// Builds the page from top to bottom, prose and tables in turn. The links "#shared-sections" and
// "#templating" depend on the wording of those two headings, so a changed heading needs its links
// changed as well.
std::string WorkflowPage() {
  std::string out = GeneratedBanner("the workflow document's records (src/fq/config/v2)");
  out += R"(# Workflow (v2) documents

A workflow document describes what the agent reads (`inputs`), what it does with it
(`processors`, `filters`, `thresholds`) and where the results go (`outputs`), and joins them in
named `workflows`. A document without `version`, or with `version: v2`, is a workflow
document; the graph (v3) documents of the [node pages](nodes/index.md) are the other
generation.

Decoding is strict: an unknown key, a key given twice or a value of the wrong kind refuses the
whole document, naming the line, and the document that ran before stays in force. The whole
text is a template first (see [Templating](#templating)).

```yaml
version: v2
agent_settings:
  tag: shop
inputs:
  files:
    - labels: app
      path: /var/log/shop/*.log
filters:
  - name: errors_only
    type: regex
    pattern: (?i)error
processors:
  regexes:
    - name: errors
      pattern: (?i)error
      interval: 1m
outputs:
  streams:
    - name: receiver
      type: fqport
      host: 127.0.0.1
      port: 4555
workflows:
  shop:
    input_labels: [app]
    filters: [errors_only]
    processors: [errors]
    destinations: [receiver]
```

The tables below list every key each section takes, as the agent decodes it; a key `a.b` is
the key `b` of the section `a`.

## The document

)";
  // One row per top-level section and nothing below it, since the sections have their own tables
  // further down.
  out += Keys(Rec<v2::Config>(), "", Depth::kNone);
  out += R"(## Workflows

`workflows` maps a workflow's name to what it joins: the inputs whose labels it names, the
filters, processors and thresholds it runs, in order, and the destinations (streams, archives
and triggers, by `name`) that receive the results. A workflow may expire (`expires_in`, a time
such as `2024-03-01T12:00:00.000Z`), run only on some hosts (`enabled_hosts`, compared without
regard to case) or only on the cluster agent. `FQ_WORKFLOWS` and `FQ_WORKFLOW_PREFIXES`
([environment](environment.md)) pick the workflows an agent runs.

)";
  // `workflows` is a map, so the placeholder `<name>` stands in the path where a list would have
  // "[]".
  out += Keys(Rec<v2::WorkflowConfig>(), "workflows.<name>.");
  out += R"(## Inputs

`inputs` holds one list per kind of source; each entry carries `labels`, by which workflows
pick it. The statistics and health inputs are single sections. The queue and cloud inputs have
pages of their own too: [Kafka](workflow/input-kafka.md), [NATS](workflow/input-nats.md),
[OTLP](workflow/input-otlp.md), [Pub/Sub](workflow/input-pubsub.md),
[S3 through SQS](workflow/input-s3-sqs.md), [CloudWatch Logs](workflow/input-cloudwatch.md),
[Event Hubs](workflow/input-eventhubs.md).

)";
  // The sections that are not lists are written out here, because they get no part of their own
  // below. The lists keep one row each, and Kinds gives their keys.
  out += Keys(Rec<v2::Inputs>(), "inputs.", Depth::kSections);
  // A list added to the inputs record appears in the table above by itself, but gets its heading,
  // example and keys only through a line here.
  out += Kinds(
      "inputs",
      {
          {"files[]", &Rec<v2::InputFile>(), "Tails the files that match `path`."},
          {"ports[]", &Rec<v2::InputPort>(), "Listens for lines over TCP or UDP."},
          {"containers[]", &Rec<v2::DockerContainers>(),
           "Reads the logs of the host's containers."},
          {"kubernetes[]", &Rec<v2::KubernetesPods>(), "Reads the logs of the cluster's pods."},
          {"ecs[]", &Rec<v2::ECSContainers>(), "Reads the logs of ECS tasks' containers."},
          {"execs[]", &Rec<v2::InputExec>(), "Runs a command at an interval and reads its output."},
          {"demos[]", &Rec<v2::InputDemo>(), "Generates sample lines."},
          {"fq_ports[]", &Rec<v2::FQPortCollector>(),
           "Receives records of the agent's own port protocol."},
          {"fluentds[]", &Rec<v2::FluentdInput>(), "Listens for records of the forward protocol."},
          {"otlp[]", &Rec<v2::InputOTLP>(), "Receives OTLP logs, metrics and traces."},
          {"kafkas[]", &Rec<v2::KafkaConsumer>(), "Consumes Kafka topics."},
          {"nats[]", &Rec<v2::NATSConsumer>(), "Consumes NATS subjects."},
          {"pubsubs[]", &Rec<v2::PubSubConsumer>(), "Consumes Google Cloud Pub/Sub subscriptions."},
          {"eventhubs[]", &Rec<v2::EventHubCollector>(), "Consumes Azure Event Hubs."},
          {"s3_sqs[]", &Rec<v2::S3SQS>(), "Reads the S3 objects that an SQS queue announces."},
          {"cloudwatches[]", &Rec<v2::InputCloudwatch>(), "Reads CloudWatch log groups."},
          {"winevents[]", &Rec<v2::WinEvent>(), "Reads Windows event logs."},
      });
  out += R"(## Filters

`filters` is a list of named filters that workflows run, in the order they list them, before
their processors: each keeps (or, negated, drops) the lines that match.

)";
  out += Keys(Rec<v2::Filter>(), "filters[].");
  out += R"(## Processors

`processors` holds the rules, one list per kind, each entry named; a workflow lists the names it
runs. Rules turn lines into metrics (`regexes`, `ratios`, `traces`, `top_ks`,
`anomaly_detectors`), into patterns (`cluster`, one section) or into findings (`security`).

)";
  // Rows only for the kinds themselves: `cluster`, though a single section, has its own part below
  // like the lists.
  out += Keys(Rec<v2::Rule>(), "processors.", Depth::kNone);
  // `cluster` has no "[]" because it is one section, so its example is looked up as
  // "processors.cluster".
  out += Kinds(
      "processors",
      {
          {"regexes[]", &Rec<v2::RegexRule>(),
           "Counts the lines that match `pattern`; named groups become dimensions, "
           "numeric ones values."},
          {"ratios[]", &Rec<v2::RatioRule>(), "Reports the ratio of failure to success lines."},
          {"traces[]", &Rec<v2::TraceRule>(),
           "Measures the time between the start and end lines of one id."},
          {"top_ks[]", &Rec<v2::TopKRule>(), "Reports the most frequent values of named groups."},
          {"cluster", &Rec<v2::ClusterRule>(), "Clusters lines into patterns."},
          {"security[]", &Rec<v2::SecurityRule>(), "Reports lines that match a rule."},
          {"anomaly_detectors[]", &Rec<v2::StatAnomalyRule>(),
           "Scores how far a metric departs from its history."},
      });
  out += R"(## Thresholds

`thresholds` is a list of named conditions on the metrics of the workflow's processors; one
that holds raises an alert, which the workflow's triggers send.

)";
  out += Keys(Rec<v2::AdvancedThreshold>(), "thresholds[].");
  out += R"(## Streams, archives and triggers

`outputs` holds three lists of named destinations: `streams` receive the results as they are
made (metrics, patterns, alerts, lines), `archives` receive the raw lines in files, and
`triggers` receive alerts as notifications. `type` picks the kind; each kind reads the keys it
needs. An archive writes what it holds every `archive_flush_interval` of `agent_settings` (30
minutes unless set), or sooner when `archive_max_byte_limit` is reached.

)";
  out += Keys(Rec<v2::Output>(), "outputs.", Depth::kNone);
  out += "### `outputs.streams[]` and `outputs.archives[]`\n\n";
  // The type names are read from the sets the adaptor returns, so they follow the code. Streams
  // and archives share one table because both are described by the Destination record. No required
  // keys are passed to it, as they differ from type to type.
  out += "A stream's `type` is one of " + TypeList(workflow::adaptor::StreamTypes()) +
         "; an archive's one of " + TypeList(workflow::adaptor::ArchiveTypes()) +
         ". Every type reads the keys it needs of these (the Kafka, Loki, InfluxDB and "
         "OTLP streams have pages of their own: [kafka](workflow/stream-kafka.md), "
         "[loki](workflow/stream-loki.md), [influxdb](workflow/stream-influxdb.md), "
         "[otlp](workflow/stream-otlp.md)); which ones a type requires, the document's "
         "validation says when it loads.\n\n" +
         Keys(Rec<v2::Destination>());
  out += "### `outputs.triggers[]`\n\n" + Keys(Rec<v2::Trigger>());
  out += R"(## Settings

`agent_settings` holds the agent-wide settings. Several of them have an environment variable as
the fall-back when the document leaves them out ([environment](environment.md)); the
document's value wins, except `FQ_TAG_OVERRIDE` over `tag`.
`internal_prom_stats_enabled` puts the agent's statistics on the Prometheus page
(`FQ_PROM_PORT`) and `rule_metrics_prom_stats_enabled` the rule metrics; either one starts the
page ([operations](operations.md)).

)";
  out += Keys(Rec<v2::FQSetting>(), "agent_settings.");
  out += R"(## Shared sections

Entries of several kinds hold these sections; their keys are the same wherever they are.

)";
  // There must be one table here for each name in Shared; the links in the other tables have no
  // other place to lead to.
  out += "### `enrichments`\n\n" + Keys(Rec<v2::Enrichments>(), "enrichments.");
  out += "### `source_detection`\n\n" + Keys(Rec<v2::SourceDetection>(), "source_detection.");
  out += "### `late_arrival_handling`\n\n" +
         Keys(Rec<v2::LateArrivalHandling>(), "late_arrival_handling.");
  out += "### `tls`\n\n" + Keys(Rec<v2::TLS>(), "tls.");
  out += "### `sasl`\n\n" + Keys(Rec<v2::SASL>(), "sasl.");
  // The quotes in this text need no escaping, but a closing parenthesis directly followed by a
  // double quote would end the raw string.
  out += R"(## Templating

Before it is decoded the whole document is a template:

- `{{ Env "NAME" }}` inserts the agent's environment variable `NAME`, and
  `{{ Env "NAME" "default" }}` the default when it is empty. A document that the backend
  serves resolves `Env` from the organisation's variables instead.
- `{{ Param "name" }}` is kept as written for a later expansion, or filled from the parameters
  of an import.
- The references that message templates evaluate later, `{{ .Field }}` and
  `{{ index .Field "key" }}`, come out exactly as written.

An inserted value is not quoted: the decoder sees the expanded text, so quote the template
where the value may hold YAML's special characters:

```yaml
outputs:
  streams:
    - name: receiver
      type: fqport
      host: '{{ Env "RECEIVER_HOST" "127.0.0.1" }}'
      port: 4555
```
)";
  return out;
}

}  // namespace fq::docs
