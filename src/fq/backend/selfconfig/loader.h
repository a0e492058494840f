// The holder of the agent's self-configuration: fetched from the backend at start and at every
// check interval, handed out as shallow copies, every change announced as
// "agent-self-configuration-changed", and the compaction client's "fq-archive" destination
// kept in line with the record's archive part.
//
//   auto loader = std::make_shared<SelfConfigurationLoader>(events, admin, logger,
//                                                           CheckInterval(vars, logger),
//                                                           [&] { return compactor; });
//   loader->Start(backend_enabled);   // one fetch in the caller's task, then the poll
//   auto conf = loader->Get();        // null until a fetch succeeded
//   loader->Stop(deadline);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/model/backend_services.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::selfconfig {

inline constexpr Duration kDefaultCheckInterval = std::chrono::minutes(5);

// FQ_SELF_CONFIG_CHECK_INTERVAL as duration text; 5 minutes when empty, unparsable, or zero or
// less (that one with a warning, since a ticker cannot run on it).
Duration CheckInterval(const runtime::Vars& vars, runtime::Logger& logger);

using CompactorGetter = std::function<std::shared_ptr<model::ICompactorClient>()>;

class SelfConfigurationLoader final : public model::SelfConfigurationLoader, public Component {
 public:
  SelfConfigurationLoader(std::shared_ptr<model::EventManager> events,
                          std::shared_ptr<model::AdminClient> admin, runtime::Logger& logger,
                          Duration interval, CompactorGetter compactor, Clock* clock = nullptr);
  ~SelfConfigurationLoader() override;

  std::string Name() const override { return "SelfConfigurationLoader"; }
  // Nothing when `enabled` is false or it runs already.
  void Start(bool enabled);
  // The component form: Start(true).
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override;
  void UpdateFQArchiveCompaction() override;

 private:
  void Refresh();
  void UpdateLocked();
  void Run();

  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<model::AdminClient> admin_;
  runtime::Logger& logger_;
  CompactorGetter compactor_;
  Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_mutex mu_;
  std::shared_ptr<const model::AgentLogIngestResourcePayload> configuration_;
  Duration interval_;
  std::atomic<bool> running_{false};
  Task task_;
};

}  // namespace fq::backend::selfconfig
