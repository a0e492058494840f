/*
 * Answers Kubernetes-style REST calls from JSON objects held in memory, and builds the JSON that
 * tests put in. A request enters through Handle, which offers it to the interceptor, resolves the
 * path against a table of resources, counts it, checks the bearer token and branches on the
 * method. Writes by tests and by clients meet in State::Put and State::Delete, which raise one
 * shared version counter, append to a history and wake waiting watches. One mutex guards that
 * state, and its condition variable serves both watches and the tests' own waits. Start has to
 * come before Getenv or InCluster, which copy the port.
 */
#include "fakes/kubernetes/fake_api_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>

#include "fq/base/format.h"
#include "fq/net/tls.h"
#include "net/test_pki.h"

// Records are written with designated initializers, naming only what a case sets.

namespace fq::test::kubernetes {

namespace json = boost::json;

namespace {

// One served resource. The plural is the lookup key, and the prefix must agree with the request's
// path too. The flag decides whether an object's key carries a namespace.
struct Kind {
  std::string_view plural;
  std::string_view prefix;
  std::string_view kind;
  std::string_view group;  // for messages: "leases.coordination.k8s.io"
  bool namespaced = true;
};

// Handle, Put and Apply all work from this table, so a resource without a row here gets 404 over
// HTTP and fails the test in Apply.
constexpr Kind kKinds[] = {
    {"pods", "/api/v1", "Pod", "pods"},
    {"events", "/api/v1", "Event", "events"},
    {"services", "/api/v1", "Service", "services"},
    {"nodes", "/api/v1", "Node", "nodes", false},
    {"daemonsets", "/apis/apps/v1", "DaemonSet", "daemonsets.apps"},
    {"deployments", "/apis/apps/v1", "Deployment", "deployments.apps"},
    {"statefulsets", "/apis/apps/v1", "StatefulSet", "statefulsets.apps"},
    {"replicasets", "/apis/apps/v1", "ReplicaSet", "replicasets.apps"},
    {"cronjobs", "/apis/batch/v1", "CronJob", "cronjobs.batch"},
    {"jobs", "/apis/batch/v1", "Job", "jobs.batch"},
    {"leases", "/apis/coordination.k8s.io/v1", "Lease", "leases.coordination.k8s.io"},
};

// The pointer refers to the static table and stays valid for the whole run; null means an unknown
// resource.
const Kind* FindKind(std::string_view plural) {
  for (const auto& k : kKinds) {
    if (k.plural == plural) return &k;
  }
  return nullptr;
}

// An absent key and a value that is not a string both read as empty, so callers treat a numeric
// uid, for instance, like a missing one.
std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// For writing: metadata that is missing or not an object is replaced by an empty object, so
// callers can set fields without checking. MetaStr is the counterpart that leaves the object
// untouched.
json::object& Meta(json::object& o) {
  auto& m = o["metadata"];
  if (!m.is_object()) m = json::object();
  return m.get_object();
}

std::string MetaStr(const json::object& o, std::string_view key) {
  auto it = o.find("metadata");
  if (it == o.end() || !it->value().is_object()) return {};
  return Str(it->value().get_object(), key);
}

// Decodes a query component: "a%2Fb+c" becomes "a/b c". A percent sign with fewer than two
// characters after it is copied as it stands; two characters that do not start with a hex digit
// make std::stoi throw.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on the raw separators first and decodes afterwards, so an escaped one stays inside its
// value: "fieldSelector=spec.nodeName%3Dn1" yields the value "spec.nodeName=n1". A key without "="
// maps to an empty string, and the last of several equal keys wins.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    out[Decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The value at a dotted path ("spec.nodeName", "metadata.name") as text.
std::string AtPath(const json::object& o, std::string_view path) {
  const json::object* cur = &o;
  while (true) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    // The last segment has to be a string; a number, an object or a missing step gives empty text.
    // Because dots separate segments, a key that itself contains a dot cannot be reached.
    if (dot == std::string_view::npos) {
      return it->value().is_string() ? std::string(it->value().get_string()) : std::string();
    }
    if (!it->value().is_object()) return {};
    cur = &it->value().get_object();
    path.remove_prefix(dot + 1);
  }
}

using Selector = std::vector<std::pair<std::string, std::string>>;

// Both "=" and "==" mean equality: "spec.nodeName=n1,metadata.name==web-1" gives the pairs
// (spec.nodeName, n1) and (metadata.name, web-1). A term without "=" is dropped.
Selector ParseSelector(std::string_view text) {
  Selector out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view term = text.substr(0, comma);
    size_t eq = term.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = term.substr(eq + 1);
      if (!value.empty() && value.front() == '=') value.remove_prefix(1);
      out.emplace_back(std::string(term.substr(0, eq)), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// An empty namespace means no namespace restriction, and the selector terms must hold together. As
// AtPath gives empty text for a missing field, "spec.nodeName=" selects pods that have no node
// yet.
bool Matches(const json::object& o, std::string_view ns, const Selector& sel) {
  if (!ns.empty() && MetaStr(o, "namespace") != ns) return false;
  for (const auto& [path, value] : sel) {
    if (AtPath(o, path) != value) return false;
  }
  return true;
}

// The Status object Kubernetes uses for errors. Refuse sends it as the whole body, while an
// expired watch parses it back to wrap it in an ERROR event.
std::string StatusJson(int code, std::string_view reason, std::string_view message) {
  json::object s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::object();
  s["status"] = "Failure";
  s["message"] = message;
  s["reason"] = reason;
  s["code"] = code;
  return json::serialize(s);
}

void Answer(net::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.header.Set("Content-Type", "application/json");
  resp.header.Set("Connection", "close");
  resp.body = std::move(body);
}

// Returns void like Handle, which can therefore answer and leave in one return statement.
void Refuse(net::ServerResponse& resp, int code, std::string_view reason,
            std::string_view message) {
  Answer(resp, code, StatusJson(code, reason, message));
}

// UTC in whole seconds. gmtime_r fills a local struct, so concurrent callers do not share a
// buffer.
std::string NowRFC3339() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Everything that request handlers and test calls share. Fields are read and written under mu;
// Put, Delete and Count take no lock themselves and rely on the caller holding it.
struct FakeApiServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // The token requests are checked against. It starts as a copy of the option and changes with
  // RotateToken, while options_ keeps the first one.
  std::string token;
  size_t page_size = 0;
  // One counter for all resources, raised before each write, so the first object stored gets
  // version 101 and no two changes share a version.
  int64_t rv = 100;
  // The version at the last Compact. Versions below it are refused with 410; the version itself is
  // still good, since the dropped changes were not newer than it.
  int64_t compacted = 0;
  int64_t next_uid = 1;
  // plural -> "ns/name" -> object
  std::map<std::string, std::map<std::string, json::object>, std::less<>> store;
  struct Change {
    int64_t rv;
    std::string plural;
    std::string type;
    json::object object;
  };
  // Ordered by rising rv, because entries are appended under mu right after the counter goes up.
  // The watch code relies on this to stop its search early. It grows until Compact.
  std::vector<Change> history;
  // How many watches of each resource are blocked at the moment; WaitForWatches reads it.
  std::map<std::string, int, std::less<>> waiting;
  // Generation counters instead of flags: a watch remembers the value it saw on opening and ends
  // when it differs. One increment thus ends all the watches waiting then, and leaves later ones
  // alone.
  std::map<std::string, int, std::less<>> end_gen;
  std::map<std::string, int, std::less<>> break_gen;
  // One-shot orders for the next watch of a resource, cleared by the watch that carries them out.
  std::map<std::string, int, std::less<>> break_next;
  std::map<std::string, size_t, std::less<>> oversize_next;
  std::map<std::string, size_t, std::less<>> requests;
  size_t unauthorized = 0;
  Interceptor interceptor;

  // A cluster-scoped object has an empty namespace, so node n1 is stored under "/n1" and pod web-1
  // in shop under "shop/web-1". Lookups must build the key the same way.
  std::string Key(std::string_view ns, std::string_view name) const {
    return std::string(ns) + "/" + std::string(name);
  }

  // Stores the object and records the change; under mu.
  std::string Put(std::string_view plural, json::object o, bool* existed = nullptr) {
    // The resource must be in the table, as the pointer is used unchecked; Apply and Handle make
    // sure of it first.
    const Kind* kind = FindKind(plural);
    auto& meta = Meta(o);
    if (kind->namespaced) {
      if (!meta.contains("namespace") || Str(meta, "namespace").empty()) meta["namespace"] = "default";
    } else {
      meta.erase("namespace");
    }
    // Only the incoming object is looked at. Applying an existing name again without a uid
    // therefore gives it a new one, such as "uid-2"; the PUT branch copies the old uid over before
    // it calls here.
    if (Str(meta, "uid").empty()) meta["uid"] = Sprintf("uid-%d", next_uid++);
    if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = NowRFC3339();
    ++rv;
    meta["resourceVersion"] = std::to_string(rv);
    o["kind"] = kind->kind;
    const std::string key = Key(Str(meta, "namespace"), Str(meta, "name"));
    auto& objects = store[std::string(plural)];
    const bool had = objects.contains(key);
    if (existed) *existed = had;
    objects[key] = o;
    // The history keeps its own copy, so a watch reports the object as it was at this version even
    // after later writes.
    history.push_back({rv, std::string(plural), had ? "MODIFIED" : "ADDED", o});
    cv.notify_all();
    return std::to_string(rv);
  }

  bool Delete(std::string_view plural, std::string_view ns, std::string_view name) {
    auto s = store.find(plural);
    if (s == store.end()) return false;
    auto it = s->second.find(Key(ns, name));
    if (it == s->second.end()) return false;
    // The object is moved out before its entry is erased, because the DELETED event carries its
    // last content. The event gets a version of its own, so a watch from the previous version sees
    // the deletion.
    json::object o = std::move(it->second);
    s->second.erase(it);
    ++rv;
    Meta(o)["resourceVersion"] = std::to_string(rv);
    history.push_back({rv, std::string(plural), "DELETED", std::move(o)});
    cv.notify_all();
    return true;
  }

  void Count(std::string_view method, std::string_view plural) {
    ++requests[std::string(method) + " " + std::string(plural)];
    cv.notify_all();
  }
};

FakeApiServer::FakeApiServer(FakeApiServerOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->token = options_.token;
  state_->page_size = options_.page_size;
  sa_dir_ = dir_.Path("serviceaccount");
}

// Handlers work on state_, which is declared after server_ and so destroyed before it; serving has
// to stop first.
FakeApiServer::~FakeApiServer() { Stop(); }

void FakeApiServer::Start() {
  const auto& pki = net::testing::TestPki::Get();
  std::filesystem::create_directories(sa_dir_);
  // The file ends in a newline that the expected header does not have, so a client has to trim
  // what it reads. RotateToken writes its token without one, and belongs after Start, which would
  // write the first token again.
  WriteFile(sa_dir_ + "/token", options_.token + "\n");
  WriteFile(sa_dir_ + "/ca.crt", ReadFile(pki.ca_cert));
  WriteFile(sa_dir_ + "/namespace", options_.namespace_name);
  auto tls = net::LoadTLSConfig({.CRTFile = pki.server_cert, .KeyFile = pki.server_key});
  // A failed ASSERT records the failure and returns from Start, but the calling test goes on
  // unless it checks for fatal failures.
  ASSERT_TRUE(tls) << tls.error().message();
  net::ServerOptions o;
  o.name = "fake-kubernetes-api";
  o.address = "127.0.0.1";
  o.tls = *tls;
  o.threads = options_.threads;
  server_ = std::make_unique<net::HttpServer>(std::move(o));
  server_->Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
    Handle(req, resp);
  });
  auto started = server_->Start();
  ASSERT_TRUE(started) << started.error().message();
}

