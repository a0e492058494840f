// The Kubernetes pods of the node: the listener that watches them and the counter that keeps
// the pods each source registered.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/records.h"

namespace fq::model {

class PodListener {
 public:
  virtual ~PodListener() = default;
  virtual std::vector<Pod> GetPodList() = 0;
  virtual std::map<std::string, Pod> GetPodMap() = 0;
  // The pod table by pod UID as GetPodMap copies it, or nothing at all while the listener holds
  // no table (before the first subscription, after the watches stopped): an empty table means
  // the node runs no pod, no table means nobody has listed them yet. A listener that always
  // has a table need not override it.
  virtual std::optional<std::map<std::string, Pod>> GetPodMapIfListed() { return GetPodMap(); }
  // The root controller of each pod of the table that has one, by pod UID; pods whose root is
  // not known are left out.
  virtual std::map<std::string, K8sController> GetRootControllerMap() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  // Starts the listener on first use.
  virtual Result<void> SubscribeToPodListener(std::string_view subscriber, bool with_controllers,
                                              bool cluster_wide) = 0;
  virtual Result<void> UnsubscribeFromPodListener(std::string_view subscriber) = 0;
};

class PodCounter {
 public:
  virtual ~PodCounter() = default;
  virtual std::string Name() const = 0;
  virtual void RegisterPodInfo(std::string_view source, const std::set<PodInfo>& pods) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual void UnRegister(std::string_view source) = 0;
};

}  // namespace fq::model
