// The texts of the workflow (v2) pages that the records do not hold: what each key does, its
// default and the values it takes (workflow_texts.cpp), and the example entries from which the
// generator finds, by loading, the keys each kind of entry needs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fq/codec/record.h"

namespace fq::docs {

struct WorkflowKey {
  std::string what;
  std::string def = {};       // as the page shows it ("`5s`", words); "" for none
  std::string required = {};  // "yes", or words ("for `type: kafka`"); "" when loading decides
  std::string allowed = {};   // the values it takes, as the page shows them
};

// "<record type>.<key>", or "*.<key>" for a key that means the same in every record.
const std::map<std::string, WorkflowKey>& WorkflowKeyTexts();

// A document that loads, holding one entry of a kind (its first entry in the section, the
// entry's keys at `key_column`), for the generator to find the keys the entry needs.
struct WorkflowExample {
  std::string document;
  size_t key_column = 0;
};
// The example of a section ("inputs.kafkas[]", "outputs.streams[].kafka"); nullptr when none.
const WorkflowExample* ExampleOf(const std::string& section);
// The sections that have an example.
std::vector<std::string> WorkflowExampleSections();
// The keys of the example's entry that the document does not load without.
std::set<std::string> RequiredKeys(const WorkflowExample& example);

// The table of a record's keys (Key, Kind, Default, Required, What it does), `required` the keys
// loading shows it needs.
std::string WorkflowKeysTable(const codec::RecordBase& record,
                              const std::set<std::string>& required);

// The pages of the inputs and streams of the workflow generation that the README names:
// "docs/workflow/<kind>.md".
std::map<std::string, std::string> WorkflowKindPages();

// The "<record type>.<key>" of the keys the page shows without an entry in the texts.
std::vector<std::string> UndocumentedWorkflowKeys();

}  // namespace fq::docs
