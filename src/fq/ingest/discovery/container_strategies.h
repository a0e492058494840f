// The container strategies: Docker (one source per running container whose image and a name
// pass the template's Containers rules, read through the engine) and ECS (one source per
// running container whose task labels pass them, read from its JSON log file). Both ask the
// engine once per listing.
#pragma once

#include <functional>
#include <memory>

#include "fq/ingest/discovery/container_attributes.h"
#include "fq/platform/docker/client.h"
#include "fq/runtime/logger.h"
#include "fq/text/filter/filter.h"

namespace fq::ingest::discovery {

using DockerClientMaker = std::function<Result<std::shared_ptr<platform::docker::Client>>()>;
// The agent's own container ID ("" outside a container).
using SelfContainerID = std::function<Result<std::string>()>;

struct ContainerStrategyRuntime {
  std::shared_ptr<runtime::Logger> logger;
  DockerClientMaker client;  // absent: the process's engine client
  SelfContainerID self_id;   // absent: read from the process's cgroup tables
};

class DockerStrategy final : public Strategy {
 public:
  DockerStrategy(std::shared_ptr<runtime::Logger> logger,
                 std::shared_ptr<platform::docker::Client> client,
                 std::unique_ptr<text::filter::Filter> filter, SelfContainerID self_id,
                 const model::SourceDef& source);
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  // "" when the container is listed.
  Result<std::string> ExcludeReason(const DockerContainer& c);

  AttributeMap predefined_;
  std::shared_ptr<platform::docker::Client> client_;
  std::unique_ptr<text::filter::Filter> filter_;
  SelfContainerID self_id_;
  std::string name_;
  std::shared_ptr<runtime::Logger> logger_;
};

class EcsStrategy final : public Strategy {
 public:
  EcsStrategy(std::shared_ptr<runtime::Logger> logger,
              std::shared_ptr<platform::docker::Client> client,
              std::unique_ptr<text::filter::Filter> filter, const model::SourceDef& source);
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  AttributeMap predefined_;
  std::shared_ptr<platform::docker::Client> client_;
  std::unique_ptr<text::filter::Filter> filter_;
  std::string name_;
  std::shared_ptr<runtime::Logger> logger_;
};

// Fail when the engine client cannot be had or a rule text does not build.
Result<std::shared_ptr<Strategy>> NewDockerStrategy(const ContainerStrategyRuntime& rt,
                                                    const model::SourceDef& source);
Result<std::shared_ptr<Strategy>> NewEcsStrategy(const ContainerStrategyRuntime& rt,
                                                 const model::SourceDef& source);

}  // namespace fq::ingest::discovery
