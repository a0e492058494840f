// The HTTP client every destination sends through, in either generation: its statistics layer
// counts every attempt, its retry layer tries a request again within its time-outs, and a trace
// layer logs requests when tracing is on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::frame {

// How long a send may take in all, each attempt, and the first pause between attempts.
struct RetryTimes {
  Duration total{0};
  Duration request{0};
  Duration initial_interval{0};
};

// The client named `name` over `base` (the shared default one, with no overall time-out, when
// null), with `stats`' layer, retries at `times` and, when `trace`, the trace layer. Installed in
// this order, a request passes the trace layer, then the retry layer, then the statistics layer.
std::shared_ptr<net::Client> NewClient(std::vector<std::string> name,
                                       std::shared_ptr<net::HttpClient> base,
                                       const metrics::histogram::HistogramRuntime& stats,
                                       runtime::Logger& logger, const RetryTimes& times,
                                       bool trace);

}  // namespace fq::destinations::frame
