// Builds the output framework's runtime view from the run fake.
#pragma once

#include <memory>

#include "fq/output/streamer.h"
#include "model/fake_run.h"

namespace fq::output::testing {

inline StreamerView RuntimeFrom(model::testing::FakeRun& run) {
  StreamerView rt;
  rt.logger = run.log.logger;
  rt.health_manager = run.health;
  rt.tag = "test-tag";
  rt.config_id = "cfg-1";
  rt.host_name = "host#1";
  rt.clock = &run.clock;
  return rt;
}

}  // namespace fq::output::testing
