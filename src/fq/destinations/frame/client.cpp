#include "fq/destinations/frame/client.h"

#include <utility>

#include "fq/destinations/frame/frame.h"
#include "fq/metrics/stat_layer.h"

namespace fq::destinations::frame {

std::shared_ptr<net::Client> NewClient(std::vector<std::string> name,
                                       std::shared_ptr<net::HttpClient> base,
                                       const metrics::histogram::HistogramRuntime& stats,
                                       runtime::Logger& logger, const RetryTimes& times,
                                       bool trace) {
  std::vector<net::Option> options;
  options.push_back(net::WithLogger(logger));
  options.push_back(metrics::WithStat(stats.GetHealthManager(), stats));
  options.push_back(net::WithMaxRetry(times.total, times.request, times.initial_interval,
                                      kMaxAttempts, net::DefaultRetryIf));
  if (trace) options.push_back(net::WithTrace());
  if (!base) base = net::DefaultClientNoTimeout();
  return net::Client::NewClient(std::move(name), std::move(base), std::move(options));
}

}  // namespace fq::destinations::frame
