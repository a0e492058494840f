// The metric store over an InfluxDB client: data points written as points, reads by Flux
// (a caller's text or one built from a metric query), distinct values of a dimension, and a
// small SVG sparkline of a series.
//
//   auto repo = metric::NewRepo(influx_client);
//   auto points = repo->Read(ctx, query, {metric::ReturnAllNonInternalAttributes()});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/records.h"
#include "fq/model/store_records.h"
#include "fq/stores/influx/client.h"

namespace fq::runtime {
class Logger;
}

namespace fq::stores::metric {

struct Params {
  bool returnAllAttributes = false;
  bool returnCustomAttributes = false;
  bool returnAllNonInternalAttributes = false;
};
using ReadOption = std::function<void(Params&)>;
ReadOption ReturnAllAttributes();
ReadOption ReturnCustomAttributes();
ReadOption ReturnAllNonInternalAttributes();

// The latency histogram of RunFlux in StoreRegistry().
inline constexpr std::string_view kRunFluxHistogram = "metric_repo_runflux_duration_seconds";

// Tags: the attributes, then "tag", "host" and "configid"; "source" and "statType" unless the
// attributes have them. One field "value"; the time in nanoseconds.
influx::Point GetMetricFromDatapoint(const model::DataPoint& point);
// The same into `into`, reusing its lists and texts: a writer that turns points into lines one
// at a time converts them all into one point without allocating.
void GetMetricFromDatapoint(const model::DataPoint& point, influx::Point& into);
// The same point as views of `point`'s texts (which must outlive it), into `into` (its lists
// reused).
void GetMetricFromDatapoint(const model::DataPoint& point, influx::PointView& into);

struct RepoOptions {
  Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<runtime::Logger> logger;
};

class DefaultRepo {
 public:
  DefaultRepo(std::shared_ptr<influx::InfluxClient> client, RepoOptions options);

  Result<void> Stop();
  // Nothing is sent for an empty list.
  Result<void> Write(const Context& ctx, std::string_view bucket,
                     const std::vector<model::DataPoint>& points);
  Result<void> WriteMetrics(const Context& ctx, std::string_view bucket,
                            const std::vector<influx::Point>& points);
  Result<std::vector<model::DataPoint>> Read(const Context& ctx, const model::MetricQuery& query,
                                             const std::vector<ReadOption>& options = {});
  // The rows as data points; a row that does not decode fails the whole read.
  Result<std::vector<model::DataPoint>> RunFlux(const Context& ctx, std::string_view query,
                                                std::string_view query_name,
                                                const std::vector<ReadOption>& options = {});
  Result<model::DistinctDimensionResults> RunDimensionFlux(const Context& ctx,
                                                           std::string_view query,
                                                           std::string_view dimension,
                                                           std::string_view query_name);
  // Appends the sparkline document of the points' sums per time to `out`.
  void GenerateSVG(const Context& ctx, std::string& out,
                   const std::vector<model::DataPoint>& points, int width, int height);

 private:
  std::shared_ptr<influx::InfluxClient> client_;
  Clock& clock_;
  std::shared_ptr<runtime::Logger> logger_;
};

// Registers the latency histogram once per process ("Failed to register runFlux latency
// histogram, err: %v" is logged when that fails), then makes the store.
std::shared_ptr<DefaultRepo> NewRepo(std::shared_ptr<influx::InfluxClient> client,
                                     RepoOptions options = {});

// The band label of a query text's range ("0h-1h" ... "6h-7h", "6h+"), relative to `now`.
std::string QueryTimeRangeLabel(std::string_view query, WallTime now);

}  // namespace fq::stores::metric