void FakeApiServer::Stop() {
  {
    // The lock is released before the server is stopped, since a woken watch needs mu to finish
    // its answer. The flag is not reset, so a watch that arrives later no longer waits.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  // There is no server when Start was not called or failed early.
  if (server_) server_->Stop(std::chrono::seconds(1));
}

std::string FakeApiServer::Port() const {
  return server_ ? std::to_string(server_->Port()) : std::string();
}

std::function<std::optional<std::string>(const char*)> FakeApiServer::Getenv() const {
  // Host and port are copied into the function, so it outlives this object but keeps the port of
  // the moment: taken before Start, it holds an empty one.
  return [host = Host(), port = Port()](const char* name) -> std::optional<std::string> {
    std::string_view n(name);
    if (n == "KUBERNETES_SERVICE_HOST") return host;
    if (n == "KUBERNETES_SERVICE_PORT") return port;
    return std::nullopt;
  };
}

platform::kubernetes::InClusterOptions FakeApiServer::InCluster() const {
  return {Getenv(), sa_dir_};
}

std::string FakeApiServer::Apply(std::string_view plural, std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  EXPECT_FALSE(ec) << text;
  EXPECT_NE(FindKind(plural), nullptr) << plural;
  // EXPECT only records the failure and carries on, so bad input has to be turned away here,
  // before Put uses the table entry. The caller then gets an empty version.
  if (ec || !v.is_object() || FindKind(plural) == nullptr) return {};
  std::lock_guard lock(state_->mu);
  return state_->Put(plural, std::move(v.get_object()));
}

bool FakeApiServer::Remove(std::string_view plural, std::string_view ns, std::string_view name) {
  std::lock_guard lock(state_->mu);
  return state_->Delete(plural, ns, name);
}

// For a cluster-scoped resource pass an empty namespace, as in Object("nodes", "", "n1"); the same
// goes for Remove.
std::optional<std::string> FakeApiServer::Object(std::string_view plural, std::string_view ns,
                                                 std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto s = state_->store.find(plural);
  if (s == state_->store.end()) return std::nullopt;
  auto it = s->second.find(state_->Key(ns, name));
  if (it == s->second.end()) return std::nullopt;
  return json::serialize(it->second);
}

std::vector<std::string> FakeApiServer::Objects(std::string_view plural) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  if (auto s = state_->store.find(plural); s != state_->store.end()) {
    for (const auto& [key, o] : s->second) out.push_back(json::serialize(o));
  }
  return out;
}

