// The lifecycle every long-lived thing follows: a name, Start with the run's context, Stop with a
// deadline and a health report. Graph nodes, links, processors, push strategies, destinations
// and the execution flow all derive from Component, as do the agent's services.
//
//   class Tailer final : public fq::Component {
//    public:
//     std::string Name() const override { return name_; }
//     Result<void> Start(const Context& ctx) override {
//       if (started_.exchange(true)) return {};        // a second Start does nothing
//       task_ = StartNamedTask(name_, [this] { Run(); });
//       return {};
//     }
//     Result<void> Stop(const Context& deadline) override;  // idempotent, waits until deadline
//     fq::Health Health() override;
//   };
//
// Start and Stop are idempotent. Stop after a failed Start, or without Start, succeeds and
// releases whatever the failed Start acquired. Start's context is the run's: its values and its
// cancellation reach what the component does for the run (a node hands it on with each item),
// and it bounds a Start that blocks; a component's own tasks end at Stop, not when that context
// is done. Contracts of another shape (a blocking stopper, a Go-style Stop without a result)
// keep it at their edge through an adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq {

// "ok" or "nok".
inline constexpr std::string_view kHealthOK = "ok";
inline constexpr std::string_view kHealthNOK = "nok";

// A component's report, made fresh by each call. By convention Metrics["component"] names the
// kind of component; "running", "last_error" and the counters follow the agent-wide keys.
struct Health {
  std::string Status;
  ValueMap Metrics;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual fq::Health Health() = 0;
};

// The report of a component that runs or not: Status "ok" while it runs, else "nok";
// Metrics["component"] = `component`, Metrics["running"], and Metrics["last_error"] when
// `last_error` is not empty. Callers add their own counters.
fq::Health LifecycleHealth(std::string_view component, bool running,
                           std::string_view last_error = {});

// The time a Stop may still take: what is left until the context's deadline (never negative), or
// `fallback` when it has none.
Duration TimeLeft(const Context& deadline, Duration fallback);

}  // namespace fq
