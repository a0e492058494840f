// The Docker input (source type "Docker"): follows the log stream of one running container
// (the source's ContainerID) through the container engine, from the time it starts, and frames
// both output streams into messages for the source's ingester. One input serves one container;
// discovery adds and removes inputs as containers come and go.
//
// The stream is read once: when it ends or its framing breaks, what is held is flushed and the
// read task ends; other read errors are retried with a growing pause (100 ms to 5 s). More than
// five errors in ten minutes make the input "nok".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/task.h"
#include "fq/ingest/local/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"
#include "fq/net/http.h"
#include "fq/platform/docker/client.h"

namespace fq::ingest::enrichment {
class Enricher;
class SourceBasedEnrichment;
}  // namespace fq::ingest::enrichment

namespace fq::ingest::local {

inline constexpr Duration kDockerFlushInterval = std::chrono::milliseconds(500);
inline constexpr Duration kDockerRetryFirst = std::chrono::milliseconds(100);
inline constexpr Duration kDockerRetryMax = std::chrono::seconds(5);
// Read errors logged at most this many times in ten minutes.
inline constexpr int kDockerErrorLinesPerWindow = 9;

using DockerClientProvider = std::function<Result<std::shared_ptr<platform::docker::Client>>()>;

// "2024-03-01T10:20:30.123456789Z": UTC with nine fraction digits.
std::string SinceText(WallTime t);

// The graph generation's input differs in its name, its log texts, when it opens the stream and
// in leaving its ingester (the input node) running at Stop.
struct DockerFlavour {
  bool graph = false;
  std::string name;  // empty: "<source name>|tailer"
};

class DockerTailer final : public Tailer,
                           public model::Reporter,
                           public std::enable_shared_from_this<DockerTailer> {
 public:
  DockerTailer(std::shared_ptr<const LocalInputView> runtime,
               std::shared_ptr<platform::docker::Client> client,
               std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
               DockerFlavour flavour = {});
  ~DockerTailer() override;

  // Opens the log stream now rather than when the read task starts ("unable to create: %s,
  // err: %v" on failure); logs from before this call are never read.
  Result<void> OpenStream();

  std::string Name() const override;
  Result<void> Start(const Context& ctx) override;
  // Flushes what is held kDockerFlushInterval later (on the run's clock), within the deadline.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  Result<std::shared_ptr<fq::net::Body>> Request(const Context& ctx);
  void Read(Context stop);
  void Periodic(Context stop);
  void Frame(std::string_view chunk);
  void CountError();

  std::shared_ptr<const LocalInputView> runtime_;
  std::shared_ptr<platform::docker::Client> client_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  // With from-logs enrichment settings (and a run that enriches): the source's one state.
  std::shared_ptr<enrichment::Enricher> enricher_;
  std::unique_ptr<enrichment::SourceBasedEnrichment> from_logs_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  std::unique_ptr<framing::Separator> separator_;
  std::string container_id_;
  std::string src_name_;
  std::string group_name_;
  std::shared_ptr<metrics::Counter> errors_;
  std::shared_ptr<metrics::Counter> errors_ten_minutes_;
  DockerFlavour flavour_;
  std::mutex frame_mu_;  // framing and ingestion, never concurrent
  // The stream opened before Start, and the context its request runs under.
  std::shared_ptr<fq::net::Body> opened_;
  Context read_ctx_;

  std::mutex lifecycle_;
  std::atomic<bool> running_{false};
  std::atomic<bool> reader_closed_{false};
  CancelFunc stop_read_;
  CancelFunc stop_periodic_;
  Task read_task_;
  Task periodic_task_;
};

// Fails when the engine client cannot be had.
Result<std::shared_ptr<DockerTailer>> NewDockerTailer(
    std::shared_ptr<const LocalInputView> runtime, std::shared_ptr<model::Ingester> ingester,
    const model::SourceDef& source, DockerClientProvider clients = platform::docker::SharedClient);

}  // namespace fq::ingest::local