std::string FakeApiServer::ResourceVersion() const {
  std::lock_guard lock(state_->mu);
  return std::to_string(state_->rv);
}

void FakeApiServer::Compact() {
  std::lock_guard lock(state_->mu);
  // A watch or continuation at exactly the current version still works after this; one at 104 is
  // refused when the counter stands at 105.
  state_->compacted = state_->rv;
  state_->history.clear();
}

void FakeApiServer::EndWatches(std::string_view plural) {
  std::lock_guard lock(state_->mu);
  ++state_->end_gen[std::string(plural)];
  state_->cv.notify_all();
}

void FakeApiServer::BreakWatches(std::string_view plural) {
  std::lock_guard lock(state_->mu);
  ++state_->break_gen[std::string(plural)];
  state_->break_next[std::string(plural)] = 1;
  state_->cv.notify_all();
}

void FakeApiServer::SendOversizedEvent(std::string_view plural, size_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->oversize_next[std::string(plural)] = bytes;
  // Ends the watches waiting now, so that a client which watches again picks up the oversized
  // event.
  ++state_->end_gen[std::string(plural)];
  state_->cv.notify_all();
}

void FakeApiServer::SetPageSize(size_t page_size) {
  std::lock_guard lock(state_->mu);
  state_->page_size = page_size;
}

