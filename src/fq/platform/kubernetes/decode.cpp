// The JSON forms of the API objects read back, over either parser: Boost.JSON for answers and
// for watch lines the fast parser refuses, simdjson for watch lines. The decoders are written
// once against a small view of a JSON value that both parsers offer, so that both give the same
// objects and the same errors; a watch line whose document simdjson does not take (invalid
// JSON, numbers beyond 64 bits, documents deeper than Boost.JSON allows) goes to Boost.JSON,
// whose answer stands.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/platform/kubernetes/internal/decode.h"

namespace fq::platform::kubernetes::internal {
namespace {

// Boost.JSON's parser nests at most this deep; the fast parser is held to the same.
constexpr size_t kMaxDepth = 32;

// A JSON number as a signed 64-bit integer (a fraction is cut); none for one beyond the range,
// which no field of the API holds.
std::optional<int64_t> Int64Of(double d) {
  // -2^63 is the smallest that fits, 2^63 the first past the largest.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}
std::optional<int64_t> Int64Of(uint64_t u) {
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

// True when the text holds, outside its strings, a number whose exponent has three digits or
// more. The two parsers read such numbers differently (Boost.JSON reads 0e400 as NaN and
// refuses exponents past 32 bits, the fast parser reads both as 0), so such a line is left to
// Boost.JSON, whose answer stands. Outside strings an "e" follows a digit only in a number.
bool HasLongExponent(std::string_view s) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      // To the closing quote: one not escaped by an odd run of backslashes.
      for (size_t from = i + 1;;) {
        const void* q = std::memchr(s.data() + from, '"', s.size() - from);
        if (q == nullptr) return false;
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
        size_t slashes = 0;
        while (at - slashes > from && s[at - slashes - 1] == '\\') ++slashes;
        from = at + 1;
        if (slashes % 2 == 0) {
          i = from;
          break;
        }
      }
      continue;
    }
    if ((c == 'e' || c == 'E') && i > 0 && (digit(s[i - 1]) || s[i - 1] == '.')) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      while (j < s.size() && s[j] == '0') ++j;
      size_t end = j;
      while (end < s.size() && digit(s[end])) ++end;
      if (end - j >= 3) return true;
      i = end;
      continue;
    }
    ++i;
  }
  return false;
}

// A Boost.JSON value, or none.
class BoostJson {
 public:
  BoostJson() = default;
  explicit BoostJson(const json::value* v) : v_(v) {}

  bool Absent() const { return v_ == nullptr; }
  bool IsNull() const { return v_ == nullptr || v_->is_null(); }
  bool IsObject() const { return v_ != nullptr && v_->is_object(); }
  bool IsArray() const { return v_ != nullptr && v_->is_array(); }
  // The member `key` of an object; none when this is no object or has no such member.
  BoostJson Member(std::string_view key) const {
    const json::object* o = v_ != nullptr ? v_->if_object() : nullptr;
    if (o == nullptr) return {};
    auto it = o->find(key);
    return it == o->end() ? BoostJson() : BoostJson(&it->value());
  }
  std::optional<std::string_view> String() const {
    const json::string* s = v_ != nullptr ? v_->if_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    return std::string_view(s->data(), s->size());
  }
  std::optional<bool> Bool() const {
    const bool* b = v_ != nullptr ? v_->if_bool() : nullptr;
    if (b == nullptr) return std::nullopt;
    return *b;
  }
  // A number of any kind, as a signed 64-bit integer; none beyond that range.
  std::optional<int64_t> Number() const {
    if (v_ == nullptr) return std::nullopt;
    if (const auto* i = v_->if_int64()) return *i;
    if (const auto* u = v_->if_uint64()) return Int64Of(*u);
    if (const auto* d = v_->if_double()) return Int64Of(*d);
    return std::nullopt;
  }
  bool IsNumber() const { return v_ != nullptr && v_->is_number(); }
  // An object's members (one per key: the parser keeps the last of repeated keys) until `f`
  // answers false.
  template <class F>
  void Members(F&& f) const {
    for (const auto& kv : v_->get_object()) {
      if (!f(std::string_view(kv.key()), BoostJson(&kv.value()))) return;
    }
  }
  size_t Size() const { return v_->get_array().size(); }
  template <class F>
  void Elements(F&& f) const {
    for (const auto& e : v_->get_array()) f(BoostJson(&e));
  }

