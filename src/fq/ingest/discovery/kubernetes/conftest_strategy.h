// The pod-log strategy of configuration-test mode: the same name, source definitions and
// attributes as the pod-log strategy, over one canned log file of one canned pod; it reads no
// folder, asks no pod listener and registers nothing with the pod counter. The template's Pods
// rules must build, but they are not applied.
#pragma once

#include <memory>

#include "fq/ingest/discovery/kubernetes/pod_log_strategy.h"

namespace fq::ingest::discovery::kubernetes {

class ConfTestPodLogStrategy final : public Strategy {
 public:
  ConfTestPodLogStrategy(std::shared_ptr<runtime::Logger> logger, std::string name,
                         AttributeMap predefined);
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  const ContainerLogFile* AsFile(const WatchItem& item) const;

  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
  AttributeMap predefined_;
  std::shared_ptr<const Regex> short_image_;
};

// The canned file: container "backend-api" of pod "web-9049w" in namespace "web", image
// "docker.io/python:3-slim-buster", runtime "docker", no owner references.
ContainerLogFile CannedPodLogFile();

Result<std::shared_ptr<ConfTestPodLogStrategy>> NewConfTestPodLogStrategy(
    std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source);

}  // namespace fq::ingest::discovery::kubernetes
