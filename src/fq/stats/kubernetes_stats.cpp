/*
 * Collects processor and memory use of the containers on one Kubernetes node and keeps a gauge map
 * per container. Collect finds the node and its pods, asks the metrics API about each pod, decodes
 * the answer with DecodePodMetrics and ParseQuantity, and sets the gauges under a namespace, pod
 * and container key. Containers that gave no figures in a pass are deregistered at its end. The
 * container map is shared by Collect, Values and Stop without a lock in any of them, so these
 * calls must not overlap.
 */
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <set>

#include "fq/base/format.h"
#include "fq/model/k8s_event.h"
#include "fq/model/source_tags.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/runtime/host.h"
#include "fq/stats/collectors.h"
#include "fq/stats/internal/engine_json.h"

namespace fq::stats {
namespace json = boost::json;
namespace k8s = platform::kubernetes;

// Turns a Kubernetes quantity into a plain number: "250m" gives 0.25 and "128Mi" gives 134217728.
// Exponents such as "1e3" need no suffix entry, as from_chars reads them itself. Empty text is
// refused.
Result<double> ParseQuantity(std::string_view text) {
  struct Suffix {
    std::string_view text;
    double factor;
  };
  static constexpr Suffix kSuffixes[] = {{"Ki", 1024.0},
                                         {"Mi", 1048576.0},
                                         {"Gi", 1073741824.0},
                                         {"Ti", 1099511627776.0},
                                         {"Pi", 1125899906842624.0},
                                         {"Ei", 1152921504606846976.0},
                                         {"n", 1e-9},
                                         {"u", 1e-6},
                                         {"m", 1e-3},
                                         {"k", 1e3},
                                         {"M", 1e6},
                                         {"G", 1e9},
                                         {"T", 1e12},
                                         {"P", 1e15},
                                         {"E", 1e18}};
  double factor = 1;
  std::string_view number = text;
  for (const auto& s : kSuffixes) {
    // The text must be longer than the suffix, so a bare "m" keeps its letter and fails as a
    // number below.
    if (number.size() > s.text.size() && number.ends_with(s.text)) {
      number.remove_suffix(s.text.size());
      factor = s.factor;
      break;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // The whole text must be used up, so "12x" is refused rather than read as 12. The finiteness
  // check turns away "inf" and "nan", which from_chars accepts.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v)) {
    return Errorf("invalid quantity %q", text);
  }
  return v * factor;
}

namespace {

struct PodUsage {
  std::string name;
  double cpu = 0, memory = 0;
};

struct PodMetrics {
  std::string name, ns;
  std::vector<PodUsage> containers;
};

// Fails on broken JSON, a non-object or a bad usage figure. Missing names become empty strings and
// a missing container list gives an empty one; Collect deals with both.
Result<PodMetrics> DecodePodMetrics(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return Errorf("%s", ec ? ec.message() : std::string("not a JSON object"));
  }
  PodMetrics out;
  auto text = [](const json::value* p) -> std::string {
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  out.name = text(internal::Path(v, {"metadata", "name"}));
  out.ns = text(internal::Path(v, {"metadata", "namespace"}));
  if (const auto* cs = internal::Path(v, {"containers"}); cs && cs->is_array()) {
    for (const auto& c : cs->get_array()) {
      PodUsage u;
      u.name = text(internal::Path(c, {"name"}));
      for (auto [key, dst] : {std::pair{"cpu", &u.cpu}, std::pair{"memory", &u.memory}}) {
        const auto* q = internal::Path(c, {"usage", key});
        // A figure that is absent stays 0 and does not fail the pod.
        if (!q) continue;
        if (!q->is_string())
          return Errorf("usage %s of container %s is not a quantity", key, u.name);
        auto parsed = ParseQuantity(q->get_string());
        // One unreadable quantity refuses the pod's whole answer, including containers already
        // decoded.
        if (!parsed) return parsed.error();
        *dst = *parsed;
      }
      out.containers.push_back(std::move(u));
    }
  }
  return out;
}

// Kubernetes names cannot contain "|", so different containers never share a key.
std::string Key(std::string_view ns, std::string_view pod, std::string_view container) {
  return Sprintf("%s|%s|%s", ns, pod, container);
}

}  // namespace

KubernetesStats::KubernetesStats(CollectorEnv env, std::string tag,
                                 std::shared_ptr<platform::kubernetes::Client> client,
                                 std::map<std::string, std::string> custom_attributes,
                                 size_t max_body_bytes)
    : env_(std::move(env)),
      tag_(std::move(tag)),
      client_(std::move(client)),
      custom_attributes_(std::move(custom_attributes)),
      max_body_bytes_(max_body_bytes) {}

// merge keeps the value already in the map if two containers yield the same label; the container's
// namespace, pod and name are part of the label parts, which keeps them apart.
std::map<std::string, double> KubernetesStats::Values() const {
  std::map<std::string, double> out;
  for (const auto& [k, g] : containers_) out.merge(g->Values());
  return out;
}

// Without a client this succeeds and does nothing. A failed node or pod discovery returns before
// any gauge is touched, so the existing gauges stay registered with their last values.
Result<void> KubernetesStats::Collect(const Context& ctx, const Registries& registries) {
  if (!client_) return {};
  std::string node = env_.Var("FQ_K8S_NODE_NAME");
  // The host name is a fallback that works only where it equals the node's name in the cluster.
  if (node.empty()) node = runtime::Hostname();
  k8s::ListOptions by_name;
  by_name.FieldSelector = "metadata.name=" + node;
  auto nodes = client_->List<k8s::Node>(ctx, k8s::kNodes, "", by_name);
  if (!nodes) return Errorf("error occurred in kubernetes node discovery, err: %v", nodes.error());
  // The node record itself is not used further; this confirms that the name matches exactly one
  // node before pods are selected by it.
  if (nodes->Items.size() != 1) {
    return Errorf("error occurred in kubernetes node discovery, err: %v",
                  Errorf("%d nodes named %s", nodes->Items.size(), node));
  }
  k8s::ListOptions on_node;
  on_node.FieldSelector = "spec.nodeName=" + node;
  auto pods = client_->ListAll<k8s::Pod>(ctx, k8s::kPods, "", on_node);
  if (!pods) return Errorf("error occurred in kubernetes pod discovery, err: %v", pods.error());

  std::map<std::string, const k8s::Pod*> index;  // by namespace/name
  // The pointers refer to elements of pods->Items, so that list must stay alive and unchanged
  // until the loop below ends.
  for (const auto& p : pods->Items) index[p.Metadata.Namespace + "/" + p.Metadata.Name] = &p;

  std::set<std::string> active;
  std::optional<Error> refused;
  for (const auto& pod : pods->Items) {
    const std::string path = Sprintf("/apis/metrics.k8s.io/v1beta1/namespaces/%s/pods/%s",
                                     pod.Metadata.Namespace, pod.Metadata.Name);
    auto body = client_->Request(ctx, "GET", path);
    if (!body) {
      env_.logger->Warn(
          "Error occurred in kubernetes metrics discovery of namespace: %s, pod: %s, err: %v",
          pod.Metadata.Namespace, pod.Metadata.Name, body.error());
      // A failed request is only logged and does not make the collection fail. The pod's
      // containers are not marked active, so the sweep at the end drops their gauges; a later
      // answer creates them again.
      continue;
    }
    auto record =
        body->size() > max_body_bytes_
            ? Result<PodMetrics>(Errorf("answer of %s exceeds %d bytes", path, max_body_bytes_))
            : DecodePodMetrics(*body);
    if (!record) {
      // This pod's answer is refused; the other pods of this collection go on.
      refused = Errorf("error occurred whilst unmarshaling pod metric result, err: %v",
                       Errorf("%s: %v", path, record.error()));
      continue;
    }
    if (record->ns.empty()) record->ns = pod.Metadata.Namespace;
    if (env_.logger->TraceOn())
      env_.logger->Trace("Pod name: %s | Pod details: %v", record->name, path);
    auto found = index.find(record->ns + "/" + record->name);
    // The answer's own namespace and name decide which pod it belongs to. One that names no pod of
    // this node, or has no name, is skipped.
    if (found == index.end()) continue;
    const k8s::Pod& p = *found->second;
    for (const auto& c : record->containers) {
      const std::string key = Key(p.Metadata.Namespace, p.Metadata.Name, c.name);
      active.insert(key);
      if (env_.logger->TraceOn()) {
        env_.logger->Trace("Active pod: %s, container: %s", p.Metadata.Name, c.name);
      }
      // The lookup inserts an empty pointer for a new container, which the next line fills at
      // once; the sweep and Values rely on no entry being null.
      auto& gauges = containers_[key];
      if (!gauges) gauges = std::make_unique<GaugeMap>();
      const std::string t = Sprintf("%s#%s#%s", p.Metadata.Namespace, p.Metadata.Name, c.name);
      auto attr = [&](const std::string& metric) {
        model::ObservationAttributes a;
        a.Source = Sprintf("%s|systat|%s|%s|%s", tag_, runtime::Hostname(), "K8s", t);
        auto& tags = a.CustomTags;
        tags["metricCategory"] = "systat";
        tags["pod_name"] = p.Metadata.Name;
        tags["pod_id"] = p.Metadata.UID;
        tags["container_name"] = c.name;
        tags["namespace_name"] = p.Metadata.Namespace;
        for (const auto& [k, v] : p.Metadata.Labels) tags[Sprintf("labels.%s", k)] = v;
        if (!p.Metadata.OwnerReferences.empty()) {
          const auto& owner = p.Metadata.OwnerReferences.front();
          tags["controllerKind"] = owner.Kind;
          tags["controllerName"] = owner.Name;
          tags["controllerLogicalName"] = model::TrimAfterLastDash(owner.Name);
        }
        // The image as the pod's spec names it (the status may hold the resolved one).
        for (const auto& spec : p.Containers) {
          // The tag is absent when no container in the spec has this name.
          if (spec.Name == c.name) tags["container_image"] = spec.Image;
        }
        tags["logicalSource"] =
            Sprintf("K8s,%s,%s,%s,%s", p.Metadata.Namespace, tags["controllerKind"],
                    tags["controllerLogicalName"], c.name);
        if (p.Metadata.OwnerReferences.empty()) {
          tags.erase("controllerKind");
          tags.erase("controllerLogicalName");
        }
        // Custom attributes only add tags; one that has the name of a tag set above is ignored.
        for (const auto& [k, v] : custom_attributes_) tags.try_emplace(k, v);
        a.SourceType = "K8s";
        a.SourceName = t;
        a.Name = metric;
        if (env_.logger->TraceOn()) {
          env_.logger->Trace("Generated custom tags for pod: %s, container: %s, result object: %v",
                             p.Metadata.Name, c.name, AttrText(a));
        }
        return a;
      };
      const std::pair<std::string, double> figures[] = {{"cpu_used.value", c.cpu},
                                                        {"memory_used.value", c.memory}};
      for (const auto& figure : figures) {
        const std::string& metric = figure.first;
        const double value = figure.second;
        auto gauge =
            gauges->Get(registries, metric, {t, metric}, tag_, [&] { return attr(metric); });
        gauge->Set(value);
        if (env_.logger->TraceOn()) {
          env_.logger->Trace(
              "Metric name: %s | Container name: %s | Value: %.2f | Metric gauge: %v", metric,
              c.name, value, gauge->String());
        }
      }
    }
  }
  // Drops the containers not seen in this pass, such as those of deleted pods. erase returns the
  // following entry, so the loop advances only in the other branch.
  for (auto it = containers_.begin(); it != containers_.end();) {
    if (active.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->DeregisterFrom(registries);
    if (env_.logger->TraceOn()) {
      env_.logger->Trace("Not tracking metrics of removed pod|container: %s", it->first);
    }
    it = containers_.erase(it);
  }
  if (refused) return *refused;
  return {};
}

// Deregisters before clearing, because the map holds the gauge lists needed for it. A second call
// finds nothing to do.
void KubernetesStats::Stop(const Registries& registries) {
  for (auto& [key, gauges] : containers_) gauges->DeregisterFrom(registries);
  containers_.clear();
}

}  // namespace fq::stats
