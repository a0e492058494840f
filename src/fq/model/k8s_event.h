// The agent's own flat record of a Kubernetes event (texts and a count only), its size and
// flat map, the lookup of the agent's namespace and the shortening of generated names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::model {

// ---- the Kubernetes API objects as the agent's client hands them over -----------------------

// Any object a watch may deliver; TypeName is its API type ("*v1.Event", "*v1.Pod").
class K8sObject {
 public:
  virtual ~K8sObject() = default;
  virtual std::string_view TypeName() const = 0;
};

struct K8sObjectReference {
  std::string Kind, Namespace, Name, UID, APIVersion, ResourceVersion, FieldPath;
};

struct K8sEventObject final : K8sObject {
  using Time = std::chrono::system_clock::time_point;
  std::string APIVersion;  // type information
  std::string Kind;
  std::string Namespace;  // object metadata
  std::string UID;
  std::string ResourceVersion;
  std::optional<Time> CreationTimestamp;
  K8sObjectReference InvolvedObject;
  std::string Reason;
  std::string Message;
  std::string Type;
  int32_t Count = 0;
  std::optional<Time> FirstTimestamp;
  std::optional<Time> LastTimestamp;
  std::optional<Time> EventTime;
  std::string_view TypeName() const override { return "*v1.Event"; }
};

struct K8sWatchEvent {
  std::string Type;  // "ADDED", "MODIFIED", "DELETED" ...
  std::shared_ptr<const K8sObject> Object;
};

// ---- the agent's records ----------------------------------------------------------------------

struct ObjectReference {
  std::string Kind;
  std::string Namespace;
  std::string Name;
  std::string UID;
  std::string APIVersion;
  std::string ResourceVersion;
  std::string FieldPath;
  int64_t Size() const;
};
const codec::Record<ObjectReference>& DescribeRecord(const ObjectReference*);

struct EventMeta {
  std::string Kind;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::string CreationTimestamp;
  int64_t Size() const;
};
const codec::Record<EventMeta>& DescribeRecord(const EventMeta*);

struct Event {
  std::string APIVersion;
  EventMeta Metadata;
  ObjectReference InvolvedObject;
  std::string Reason;
  std::string Message;
  std::string Type;
  std::string FirstTimestamp;
  std::string LastTimestamp;
  std::string EventTime;
  int32_t Count = 0;
  int64_t Size() const;
};
const codec::Record<Event>& DescribeRecord(const Event*);

struct WatchedEvent {
  std::string Type;
  Event Object;
  int64_t Size() const;
  Result<std::map<std::string, std::string>> Flatten() const;
};
const codec::Record<WatchedEvent>& DescribeRecord(const WatchedEvent*);
// The plain form of a watch event held in a value (a map keyed by its JSON names), and the
// event rebuilt from it: "watch event is %s, expected a map" or the field that does not fit.
std::optional<Value> ToPlainValue(const WatchedEvent& event);
Result<WatchedEvent> WatchedEventFromPlain(const Value& plain);

// UTC "2006-01-02T15:04:05Z" and, with microseconds, "2006-01-02T15:04:05.000000Z".
std::string K8sSecondsTime(std::chrono::system_clock::time_point t);
std::string K8sMicrosTime(std::chrono::system_clock::time_point t);

Event ToEvent(const K8sEventObject& e);
EventMeta ToEventMeta(const K8sEventObject& e);
// "unexpected watch event object type, type: %T" for anything but an event.
Result<WatchedEvent> ToWatchEvent(const K8sWatchEvent& e);

// FQ_K8S_RESOURCE_NAMESPACE when set, else the service account's namespace file.
std::string GetResourceNamespace(runtime::Logger& logger, const runtime::Vars& vars);
// The content of the namespace file as it is, or "fernquill" when it cannot be read.
std::string GetLocalResourceNamespace(runtime::Logger& logger,
                                      std::string_view namespace_file = {});

// 'web-5d8f7c9b4' -> 'web', 'job-123' -> 'job', 'my-app' stays.
std::string TrimAfterLastDash(std::string_view name);

}  // namespace fq::model