void FakeApiServer::RotateToken(std::string token) {
  WriteFile(sa_dir_ + "/token", token);
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

void FakeApiServer::SetInterceptor(Interceptor interceptor) {
  std::lock_guard lock(state_->mu);
  state_->interceptor = std::move(interceptor);
}

size_t FakeApiServer::Requests(std::string_view method, std::string_view plural) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(std::string(method) + " " + std::string(plural));
  return it == state_->requests.end() ? 0 : it->second;
}

size_t FakeApiServer::Unauthorized() const {
  std::lock_guard lock(state_->mu);
  return state_->unauthorized;
}

// Lets a test be sure that a watch is blocked before it makes a change. Returns false on timeout;
// a resource that has not been watched yet has no entry and counts as not ready, even for zero.
bool FakeApiServer::WaitForWatches(std::string_view plural, size_t n, Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    auto it = state_->waiting.find(plural);
    return it != state_->waiting.end() && static_cast<size_t>(it->second) >= n;
  });
}

bool FakeApiServer::WaitForRequests(std::string_view method, std::string_view plural,
                                    size_t count, Duration timeout) const {
  std::unique_lock lock(state_->mu);
  const std::string key = std::string(method) + " " + std::string(plural);
  // A handler counts its request and keeps mu until it is done or starts to wait as a watch. When
  // this sees the new count, a counted create, update or delete has already changed the store,
  // though its answer may still be on the way.
  return state_->cv.wait_for(lock, timeout, [&] {
    auto it = state_->requests.find(key);
    return it != state_->requests.end() && it->second >= count;
  });
}

