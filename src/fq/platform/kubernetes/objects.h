// The Kubernetes API objects the agent reads and writes, as far as it uses them, and the API's
// error record. The client decodes answers into these and encodes these into requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/k8s_event.h"
#include "fq/model/records.h"

namespace fq::platform::kubernetes {

using Time = std::chrono::system_clock::time_point;

struct ObjectMeta {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<model::OwnerReference> OwnerReferences;
  std::optional<Time> CreationTimestamp;
};

// One of the containers a pod's spec declares.
struct PodContainer {
  std::string Name;
  std::string Image;  // as the pod names it, before the runtime resolves it
};

struct Pod {
  ObjectMeta Metadata;
  std::string NodeName;  // spec.nodeName: empty until the pod is scheduled
  // spec.containers; the init containers are not read.
  std::vector<PodContainer> Containers;
  // status.containerStatuses; the statuses of init containers are not read.
  std::vector<model::ContainerStatus> ContainerStatuses;
};
// The pod as the pod listener hands it out.
model::Pod ToModelPod(const Pod& pod);
// The same, moving the pod's fields into it; the pod keeps what ObjectKey reads (its UID, or
// its namespace and name when it has none) and its resource version.
model::Pod TakeModelPod(Pod& pod);

// What the agent reads of a workload controller (DaemonSet, Deployment, StatefulSet, ReplicaSet,
// CronJob, Job): its identity and its owners.
struct Workload {
  ObjectMeta Metadata;
};

struct LeaseSpec {
  std::string HolderIdentity;
  std::optional<int32_t> LeaseDurationSeconds;
  std::optional<Time> AcquireTime;
  std::optional<Time> RenewTime;
  int32_t LeaseTransitions = 0;
};

// A coordination.k8s.io/v1 Lease.
struct Lease {
  ObjectMeta Metadata;
  LeaseSpec Spec;
};

struct Service {
  ObjectMeta Metadata;
  std::string ClusterIP;  // spec.clusterIP: empty, "None" for a headless service, or an address
};

struct NodeAddress {
  std::string Type;  // "InternalIP", "Hostname" ...
  std::string Address;
};

struct Node {
  ObjectMeta Metadata;
  std::vector<NodeAddress> Addresses;
};

// A core/v1 Event read from the API is a model::K8sEventObject; this is one to create.
struct NewEvent {
  std::string Namespace;
  std::string Name;
  model::K8sObjectReference InvolvedObject;
  std::string Reason;
  std::string Message;
  std::string Type;  // "Normal" or "Warning"
  std::string SourceComponent;
  std::string SourceHost;
  Time FirstTimestamp;
  Time LastTimestamp;
  int32_t Count = 1;
};

// The API's own account of a failed request or of a failed watch (kind "Status").
struct Status {
  int32_t Code = 0;
  std::string Reason;  // "NotFound", "AlreadyExists", "Conflict", "Expired", "Gone" ...
  std::string Message;
};

// Carried by the errors of requests the API server refused, so that callers decide on the
// code and the reason, never on the text.
struct StatusError final : ErrorDetail {
  explicit StatusError(Status s) : status(std::move(s)) {}
  Status status;
};
// An error whose text is the status's message (or "the server responded with status %d" when
// the server sent none) and which carries the status.
Error MakeStatusError(Status status);
// The status along the error's wrap chain, when the server refused the request.
std::optional<Status> StatusOf(const Error& err);
bool IsNotFound(const Error& err);
// 409 with the reason "AlreadyExists": a create found the object there.
bool IsAlreadyExists(const Error& err);
// 409 for any reason: a create or an update lost to another writer.
bool IsConflict(const Error& err);
// 410: the resource version asked for is no longer kept (also as reason "Expired").
bool IsGone(const Error& err);

// One page of a list answer, or a whole list when the pages were followed.
template <class T>
struct ObjectList {
  std::string ResourceVersion;
  std::string Continue;
  std::vector<T> Items;
};

// One result of a watch stream. For "ERROR" the object is empty and `status` says why.
template <class T>
struct WatchEvent {
  std::string Type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR"
  T Object;
  Status status;
};

// Where a kind of object lives in the API.
struct Resource {
  std::string_view prefix;  // "/api/v1", "/apis/apps/v1" ...
  std::string_view plural;  // "pods"
  bool namespaced = true;
};

inline constexpr Resource kPods{"/api/v1", "pods"};
inline constexpr Resource kEvents{"/api/v1", "events"};
inline constexpr Resource kServices{"/api/v1", "services"};
inline constexpr Resource kNodes{"/api/v1", "nodes", false};
inline constexpr Resource kDaemonSets{"/apis/apps/v1", "daemonsets"};
inline constexpr Resource kDeployments{"/apis/apps/v1", "deployments"};
inline constexpr Resource kStatefulSets{"/apis/apps/v1", "statefulsets"};
inline constexpr Resource kReplicaSets{"/apis/apps/v1", "replicasets"};
inline constexpr Resource kCronJobs{"/apis/batch/v1", "cronjobs"};
inline constexpr Resource kJobs{"/apis/batch/v1", "jobs"};
inline constexpr Resource kLeases{"/apis/coordination.k8s.io/v1", "leases"};

// The query parameters of list and watch requests; empty fields are left out.
struct ListOptions {
  std::string FieldSelector;  // "spec.nodeName=node-1"
  std::string LabelSelector;
  std::string ResourceVersion;
  std::string Continue;
  int64_t Limit = 0;
  int64_t TimeoutSeconds = 0;  // watches: the server ends the stream after this long
  bool AllowWatchBookmarks = false;
};

}  // namespace fq::platform::kubernetes
