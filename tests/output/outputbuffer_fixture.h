// What the output buffer's tests share: a logger, a fake clock and a started client.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fq/base/clock.h"
#include "fq/output/outputbuffer/client.h"
#include "support/capture_logger.h"

namespace fq::output::outputbuffer::test_support {

struct Fixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::unique_ptr<Client> Make(Config& cfg) {
    auto c = New(log.logger, "S-Streamer", cfg, clock);
    EXPECT_TRUE(c);
    auto started = (*c)->Start();
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*c);
  }
};

}  // namespace fq::output::outputbuffer::test_support
