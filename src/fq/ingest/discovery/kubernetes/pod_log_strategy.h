// The pod-log strategy (source type "K8s"): one source per log file of a running container of
// this node's pods. It finds the files under the node's pod log folder, reads from each path the
// pod UID and the container name, looks the pod up in the pod listener, tests the pod against
// the template's Pods rules, keeps one file per container (the highest restart count) and
// registers the pods it serves with the pod counter.
//
//   auto s = NewPodLogStrategy({.pod_listener = listener, .pod_counter = counter,
//                               .logger = logger}, source);
//   auto files = (*s)->List();   // "failed to get pod list, err: ..." until the pods are listed
//
// Two layouts of the folder are known: "<ns>_<pod>_<uid>/<container>/<restarts>.log" (current)
// and "<uid>/<container>_<suffix>.log" (old).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/regex.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/model/pods.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/text/filter/filter.h"

namespace fq::ingest::discovery::kubernetes {

// The container behind one log file.
struct PodContainer {
  std::string name;  // from the log path
  std::string id;    // without the runtime prefix
  std::string pod_name;
  std::string pod_id;  // from the log path
  std::string ns;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<model::OwnerReference> owners;
  std::string runtime;  // "containerd", "docker" ...
  bool terminated = false;  // finished more than two minutes ago
  std::string image;

  // "<namespace>#<pod>#<container>"
  std::string UniqueName() const;
};

// The strategy's item; its ID is the log file's path.
struct ContainerLogFile final : WatchItem {
  PodContainer container;
  std::string log_path;
  std::string ID() const override { return log_path; }
};

// A file of a layout that is known not to name a container.
inline constexpr std::string_view kKnownInvalidFormatPrefix = "known invalid format skipping: ";

// Reads the pod UID and the container name from a pod log path below the pod log folder (the
// folder's own elements included: "/var/log/pods/<pod folder>/<container>/0.log"), split on
// `separator`.
struct PodLogPath {
  std::string pod_id;
  std::string container;
};
Result<PodLogPath> ParsePodLogPath(runtime::Logger& logger, std::string_view path,
                                   char separator);
// True for the error ParsePodLogPath gives for a file of the known invalid layout.
bool IsKnownInvalidFormat(const Error& err);

// The attributes a filter tests and the tags a source gets, as the strategy and its
// configuration-test twin compute them. `controller` is the pod's root controller (logical name
// and kind); it is used only when the pod has owner references.
std::map<std::string, std::string, std::less<>> FilterAttributes(
    const PodContainer& c, const model::ControllerInfo& controller);
ItemAttributes PodContainerAttributes(const PodContainer& c,
                                      const model::ControllerInfo& controller,
                                      const AttributeMap& predefined, const Regex& short_image);
// Fills the pod, container and path fields; `with_cursor_and_owner` also sets
// EnablePersistingCursor (to `persisting_cursor`) and PodOwner.
void PopulatePodContainer(model::SourceDef& def, const ContainerLogFile& file,
                          bool with_cursor_and_owner, bool persisting_cursor);
// "(?P<short_container_image>[^\/]+):"
std::shared_ptr<const Regex> CompileShortImagePattern();
// "K8s-strategy-incl:<includes>-excl:<excludes>"
std::string PodLogStrategyName(const model::Pods& pods);

struct PodLogStrategyRuntime {
  std::shared_ptr<model::PodListener> pod_listener;
  std::shared_ptr<model::PodCounter> pod_counter;
  std::shared_ptr<runtime::Logger> logger;
  // FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY; the process table when absent.
  const runtime::Vars* vars = nullptr;
  // Terminated containers age on it.
  Clock* clock = &SystemClock();
  // Put in front of the pod log folder's globs and taken off again before a path is parsed:
  // tests keep a pod log tree in a temporary folder.
  std::string root;
};

class PodLogStrategy final : public Strategy {
 public:
  ~PodLogStrategy() override = default;
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  // Takes the registration back from the pod counter and leaves the pod listener.
  void Stop() override;

 private:
  friend Result<std::shared_ptr<PodLogStrategy>> NewPodLogStrategy(PodLogStrategyRuntime,
                                                                   const model::SourceDef&);
  PodLogStrategy() = default;

  // The container of one file; nothing for a file to skip quietly.
  Result<std::optional<ContainerLogFile>> ContainerOf(const std::string& path);
  model::ControllerInfo ControllerOf(const PodContainer& c) const;
  const ContainerLogFile* AsFile(const WatchItem& item) const;

  PodLogStrategyRuntime rt_;
  std::string name_;
  AttributeMap predefined_;
  bool persisting_cursor_ = false;
  std::unique_ptr<text::filter::Filter> filter_;
  std::shared_ptr<const Regex> short_image_;
  std::map<std::string, model::Pod> pods_;
  std::map<std::string, model::K8sController> roots_;
};

// A rule text that does not build fails the strategy. Starts the pod counter and subscribes to
// the pod listener (a failed subscription is logged, and the listings fail until the listener
// has pods).
Result<std::shared_ptr<PodLogStrategy>> NewPodLogStrategy(PodLogStrategyRuntime runtime,
                                                          const model::SourceDef& source);

}  // namespace fq::ingest::discovery::kubernetes
