// Conversions between the shared records and the aggregator's wire messages. This is the one
// model header that includes generated code: include it only where messages are built or read.
#pragma once

#include <string_view>
#include <vector>

#include "aggregator.pb.h"
#include "fq/base/error.h"
#include "fq/model/alert.h"
#include "fq/model/cluster.h"
#include "fq/model/observation.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/source_def.h"
#include "fq/model/source_tags.h"

namespace fq::model {

// The 38 fields of the source message; every other field of the record stays behind.
aggregator::SourceDef ToProto(const SourceDef& s);
SourceDef SrcDefFromProto(const aggregator::SourceDef& m);

aggregator::CustomSourceTags ToProto(const CustomSourceTags& t);
CustomSourceTags SourceTagsFromProto(const aggregator::CustomSourceTags& m);

// The tag map and a metadata message per entry; the message holds copies of both maps.
aggregator::TagsData ToProto(const TagsData& t);
TagsData TagsDataFromProto(const aggregator::TagsData& m);

// "top_limit", "sample_size", "load_frequency" (nanoseconds) and "send_all_patterns".
aggregator::ClusterRule ToProto(const ClusterRule& r);

// The alert message; the tags travel whole, and come back without DataType.
aggregator::Alert ToProto(const AlertRecord& a);
AlertRecord AlertRecordFromProto(const aggregator::Alert& m);

// One bucket record per bucket message, in order; samples keep their text and timestamp.
std::vector<BucketAggregatorCluster> AggregatorClustersFromProto(
    const google::protobuf::RepeatedPtrField<aggregator::BucketLogPatterns>& buckets);

// Parses wire bytes into a message; bytes that do not parse are an error naming the message.
template <class M>
Result<M> ParseProto(std::string_view bytes) {
  M m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Errorf("failed to parse %s from %d bytes", M::descriptor()->full_name(), bytes.size());
  }
  return m;
}

}  // namespace fq::model