  class Object;

 private:
  const json::value* v_ = nullptr;
};

// An object whose members are looked up by key (Boost.JSON's object does that itself).
class BoostJson::Object {
 public:
  explicit Object(BoostJson v) : v_(v) {}
  BoostJson Find(std::string_view key) const { return v_.Member(key); }

 private:
  BoostJson v_;
};

// A simdjson element, or none. Repeated keys read as Boost.JSON reads them: the last one.
class SimdJson {
 public:
  SimdJson() = default;
  explicit SimdJson(simdjson::dom::element e) : e_(e), present_(true) {}

  bool Absent() const { return !present_; }
  bool IsNull() const { return !present_ || e_.is_null(); }
  bool IsObject() const { return present_ && e_.type() == simdjson::dom::element_type::OBJECT; }
  bool IsArray() const { return present_ && e_.type() == simdjson::dom::element_type::ARRAY; }
  SimdJson Member(std::string_view key) const {
    if (!IsObject()) return {};
    SimdJson found;
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    for (const auto kv : object) {
      if (kv.key == key) found = SimdJson(kv.value);
    }
    return found;
  }
  std::optional<std::string_view> String() const {
    if (!present_ || !e_.is_string()) return std::nullopt;
    return e_.get_string().value_unsafe();
  }
  std::optional<bool> Bool() const {
    if (!present_ || !e_.is_bool()) return std::nullopt;
    return e_.get_bool().value_unsafe();
  }
  std::optional<int64_t> Number() const {
    if (!present_) return std::nullopt;
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64:
        return e_.get_int64().value_unsafe();
      case simdjson::dom::element_type::UINT64:
        return Int64Of(e_.get_uint64().value_unsafe());
      case simdjson::dom::element_type::DOUBLE:
        return Int64Of(e_.get_double().value_unsafe());
      default:
        return std::nullopt;
    }
  }
  bool IsNumber() const {
    if (!present_) return false;
    const auto type = e_.type();
    return type == simdjson::dom::element_type::INT64 ||
           type == simdjson::dom::element_type::UINT64 ||
           type == simdjson::dom::element_type::DOUBLE;
  }
  template <class F>
  void Members(F&& f) const {
    std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    for (const auto kv : object) members.emplace_back(kv.key, kv.value);
    // Of repeated keys only the last counts.
    std::vector<bool> superseded(members.size());
    if (members.size() <= 8) {
      for (size_t i = 0; i < members.size(); ++i) {
        for (size_t j = i + 1; j < members.size(); ++j) {
          if (members[j].first == members[i].first) superseded[i] = true;
        }
      }
    } else {
      std::vector<size_t> order(members.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return members[a].first < members[b].first; });
      for (size_t k = 0; k + 1 < order.size(); ++k) {
        if (members[order[k]].first == members[order[k + 1]].first) superseded[order[k]] = true;
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (superseded[i]) continue;
      if (!f(members[i].first, SimdJson(members[i].second))) return;
    }
  }
  size_t Size() const {
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    return array.size();
  }
  template <class F>
  void Elements(F&& f) const {
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    for (const auto e : array) f(SimdJson(e));
  }

  class Object;

 private:
  simdjson::dom::element e_;
  bool present_ = false;
};

// An object's members gathered once, so that each look-up scans them in place, from the last
// (repeated keys: the last counts) to the first match.
class SimdJson::Object {
 public:
  explicit Object(SimdJson v) {
    const simdjson::dom::object object = v.e_.get_object().value_unsafe();
    for (const auto kv : object) {
      if (n_ < inline_.size()) {
        inline_[n_++] = {kv.key, kv.value};
      } else {
        more_.emplace_back(kv.key, kv.value);
      }
    }
  }
  SimdJson Find(std::string_view key) const {
    for (size_t i = more_.size(); i-- > 0;) {
      if (more_[i].first == key) return SimdJson(more_[i].second);
    }
    for (size_t i = n_; i-- > 0;) {
      if (inline_[i].first == key) return SimdJson(inline_[i].second);
    }
    return {};
  }

