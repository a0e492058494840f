/*
 * Maps the catalogue's structs to their serialised keys, with one DescribeRecord overload per
 * type. An overload builds its field table once, in a function-local static, and returns a
 * reference that stays valid for later calls; its pointer argument is unnamed and only picks the
 * overload. The tables nest as the structs do: a Collection holds NodeSpecs, a NodeSpec holds a
 * Config, and a Config may hold a Component. The key strings are the written format, so renaming a
 * key changes that format.
 */
#include "fq/graph/nodespec/records.h"

namespace fq::item {

// Sits in fq::item because argument-dependent lookup on a DataType pointer searches the namespace
// that declares the type. The DataType alias in nodespec does not add nodespec to that search.
const codec::Record<DataType>& DescribeRecord(const DataType*) {
  static const auto r =
      codec::Record<DataType>("DataType").Field("name", "Name", &DataType::Name).Done();
  return r;
}

}  // namespace fq::item

namespace fq::graph::nodespec {

// The expression has no anchors, so it finds a placeholder inside a longer text, angle brackets
// included. Letters match as spelled: "<Date>" is found, "<DATE>" is not.
const Regex& PatternPlaceholderExpression() {
  static const auto re =
      Regex::MustCompile("<DIGITS>|<Date>|<EXECUTABLE>|<UUID>|<PATH>|<NUMBER>|<SQL_QUERY>");
  return *re;
}

const codec::Record<Validation>& DescribeRecord(const Validation*) {
  // A function-local static is initialised once even when the first calls run concurrently, so
  // neither this overload nor the others need a lock.
  static const auto r = codec::Record<Validation>("Validation")
                            .Field("type", "Type", &Validation::Type)
                            .Field("regex", "Regex", &Validation::Regex)
                            .Field("min", "Min", &Validation::Min)
                            .Field("max", "Max", &Validation::Max)
                            .Done();
  return r;
}

// The keys are the member names in snake case, except that "visibility" stands for
// FieldVisibility. A member added to Feature stays out of the serialised form until it gets a row
// here.
const codec::Record<Feature>& DescribeRecord(const Feature*) {
  static const auto r =
      codec::Record<Feature>("Feature")
          .Field("id", "ID", &Feature::ID)
          .Field("name", "Name", &Feature::Name)
          .Field("display_name", "DisplayName", &Feature::DisplayName)
          .Field("placeholder_text", "PlaceholderText", &Feature::PlaceholderText)
          .Field("value_type", "ValueType", &Feature::ValueType)
          .Field("option_list", "OptionList", &Feature::OptionList)
          .Field("option_display_list", "OptionDisplayList", &Feature::OptionDisplayList)
          .Field("validation", "Validation", &Feature::Validation)
          .Field("required", "Required", &Feature::Required)
          .Field("integration_static", "IntegrationStatic", &Feature::IntegrationStatic)
          .Field("features", "Features", &Feature::Features)
          .Field("description", "Description", &Feature::Description)
          .Field("value_step", "ValueStep", &Feature::ValueStep)
          .Field("order", "Order", &Feature::Order)
          .Field("hide_on_integrations", "HideOnIntegrations", &Feature::HideOnIntegrations)
          .Field("no_auto_select", "NoAutoSelect", &Feature::NoAutoSelect)
          .Field("invisible", "Invisible", &Feature::Invisible)
          .Field("applicable_types", "ApplicableTypes", &Feature::ApplicableTypes)
          .Field("predefined_values", "PredefinedValues", &Feature::PredefinedValues)
          .Field("doc_link", "DocLink", &Feature::DocLink)
          .Field("single_select", "SingleSelect", &Feature::SingleSelect)
          .Field("include_in_sample", "IncludeInSample", &Feature::IncludeInSample)
          .Field("visibility", "FieldVisibility", &Feature::FieldVisibility)
          .Field("default_value", "DefaultValue", &Feature::DefaultValue)
          .Done();
  return r;
}

// Shares many keys with Feature, but the two tables are independent: a key added to one has to be
// added to the other by hand if both need it.
const codec::Record<Component>& DescribeRecord(const Component*) {
  static const auto r =
      codec::Record<Component>("Component")
          .Field("name", "Name", &Component::Name)
          .Field("display_name", "DisplayName", &Component::DisplayName)
          .Field("features", "Features", &Component::Features)
          .Field("value_type", "ValueType", &Component::ValueType)
          .Field("description", "Description", &Component::Description)
          .Field("order", "Order", &Component::Order)
          .Field("hide_on_integrations", "HideOnIntegrations", &Component::HideOnIntegrations)
          .Field("invisible", "Invisible", &Component::Invisible)
          .Field("internal", "Internal", &Component::Internal)
          .Field("doc_link", "DocLink", &Component::DocLink)
          .Field("mutex_groups", "MutexGroups", &Component::MutexGroups)
          .Done();
  return r;
}

// Both keys are marked kAlwaysWrite because an empty name is meaningful: the entry of DefaultPaths
// has the name "" and the condition "success", and its name has to appear too.
const codec::Record<Path>& DescribeRecord(const Path*) {
  static const auto r = codec::Record<Path>("Path")
                            .Field("name", "Name", &Path::Name, codec::kAlwaysWrite)
                            .Field("condition", "Condition", &Path::Condition, codec::kAlwaysWrite)
                            .Done();
  return r;
}

const codec::Record<DataConfig>& DescribeRecord(const DataConfig*) {
  static const auto r = codec::Record<DataConfig>("DataConfig")
                            .Field("does_mutate", "DoesMutate", &DataConfig::DoesMutate)
                            .Done();
  return r;
}

// Both sides are optional, so an absent side can be told from one that is present with does_mutate
// false. NodeSpec::MutatesOutgoing answers false for either.
const codec::Record<NodeDataConfig>& DescribeRecord(const NodeDataConfig*) {
  static const auto r = codec::Record<NodeDataConfig>("NodeDataConfig")
                            .Field("incoming", "Incoming", &NodeDataConfig::Incoming)
                            .Field("outgoing", "Outgoing", &NodeDataConfig::Outgoing)
                            .Done();
  return r;
}

// The "features" key holds a whole Component, which has a "features" key of its own, so the rows
// of a form sit under config.features.features in a node spec.
const codec::Record<Config>& DescribeRecord(const Config*) {
  static const auto r =
      codec::Record<Config>("Config")
          .Field("wizard_api_endpoint", "WizardAPIEndpoint", &Config::WizardAPIEndpoint)
          .Field("logo_url", "LogoURL", &Config::LogoURL)
          .Field("not_visible", "NotVisible", &Config::NotVisible)
          .Field("visibility", "Visibility", &Config::Visibility)
          .Field("at_most_once", "AtMostOnce", &Config::AtMostOnce)
          .Field("features", "Features", &Config::Features)
          .Done();
  return r;
}

// Most keys follow the member names, but NodeSubcategories is written as "subcategories". The two
// display strings are marked kJsonOnly and pass a camel-case JSON key of their own. The internal
// type lists are optionals, since an empty list there overrides the shown types while an absent
// one falls back to them. Category, subcategories and type are marked kAlwaysWrite, unlike the
// rest.
const codec::Record<NodeSpec>& DescribeRecord(const NodeSpec*) {
  static const auto r =
      codec::Record<NodeSpec>("NodeSpec")
          .Field("incoming_data_types", "IncomingDataTypes", &NodeSpec::IncomingDataTypes)
          .Field("outgoing_data_types", "OutgoingDataTypes", &NodeSpec::OutgoingDataTypes)
          .Field("", "inputDisplayString", "InputDisplayString", &NodeSpec::InputDisplayString,
                 codec::kJsonOnly)
          .Field("", "outputDisplayString", "OutputDisplayString", &NodeSpec::OutputDisplayString,
                 codec::kJsonOnly)
          .Field("internal_incoming_data_types", "InternalIncomingDataTypes",
                 &NodeSpec::InternalIncomingDataTypes)
          .Field("internal_outgoing_data_types", "InternalOutgoingDataTypes",
                 &NodeSpec::InternalOutgoingDataTypes)
          .Field("data_config", "DataConfig", &NodeSpec::DataConfig)
          .Field("config", "Config", &NodeSpec::Config)
          .Field("node_category", "NodeCategory", &NodeSpec::NodeCategory, codec::kAlwaysWrite)
          .Field("subcategories", "NodeSubcategories", &NodeSpec::NodeSubcategories,
                 codec::kAlwaysWrite)
          .Field("node_type", "NodeType", &NodeSpec::NodeType, codec::kAlwaysWrite)
          .Field("predefined_paths", "PredefinedPaths", &NodeSpec::PredefinedPaths)
          .Field("release_status", "ReleaseStatus", &NodeSpec::ReleaseStatus)
          .Done();
  return r;
}

// The outermost table: the specs are a list under "specs", in the order of the vector.
const codec::Record<Collection>& DescribeRecord(const Collection*) {
  static const auto r =
      codec::Record<Collection>("Collection").Field("specs", "Specs", &Collection::Specs).Done();
  return r;
}

}  // namespace fq::graph::nodespec
