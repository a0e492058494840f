// The form of a node type, as configuration editors show it: a component whose fields name the
// configuration keys a node of that type takes, with their value types, marks, examples,
// options and validations. The agent builds these records and never reads them back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fq/base/regex.h"
#include "fq/base/value.h"

namespace fq::graph::nodespec {

struct Validation {
  std::string Type;  // "min-max", ...
  std::string Regex;
  int64_t Min = 0;
  int64_t Max = 0;
};

// One field of a form; a structured field lists its sub-fields in `Features`.
struct Feature {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string PlaceholderText;
  std::string ValueType;
  std::vector<std::string> OptionList;
  std::vector<std::string> OptionDisplayList;
  std::optional<nodespec::Validation> Validation;
  bool Required = false;
  bool IntegrationStatic = false;
  std::vector<Feature> Features;
  std::string Description;
  std::optional<double> ValueStep;
  int Order = 0;
  bool HideOnIntegrations = false;
  bool NoAutoSelect = false;
  bool Invisible = false;
  std::vector<std::string> ApplicableTypes;
  Value PredefinedValues;
  std::string DocLink;
  bool SingleSelect = false;
  bool IncludeInSample = false;
  std::string FieldVisibility;  // "basic", "advanced", "hidden" or empty
  Value DefaultValue;
};

// The form of one node type.
struct Component {
  std::string Name;
  std::string DisplayName;
  std::vector<Feature> Features;
  std::string ValueType;
  std::string Description;
  int Order = 0;
  bool HideOnIntegrations = false;
  bool Invisible = false;
  bool Internal = false;
  std::string DocLink;
  std::vector<std::vector<std::string>> MutexGroups;
};

// Matches the placeholder words of log patterns.
const Regex& PatternPlaceholderExpression();

}  // namespace fq::graph::nodespec
