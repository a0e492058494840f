#include "fq/graph/nodespec/records.h"

namespace fq::item {

const codec::Record<DataType>& DescribeRecord(const DataType*) {
  static const auto r =
      codec::Record<DataType>("DataType").Field("name", "Name", &DataType::Name).Done();
  return r;
}

}  // namespace fq::item

namespace fq::graph::nodespec {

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

const codec::Record<NodeDataConfig>& DescribeRecord(const NodeDataConfig*) {
  static const auto r = codec::Record<NodeDataConfig>("NodeDataConfig")
                            .Field("incoming", "Incoming", &NodeDataConfig::Incoming)
                            .Field("outgoing", "Outgoing", &NodeDataConfig::Outgoing)
                            .Done();
  return r;
}

const codec::Record<Config>& DescribeRecord(const Config*) {
  static const auto r =
      codec::Record<Config>("Config")
          .Field("wizard_api_endpoint", "WizardAPIEndpoint", &Config::WizardAPIEndpoint)
          .Field("logo_url", "LogoURL", &Config::LogoURL)
          .Field("not_visible", "NotVisible", &Config::NotVisible)
          .Field("visibility", "Visibility", &Config::Visibility)
          .Field("at_most_once", "AtMostOnce", &Config::AtMostOnce)
          .Done();
  return r;
}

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

const codec::Record<Collection>& DescribeRecord(const Collection*) {
  static const auto r =
      codec::Record<Collection>("Collection").Field("specs", "Specs", &Collection::Specs).Done();
  return r;
}

}  // namespace fq::graph::nodespec
