#include "fq/platform/kubernetes/objects.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/platform/kubernetes/internal/decode.h"

namespace fq::platform::kubernetes {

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

Error MakeStatusError(Status status) {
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

bool IsAlreadyExists(const Error& err) {
  auto s = StatusOf(err);
  return s && s->Code == 409 && s->Reason == "AlreadyExists";
}

bool IsConflict(const Error& err) {
  auto s = StatusOf(err);
  return s && s->Code == 409;
}

bool IsGone(const Error& err) {
  auto s = StatusOf(err);
  return s && (s->Code == 410 || s->Reason == "Expired" || s->Reason == "Gone");
}

namespace internal {
namespace {

// Reads fields of one JSON object; the first field of a wrong type is kept as the error.
class Fields {
 public:
  // `path` names the object in errors; it outlives the reader (a literal).
  Fields(const json::value* v, std::string_view path) : path_(path) {
    if (v == nullptr || v->is_null()) return;
    obj_ = v->if_object();
    if (obj_ == nullptr) Fail("", "an object");
  }

  const json::value* Find(std::string_view key) const {
    if (obj_ == nullptr) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  std::string Text(std::string_view key) { return std::string(TextView(key)); }

  // The text of a string field, as long as the document lives.
  std::string_view TextView(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return {};
    if (const auto* s = v->if_string()) return std::string_view(s->data(), s->size());
    Fail(key, "a string");
    return {};
  }

  bool Bool(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return false;
    if (const auto* b = v->if_bool()) return *b;
    Fail(key, "a boolean");
    return false;
  }

  std::optional<int64_t> Int(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = v->if_int64()) return *i;
    if (const auto* u = v->if_uint64()) return static_cast<int64_t>(*u);
    if (const auto* d = v->if_double()) return static_cast<int64_t>(*d);
    Fail(key, "a number");
    return std::nullopt;
  }

  std::optional<Time> When(std::string_view key) {
    const std::string_view text = TextView(key);
    if (text.empty()) return std::nullopt;
    auto t = codec::ParseTime(text);
    if (!t) {
      Fail(key, "a time");
      return std::nullopt;
    }
    return *t;
  }

  std::map<std::string, std::string> TextMap(std::string_view key) {
    std::map<std::string, std::string> out;
    const json::value* v = Find(key);
    if (v == nullptr) return out;
    const auto* o = v->if_object();
    if (o == nullptr) {
      Fail(key, "an object");
      return out;
    }
    for (const auto& kv : *o) {
      const auto* s = kv.value().if_string();
      if (s == nullptr) {
        Fail(key, "an object of strings");
        return out;
      }
      out.emplace(std::string(kv.key()), std::string(s->data(), s->size()));
    }
    return out;
  }

  // The elements of an array field (none when absent).
  const json::array* Array(std::string_view key) {
    const json::value* v = Find(key);
    if (v == nullptr) return nullptr;
    if (const auto* a = v->if_array()) return a;
    Fail(key, "an array");
    return nullptr;
  }

  std::string Path(std::string_view key) const {
    if (key.empty()) return std::string(path_);
    if (path_.empty()) return std::string(key);
    return Sprintf("%s.%s", path_, key);
  }

  void Fail(std::string_view key, std::string_view what) {
    if (!error_) error_ = Errorf("%s: expected %s", Path(key), what);
  }
  void Take(const std::optional<Error>& e) {
    if (e && !error_) error_ = e;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  const json::object* obj_ = nullptr;
  std::string_view path_;
  std::optional<Error> error_;
};

std::optional<Error> DecodeMeta(const json::value& object, ObjectMeta& meta) {
  const json::value* v = nullptr;
  if (const auto* o = object.if_object()) {
    if (auto it = o->find("metadata"); it != o->end()) v = &it->value();
  }
  Fields f(v, "metadata");
  meta.Name = f.Text("name");
  meta.Namespace = f.Text("namespace");
  meta.UID = f.Text("uid");
  meta.ResourceVersion = f.Text("resourceVersion");
  meta.Labels = f.TextMap("labels");
  meta.Annotations = f.TextMap("annotations");
  meta.CreationTimestamp = f.When("creationTimestamp");
  if (const auto* owners = f.Array("ownerReferences")) {
    meta.OwnerReferences.reserve(owners->size());
    for (const auto& o : *owners) {
      Fields of(&o, "metadata.ownerReferences");
      model::OwnerReference ref;
      ref.Kind = of.Text("kind");
      ref.Name = of.Text("name");
      ref.UID = of.Text("uid");
      ref.Controller = of.Bool("controller");
      f.Take(of.error());
      meta.OwnerReferences.push_back(std::move(ref));
    }
  }
  return f.error();
}

const json::value* Member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

Result<void> ExpectObject(const json::value& v) {
  if (!v.is_object()) return Error("expected a JSON object");
  return Ok();
}

}  // namespace

Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("invalid JSON: %s", ec.message());
  return v;
}

template <>
Result<Pod> Decode<Pod>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  Pod pod;
  if (auto e = DecodeMeta(v, pod.Metadata)) return std::unexpected(*e);
  Fields spec(Member(v, "spec"), "spec");
  pod.NodeName = spec.Text("nodeName");
  Fields status(Member(v, "status"), "status");
  if (const auto* statuses = status.Array("containerStatuses")) {
    pod.ContainerStatuses.reserve(statuses->size());
    for (const auto& s : *statuses) {
      Fields cs(&s, "status.containerStatuses");
      model::ContainerStatus out;
      out.Name = cs.Text("name");
      out.ContainerID = cs.Text("containerID");
      out.Image = cs.Text("image");
      Fields state(cs.Find("state"), "status.containerStatuses.state");
      if (const json::value* term = state.Find("terminated")) {
        Fields t(term, "status.containerStatuses.state.terminated");
        out.Terminated = true;
        out.FinishedAt = t.When("finishedAt");
        state.Take(t.error());
      }
      cs.Take(state.error());
      status.Take(cs.error());
      pod.ContainerStatuses.push_back(std::move(out));
    }
  }
  if (spec.error()) return std::unexpected(*spec.error());
  if (status.error()) return std::unexpected(*status.error());
  return pod;
}

template <>
Result<Workload> Decode<Workload>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  Workload w;
  if (auto e = DecodeMeta(v, w.Metadata)) return std::unexpected(*e);
  return w;
}

template <>
Result<Lease> Decode<Lease>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  Lease lease;
  if (auto e = DecodeMeta(v, lease.Metadata)) return std::unexpected(*e);
  Fields spec(Member(v, "spec"), "spec");
  lease.Spec.HolderIdentity = spec.Text("holderIdentity");
  if (auto d = spec.Int("leaseDurationSeconds")) {
    lease.Spec.LeaseDurationSeconds = static_cast<int32_t>(*d);
  }
  lease.Spec.AcquireTime = spec.When("acquireTime");
  lease.Spec.RenewTime = spec.When("renewTime");
  lease.Spec.LeaseTransitions = static_cast<int32_t>(spec.Int("leaseTransitions").value_or(0));
  if (spec.error()) return std::unexpected(*spec.error());
  return lease;
}