 private:
  using Entry = std::pair<std::string_view, simdjson::dom::element>;
  std::array<Entry, 16> inline_;
  size_t n_ = 0;
  std::vector<Entry> more_;
};

// Reads fields of one JSON object; the first field of a wrong type is kept as the error.
template <class J>
class Fields {
 public:
  // `path` names the object in errors; it outlives the reader (a literal).
  Fields(J v, std::string_view path) : path_(path) {
    if (v.IsNull()) return;
    if (!v.IsObject()) {
      Fail("", "an object");
      return;
    }
    obj_.emplace(v);
  }

  // The field, none when absent or null.
  J Find(std::string_view key) const {
    if (!obj_) return J();
    J v = obj_->Find(key);
    return v.IsNull() ? J() : v;
  }

  std::string Text(std::string_view key) { return std::string(TextView(key)); }

  // The text of a string field, as long as the document lives.
  std::string_view TextView(std::string_view key) {
    const J v = Find(key);
    if (v.Absent()) return {};
    if (auto s = v.String()) return *s;
    Fail(key, "a string");
    return {};
  }

  bool Bool(std::string_view key) {
    const J v = Find(key);
    if (v.Absent()) return false;
    if (auto b = v.Bool()) return *b;
    Fail(key, "a boolean");
    return false;
  }

  std::optional<int64_t> Int(std::string_view key) {
    const J v = Find(key);
    if (v.Absent()) return std::nullopt;
    if (auto n = v.Number()) return n;
    Fail(key, v.IsNumber() ? "a number of at most 64 bits" : "a number");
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
    const J v = Find(key);
    if (v.Absent()) return out;
    if (!v.IsObject()) {
      Fail(key, "an object");
      return out;
    }
    v.Members([&](std::string_view k, J value) {
      auto s = value.String();
      if (!s) {
        Fail(key, "an object of strings");
        return false;
      }
      out.emplace(std::string(k), std::string(*s));
      return true;
    });
    return out;
  }

  // An array field (none when absent).
  J Array(std::string_view key) {
    const J v = Find(key);
    if (v.Absent()) return J();
    if (v.IsArray()) return v;
    Fail(key, "an array");
    return J();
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
  std::optional<typename J::Object> obj_;
  std::string_view path_;
  std::optional<Error> error_;
};

template <class J>
std::optional<Error> DecodeMeta(J object, ObjectMeta& meta) {
  Fields<J> f(object.Member("metadata"), "metadata");
  meta.Name = f.Text("name");
  meta.Namespace = f.Text("namespace");
  meta.UID = f.Text("uid");
  meta.ResourceVersion = f.Text("resourceVersion");
  meta.Labels = f.TextMap("labels");
  meta.Annotations = f.TextMap("annotations");
  meta.CreationTimestamp = f.When("creationTimestamp");
  if (J owners = f.Array("ownerReferences"); !owners.Absent()) {
    meta.OwnerReferences.reserve(owners.Size());
    owners.Elements([&](J o) {
      Fields<J> of(o, "metadata.ownerReferences");
      model::OwnerReference ref;
      ref.Kind = of.Text("kind");
      ref.Name = of.Text("name");
      ref.UID = of.Text("uid");
      ref.Controller = of.Bool("controller");
      f.Take(of.error());
      meta.OwnerReferences.push_back(std::move(ref));
    });
  }
  return f.error();
}

template <class J>
Result<void> ExpectObject(J v) {
  if (!v.IsObject()) return Error("expected a JSON object");
  return Ok();
}

template <class T, class J>
struct Decoder;

template <class J>
struct Decoder<Pod, J> {
  static Result<Pod> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    Pod pod;
    if (auto e = DecodeMeta(v, pod.Metadata)) return std::unexpected(*e);
    Fields<J> spec(v.Member("spec"), "spec");
    pod.NodeName = spec.Text("nodeName");
    if (J containers = spec.Array("containers"); !containers.Absent()) {
      pod.Containers.reserve(containers.Size());
      containers.Elements([&](J c) {
        Fields<J> sc(c, "spec.containers");
        pod.Containers.push_back(PodContainer{sc.Text("name"), sc.Text("image")});
        spec.Take(sc.error());
      });
    }
    Fields<J> status(v.Member("status"), "status");
    if (J statuses = status.Array("containerStatuses"); !statuses.Absent()) {
      pod.ContainerStatuses.reserve(statuses.Size());
      statuses.Elements([&](J s) {
        Fields<J> cs(s, "status.containerStatuses");
        model::ContainerStatus out;
        out.Name = cs.Text("name");
        out.ContainerID = cs.Text("containerID");
        out.Image = cs.Text("image");
        Fields<J> state(cs.Find("state"), "status.containerStatuses.state");
        if (J term = state.Find("terminated"); !term.Absent()) {
          Fields<J> t(term, "status.containerStatuses.state.terminated");
          out.Terminated = true;
          out.FinishedAt = t.When("finishedAt");
          state.Take(t.error());
        }
        cs.Take(state.error());
        status.Take(cs.error());
        pod.ContainerStatuses.push_back(std::move(out));
      });
    }
    if (spec.error()) return std::unexpected(*spec.error());
    if (status.error()) return std::unexpected(*status.error());
    return pod;
  }
};

