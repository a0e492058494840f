// The built-in forms of the catalogue's node types, written as tables: one row a field, the
// shared blocks (TLS, stream features, notification content, buffer, archive flushing, path
// prefix, archive encoding) made by the functions below. Every call builds new tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/codec/record.h"
#include "fq/graph/nodespec/form.h"

namespace fq::graph::nodespec::forms {

// The forms of this build's node types by node type: 18, 19 and 23.
std::map<std::string, Component> GetInputConfigs();
std::map<std::string, Component> GetProcessorConfigs();
std::map<std::string, Component> GetOutputConfigs();

// The `tls` field at `order` with its nine ordered sub-fields, as a list to append.
std::vector<Feature> GetTLSConfigTemplate(int order);
// The `features` field of a stream type; a type without features is warned about ("Stream %q
// has no features defined") and yields empty lists.
Feature GetStreamFeatures(std::string_view stream_type);
// The `notify_content` field at `order`.
Feature GetNotifyContent(int order);

// ---- what the tables are written in --------------------------------------------------------

enum Mark : unsigned {
  kRequired = 1u << 0,
  kAdvanced = 1u << 1,
  kHidden = 1u << 2,
  kIntegrationStatic = 1u << 3,
  kInSample = 1u << 4,
  kSingleSelect = 1u << 5,
  kNoVisibility = 1u << 6,  // neither basic nor another visibility
  kNoOrder = 1u << 7,       // in a form whose fields are otherwise ordered by position
};

struct Row {
  std::string name;
  std::string type = {};  // from the settings record's value kind when empty (RecordRows)
  unsigned marks = 0;
  std::string placeholder = {};
  std::string help = {};
  std::vector<std::string> options = {};
  int order = 0;  // 0: by position in an ordered form, none in a processor form
  std::vector<Row> sub = {};
  std::string title = {};  // the key's words capitalised when empty
};

// A form assembled field by field. In an ordered form (inputs, outputs) a row without an order
// of its own takes its position, counting every field added before it.
class FormBuilder {
 public:
  FormBuilder(std::string title, std::string description, bool ordered);
  FormBuilder& Field(const Row& row);
  FormBuilder& Add(Feature field);
  FormBuilder& Add(std::vector<Feature> fields);
  FormBuilder& WithDocLink(std::string_view type);
  Component Done() { return std::move(form_); }

 private:
  Component form_;
  bool ordered_;
};

// The rows of the keys of a settings record, in the record's order (inline records' keys where
// they sit), each completed from the note of the same name: its marks, placeholder, help,
// options, order and sub-rows. A note without a type takes its key's value kind: "text", "bool",
// "int", "double" or "duration"; a key of another kind (a list, a map, a record) needs a note
// with its type. A key without a note, a note naming no key, or a key left without a type is a
// faulty form: the agent stops naming the record and the key, as it does for a record whose keys
// collide.
std::vector<Row> RecordRows(const codec::RecordBase& record, std::vector<Row> notes);
template <codec::Described T>
std::vector<Row> RowsOf(std::vector<Row> notes) {
  return RecordRows(codec::DescriptorOf<T>(), std::move(notes));
}

// A row as a field; `order` 0 leaves it without one.
Feature MakeField(const Row& row, int order);

// The shared blocks.
Feature PortField(int order);
std::vector<Feature> BufferBlock(int first_order);
std::vector<Feature> ArchiveFlushBlock(int first_order);
Feature PathPrefixBlock(int order);
Row EncodingRow();
Row CompressionRow();
Feature IntegrationField();

// The blocks of the output forms.
extern const Row kNativeCompression;
extern const Row kLegacyFormatting;
extern const Row kCustomTags;
extern const Row kEncoder;
// A field the integration fills in: `placeholder` its example, `more` further marks.
Row Static(std::string name, std::string type, std::string placeholder, unsigned more = 0);
Row Plain(std::string name, std::string type, unsigned marks = 0, std::string placeholder = {});
// The blocks of the processor forms: the anomaly and reporting rows the log-to-metric and ratio
// forms share, the rows their metrics are reported with, and the grouping row.
std::vector<Row> AnomalyRows();
extern const Row kReportInPrometheus;
extern const Row kDimensionsAsAttributes;
extern const Row kEnabledStatsRow;
extern const Row kGroupBy;
// Adds `rows` to `b` in order.
FormBuilder& Rows(FormBuilder& b, const std::vector<Row>& rows);

// The blocks of the input forms: multi-line records, cursors, listeners, ingestion times and
// report intervals.
extern const Row kLinePattern;
extern const Row kAutoDetect;
extern const Row kBoostStacktrace;
extern const Row kPersistCursor;
extern const Row kListen;
extern const Row kReadTimeout;
extern const Row kReadSize;
// The forward protocol's: a message is read whole, whatever the size.
extern const Row kForwardReadSize;
extern const Row kIngestionTime;
extern const Row kSkipIngestionTime;
extern const Row kReportInterval;
// `row` with `marks` in place of its own.
Row Marked(Row row, unsigned marks);

// An output form, with its documentation link when `doc_link`, starting with the integration
// field; from "elastic_output" on they carry no description.
FormBuilder Output(std::string title, std::string_view type, bool doc_link = true,
                   std::string description = {});

}  // namespace fq::graph::nodespec::forms
