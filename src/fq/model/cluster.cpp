/*
 * Folds one sending host's batch into a bucket's shared pattern list, and records under that host
 * which slice of the list the batch occupies.
 */
#include "fq/model/cluster.h"

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

std::string ClusterData::String() const { return Sprintf("%d,%s,%d\n", ID, Pattern, Count); }

void Clusters::MergeFromHost(size_t bucket, const std::string& host,
                             const BucketAggregatorCluster& batch) {
  if (AggregatorClusters.size() <= bucket) AggregatorClusters.resize(bucket + 1);
  if (AggClMergeMetaMap.size() <= bucket) AggClMergeMetaMap.resize(bucket + 1);
  auto& received = AggregatorClusters[bucket];
  if (!received) received = std::make_shared<BucketAggregatorCluster>();
  auto& by_host = AggClMergeMetaMap[bucket][host];
  if (!by_host) by_host = std::make_shared<AggProportionalClMergeByHost>();
  by_host->PeriodicCounter += batch.TotalPeriodicCounter;

  auto data = std::make_shared<AggProportionalClMergeData>();
  // The range is taken before the append below: with 10 patterns held and 3 arriving it is [10,
  // 13). Appending first would shift it past the batch's own patterns.
  data->Start = static_cast<int64_t>(received->Clusters.size());
  data->End = data->Start + static_cast<int64_t>(batch.Clusters.size());
  data->PeriodicCounter = batch.TotalPeriodicCounter;
  auto& list = by_host->ClusterMetaPerProc;
  // Stops at the first counter that is not greater, so inserting 5 into 9, 5, 2 puts it before the
  // existing 5.
  auto at = list.begin();
  while (at != list.end() && (*at)->PeriodicCounter > data->PeriodicCounter) ++at;
  list.insert(at, std::move(data));

  received->Clusters.insert(received->Clusters.end(), batch.Clusters.begin(), batch.Clusters.end());
  received->TotalPeriodicCounter += batch.TotalPeriodicCounter;
}

}  // namespace fq::model
