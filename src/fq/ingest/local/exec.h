// The command input (source type "Exec"): runs a program at a fixed interval, directly and
// without a shell, and ingests what it prints on standard output and standard error, one
// message per framed line. A failing run is counted and logged with its output; nothing of it
// is ingested.
//
//   ExecCommand "echo a  b"  -> program echo, arguments "a", "", "b" (split at every blank)
//   ExecScript  "line 1\nline 2" is appended whole as one last argument
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/data_size.h"
#include "fq/base/task.h"
#include "fq/ingest/local/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"

namespace fq::ingest::local {

inline constexpr size_t kExecQueueSize = 1000;
inline constexpr size_t kDefaultMaxCommandOutput = 16 << 20;
// The captured output a failure line shows at most.
inline constexpr size_t kFailureOutputShown = 4 << 10;
// A run still going when Stop's deadline passes gets SIGTERM, then SIGKILL this much later.
inline constexpr Duration kKillGrace = std::chrono::seconds(2);

struct ExecOptions {
  // Output past this many bytes of one run is dropped (counted and warned about).
  size_t max_output_bytes = kDefaultMaxCommandOutput;
};

// The program and arguments of a command text and script.
std::vector<std::string> CommandArgs(std::string_view command, std::string_view script);

// The outcome of one run: everything it printed (both streams, interleaved, capped) and the
// failure, if any ("exit status 1", "signal: terminated", a start failure).
struct CommandOutcome {
  std::string output;
  size_t dropped_bytes = 0;
  std::optional<Error> error;
};

// Runs `args` to its end. Once `terminate` fires the program's process group gets SIGTERM, and
// SIGKILL `kill_grace` later; the program is always reaped.
CommandOutcome RunCommand(const std::vector<std::string>& args, size_t max_output,
                          const Context& terminate, Duration kill_grace = kKillGrace);

class ExecTailer final : public Tailer,
                         public model::Reporter,
                         public std::enable_shared_from_this<ExecTailer> {
 public:
  ExecTailer(std::shared_ptr<const LocalInputView> runtime, std::shared_ptr<model::Ingester> ingester,
             const model::SourceDef& source, ExecOptions options);
  ~ExecTailer() override;

  // "<source name>|tailer"
  std::string Name() const override;
  // Fails for an interval that is not positive.
  Result<void> Start(const Context& ctx) override;
  // A run still going is ended at the deadline (5 s without one).
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  void RunLoop(Context stop);
  void Forward(Context stop);
  void RunOnce(const Context& stop);

  std::shared_ptr<const LocalInputView> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<model::HealthManager> health_;
  model::SourceDef def_;
  ExecOptions options_;
  runtime::Logger& logger_;
  std::unique_ptr<framing::Separator> separator_;
  std::string src_name_;
  std::string group_name_;
  std::shared_ptr<metrics::Counter> errors_;
  std::shared_ptr<metrics::Counter> errors_ten_minutes_;
  std::atomic<int64_t> truncated_runs_{0};

  std::mutex lifecycle_;
  std::atomic<bool> running_{false};
  Channel<std::string> data_{kExecQueueSize};
  CancelFunc stop_run_;
  CancelFunc stop_forward_;
  // Fires when Stop's deadline has passed: the run still going is ended.
  CancelFunc terminate_;
  Context terminate_ctx_;
  Task run_task_;
  Task forward_task_;
};

std::shared_ptr<ExecTailer> NewExecTailer(std::shared_ptr<const LocalInputView> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source, ExecOptions options = {});

}  // namespace fq::ingest::local
