// The built-in forms of the catalogue's node types, written as tables: one row a field, the
// shared blocks (TLS, stream features, notification content, buffer, archive flushing, path
// prefix, archive encoding) made by the functions below. Every call builds new tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  std::string type;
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
// An output form, with its documentation link when `doc_link`, starting with the integration
// field; from "elastic_output" on they carry no description.
FormBuilder Output(std::string title, std::string_view type, bool doc_link = true,
                   std::string description = {});

}  // namespace fq::graph::nodespec::forms