template <>
Result<Service> Decode<Service>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  Service s;
  if (auto e = DecodeMeta(v, s.Metadata)) return std::unexpected(*e);
  Fields spec(Member(v, "spec"), "spec");
  s.ClusterIP = spec.Text("clusterIP");
  if (spec.error()) return std::unexpected(*spec.error());
  return s;
}

template <>
Result<Node> Decode<Node>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  Node n;
  if (auto e = DecodeMeta(v, n.Metadata)) return std::unexpected(*e);
  Fields status(Member(v, "status"), "status");
  if (const auto* addresses = status.Array("addresses")) {
    for (const auto& a : *addresses) {
      Fields af(&a, "status.addresses");
      n.Addresses.push_back({af.Text("type"), af.Text("address")});
      status.Take(af.error());
    }
  }
  if (status.error()) return std::unexpected(*status.error());
  return n;
}

template <>
Result<model::K8sEventObject> Decode<model::K8sEventObject>(const json::value& v) {
  if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
  ObjectMeta meta;
  if (auto e = DecodeMeta(v, meta)) return std::unexpected(*e);
  Fields f(&v, "");
  model::K8sEventObject e;
  e.APIVersion = f.Text("apiVersion");
  e.Kind = f.Text("kind");
  e.Namespace = meta.Namespace;
  e.UID = meta.UID;
  e.ResourceVersion = meta.ResourceVersion;
  e.CreationTimestamp = meta.CreationTimestamp;
  Fields inv(f.Find("involvedObject"), "involvedObject");
  e.InvolvedObject.Kind = inv.Text("kind");
  e.InvolvedObject.Namespace = inv.Text("namespace");
  e.InvolvedObject.Name = inv.Text("name");
  e.InvolvedObject.UID = inv.Text("uid");
  e.InvolvedObject.APIVersion = inv.Text("apiVersion");
  e.InvolvedObject.ResourceVersion = inv.Text("resourceVersion");
  e.InvolvedObject.FieldPath = inv.Text("fieldPath");
  f.Take(inv.error());
  e.Reason = f.Text("reason");
  e.Message = f.Text("message");
  e.Type = f.Text("type");
  e.Count = static_cast<int32_t>(f.Int("count").value_or(0));
  e.FirstTimestamp = f.When("firstTimestamp");
  e.LastTimestamp = f.When("lastTimestamp");
  e.EventTime = f.When("eventTime");
  if (f.error()) return std::unexpected(*f.error());
  return e;
}

Result<Status> DecodeStatus(const json::value& v) {
  Fields f(&v, "");
  Status s;
  s.Code = static_cast<int32_t>(f.Int("code").value_or(0));
  s.Reason = f.Text("reason");
  s.Message = f.Text("message");
  if (f.error()) return std::unexpected(*f.error());
  return s;
}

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
    ObjectMeta meta;
    meta.Name = e.Name;
    meta.Namespace = e.Namespace;
    WriteMeta(w, meta);
    w.Key("involvedObject");
    w.BeginObject();
    const auto& o = e.InvolvedObject;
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
