/*
 * Turns the pod log files on a node into watch items and gives each item its tags and source
 * fields. A listing first refreshes two caches, the pods by UID and the root controllers. It then
 * takes each globbed path through parsing, the lookup in the cached pod, the age test and the
 * filter, and keeps one file per container. Items carry their own copy of the pod data, so they
 * outlive the next refresh. Tagging still reads the controller cache, so it reflects the latest
 * listing. The free functions hold no strategy state and work from their arguments alone.
 */
#include "fq/ingest/discovery/kubernetes/pod_log_strategy.h"

#include <set>

#include "fq/base/format.h"
#include "fq/ingest/discovery/attributes.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/model/k8s_event.h"
#include "fq/model/platform_paths.h"

namespace fq::ingest::discovery::kubernetes {
namespace {

constexpr std::string_view kSourceType = "K8s";
constexpr auto kTerminatedAge = std::chrono::seconds(120);

// Attached to an error as a detail, so that List can recognise this case by type and log it more
// quietly than other failures.
struct KnownInvalidFormat final : ErrorDetail {
  std::string path;
};

// Keeps empty fields, so "/a//b" gives "", "a", "", "b", and an empty input gives one empty field.
// The result therefore has at least one element. The views point into `s` and must not outlive its
// text.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An empty text is not a number here, so a file named just ".log", whose stem is empty, is
// compared by path.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The file name without its directory and its last extension.
std::string_view Stem(std::string_view path) {
  // The directory goes first, so that a dot in a folder name cannot be taken for the start of the
  // extension.
  if (size_t slash = path.find_last_of('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

// Whether `candidate` is a later log file of its container than `held`: the higher restart
// count when both stems are numbers ("10" after "9"), else the greater path in byte order.
bool IsNewerLogFile(std::string_view candidate, std::string_view held) {
  std::string_view a = Stem(candidate);
  std::string_view b = Stem(held);
  if (AllDigits(a) && AllDigits(b)) {
    // Without leading zeros the longer number is the larger one, and equal lengths compare
    // correctly as text, so no conversion can overflow. "007" against "12" becomes "7" against
    // "12", and the length decides. An all-zero stem becomes empty, since `min` turns the failed
    // search into the full length. Equal numbers fall through to the path comparison.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() > b.size();
    if (a != b) return a > b;
  }
  return candidate > held;
}

}  // namespace

std::string PodContainer::UniqueName() const {
  return Sprintf("%s#%s#%s", ns, pod_name, name);
}

bool IsKnownInvalidFormat(const Error& err) { return err.Find<KnownInvalidFormat>() != nullptr; }

// Picks the layout by the number of path elements: five for the old one, six for the current one,
// anything else is an error. The result owns its strings, while the parts are only views into
// `path`.
Result<PodLogPath> ParsePodLogPath(runtime::Logger& logger, std::string_view path,
                                   char separator) {
  static const auto known_invalid = Regex::MustCompile("^[A-Fa-f0-9]{64}.log$");
  auto parts = SplitOn(path, separator);
  // A path that starts with the separator gives an empty first field. Dropping it puts the pod
  // folder of "/var/log/pods/<pod folder>/..." at index 3. The erase is valid for any input
  // because SplitOn never returns an empty list.
  parts.erase(parts.begin());
  if (parts.size() == 5) {
    std::string_view pod = parts[3];
    std::string_view file = parts[4];
    // This test comes before the pod id check, so that such a file gets the recognisable error
    // whatever its folder is called.
    if (known_invalid->Match(file)) {
      auto detail = std::make_shared<KnownInvalidFormat>();
      detail->path = std::string(path);
      return Error(Sprintf("%s%q", kKnownInvalidFormatPrefix, path)).WithDetail(detail);
    }
    if (pod.size() != 36) return Errorf("invalid pod id, pre 1.14 path %s", path);
    // The last underscore separates the suffix, so "my_app_0.log" gives the container "my_app". An
    // underscore at position 0 would leave an empty name and is refused.
    size_t underscore = file.rfind('_');
    if (underscore == std::string_view::npos || underscore == 0) {
      return Errorf("container name not found, pre 1.14 path %s", path);
    }
    PodLogPath out{std::string(pod), std::string(file.substr(0, underscore))};
    logger.Trace("Pre k1.14 path: podID: %q, containerName: %q", out.pod_id, out.container);
    return out;
  }
  if (parts.size() == 6) {
    std::string_view folder = parts[3];
    std::string_view container = parts[4];
    // A folder name of exactly 32 characters is the pod id as a whole. It has to be tested before
    // the minimum length of 36, which would reject it.
    if (folder.size() == 32) {
      PodLogPath out{std::string(folder), std::string(container)};
      logger.Trace("Exceptional old path: %q podID: %q,containerName: %q", path, out.pod_id,
                   out.container);
      return out;
    }
    if (folder.size() < 36) return Errorf("invalid pod id length, 1.14+ path: %s", path);
    if (container.empty()) return Errorf("container name not found, 1.14+ path: %s", path);
    // The UID is the last 36 characters, so the namespace and pod name in front of it need not be
    // parsed. A folder of exactly 36 characters is taken whole.
    PodLogPath out{std::string(folder.substr(folder.size() - 36)), std::string(container)};
    logger.Trace("K1.14+ path: podID: %q,containerName: %q", out.pod_id, out.container);
    return out;
  }
  logger.Trace("Unsupported log path format %s", path);
  return Errorf("unsupported log path format %s", path);
}

std::map<std::string, std::string, std::less<>> FilterAttributes(
    const PodContainer& c, const model::ControllerInfo& controller) {
  std::map<std::string, std::string, std::less<>> out = {{"namespace_name", c.ns},
                                                         {"pod_name", c.pod_name},
                                                         {"container_name", c.name},
                                                         {"container_image", c.image}};
  // A pod without owners gets no controllerKind key at all, rather than an empty value.
  if (!c.owners.empty()) out["controllerKind"] = controller.Kind;
  for (const auto& [k, v] : c.labels) {
    out[Sprintf("%s%s", text::filter::kK8sPodLabelsFilterPrefix, k)] = v;
  }
  return out;
}

// The order of the steps matters: the logical source is computed from the tags set so far, so
// labels, controller and container tags must be in place before it, and the predefined attributes
// are added only afterwards. Annotations and the short image name go to the hidden attributes, not
// the custom ones.
ItemAttributes PodContainerAttributes(const PodContainer& c,
                                      const model::ControllerInfo& controller,
                                      const AttributeMap& predefined, const Regex& short_image) {
  ItemAttributes out;
  for (const auto& [k, v] : c.labels) out.custom[Sprintf("labels.%s", k)] = v;
  if (!c.owners.empty()) {
    // This is the name of the pod's direct first owner, while the logical name and kind come from
    // the controller passed in, which may stand further up the ownership chain.
    out.custom["controllerName"] = c.owners.front().Name;
    out.custom["controllerLogicalName"] = controller.LogicalName;
    out.custom["controllerKind"] = controller.Kind;
  }
  out.custom["pod_name"] = c.pod_name;
  out.custom["pod_id"] = c.pod_id;
  out.custom["container_name"] = c.name;
  out.custom["container_image"] = c.image;
  out.custom["docker_id"] = c.id;
  out.custom["namespace_name"] = c.ns;
  out.custom["logicalSource"] = LogicalSource(kSourceType, out.custom);
  out.logical_source = LogicalSourceAttributes(kSourceType, out.custom);
  AddPredefined(out, predefined);
  for (const auto& [k, v] : c.annotations) out.hidden[Sprintf("annotations.%s", k)] = v;
  Regex::Groups groups;
  // The short name is optional: an image such as "team/app:1.2" gives "app", and "team/app" has no
  // colon to match, so the attribute is left out.
  if (short_image.FindSubmatch(c.image, &groups) && groups.size() > 1 && groups[1]) {
    out.hidden["short_container_image"] = std::string(*groups[1]);
  }
  return out;
}

void PopulatePodContainer(model::SourceDef& def, const ContainerLogFile& file,
                          bool with_cursor_and_owner, bool persisting_cursor) {
  const PodContainer& c = file.container;
  def.PodNamespace = c.ns;
  def.PodName = c.pod_name;
  def.ContainerName = c.name;
  def.ContainerImage = c.image;
  def.Path = file.log_path;
  def.DockerMode = c.runtime == "docker";
  if (!with_cursor_and_owner) return;
  def.EnablePersistingCursor = persisting_cursor;
  // Takes the first owner whose Controller field tests true, for example "ReplicaSet/web-5d4f". If
  // there is none, PodOwner keeps the value it had.
  for (const auto& o : c.owners) {
    if (!o.Controller) continue;
    def.PodOwner = o.Kind + "/" + o.Name;
    break;
  }
}

std::shared_ptr<const Regex> CompileShortImagePattern() {
  return Regex::MustCompile(Sprintf("(?P<%s>[^\\/]+):", "short_container_image"));
}

// Built from the rules alone. The strategy uses this one name to subscribe, to register its pods
// and to undo both in Stop.
std::string PodLogStrategyName(const model::Pods& pods) {
  return RulesName("K8s-strategy-incl:%s-excl:%s", pods.Include, pods.Exclude);
}

Result<std::shared_ptr<PodLogStrategy>> NewPodLogStrategy(PodLogStrategyRuntime runtime,
                                                          const model::SourceDef& source) {
  // The constructor is private and open to this friend function only, so make_shared could not
  // call it.
  std::shared_ptr<PodLogStrategy> s(new PodLogStrategy());
  if (!runtime.logger) runtime.logger = runtime::NewDefaultLogger();
  if (runtime.clock == nullptr) runtime.clock = &SystemClock();
  s->name_ = PodLogStrategyName(source.Pods);
  // The filter is built before the counter starts and the listener is subscribed, so a bad rule
  // returns with nothing to undo.
  auto filter = text::filter::NewFilter(RuleTexts(source.Pods), kSourceType);
  if (!filter) return filter.error();
  s->filter_ = std::move(*filter);
  // `runtime` is moved from here on; the code below must use `s->rt_`.
  s->rt_ = std::move(runtime);
  // The shared counter runs from the first pod strategy on, on a context of its own, until the
  // run stops it.
  if (s->rt_.pod_counter) {
    if (auto started = s->rt_.pod_counter->Start(Background(*s->rt_.clock)); !started) {
      return started.error();
    }
  }
  const runtime::Vars& vars =
      s->rt_.vars != nullptr ? *s->rt_.vars : runtime::env::ProcessVars();
  // Only the exact value "1" turns this on.
  const bool with_controllers = vars.Get("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY") == "1";
  // A missing listener is logged and does not fail the strategy; List then returns its error on
  // each call.
  if (!s->rt_.pod_listener) {
    s->rt_.logger->Warn("%s failed to subscribe to pod listener, err: %v", s->name_,
                        "no pod listener");
  } else if (auto sub = s->rt_.pod_listener->SubscribeToPodListener(s->name_, with_controllers,
                                                                     false);
             !sub) {
    s->rt_.logger->Warn("%s failed to subscribe to pod listener, err: %v", s->name_,
                        sub.error());
  }
  s->predefined_ = source.Attributes;
  s->persisting_cursor_ = source.EnablePersistingCursor;
  s->short_image_ = CompileShortImagePattern();
  return s;
}

// Either collaborator may be absent. The counter only loses this strategy's entry and is not
// stopped, since other strategies may share it.
void PodLogStrategy::Stop() {
  if (rt_.pod_counter) rt_.pod_counter->UnRegister(name_);
  if (!rt_.pod_listener) return;
  if (auto r = rt_.pod_listener->UnsubscribeFromPodListener(name_); !r) {
    rt_.logger->Warn("Cannot unsubscribed from pod listener as strategy: %s, err: %v", name_,
                     r.error());
  }
}

// The pointer borrows from `item` and is valid only as long as it. Items of another type give
// null, which both callers answer by doing nothing more.
const ContainerLogFile* PodLogStrategy::AsFile(const WatchItem& item) const {
  const auto* f = dynamic_cast<const ContainerLogFile*>(&item);
  if (f == nullptr) {
    rt_.logger->Warn("%s expected WatchItem to be of type container but got %s", name_,
                     typeid(item).name());
  }
  return f;
}

// Prefers the root controller cached by the last List. Before the first listing, or for a pod
// missing from that map, it falls back to the first owner, with its name trimmed. A pod without
// owners gives an empty result.
model::ControllerInfo PodLogStrategy::ControllerOf(const PodContainer& c) const {
  if (c.owners.empty()) return {};
  if (auto it = roots_.find(c.pod_id); it != roots_.end()) {
    rt_.logger->Trace("found root controller name: %s, kind: %s for pod %s", it->second.Name,
                      it->second.Kind, c.pod_name);
    return {it->second.Name, it->second.Kind};
  }
  const auto& owner = c.owners.front();
  std::string trimmed = model::TrimAfterLastDash(owner.Name);
  rt_.logger->Trace(
      "failed to find root controller name for pod %s, will use trimmed after last dash form of "
      "its owner's name: %s, and its owner's kind: %s",
      c.pod_name, trimmed, owner.Kind);
  return {trimmed, owner.Kind};
}

// Has three outcomes: an error for a path or container id that cannot be read, an empty optional
// for a container that is unknown or not ready, and a filled file otherwise. It reads `pods_`, so
// List must have filled that first.
Result<std::optional<ContainerLogFile>> PodLogStrategy::ContainerOf(const std::string& path) {
  std::string_view rel = path;
  // The parser counts path elements, so any extra folders in front would make it reject the path.
  // `log_path` below still gets the full path.
  if (!rt_.root.empty() && rel.starts_with(rt_.root)) rel.remove_prefix(rt_.root.size());
  auto parsed = ParsePodLogPath(*rt_.logger, rel, model::kPathSeparator);
  if (!parsed) return parsed.error();
  auto pod = pods_.find(parsed->pod_id);
  if (pod == pods_.end()) {
    rt_.logger->Trace(
        "pod %s not found in the cached pod map which means it wasn't returned by K8s API. "
        "File: %s",
        parsed->pod_id, path);
    return std::optional<ContainerLogFile>();
  }
  const model::Pod& p = pod->second;
  const model::ContainerStatus* status = nullptr;
  for (const auto& cs : p.ContainerStatuses) {
    if (cs.Name == parsed->container) {
      status = &cs;
      break;
    }
  }
  if (status == nullptr) {
    rt_.logger->Trace("%s unable to find container: %v in pod: %+v", name_, parsed->container, p);
    return std::optional<ContainerLogFile>();
  }
  // Tested before the id format, so that a container without an id yet is skipped quietly instead
  // of reported as an error.
  if (status->ContainerID.empty()) {
    rt_.logger->Trace("%s container status not ready, containerName: %s, status: %v", name_,
                      parsed->container, status->Name);
    return std::optional<ContainerLogFile>();
  }
  size_t sep = status->ContainerID.find("://");
  if (sep == std::string::npos ||
      status->ContainerID.find("://", sep + 3) != std::string::npos) {
    return Errorf("invalid container id format: %s", status->ContainerID);
  }
  ContainerLogFile file;
  file.log_path = path;
  PodContainer& c = file.container;
  c.name = parsed->container;
  c.runtime = status->ContainerID.substr(0, sep);
  c.id = status->ContainerID.substr(sep + 3);
  c.pod_name = p.Name;
  c.pod_id = parsed->pod_id;
  c.ns = p.Namespace;
  c.labels = p.Labels;
  c.annotations = p.Annotations;
  c.owners = p.OwnerReferences;
  c.image = status->Image;
  // A container that ended exactly 120 seconds ago still counts as live, and one that ended 121
  // seconds ago does not. Without a finish time it is never treated as terminated.
  c.terminated = status->Terminated && status->FinishedAt &&
                 rt_.clock->Now() - *status->FinishedAt > kTerminatedAge;
  rt_.logger->Trace("%s found matching container %+v, terminated?: %+v", name_, c.UniqueName(),
                    c.terminated);
  return std::optional<ContainerLogFile>(std::move(file));
}

// Fails as a whole when the pods are not listed yet or a glob fails, in which case the pod counter
// is not updated. A problem with a single file is logged and only that file is skipped.
Result<WatchItems> PodLogStrategy::List() {
  rt_.logger->Trace("%s fetching pods from pod listener", name_);
  auto pods = rt_.pod_listener ? rt_.pod_listener->GetPodMapIfListed() : std::nullopt;
  if (!pods) return Errorf("failed to get pod list, err: %v", "pod list is not initialized yet");
  pods_.clear();
  for (auto& [uid, pod] : *pods) {
    rt_.logger->Trace("%s caching pod with uid: %s. pod: %+v", name_, pod.UID, pod);
    // The key is the UID, which is what the log path yields. It is copied first because the pod is
    // moved in the same call.
    std::string key = pod.UID;
    pods_.emplace(std::move(key), std::move(pod));
  }
  // The listener cannot be null here: without one, `pods` would be empty and the call would have
  // returned.
  roots_ = rt_.pod_listener->GetRootControllerMap();

  std::vector<std::string> files;
  auto current = Glob(rt_.root + std::string(model::kPodLogGlob));
  if (!current) return Errorf("failed to get new format log files %v", current.error());
  auto old = Glob(rt_.root + std::string(model::kPodLogGlobOldLayout));
  if (!old) return Errorf("failed to get old format log files %v", old.error());
  files = std::move(*current);
  files.insert(files.end(), old->begin(), old->end());
  rt_.logger->Trace("%s found %d files", name_, files.size());

  // A set, so that several containers of one pod with equal pod info count once.
  std::set<model::PodInfo> served;
  std::map<std::string, ContainerLogFile> chosen;
  for (const auto& path : files) {
    rt_.logger->Trace("%s found file: %q", name_, path);
    auto found = ContainerOf(path);
    if (!found) {
      if (IsKnownInvalidFormat(found.error())) {
        rt_.logger->Debug("%s failed to get container for path: %s, err: %v", name_, path,
                          found.error());
      } else {
        rt_.logger->Error("%s failed to get container for path: %s, err: %v", name_, path,
                          found.error());
      }
      continue;
    }
    if (!*found) {
      rt_.logger->Trace("%s got empty container for file %s. It might be an init container",
                        name_, path);
      continue;
    }
    ContainerLogFile& file = **found;
    const PodContainer& c = file.container;
    if (c.terminated) {
      rt_.logger->Trace("%s found terminated container: %+v, log file %s", name_,
                        c.UniqueName(), path);
      continue;
    }
    const model::ControllerInfo controller = ControllerOf(c);
    auto attrs = FilterAttributes(c, controller);
    rt_.logger->Trace("%s found container: %v", name_, c.UniqueName());
    if (!filter_->ShouldInclude(attrs)) {
      rt_.logger->Trace("%s excluded container: %+v, file: %s", name_, c.UniqueName(), path);
      continue;
    }
    const std::string key = c.UniqueName();
    // The order of the paths does not tell which file is newer, since "10.log" sorts before
    // "9.log" as text. Each further file of a container is therefore compared with the one held.
    if (auto held = chosen.find(key); held != chosen.end()) {
      if (!IsNewerLogFile(path, held->second.log_path)) {
        rt_.logger->Trace(
            "%s will ignore old log file: %s because there's a new log file: %s for container: "
            "%+v",
            name_, path, held->second.log_path, key);
        continue;
      }
      rt_.logger->Trace(
          "%s found a newer log file for container: %+v, old log file: %s, new log file: %s",
          name_, key, held->second.log_path, path);
    }
    // Must come before the next line: `c` refers into `file`, which is moved there.
    served.insert({c.pod_name, c.ns, controller});
    chosen.insert_or_assign(key, std::move(file));
  }
  // Runs even when no pod was served, so the counter also hears of an empty set.
  if (rt_.pod_counter) rt_.pod_counter->RegisterPodInfo(name_, served);

  WatchItems out;
  out.reserve(chosen.size());
  // The map is ordered by key, so items come out sorted by their "namespace#pod#container" text.
  for (auto& [key, file] : chosen) {
    rt_.logger->Trace("%s included container: %+v, file: %s", name_, key, file.log_path);
    out.push_back(std::make_shared<const ContainerLogFile>(std::move(file)));
  }
  rt_.logger->Trace("%s found %d active containers matching filters", name_, out.size());
  return out;
}

void PodLogStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  const ContainerLogFile* f = AsFile(item);
  if (f == nullptr) return;
  PopulatePodContainer(def, *f, true, persisting_cursor_);
}

// The tags are computed anew on each call, so the controller tags can change after a later List
// even for the same item.
ItemAttributes PodLogStrategy::GetCustomAttributes(const WatchItem& item) {
  const ContainerLogFile* f = AsFile(item);
  if (f == nullptr) return {};
  ItemAttributes out =
      PodContainerAttributes(f->container, ControllerOf(f->container), predefined_, *short_image_);
  rt_.logger->Debug("%s is returning custom tags: %v", name_, out.custom);
  return out;
}

}  // namespace fq::ingest::discovery::kubernetes
