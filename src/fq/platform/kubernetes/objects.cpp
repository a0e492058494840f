/*
 * Converts pods into the model's form, wraps API statuses in errors and classifies them, and
 * encodes leases and events as JSON request bodies. MakeStatusError attaches the status to the
 * error, StatusOf finds it again, and the Is... tests build on StatusOf, so they are false for an
 * error that carries no status. Both encoders share WriteMeta and leave out most fields that are
 * empty.
 */
#include "fq/platform/kubernetes/objects.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/platform/kubernetes/internal/decode.h"

namespace fq::platform::kubernetes {

// Copies every field and leaves the pod as it was; TakeModelPod is the cheaper form for a pod that
// is no longer needed whole.
model::Pod ToModelPod(const Pod& pod) {
  model::Pod out;
  out.Name = pod.Metadata.Name;
  out.Namespace = pod.Metadata.Namespace;
  out.UID = pod.Metadata.UID;
  out.NodeName = pod.NodeName;
  out.Labels = pod.Metadata.Labels;
  out.Annotations = pod.Metadata.Annotations;
  out.OwnerReferences = pod.Metadata.OwnerReferences;
  out.ContainerStatuses = pod.ContainerStatuses;
  return out;
}

// Moves the large fields out but leaves the pod identifiable: the UID is copied, and without a UID
// the name and namespace are copied as well. Afterwards the caller must not rely on the fields
// that were moved.
model::Pod TakeModelPod(Pod& pod) {
  model::Pod out;
  out.UID = pod.Metadata.UID;
  if (pod.Metadata.UID.empty()) {
    out.Name = pod.Metadata.Name;
    out.Namespace = pod.Metadata.Namespace;
  } else {
    out.Name = std::move(pod.Metadata.Name);
    out.Namespace = std::move(pod.Metadata.Namespace);
  }
  out.NodeName = std::move(pod.NodeName);
  out.Labels = std::move(pod.Metadata.Labels);
  out.Annotations = std::move(pod.Metadata.Annotations);
  out.OwnerReferences = std::move(pod.Metadata.OwnerReferences);
  out.ContainerStatuses = std::move(pod.ContainerStatuses);
  return out;
}

Error MakeStatusError(Status status) {
  // The text has to be built before the status is moved into the detail. Code 503 without a
  // message gives "the server responded with status 503".
  std::string text = status.Message.empty()
                         ? Sprintf("the server responded with status %d", status.Code)
                         : status.Message;
  return Error(std::move(text)).WithDetail(std::make_shared<StatusError>(std::move(status)));
}

std::optional<Status> StatusOf(const Error& err) {
  if (const auto* d = err.Find<StatusError>()) return d->status;
  return std::nullopt;
}

bool IsNotFound(const Error& err) {
  auto s = StatusOf(err);
  return s && s->Code == 404;
}

// Code 409 stands both for a name that is taken and for a stale update, so the reason has to tell
// them apart. IsConflict is true for both.
bool IsAlreadyExists(const Error& err) {
  auto s = StatusOf(err);
  return s && s->Code == 409 && s->Reason == "AlreadyExists";
}

bool IsConflict(const Error& err) {
  auto s = StatusOf(err);
  return s && s->Code == 409;
}

// Either the code or one of the reasons is enough.
bool IsGone(const Error& err) {
  auto s = StatusOf(err);
  return s && (s->Code == 410 || s->Reason == "Expired" || s->Reason == "Gone");
}

namespace internal {
namespace {

void WriteMeta(codec::JsonWriter& w, const ObjectMeta& m) {
  w.Key("metadata");
  w.BeginObject();
  w.Key("name");
  w.String(m.Name);
  if (!m.Namespace.empty()) {
    w.Key("namespace");
    w.String(m.Namespace);
  }
  // Present when a lease that was read is written back, which makes the update conditional on that
  // version; absent for a new object, which has none yet.
  if (!m.ResourceVersion.empty()) {
    w.Key("resourceVersion");
    w.String(m.ResourceVersion);
  }
  if (!m.Labels.empty()) {
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : m.Labels) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (!m.Annotations.empty()) {
    w.Key("annotations");
    w.BeginObject();
    for (const auto& [k, v] : m.Annotations) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string EncodeLease(const Lease& lease) {
  // The inner block ends the writer's life before `out`, the string it writes to, is returned.
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("apiVersion");
    w.String("coordination.k8s.io/v1");
    w.Key("kind");
    w.String("Lease");
    WriteMeta(w, lease.Metadata);
    w.Key("spec");
    w.BeginObject();
    const LeaseSpec& s = lease.Spec;
    // Unset fields are left out instead of being written as empty values, while the count is
    // always written: an empty spec with count 0 becomes {"leaseTransitions":0}.
    if (!s.HolderIdentity.empty()) {
      w.Key("holderIdentity");
      w.String(s.HolderIdentity);
    }
    if (s.LeaseDurationSeconds) {
      w.Key("leaseDurationSeconds");
      w.Int(*s.LeaseDurationSeconds);
    }
    if (s.AcquireTime) {
      w.Key("acquireTime");
      // Lease times carry microseconds, as the API declares them; the event times further down are
      // written in seconds.
      w.String(model::K8sMicrosTime(*s.AcquireTime));
    }
    if (s.RenewTime) {
      w.Key("renewTime");
      w.String(model::K8sMicrosTime(*s.RenewTime));
    }
    w.Key("leaseTransitions");
    w.Int(s.LeaseTransitions);
    w.EndObject();
    w.EndObject();
  }
  return out;
}

std::string EncodeEvent(const NewEvent& e) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("apiVersion");
    w.String("v1");
    w.Key("kind");
    w.String("Event");
    // A temporary with just the name and namespace set, so WriteMeta writes no resource version,
    // labels or annotations.
    ObjectMeta meta;
    meta.Name = e.Name;
    meta.Namespace = e.Namespace;
    WriteMeta(w, meta);
    w.Key("involvedObject");
    w.BeginObject();
    const auto& o = e.InvolvedObject;
    // Pairs each JSON key with a pointer to its value, so no string is copied and one test drops
    // the empty ones, such as a field path that EventRecorder never sets.
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string*>{"kind", &o.Kind},
          {"namespace", &o.Namespace},
          {"name", &o.Name},
          {"uid", &o.UID},
          {"apiVersion", &o.APIVersion},
          {"resourceVersion", &o.ResourceVersion},
          {"fieldPath", &o.FieldPath}}) {
      if (value->empty()) continue;
      w.Key(key);
      w.String(*value);
    }
    w.EndObject();
    w.Key("reason");
    w.String(e.Reason);
    w.Key("message");
    w.String(e.Message);
    w.Key("type");
    w.String(e.Type);
    w.Key("source");
    w.BeginObject();
    w.Key("component");
    w.String(e.SourceComponent);
    if (!e.SourceHost.empty()) {
      w.Key("host");
      w.String(e.SourceHost);
    }
    w.EndObject();
    w.Key("firstTimestamp");
    w.String(model::K8sSecondsTime(e.FirstTimestamp));
    w.Key("lastTimestamp");
    w.String(model::K8sSecondsTime(e.LastTimestamp));
    w.Key("count");
    w.Int(e.Count);
    w.EndObject();
  }
  return out;
}

}  // namespace internal
}  // namespace fq::platform::kubernetes
