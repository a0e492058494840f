/*
 * Ties the store's row types to their JSON keys, merges send figures and derives source tags from
 * a query. Each DescribeRecord overload builds its table on the first call and returns that same
 * object afterwards; the pointer argument only selects the overload. PatternStat's binary form
 * goes through the codec's JSON functions. SumHistory and LogQueryToSourceTags both work by way of
 * CustomSourceTags, the first from stored attributes, the second from the query's filter lists.
 */
#include "fq/model/store_records.h"

#include "fq/codec/record.h"

namespace fq::model {

namespace {
// The sum is formed in unsigned arithmetic because signed overflow is undefined in C++. Past the
// top it wraps: 2147483647 + 1 gives -2147483648.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
}  // namespace

// Works recursively, since a granular entry is itself a StreamStats and may hold entries of its
// own. NumLines 3 here and 4 in `other` give 7.
void StreamStats::Reduce(const StreamStats& other) {
  NumBytes = WrappingAdd(NumBytes, other.NumBytes);
  NumUncompressedBytes = WrappingAdd(NumUncompressedBytes, other.NumUncompressedBytes);
  NumRawBytes = WrappingAdd(NumRawBytes, other.NumRawBytes);
  NumLines = WrappingAdd(NumLines, other.NumLines);
  for (const auto& [key, entry] : other.GranularStats) {
    // A null entry has nothing to add, and skipping it before the lookup keeps its key out of this
    // map.
    if (!entry) continue;
    // operator[] inserts a null pointer for a new key, so the next test covers both a missing key
    // and one stored as null. The new object starts at zero and takes the figures by addition,
    // which gives this side its own copy.
    auto& mine = GranularStats[key];
    if (!mine) mine = std::make_shared<StreamStats>();
    mine->Reduce(*entry);
  }
}

const codec::Record<PatternStat>& DescribeRecord(const PatternStat*) {
  static const auto r = codec::Record<PatternStat>("PatternStat")
                            .Field("ts", "Timestamp", &PatternStat::Timestamp, codec::kAlwaysWrite)
                            .Field("count", "Count", &PatternStat::Count, codec::kAlwaysWrite)
                            .Field("sum", "Sum", &PatternStat::Sum, codec::kAlwaysWrite)
                            .Done();
  return r;
}

std::string PatternStat::MarshalBinary() const {
  // A failed encoding comes back as an empty string; the error itself is not passed on.
  auto json = codec::EncodeJson(*this);
  return json ? *json : std::string();
}

Result<void> PatternStat::UnmarshalBinary(std::string_view bytes) {
  // Decoded into a separate value, so an error returns before any member has been touched.
  auto decoded = codec::DecodeJson<PatternStat>(bytes);
  if (!decoded) return decoded.error();
  *this = *decoded;
  return Ok();
}

const codec::Record<Data>& DescribeRecord(const Data*) {
  static const auto r = codec::Record<Data>("Data")
                            .Field("timestamp", "Timestamp", &Data::Timestamp, codec::kAlwaysWrite)
                            .Field("count", "Count", &Data::Count, codec::kAlwaysWrite)
                            .Done();
  return r;
}

const codec::Record<SumHistory>& DescribeRecord(const SumHistory*) {
  // Sentiment is the one field of this record registered without kAlwaysWrite.
  static const auto r =
      codec::Record<SumHistory>("SumHistory")
          .Field("item", "Item", &SumHistory::Item, codec::kAlwaysWrite)
          .Field("data", "Data", &SumHistory::Data, codec::kAlwaysWrite | codec::kNullWhenEmpty)
          .Field("sentiment", "Sentiment", &SumHistory::Sentiment)
          .Field("attributes", "Attributes", &SumHistory::Attributes,
                 codec::kAlwaysWrite | codec::kNullWhenEmpty)
          .Done();
  return r;
}

std::string SumHistory::ToLogicalSourceHierarchyString(std::string_view source_type,
                                                       std::string_view source_name) const {
  // Without tags for the source type, the result is the type and name joined by a comma: "A" and
  // "b" give "A,b".
  if (auto tags = ElasticAttributeMapToSourceTags(source_type, &Attributes)) {
    return tags->ToHierarchyString(source_type, source_name);
  }
  std::string out(source_type);
  out.push_back(',');
  out.append(source_name);
  return out;
}

const codec::Record<ClusterStat>& DescribeRecord(const ClusterStat*) {
  using C = ClusterStat;
  // Keys and member names differ, as with AnomalyScore under "anomaly"; a renamed member must keep
  // its key for stored rows to stay readable.
  static const auto r =
      codec::Record<C>("ClusterStat")
          .Field("pattern", "Pattern", &C::Pattern, codec::kAlwaysWrite)
          .Field("count", "Count", &C::Count, codec::kAlwaysWrite)
          .Field("proportion", "Proportion", &C::Proportion, codec::kAlwaysWrite)
          .Field("anomaly", "AnomalyScore", &C::AnomalyScore, codec::kAlwaysWrite)
          .Field("sentiment", "Sentiment", &C::Sentiment, codec::kAlwaysWrite)
          .Field("delta", "Delta", &C::Delta, codec::kAlwaysWrite)
          .Field("past_proportion", "PastProportion", &C::PastProportion, codec::kAlwaysWrite)
          .Field("past_count", "PastCount", &C::PastCount, codec::kAlwaysWrite)
          .Field("offset_deltas", "OffsetDeltas", &C::OffsetDeltas,
                 codec::kAlwaysWrite | codec::kNullWhenEmpty)
          .Field("offset_proportions", "OffsetProportions", &C::OffsetProportions,
                 codec::kAlwaysWrite | codec::kNullWhenEmpty)
          .Field("offset_counts", "OffsetCounts", &C::OffsetCounts,
                 codec::kAlwaysWrite | codec::kNullWhenEmpty)
          .Done();
  return r;
}

const codec::Record<DistinctDimensionResult>& DescribeRecord(const DistinctDimensionResult*) {
  static const auto r =
      codec::Record<DistinctDimensionResult>("DistinctDimensionResult")
          .Field("key", "Key", &DistinctDimensionResult::Key, codec::kAlwaysWrite)
          .Field("count", "Count", &DistinctDimensionResult::Count, codec::kAlwaysWrite)
          .Done();
  return r;
}

// Reads a group of filter lists only if its source type is listed. SourceType {"File"} with
// FileGlobPath {"/a", "/b"} gives FileGlobPath "/a"; with SourceType empty, the same paths give no
// tags at all.
CustomSourceTags LogQueryToSourceTags(const LogQuery& query) {
  CustomSourceTags tags;
  const MultiTermsFields& f = query.MultiTermsFields;
  // A tag holds one value, so the front of the list wins; an empty list leaves the tag as it was.
  auto first = [](std::string& out, const std::vector<std::string>& values) {
    if (!values.empty()) out = values.front();
  };
  // Several types add up, each filling its own group of tags. A type not named below adds nothing.
  for (const auto& type : f.SourceType) {
    if (type == "ECS") {
      first(tags.ECSCluster, f.ECSCluster);
      first(tags.ECSContainerName, f.ECSContainerName);
      first(tags.ECSTaskFamily, f.ECSTaskFamily);
      first(tags.ECSTaskVersion, f.ECSTaskVersion);
    } else if (type == "K8s" || type == "K8sEvent") {
      first(tags.K8sNamespace, f.K8sNamespace);
      first(tags.K8sControllerKind, f.K8sControllerKind);
      first(tags.K8sControllerLogicalName, f.K8sControllerLogicalName);
      first(tags.K8sPodName, f.K8sPodName);
      first(tags.K8sContainerName, f.K8sContainerName);
      first(tags.K8sContainerImage, f.K8sContainerImage);
    } else if (type == "File") {
      first(tags.FileGlobPath, f.FileGlobPath);
    } else if (type == "Docker") {
      first(tags.DockerContainerName, f.DockerContainerName);
      first(tags.DockerImageName, f.DockerImageName);
    }
  }
  return tags;
}

}  // namespace fq::model
