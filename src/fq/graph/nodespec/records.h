// The serialised form of node specs (JSON and YAML keys).
#pragma once

#include "fq/codec/record.h"
#include "fq/graph/nodespec/manager.h"

namespace fq::item {
// The item model's data type as the catalogue writes it: {"name": ...}.
const codec::Record<DataType>& DescribeRecord(const DataType*);
}  // namespace fq::item

namespace fq::graph::nodespec {

const codec::Record<Validation>& DescribeRecord(const Validation*);
const codec::Record<Feature>& DescribeRecord(const Feature*);
const codec::Record<Component>& DescribeRecord(const Component*);
const codec::Record<Path>& DescribeRecord(const Path*);
const codec::Record<DataConfig>& DescribeRecord(const DataConfig*);
const codec::Record<NodeDataConfig>& DescribeRecord(const NodeDataConfig*);
const codec::Record<Config>& DescribeRecord(const Config*);
const codec::Record<NodeSpec>& DescribeRecord(const NodeSpec*);
const codec::Record<Collection>& DescribeRecord(const Collection*);

}  // namespace fq::graph::nodespec
