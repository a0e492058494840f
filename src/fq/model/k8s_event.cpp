#include "fq/model/k8s_event.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/codec/record_convert.h"
#include "fq/model/platform_paths.h"

namespace fq::model {

const codec::Record<ObjectReference>& DescribeRecord(const ObjectReference*) {
  using O = ObjectReference;
  static const auto r = codec::Record<O>("ObjectReference")
                            .Field("kind", "Kind", &O::Kind)
                            .Field("namespace", "Namespace", &O::Namespace)
                            .Field("name", "Name", &O::Name)
                            .Field("uid", "UID", &O::UID)
                            .Field("apiVersion", "APIVersion", &O::APIVersion)
                            .Field("resourceVersion", "ResourceVersion", &O::ResourceVersion)
                            .Field("fieldPath", "FieldPath", &O::FieldPath)
                            .Done();
  return r;
}
const codec::Record<EventMeta>& DescribeRecord(const EventMeta*) {
  using M = EventMeta;
  static const auto r = codec::Record<M>("EventMeta")
                            .Field("kind", "Kind", &M::Kind)
                            .Field("namespace", "Namespace", &M::Namespace)
                            .Field("uid", "UID", &M::UID)
                            .Field("resourceVersion", "ResourceVersion", &M::ResourceVersion)
                            .Field("creationTimestamp", "CreationTimestamp", &M::CreationTimestamp)
                            .Done();
  return r;
}
const codec::Record<Event>& DescribeRecord(const Event*) {
  using E = Event;
  static const auto r =
      codec::Record<E>("Event")
          .Field("apiVersion", "APIVersion", &E::APIVersion)
          .Field("metadata", "Metadata", &E::Metadata)
          .Field("involvedObject", "InvolvedObject", &E::InvolvedObject, codec::kAlwaysWrite)
          .Field("reason", "Reason", &E::Reason)
          .Field("message", "Message", &E::Message)
          .Field("type", "Type", &E::Type)
          .Field("firstTimestamp", "FirstTimestamp", &E::FirstTimestamp)
          .Field("lastTimestamp", "LastTimestamp", &E::LastTimestamp)
          .Field("eventTime", "EventTime", &E::EventTime)
          .Field("count", "Count", &E::Count)
          .Done();
  return r;
}
const codec::Record<WatchedEvent>& DescribeRecord(const WatchedEvent*) {
  static const auto r = codec::Record<WatchedEvent>("WatchedEvent")
                            .Field("type", "Type", &WatchedEvent::Type)
                            .Field("object", "Object", &WatchedEvent::Object, codec::kAlwaysWrite)
                            .Done();
  return r;
}

int64_t ObjectReference::Size() const {
  return static_cast<int64_t>(Kind.size() + Namespace.size() + Name.size() + UID.size() +
                              APIVersion.size() + ResourceVersion.size() + FieldPath.size());
}
int64_t EventMeta::Size() const {
  return static_cast<int64_t>(Kind.size() + Namespace.size() + UID.size() + ResourceVersion.size() +
                              CreationTimestamp.size());
}
int64_t Event::Size() const {
  return static_cast<int64_t>(APIVersion.size() + Reason.size() + Message.size() + Type.size() +
                              FirstTimestamp.size() + LastTimestamp.size() + EventTime.size()) +
         Metadata.Size() + InvolvedObject.Size() + 4;
}
int64_t WatchedEvent::Size() const { return static_cast<int64_t>(Type.size()) + Object.Size(); }

Result<std::map<std::string, std::string>> WatchedEvent::Flatten() const {
  auto flat = codec::FlattenToStringMap(*this);
  if (!flat) return flat.error();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *flat) out.emplace(std::string(k), v);
  return out;
}

namespace {
std::string UtcText(std::chrono::system_clock::time_point t, bool micros) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros) out += Sprintf(".%06d", duration_cast<microseconds>(t - secs).count());
  out.push_back('Z');
  return out;
}
}  // namespace

std::string K8sSecondsTime(std::chrono::system_clock::time_point t) { return UtcText(t, false); }
std::string K8sMicrosTime(std::chrono::system_clock::time_point t) { return UtcText(t, true); }

EventMeta ToEventMeta(const K8sEventObject& e) {
  EventMeta m;
  m.Kind = e.Kind;
  m.Namespace = e.Namespace;
  m.UID = e.UID;
  m.ResourceVersion = e.ResourceVersion;
  if (e.CreationTimestamp) m.CreationTimestamp = K8sSecondsTime(*e.CreationTimestamp);
  return m;
}

Event ToEvent(const K8sEventObject& e) {
  Event out;
  if (e.FirstTimestamp) out.FirstTimestamp = K8sSecondsTime(*e.FirstTimestamp);
  if (e.LastTimestamp) out.LastTimestamp = K8sSecondsTime(*e.LastTimestamp);
  if (e.EventTime) out.EventTime = K8sMicrosTime(*e.EventTime);
  out.Metadata = ToEventMeta(e);
  const auto& io = e.InvolvedObject;
  out.InvolvedObject = ObjectReference{io.Kind,       io.Namespace,       io.Name,     io.UID,
                                       io.APIVersion, io.ResourceVersion, io.FieldPath};
  out.APIVersion = e.APIVersion;
  out.Reason = e.Reason;
  out.Message = e.Message;
  out.Type = e.Type;
  out.Count = e.Count;
  return out;
}

Result<WatchedEvent> ToWatchEvent(const K8sWatchEvent& e) {
  const auto* event = dynamic_cast<const K8sEventObject*>(e.Object.get());
  if (event == nullptr) {
    return Errorf("unexpected watch event object type, type: %s",
                  e.Object ? e.Object->TypeName() : std::string_view("<nil>"));
  }
  return WatchedEvent{e.Type, ToEvent(*event)};
}

std::string GetResourceNamespace(runtime::Logger& logger, const runtime::Vars& vars) {
  if (std::string ns = vars.Get("FQ_K8S_RESOURCE_NAMESPACE"); !ns.empty()) return ns;
  logger.Debug(
      "No environment variable related to K8s resource namespace has found, reading "
      "from local");
  return GetLocalResourceNamespace(logger);
}

std::string GetLocalResourceNamespace(runtime::Logger& logger, std::string_view namespace_file) {
  const std::filesystem::path path =
      namespace_file.empty()
          ? (std::filesystem::path(kServiceAccountDir) / "namespace").lexically_normal()
          : std::filesystem::path(namespace_file);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger.Debug("No namespace file is found, returning default one, err: %v",
                 Errorf("open %s: no such file or directory", path.string()));
    return "fernquill";
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string TrimAfterLastDash(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::string(name);
  const std::string_view tail = name.substr(dash + 1);
  static constexpr std::string_view kSuffixAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  const bool generated = tail.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
  const bool digits = tail.find_first_not_of("0123456789") == std::string_view::npos;
  if (tail.empty() || generated || digits) return std::string(name.substr(0, dash));
  return std::string(name);
}

std::optional<Value> ToPlainValue(const WatchedEvent& event) {
  return codec::record_internal::RecordToValue(codec::DescriptorOf<WatchedEvent>(), &event);
}

Result<WatchedEvent> WatchedEventFromPlain(const Value& plain) {
  if (plain.AsMap() == nullptr) return Errorf("watch event is %s, expected a map", plain.TypeName());
  auto text = codec::ToJson(plain);
  if (!text) return Errorf("watch event cannot be read, err: %v", text.error());
  auto event = codec::DecodeJson<WatchedEvent>(*text);
  if (!event) return Errorf("watch event cannot be read, err: %v", event.error());
  return std::move(*event);
}

}  // namespace fq::model