template <class J>
struct Decoder<Workload, J> {
  static Result<Workload> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    Workload w;
    if (auto e = DecodeMeta(v, w.Metadata)) return std::unexpected(*e);
    return w;
  }
};

template <class J>
struct Decoder<Lease, J> {
  static Result<Lease> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    Lease lease;
    if (auto e = DecodeMeta(v, lease.Metadata)) return std::unexpected(*e);
    Fields<J> spec(v.Member("spec"), "spec");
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
};

template <class J>
struct Decoder<Service, J> {
  static Result<Service> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    Service s;
    if (auto e = DecodeMeta(v, s.Metadata)) return std::unexpected(*e);
    Fields<J> spec(v.Member("spec"), "spec");
    s.ClusterIP = spec.Text("clusterIP");
    if (spec.error()) return std::unexpected(*spec.error());
    return s;
  }
};

template <class J>
struct Decoder<Node, J> {
  static Result<Node> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    Node n;
    if (auto e = DecodeMeta(v, n.Metadata)) return std::unexpected(*e);
    Fields<J> status(v.Member("status"), "status");
    if (J addresses = status.Array("addresses"); !addresses.Absent()) {
      addresses.Elements([&](J a) {
        Fields<J> af(a, "status.addresses");
        n.Addresses.push_back({af.Text("type"), af.Text("address")});
        status.Take(af.error());
      });
    }
    if (status.error()) return std::unexpected(*status.error());
    return n;
  }
};

template <class J>
struct Decoder<model::K8sEventObject, J> {
  static Result<model::K8sEventObject> Decode(J v) {
    if (auto r = ExpectObject(v); !r) return std::unexpected(r.error());
    ObjectMeta meta;
    if (auto e = DecodeMeta(v, meta)) return std::unexpected(*e);
    Fields<J> f(v, "");
    model::K8sEventObject e;
    e.APIVersion = f.Text("apiVersion");
    e.Kind = f.Text("kind");
    e.Namespace = meta.Namespace;
    e.UID = meta.UID;
    e.ResourceVersion = meta.ResourceVersion;
    e.CreationTimestamp = meta.CreationTimestamp;
    Fields<J> inv(f.Find("involvedObject"), "involvedObject");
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
};

template <class J>
Result<Status> DecodeStatusOf(J v) {
  Fields<J> f(v, "");
  Status s;
  s.Code = static_cast<int32_t>(f.Int("code").value_or(0));
  s.Reason = f.Text("reason");
  s.Message = f.Text("message");
  if (f.error()) return std::unexpected(*f.error());
  return s;
}

// One watch line's document as an event.
template <class T, class J>
Result<WatchEvent<T>> DecodeEvent(J doc, std::string_view what) {
  if (!doc.IsObject()) return Errorf("watch of %s: malformed event: expected an object", what);
  WatchEvent<T> ev;
  const J type = doc.Member("type");
  const auto type_text = type.String();
  if (!type_text) return Errorf("watch of %s: malformed event: no type", what);
  ev.Type = std::string(*type_text);
  const J object = doc.Member("object");
  if (!object.IsObject()) return Errorf("watch of %s: malformed %s event: no object", what, ev.Type);
  if (ev.Type == "ERROR") {
    auto status = DecodeStatusOf(object);
    if (!status) return Errorf("watch of %s: malformed ERROR event: %v", what, status.error());
    ev.status = std::move(*status);
    return ev;
  }
  auto decoded = Decoder<T, J>::Decode(object);
  if (!decoded) return Errorf("watch of %s: malformed %s event: %v", what, ev.Type, decoded.error());
  ev.Object = std::move(*decoded);
  return ev;
}

}  // namespace

Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("invalid JSON: %s", ec.message());
  return v;
}

