// What a polling cloud input runs between its Start and its Stop: the task "<name>-poll" reads
// the service into the input's queue, the task "<name>-forward" hands the queue to the ingester,
// and the input is registered with the health manager and its statistics with the registry.
//
//   run_.Start([this](const Context& c) { Poll(c); }, [this](const Context& c) { Forward(c); },
//              shared_from_this(), Statistics());
//   ...
//   run_.Stop(*ingester_, deadline);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"

namespace fq::metrics {
class R;
class Registerable;
}  // namespace fq::metrics
namespace fq::model {
class HealthManager;
class Ingester;
class Reporter;
}  // namespace fq::model
namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::ingest::cloud {

class PollingRun {
 public:
  using Loop = std::function<void(const Context&)>;

  // Either of `health` and `registry` may be absent: nothing is registered there.
  PollingRun(runtime::Logger& logger, Clock& clock, std::string name,
             std::shared_ptr<model::HealthManager> health, std::shared_ptr<metrics::R> registry);

  // Starts both tasks, each on a context of its own, then registers `reporter` under the name
  // and `statistics`.
  void Start(Loop poll, Loop forward, std::shared_ptr<model::Reporter> reporter,
             std::vector<std::shared_ptr<metrics::Registerable>> statistics);
  // Ends the poll task (requests in flight end with its cancellation), then the forward task
  // (which ingests what is still queued before it returns), stops the ingester within `deadline`
  // (logging "Failed stopping ingester: %v") and takes the registrations back.
  void Stop(model::Ingester& ingester, const Context& deadline);

 private:
  runtime::Logger& logger_;
  Clock& clock_;
  std::string name_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<metrics::R> registry_;
  std::vector<std::shared_ptr<metrics::Registerable>> statistics_;
  CancelFunc cancel_poll_, cancel_forward_;
  Task poll_task_, forward_task_;
};

}  // namespace fq::ingest::cloud
