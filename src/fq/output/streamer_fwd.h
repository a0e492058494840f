// The names a header needs to speak of the streamer without its definition: the streamer, its
// options and what a send of several payloads at once did.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/store_records.h"
#include "fq/output/sender.h"

namespace fq::output {

class Streamer;
struct Item;
// The streamer's view of the run.
struct StreamerView;
using Option = std::function<Result<void>(Streamer&)>;

using ProcessCompletedFn = std::function<void()>;

// What a send of several queued payloads at once did: the statistics of the payloads sent, in
// order (a prefix of the batch), and the failure of the payload after them, if any. Payloads
// after the failed one, or after the prefix when there is no failure, were not attempted.
struct BatchOutcome {
  std::vector<std::optional<model::StreamStats>> Sent;
  std::optional<Error> Err;
};

}  // namespace fq::output
