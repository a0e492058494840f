// The first-generation ingesters: the default one puts each message, waiting, on the queue of
// the source's router; the no-op one (aggregator mode) drops everything.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "fq/model/ingest.h"
#include "fq/model/records.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::ingest {

// What the ingester factory takes of the run.
class IngesterRuntime {
 public:
  virtual ~IngesterRuntime() = default;
  virtual model::AgentMode GetAgentMode() const = 0;
  virtual runtime::Logger& Logger() const = 0;
};

class DefaultIngester final : public model::Ingester, public runtime::Stopper {
 public:
  DefaultIngester(runtime::Logger& logger, std::string workflow_name,
                  std::shared_ptr<model::MessageChannel> dest, const model::SourceDef& source);
  // Waits until the queue takes the message; also after Stop. A closed queue drops it and
  // gives its acknowledgement up.
  void Ingest(const model::Message& message) override;
  // "<source name>-<workflow name>-DefaultIngester"
  std::string Name() const override { return name_; }
  // Only marks the ingester stopped: the queue belongs to the pipeline manager.
  Result<void> Stop(const Context& deadline) override;
  bool running() const { return running_.load(); }

 private:
  runtime::Logger& logger_;
  std::string wf_name_;
  std::shared_ptr<model::MessageChannel> dest_;
  std::string name_;  // all it keeps of its source
  std::atomic<bool> running_{true};
};

class NoOpIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message&) override {}
  std::string Name() const override { return "NoOpIngester"; }
  Result<void> Stop(const Context&) override { return Ok(); }
};

std::shared_ptr<DefaultIngester> NewDefaultIngester(runtime::Logger& logger,
                                                    std::string workflow_name,
                                                    std::shared_ptr<model::MessageChannel> dest,
                                                    const model::SourceDef& source);

// Makes each source's ingester and files it in the run's stop register.
class Factory final : public model::IngesterFactory {
 public:
  // The runtime and the register must outlive the factory.
  Factory(std::shared_ptr<const IngesterRuntime> runtime, runtime::StopRegister& stop_register);
  Result<std::shared_ptr<model::Ingester>> Create(std::string_view workflow_name,
                                                  std::shared_ptr<model::MessageChannel> messages,
                                                  const model::SourceDef& source) override;

 private:
  std::shared_ptr<const IngesterRuntime> r_;
  runtime::StopRegister& sr_;
};

}  // namespace fq::ingest
