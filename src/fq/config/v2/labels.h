// Input labels: workflows pick their inputs by the labels the inputs carry, a comma-separated
// "labels" text on every input record.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/config/v2/inputs.h"
#include "fq/config/v2/rules.h"

namespace fq::config::v2 {

// Split at every comma, Unicode white space removed at both ends of each piece; empty pieces
// are kept ("" gives one empty label).
std::vector<std::string> ParseLabels(std::string_view text);

// Every label of every labelled kind. The single records always take part, so the empty label
// is always in the set.
NameSet AllLabels(const Inputs& inputs);

// Label -> the inputs that carry it (copies), log inputs first, then the statistics, health and
// heartbeat records, which are switched on in each of their labels' groups.
std::map<std::string, Inputs> GetInputsMap(const Inputs& inputs);

// Label -> the key of the input kind that carries it, the kind declared later winning. Labels
// are split without trimming.
std::map<std::string, std::string> GetInputLabelsToTypesMap(const Inputs& inputs);

}  // namespace fq::config::v2
