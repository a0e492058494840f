/*
 * Serves one fixed container log file through the strategy interface, so that a configuration can
 * be tried without a cluster. The factory checks the pod rules and builds the strategy; List then
 * yields the canned file, and the other two methods turn that item into a source definition and
 * attributes with the shared pod helpers.
 */
#include "fq/ingest/discovery/kubernetes/conftest_strategy.h"

#include "fq/ingest/discovery/attributes.h"
#include "fq/model/k8s_event.h"

namespace fq::ingest::discovery::kubernetes {

// The path and the container fields are separate constants: the pod directory in the path does not
// carry the pod name set below.
ContainerLogFile CannedPodLogFile() {
  ContainerLogFile f;
  f.log_path =
      "/var/log/pods/my-web-api-1fbd57c54b-ftg91_3caf475c-2788-49ce-9d10-02455bfa86b6/web/0.log";
  PodContainer& c = f.container;
  c.name = "backend-api";
  c.id = "u9fe0ifejw90994442ur4ujto4";
  c.pod_name = "web-9049w";
  c.pod_id = "902435rfe";
  c.ns = "web";
  c.labels = {{"lang", "python"}};
  c.annotations = {{"annotation1", "annotation-val1"}};
  c.runtime = "docker";
  c.image = "docker.io/python:3-slim-buster";
  return f;
}

ConfTestPodLogStrategy::ConfTestPodLogStrategy(std::shared_ptr<runtime::Logger> logger,
                                               std::string name, AttributeMap predefined)
    : logger_(std::move(logger)),
      name_(std::move(name)),
      predefined_(std::move(predefined)),
      short_image_(CompileShortImagePattern()) {}

Result<std::shared_ptr<ConfTestPodLogStrategy>> NewConfTestPodLogStrategy(
    std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source) {
  // Built only for its error; the filter itself is discarded.
  if (auto f = text::filter::NewFilter(RuleTexts(source.Pods), "K8s"); !f) return f.error();
  // The methods use the logger without a null check, so one must exist from here on.
  if (!logger) logger = runtime::NewDefaultLogger();
  return std::make_shared<ConfTestPodLogStrategy>(std::move(logger),
                                                  PodLogStrategyName(source.Pods),
                                                  source.Attributes);
}

Result<WatchItems> ConfTestPodLogStrategy::List() {
  return WatchItems{std::make_shared<const ContainerLogFile>(CannedPodLogFile())};
}

// Null for an item of another type, after a warning; both callers then leave their result empty or
// untouched.
const ContainerLogFile* ConfTestPodLogStrategy::AsFile(const WatchItem& item) const {
  const auto* f = dynamic_cast<const ContainerLogFile*>(&item);
  if (f == nullptr) {
    logger_->Warn("%s expected WatchItem to be of type container but got %s", name_,
                  typeid(item).name());
  }
  return f;
}

void ConfTestPodLogStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  if (const auto* f = AsFile(item)) PopulatePodContainer(def, *f, false, false);
}

ItemAttributes ConfTestPodLogStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* f = AsFile(item);
  if (f == nullptr) return {};
  // No root-controller lookup: the first owner names the controller.
  model::ControllerInfo controller;
  // The canned container has no owners, so `controller` stays default-constructed for it.
  if (!f->container.owners.empty()) {
    const auto& owner = f->container.owners.front();
    controller = {model::TrimAfterLastDash(owner.Name), owner.Kind};
  }
  ItemAttributes out = PodContainerAttributes(f->container, controller, predefined_, *short_image_);
  logger_->Debug("%s is returning custom tags: %v", name_, out.custom);
  return out;
}

}  // namespace fq::ingest::discovery::kubernetes