template <class T>
Result<T> Decode(const json::value& v) {
  return Decoder<T, BoostJson>::Decode(BoostJson(&v));
}

Result<Status> DecodeStatus(const json::value& v) { return DecodeStatusOf(BoostJson(&v)); }

struct WatchLineDecoder::Impl {
  static constexpr size_t kDocBufferBytes = 64 << 10;

  explicit Impl(bool fast) : fast(fast) {
    if (fast && simd.allocate(kDocBufferBytes, kMaxDepth) != simdjson::SUCCESS) this->fast = false;
  }

  bool fast;
  simdjson::dom::parser simd;
  std::string padded;  // the line with the room the fast parser reads beyond its end
  // Boost.JSON's document lives in this buffer, reused from line to line: decoding an event
  // allocates only what the decoded object keeps.
  std::unique_ptr<unsigned char[]> doc_buf = std::make_unique<unsigned char[]>(kDocBufferBytes);
  json::parser parser;
};

WatchLineDecoder::WatchLineDecoder(bool fast) : impl_(std::make_unique<Impl>(fast)) {}
WatchLineDecoder::~WatchLineDecoder() = default;

static_assert(kWatchLinePadding >= simdjson::SIMDJSON_PADDING);

template <class T>
Result<WatchEvent<T>> WatchLineDecoder::Decode(std::string_view line, std::string_view what,
                                               bool padded) {
  Impl& d = *impl_;
  if (d.fast) {
    std::string_view text = line;
    if (!padded) {
      d.padded.reserve(line.size() + kWatchLinePadding);
      d.padded.assign(line);
      text = d.padded;
    }
    simdjson::dom::element doc;
    if (d.simd.parse(text.data(), text.size(), false).get(doc) == simdjson::SUCCESS &&
        !HasLongExponent(line)) {
      return DecodeEvent<T>(SimdJson(doc), what);
    }
  }
  json::monotonic_resource arena(d.doc_buf.get(), Impl::kDocBufferBytes);
  boost::system::error_code ec;
  d.parser.reset(json::storage_ptr(&arena));
  d.parser.write(line.data(), line.size(), ec);
  if (ec) return Errorf("watch of %s: malformed event: invalid JSON: %s", what, ec.message());
  const json::value doc = d.parser.release();
  return DecodeEvent<T>(BoostJson(&doc), what);
}

#define FQ_K8S_DECODE(T) template Result<T> Decode<T>(const json::value&);
#define FQ_K8S_WATCH(T) \
  template Result<WatchEvent<T>> WatchLineDecoder::Decode<T>(std::string_view, std::string_view, \
                                                             bool);

FQ_K8S_DECODE(Pod)
FQ_K8S_DECODE(Workload)
FQ_K8S_DECODE(Lease)
FQ_K8S_DECODE(Service)
FQ_K8S_DECODE(Node)
FQ_K8S_DECODE(model::K8sEventObject)
FQ_K8S_WATCH(Pod)
FQ_K8S_WATCH(Workload)
FQ_K8S_WATCH(Lease)
FQ_K8S_WATCH(Service)
FQ_K8S_WATCH(Node)
FQ_K8S_WATCH(model::K8sEventObject)

#undef FQ_K8S_WATCH
#undef FQ_K8S_DECODE

}  // namespace fq::platform::kubernetes::internal