void FakeApiServer::Handle(const net::ServerRequest& req, net::ServerResponse& resp) {
  State& st = *state_;
  Interceptor interceptor;
  {
    std::lock_guard lock(st.mu);
    // Copied so that it runs without mu: an interceptor may then call Apply or other methods of
    // this server, which would deadlock on the non-recursive mutex otherwise. Requests it answers
    // are neither counted nor checked for a token.
    interceptor = st.interceptor;
  }
  if (interceptor && interceptor(req, resp)) {
    resp.header.Set("Connection", "close");
    return;
  }

  // The path: a group-version prefix, then "namespaces/<ns>/" or nothing, the resource and the
  // object's name.
  std::string_view path = req.path;
  std::string_view prefix;
  for (const auto& k : kKinds) {
    // The slash after the prefix matters: without that check "/api/v1beta1/pods" would pass as
    // "/api/v1".
    if (path.starts_with(k.prefix) && path.size() > k.prefix.size() && path[k.prefix.size()] == '/') {
      prefix = k.prefix;
      break;
    }
  }
  if (prefix.empty()) return Refuse(resp, 404, "NotFound", "the server could not find the path");
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(prefix.size() + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string ns;
  // "/api/v1/namespaces/shop/pods/web-1" gives four parts, and dropping two leaves "pods" and
  // "web-1" with ns "shop". Without a namespace part ns stays empty, which makes lists and watches
  // span all namespaces.
  if (parts.size() >= 3 && parts[0] == "namespaces") {
    ns = std::string(parts[1]);
    parts.erase(parts.begin(), parts.begin() + 2);
  }
  if (parts.empty() || parts.size() > 2) {
    return Refuse(resp, 404, "NotFound", "the server could not find the path");
  }
  const Kind* kind = FindKind(parts[0]);
  // The resource must belong to the prefix used, so "/api/v1/deployments" is not found although
  // deployments exist under "/apis/apps/v1".
  if (kind == nullptr || kind->prefix != prefix) {
    return Refuse(resp, 404, "NotFound", "the server could not find the requested resource");
  }
  const std::string plural(kind->plural);
  const std::string name = parts.size() == 2 ? std::string(parts[1]) : std::string();
  auto query = ParseQuery(req.query);
  const bool watch = query["watch"] == "true" || query["watch"] == "1";

  // Held to the end of the request, which makes each check and the write after it one step. It is
  // a unique_lock because a waiting watch has to let go of it.
  std::unique_lock lock(st.mu);
  // Counted before the token check, so refused requests show up in Requests as well as in
  // Unauthorized.
  st.Count(watch ? "WATCH" : req.method, plural);
  if (req.header.Get("Authorization") != "Bearer " + st.token) {
    ++st.unauthorized;
    return Refuse(resp, 401, "Unauthorized", "Unauthorized");
  }
  auto& objects = st.store[plural];

  if (req.method == "GET" && !name.empty()) {
    auto it = objects.find(st.Key(kind->namespaced ? ns : "", name));
    if (it == objects.end()) {
      return Refuse(resp, 404, "NotFound", Sprintf("%s %q not found", kind->group, name));
    }
    return Answer(resp, 200, json::serialize(it->second));
  }

  if (req.method == "GET" && !watch) {
    const Selector sel = ParseSelector(query["fieldSelector"]);
    size_t limit = st.page_size;
    if (!query["limit"].empty()) {
      size_t asked = std::stoul(query["limit"]);
      // The smaller of the server's page size and the client's limit applies, with zero meaning no
      // bound: page size 2 and limit 500 give 2, page size 0 and limit 500 give 500.
      if (asked > 0 && (limit == 0 || asked < limit)) limit = asked;
    }
    int64_t snapshot = st.rv;
    size_t offset = 0;
    // The token is "version:offset". Later pages repeat the first page's version, so a watch
    // started from the finished list also reports changes made while the client was paging.
    if (const std::string& token = query["continue"]; !token.empty()) {
      size_t colon = token.find(':');
      snapshot = std::stoll(token.substr(0, colon));
      offset = std::stoul(token.substr(colon + 1));
      if (snapshot < st.compacted) {
        return Refuse(resp, 410, "Expired",
                      "The provided continue parameter is too old to display a consistent list "
                      "result.");
      }
    }
    json::array items;
    size_t index = 0;
    size_t next = 0;
    for (const auto& [key, o] : objects) {
      if (!Matches(o, kind->namespaced ? ns : "", sel)) continue;
      // The offset counts matching objects, not stored ones. With three matches and a limit of 2,
      // the third is reached with index at 3, so next becomes 2; the following page skips indexes
      // 0 and 1 and starts at the third.
      if (index++ < offset) continue;
      if (limit > 0 && items.size() == limit) {
        next = index - 1;
        break;
      }
      items.push_back(o);
    }
    json::object list;
    list["kind"] = std::string(kind->kind) + "List";
    list["apiVersion"] = "v1";
    json::object meta;
    meta["resourceVersion"] = std::to_string(snapshot);
    // Zero stands for no further page, as a real offset is at least the limit. A page that ends
    // exactly on the last match carries no token.
    if (next > 0) meta["continue"] = Sprintf("%d:%d", snapshot, next);
    list["metadata"] = std::move(meta);
    list["items"] = std::move(items);
    return Answer(resp, 200, json::serialize(list));
  }

  if (req.method == "GET" && watch) {
    const Selector sel = ParseSelector(query["fieldSelector"]);
    const std::string scope = kind->namespaced ? ns : "";
    auto line = [](std::string_view type, const json::object& o) {
      json::object ev;
      ev["type"] = type;
      ev["object"] = o;
      return json::serialize(ev) + "\n";
    };
    if (st.break_next[plural] > 0) {
      st.break_next[plural] = 0;
      // Half an object followed by a newline: a client that reads line by line gets a complete
      // line that does not parse.
      return Answer(resp, 200, "{\"type\":\"ADDED\",\"object\":{\"metadata\":\n");
    }
    if (size_t bytes = st.oversize_next[plural]; bytes > 0) {
      st.oversize_next[plural] = 0;
      std::string big = "{\"type\":\"ADDED\",\"object\":{\"metadata\":{\"name\":\"";
      // The size is that of the name alone; the JSON around it comes on top.
      big.append(bytes, 'x');
      big += "\"}}}\n";
      return Answer(resp, 200, std::move(big));
    }
    const std::string& asked = query["resourceVersion"];
    std::string body;
    int64_t from = st.rv;
    // Without a version, or with "0", the current objects come back at once as ADDED events. If
    // none match, the watch waits for changes after the current version.
    if (asked.empty() || asked == "0") {
      for (const auto& [key, o] : objects) {
        if (Matches(o, scope, sel)) body += line("ADDED", o);
      }
      if (!body.empty()) return Answer(resp, 200, std::move(body));
    } else {
      from = std::stoll(asked);
      if (from < st.compacted) {
        // An expired watch is still answered with HTTP 200; the 410 travels inside an ERROR event,
        // where a watch client has to look for it.
        json::object status = json::parse(StatusJson(
                                              410, "Expired",
                                              Sprintf("too old resource version: %d (%d)", from,
                                                      st.compacted)))
                                  .get_object();
        return Answer(resp, 200, line("ERROR", status));
      }
    }
    // Searches from the newest change back and stops at the first one the client already knows, so
    // a long history costs little.
    auto news = [&] {
      for (auto it = st.history.rbegin(); it != st.history.rend() && it->rv > from; ++it) {
        if (it->plural == plural && Matches(it->object, scope, sel)) return true;
      }
      return false;
    };
    const int end_gen = st.end_gen[plural];
    const int break_gen = st.break_gen[plural];
    int64_t seconds = query["timeoutSeconds"].empty() ? 600 : std::stoll(query["timeoutSeconds"]);
    ++st.waiting[plural];
    st.cv.notify_all();
    // Releases mu while it sleeps, so writes can get in. The condition is checked before the first
    // sleep too, so a change newer than the client's version is answered at once. The wait is
    // capped at 600 seconds, whatever the client asks for.
    st.cv.wait_for(lock, std::chrono::seconds(std::min<int64_t>(seconds, 600)), [&] {
      return st.stopping || st.end_gen[plural] != end_gen || st.break_gen[plural] != break_gen ||
             news();
    });
    --st.waiting[plural];
    if (st.break_gen[plural] != break_gen) {
      st.break_next[plural] = 0;
      return Answer(resp, 200, "{\"type\":\"MODIFIED\",\"object\":{\"metadata\":\n");
    }
    // Sends each matching change after the client's version, not just the one that ended the wait.
    // After a timeout, Stop or EndWatches without news the body is empty, and the client can watch
    // again from the same version.
    for (const auto& change : st.history) {
      if (change.rv <= from || change.plural != plural) continue;
      if (!Matches(change.object, scope, sel)) continue;
      body += line(change.type, change.object);
    }
    return Answer(resp, 200, std::move(body));
  }

  if (req.method == "POST" && name.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(req.body, ec);
    if (ec || !v.is_object()) return Refuse(resp, 400, "BadRequest", "the body is not an object");
    auto& meta = Meta(v.get_object());
    // The namespace in the path overrides the one in the body, and a create without one lands in
    // "default".
    if (kind->namespaced) meta["namespace"] = ns.empty() ? "default" : ns;
    const std::string obj_name = Str(meta, "name");
    if (obj_name.empty()) return Refuse(resp, 422, "Invalid", "metadata.name: Required value");
    if (objects.contains(st.Key(kind->namespaced ? Str(meta, "namespace") : "", obj_name))) {
      return Refuse(resp, 409, "AlreadyExists",
                    Sprintf("%s %q already exists", kind->group, obj_name));
    }
    meta.erase("resourceVersion");
    // Put receives a copy, so meta still refers to the body below. The answer is read back from
    // the store because uid, version and creation time are filled in there.
    st.Put(plural, v.get_object());
    return Answer(resp, 201,
                  json::serialize(objects[st.Key(kind->namespaced ? Str(meta, "namespace") : "",
                                                 obj_name)]));
  }

  if (req.method == "PUT" && !name.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(req.body, ec);
    if (ec || !v.is_object()) return Refuse(resp, 400, "BadRequest", "the body is not an object");
    const std::string key = st.Key(kind->namespaced ? ns : "", name);
    auto it = objects.find(key);
    if (it == objects.end()) {
      return Refuse(resp, 404, "NotFound", Sprintf("%s %q not found", kind->group, name));
    }
    auto& meta = Meta(v.get_object());
    const std::string sent = Str(meta, "resourceVersion");
    // Optimistic locking: an update sent with version 104 is refused once the stored object is at
    // 105. An update without a version overwrites unconditionally.
    if (!sent.empty() && sent != MetaStr(it->second, "resourceVersion")) {
      return Refuse(resp, 409, "Conflict",
                    Sprintf("Operation cannot be fulfilled on %s %q: the object has been "
                            "modified; please apply your changes to the latest version and try "
                            "again",
                            kind->group, name));
    }
    // Identity survives an update: uid and creation time come from the stored object, whatever the
    // body says.
    meta["uid"] = MetaStr(it->second, "uid");
    meta["creationTimestamp"] = MetaStr(it->second, "creationTimestamp");
    if (kind->namespaced) meta["namespace"] = ns;
    st.Put(plural, v.get_object());
    return Answer(resp, 200, json::serialize(objects[key]));
  }

  if (req.method == "DELETE" && !name.empty()) {
    if (!st.Delete(plural, kind->namespaced ? ns : "", name)) {
      return Refuse(resp, 404, "NotFound", Sprintf("%s %q not found", kind->group, name));
    }
    return Answer(resp, 200, StatusJson(200, "", ""));
  }
  // Reached by other methods such as PATCH, and by POST with a name or PUT and DELETE without one.
  return Refuse(resp, 405, "MethodNotAllowed", "the server does not allow this method");
}

// ---- object JSON ------------------------------------------------------------------------------

namespace {

// Empty arguments are left out rather than written as empty strings. Put then supplies what is
// missing: "default" for the namespace and a generated uid.
json::object MetaOf(std::string_view name, std::string_view ns, std::string_view uid,
                    const std::vector<FakeOwner>& owners) {
  json::object m;
  m["name"] = name;
  if (!ns.empty()) m["namespace"] = ns;
  if (!uid.empty()) m["uid"] = uid;
  if (!owners.empty()) {
    json::array refs;
    for (const auto& o : owners) {
      json::object r;
      r["apiVersion"] = "apps/v1";
      r["kind"] = o.kind;
      r["name"] = o.name;
      r["uid"] = o.uid;
      if (o.controller) r["controller"] = true;
      refs.push_back(std::move(r));
    }
    m["ownerReferences"] = std::move(refs);
  }
  return m;
}

json::object TextMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

std::string PodJson(const FakePod& pod) {
  json::object o;
  o["apiVersion"] = "v1";
  o["kind"] = "Pod";
  json::object meta = MetaOf(pod.name, pod.ns, pod.uid, pod.owners);
  if (!pod.labels.empty()) meta["labels"] = TextMap(pod.labels);
  if (!pod.annotations.empty()) meta["annotations"] = TextMap(pod.annotations);
  o["metadata"] = std::move(meta);
  json::object spec;
  if (!pod.node.empty()) spec["nodeName"] = pod.node;
  json::array containers;
  json::array statuses;
  json::array init_statuses;
  for (const auto& c : pod.containers) {
    json::object spec_c;
    spec_c["name"] = c.name;
    spec_c["image"] = c.image;
    // An init container gets no entry in the spec's container list; it appears in the init
    // container statuses alone.
    if (!c.init) containers.push_back(std::move(spec_c));
    json::object s;
    s["name"] = c.name;
    s["image"] = c.image;
    if (!c.id.empty()) s["containerID"] = c.id;
    json::object state;
    // The finish time takes precedence over the id: with both set the container is terminated with
    // exit code 0, with just an id it is running, and with neither its state is an empty object.
    if (!c.finished_at.empty()) {
      json::object term;
      term["exitCode"] = 0;
      term["finishedAt"] = c.finished_at;
      state["terminated"] = std::move(term);
    } else if (!c.id.empty()) {
      state["running"] = json::object();
    }
    s["state"] = std::move(state);
    (c.init ? init_statuses : statuses).push_back(std::move(s));
  }
  spec["containers"] = std::move(containers);
  o["spec"] = std::move(spec);
  json::object status;
  status["phase"] = "Running";
  if (!statuses.empty()) status["containerStatuses"] = std::move(statuses);
  if (!init_statuses.empty()) status["initContainerStatuses"] = std::move(init_statuses);
  o["status"] = std::move(status);
  return json::serialize(o);
}

std::string WorkloadJson(std::string_view kind, std::string_view name, std::string_view ns,
                         std::string_view uid, const std::vector<FakeOwner>& owners) {
  json::object o;
  // Job and CronJob belong to the batch group; other kinds are written as apps/v1, and the kind is
  // not checked.
  o["apiVersion"] = kind == "Job" || kind == "CronJob" ? "batch/v1" : "apps/v1";
  o["kind"] = kind;
  o["metadata"] = MetaOf(name, ns, uid, owners);
  o["spec"] = json::object();
  return json::serialize(o);
}

std::string ServiceJson(std::string_view name, std::string_view ns, std::string_view cluster_ip) {
  json::object o;
  o["apiVersion"] = "v1";
  o["kind"] = "Service";
  o["metadata"] = MetaOf(name, ns, "", {});
  json::object spec;
  if (!cluster_ip.empty()) spec["clusterIP"] = cluster_ip;
  o["spec"] = std::move(spec);
  return json::serialize(o);
}

std::string EventJson(std::string_view name, std::string_view ns, std::string_view reason,
                      std::string_view message, std::string_view last_timestamp,
                      std::string_view event_time) {
  json::object o;
  o["apiVersion"] = "v1";
  o["kind"] = "Event";
  o["metadata"] = MetaOf(name, ns, "", {});
  json::object inv;
  inv["kind"] = "Pod";
  inv["namespace"] = ns;
  // The event refers to a pod named web-1 in the event's own namespace, so a test that resolves
  // the involved object needs a pod of that name.
  inv["name"] = "web-1";
  o["involvedObject"] = std::move(inv);
  o["reason"] = reason;
  o["message"] = message;
  o["type"] = "Normal";
  o["count"] = 1;
  // The two times are independent, so an event can carry either, both or neither.
  if (!last_timestamp.empty()) o["lastTimestamp"] = last_timestamp;
  if (!event_time.empty()) o["eventTime"] = event_time;
  return json::serialize(o);
}

}  // namespace fq::test::kubernetes
