// What processor tests share: a run of fakes (capturing logger, fake clock, item factory) as
// the frame's runtime view, and short ways to make log and metric items.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/item/factory.h"
#include "support/capture_logger.h"

namespace fq::graph::processors::testing {

struct ProcessorRun {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));

  frame::ProcessorView View() { return frame::ProcessorView{"tag", factory, log.logger, &clock}; }

  // A log line; nullopt leaves the raw bytes out.
  std::unique_ptr<item::Item> Log(std::optional<std::string_view> raw) {
    return factory->CreateLogItem(Value(ValueMap{}), raw, TextMap{});
  }
  std::unique_ptr<item::Item> Metric() {
    return factory->CreateMetricItem(Value(ValueMap{}), "m", "count", TextMap{}, 1.0);
  }
  // The raw bytes of a log item, or "<none>".
  std::string Raw(item::Item& item) {
    auto view = factory->NewLogItem(item);
    if (!view) return "<not a log>";
    auto raw = (*view)->GetRaw();
    return raw ? std::string(*raw) : "<none>";
  }
};

}  // namespace fq::graph::processors::testing
