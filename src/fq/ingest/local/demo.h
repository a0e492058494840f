// The demo input (source type "Demo"): an endless stream of synthetic access lines at the
// configured pace, with bursts of server-error lines at random intervals, for trying a pipeline
// without a real source.
//
//   DemoSpeed 100ms, DemoErrorInterval 1m, DemoErrorCount 3: ten lines a second, and about
//   once a minute a burst of three to five lines with status 500.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/ingest/local/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"

namespace fq::ingest::local {

inline constexpr size_t kDemoQueueSize = 1000;
inline constexpr std::string_view kDemoFormat = "apache_combined_simple";

struct DemoOptions {
  // The seed of the shared random source at each start; absent: the clock's time.
  std::optional<uint64_t> seed;
};

// One server-error line at `t` in the combined layout.
std::string NewErrorLog(WallTime t);

class DemoTailer final : public Tailer,
                         public model::Reporter,
                         public std::enable_shared_from_this<DemoTailer> {
 public:
  DemoTailer(std::shared_ptr<const LocalInputView> runtime, std::shared_ptr<model::Ingester> ingester,
             const model::SourceDef& source, DemoOptions options);
  ~DemoTailer() override;

  std::string Name() const override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  void Generate(Context stop);
  void Forward(Context stop);

  std::shared_ptr<const LocalInputView> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<model::HealthManager> health_;
  model::SourceDef def_;
  DemoOptions options_;
  runtime::Logger& logger_;
  std::unique_ptr<framing::Separator> separator_;
  std::string src_name_;
  std::string group_name_;

  std::mutex lifecycle_;
  std::atomic<bool> running_{false};
  Channel<std::string> data_{kDemoQueueSize};
  CancelFunc stop_run_;
  CancelFunc stop_forward_;
  Task run_task_;
  Task forward_task_;
};

std::shared_ptr<DemoTailer> NewDemoTailer(std::shared_ptr<const LocalInputView> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source, DemoOptions options = {});

}  // namespace fq::ingest::local
