// The workflow generation's destination types: the output factory finds the constructor of a
// configured destination by its type ("loggly", "kafka" ...) and hands it the run, the
// features, the destination's name and its settings as configured.
//
//   output::WorkflowDestinationRegistry types("destination");
//   destinations::Register({.workflow = &types});
//   auto make = types.Find("loggly");
//   auto pusher = (**make)(runtime, features, "prod", settings);   // running
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/registry.h"
#include "fq/base/value.h"
#include "fq/model/features.h"
#include "fq/model/pusher.h"
#include "fq/output/streamer_fwd.h"

namespace fq::output {

using DestinationFactory = std::function<Result<std::shared_ptr<model::StoppablePusher>>(
    const StreamerView& runtime, const model::Features& features, std::string_view name,
    const Value& settings)>;

using WorkflowDestinationRegistry = Registry<DestinationFactory>;

}  // namespace fq::output
