/*
 * Serves a REST client from state held in one Impl, under one mutex. The HTTP server passes each
 * request to Serve, which records it, then tries in turn the key check, scripted statuses, bodies
 * set by the test and built-in answers. Most setters reduce their argument to a JSON body stored
 * through SetBody, the others change a field, and either way the next request sees the change.
 * Getters return copies, so a test can inspect them while the server keeps running.
 */
#include "fakes/backend/fake_backend.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <sys/stat.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/net/http_server.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/aws/sigv4.h"
#include "fq/stores/url.h"

namespace fq::test {

namespace {

constexpr std::string_view kPrefix = "/v1/orgs/-/";
constexpr std::string_view kObjects = "/objects/";

// A record that does not encode becomes an empty object, so the answer stays valid JSON.
template <class T>
std::string ToJson(const T& record) {
  auto json = codec::EncodeJson(record);
  return json ? *json : std::string("{}");
}

std::string JsonString(std::string_view s) {
  auto json = codec::ToJson(Value(std::string(s)));
  return json ? *json : std::string("\"\"");
}

}  // namespace

std::string GoTimeString(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. At -1.5 s,
  // secs is -1 and frac -500000000; borrowing a second gives -2 and 500000000, printed as
  // 23:59:58.5.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 50000000 ns becomes
    // "050000000", then "05". A whole second prints no fraction at all.
    std::string digits = Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

struct FakeBackend::Impl {
  std::string api_key;
  std::unique_ptr<net::HttpServer> server;
  // Guards the fields below. Serve holds it while it calls ConfBody and Link, so those two must
  // not lock it again: the mutex is not recursive.
  mutable std::mutex mu;
  std::optional<std::string> config_file;
  model::Conf conf;
  std::map<std::string, std::string> bodies;  // resource -> answer
  // Statuses still to be given, oldest first, by resource.
  std::map<std::string, std::deque<int>> scripts;
  std::string agent_ip;
  std::optional<UploadStore> store;
  std::vector<BackendRequest> requests;
  std::map<std::string, std::string> objects;
  std::vector<model::LogIngestRequest> self_logs;
  std::vector<model::PprofIngestRequest> pprofs;
  int64_t path_links = 0;

  std::string URL() const { return server ? server->URL() : ""; }

  // The configuration answer, from the file when one is set.
  std::string ConfBody() {
    // Works on a copy, so the file's content and time never end up in the stored conf. If the file
    // cannot be read, the content is empty; if stat fails, Updated keeps the value from conf.
    model::Conf c = conf;
    if (config_file) {
      std::ifstream in(*config_file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      c.Content = ss.str();
      struct stat st {};
      if (::stat(config_file->c_str(), &st) == 0) {
        // The nanoseconds are kept so that two writes within the same second can still yield
        // different times.
        auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        c.Updated = GoTimeString(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
      }
    }
    return ToJson(c);
  }

  // The object's name is the query's `key`, the last one if it is repeated, or `fallback` when
  // that is missing or empty.
  std::string Link(std::string_view query, std::string fallback = "object") {
    std::string key;
    for (auto& [k, v] : stores::ParseQuery(query)) {
      if (k == "key") key = v;
    }
    if (key.empty()) key = std::move(fallback);
    if (!store) {
      return URL() + std::string(kObjects) + stores::UriEncode(key, false) +
             "?X-Fake-Signature=fake";
    }
    // The method is part of what is signed, so the link is good for a PUT only, and for 30 minutes
    // from now.
    stores::aws::Credentials creds;
    creds.AccessKeyID = store->access_key;
    creds.SecretAccessKey = store->secret_key;
    std::string url = store->url + "/" + store->bucket + "/" + stores::UriEncode(key, false);
    auto link = stores::aws::Presign("PUT", url, creds, "s3", store->region,
                                     std::chrono::system_clock::now(), std::chrono::minutes(30));
    return link ? *link : url;
  }

  void Serve(const net::ServerRequest& req, net::ServerResponse& resp) {
    // Held for the whole request: the server's threads answer one at a time, and each scripted
    // status goes to exactly one request.
    std::lock_guard lock(mu);
    BackendRequest rec{req.method, req.path, "", req.query, req.header, req.body};
    // Handled ahead of the key check, so an upload through a link needs no X-FQ-Config-Id header.
    if (req.path.starts_with(kObjects)) {
      requests.push_back(rec);
      if (auto it = scripts.find("objects"); it != scripts.end() && !it->second.empty()) {
        resp.status = it->second.front();
        it->second.pop_front();
        // A scripted failure leaves the object unstored, while a scripted 2xx becomes the status
        // of a put that goes ahead. After Script("objects", {503}) the first PUT stores nothing
        // and the second one does.
        if (resp.status < 200 || resp.status > 299) return;
      }
      if (req.method != "PUT") {
        resp.status = 405;
        return;
      }
      // Decoding undoes the encoding done in Link, so Objects() is keyed by the plain name. A
      // second put to the same key replaces the first.
      objects[net::PercentDecode(req.path.substr(kObjects.size()))] = req.body;
      return;
    }
    if (!req.path.starts_with(kPrefix)) {
      requests.push_back(rec);
      resp.status = 404;
      resp.body = "404 page not found\n";
      return;
    }
    rec.resource = req.path.substr(kPrefix.size());
    requests.push_back(rec);
    const std::string& resource = rec.resource;
    // A refused request has already been recorded, but it uses up no scripted status.
    if (req.header.Get("X-FQ-Config-Id") != api_key) {
      resp.status = 401;
      resp.body = "{\"error\":\"unauthorized\"}";
      return;
    }
    // The configuration's path ends in the key; folding it to "confs" lets a test script it
    // without naming the key.
    std::string script_key = resource.starts_with("confs/") ? "confs" : resource;
    if (auto it = scripts.find(script_key); it != scripts.end() && !it->second.empty()) {
      int status = it->second.front();
      it->second.pop_front();
      // A scripted 2xx only takes up a turn: it is removed and the normal answer follows. With
      // {503, 200, 503} the second request is answered as if unscripted and the third fails again.
      if (status < 200 || status > 299) {
        resp.status = status;
        // The address header goes out with a scripted failure too, so a client can read it from an
        // error answer.
        if (resource == "agents/self_ip" && !agent_ip.empty()) {
          resp.header.Set("X-FQ-AGENT-IP", agent_ip);
        }
        resp.body = Sprintf("{\"error\":\"scripted %d\"}", status);
        return;
      }
    }
    resp.header.Set("Content-Type", "application/json");
    // Bodies set by the test come before everything built in, the configuration and upload links
    // included. Setting one for "agents/logs" or "agents/pprof" also stops those posts from being
    // collected.
    if (auto it = bodies.find(resource); it != bodies.end()) {
      resp.body = it->second;
      return;
    }
    if (resource.starts_with("confs/")) {
      // The key in the path must match as well as the one in the header.
      if (resource != "confs/" + api_key) {
        resp.status = 404;
        resp.body = "{\"error\":\"no such configuration\"}";
        return;
      }
      resp.body = ConfBody();
      return;
    }
    if (resource == "agents/self_ip") {
      if (!agent_ip.empty()) resp.header.Set("X-FQ-AGENT-IP", agent_ip);
      return;
    }
    if (resource == "agents/logs" || resource == "agents/pprof") {
      if (resource == "agents/logs") {
        // A body that does not decode is left out of the collected list without changing the
        // answer; its raw bytes can still be found through Requests().
        if (auto r = codec::DecodeJson<model::LogIngestRequest>(req.body)) self_logs.push_back(*r);
      } else if (auto r = codec::DecodeJson<model::PprofIngestRequest>(req.body)) {
        pprofs.push_back(*r);
      }
      return;
    }
    if (resource == "agents/s3_archive_upload_link" ||
        resource == "agents/self_logs_upload_link" || resource == "agents/pprof_upload_link") {
      // These resources answer with a bare JSON string, unlike the ones below, which answer with
      // an object holding path and URL.
      resp.body = JsonString(Link(req.query));
      return;
    }
    if (resource == "agents/fqac_upload_link" || resource == "agents/health_upload_link" ||
        resource == "agents/diagnostic_upload_link" || resource == "agents/metric_upload_link") {
      // Each link names an object of its own: "<kind>_upload_link/<n>".
      model::PresignedPathResponse r;
      // The counter is shared by the four kinds: a first metric link is "metric_upload_link/1" and
      // a health link after it "health_upload_link/2".
      r.Path = resource.substr(std::string_view("agents/").size()) + "/" +
               std::to_string(++path_links);
      // A `key` in the query takes precedence in the URL; the path stays the numbered one.
      r.URL = Link(req.query, r.Path);
      resp.body = ToJson(r);
      return;
    }
    // Without a body from the test, list resources are empty rather than missing, so a client sees
    // nothing configured instead of a 404.
    if (resource.starts_with("discovery/") || resource == "alerts" || resource == "findings" ||
        resource == "metrics" || resource == "on_demand" || resource == "knowledge/templates") {
      resp.body = "[]";
      return;
    }
    if (resource.starts_with("settings/")) {
      // The payload is JSON text inside a string, the same shape the settings setters produce.
      resp.body = "{\"payload\":\"{}\"}";
      return;
    }
    if (resource == "throttle_status" || resource == "state") {
      resp.body = "{}";
      return;
    }
    resp.status = 404;
    resp.body = "{\"error\":\"no such resource\"}";
  }
};

FakeBackend::FakeBackend(std::string api_key) : impl_(std::make_unique<Impl>()) {
  impl_->api_key = std::move(api_key);
}
// The server's handler uses impl_, so the server is stopped before that is destroyed.
FakeBackend::~FakeBackend() { Stop(); }

Result<void> FakeBackend::Start(uint16_t port) {
  net::ServerOptions opts;
  opts.name = "fake-backend";
  opts.address = "127.0.0.1";
  opts.port = port;
  opts.max_body_bytes = 64 << 20;
  opts.threads = 4;
  impl_->server = std::make_unique<net::HttpServer>(opts);
  // The one handler is registered at the root, and Serve does the routing itself.
  impl_->server->Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
    impl_->Serve(req, resp);
  });
  return impl_->server->Start();
}

void FakeBackend::Stop() {
  if (impl_->server) impl_->server->Stop(std::chrono::seconds(1));
}

std::string FakeBackend::URL() const { return impl_->URL(); }

void FakeBackend::SetConfigFile(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->config_file = std::move(path);
}
// Leaves the configuration file in place: ConfBody replaces only the content and time, so the
// organisation set here still shows.
void FakeBackend::SetOrgID(std::string org_id) {
  std::lock_guard lock(impl_->mu);
  impl_->conf.OrgID = std::move(org_id);
}
void FakeBackend::SetConf(model::Conf conf) {
  std::lock_guard lock(impl_->mu);
  // A file left set would override the content of the conf given here. The conf is replaced whole,
  // so an organisation set earlier by SetOrgID is lost.
  impl_->config_file.reset();
  impl_->conf = std::move(conf);
}
// Replaces the whole list of that kind; an empty vector gives "[]". No lock is taken here because
// SetBody takes it.
void FakeBackend::SetDiscovery(std::string kind, std::vector<model::OrgResource> resources) {
  std::string body = "[";
  for (size_t i = 0; i < resources.size(); ++i) {
    if (i > 0) body += ",";
    body += ToJson(resources[i]);
  }
  body += "]";
  SetBody("discovery/" + kind, std::move(body));
}
void FakeBackend::SetSelfConfiguration(const model::AgentLogIngestResourcePayload& payload) {
  model::OrgResource r;
  r.Type = "agent_log_ingest";
  r.Payload = ToJson(payload);
  SetDiscovery("agent_log_ingest", {r});
}
void FakeBackend::SetDataPreferences(const model::DataPreferences& prefs) {
  model::OrgSetting s;
  s.Type = "data-preferences";
  // Encoded twice: the preferences become JSON text, which is then a string field of the setting.
  s.Payload = ToJson(prefs);
  SetBody("settings/data-preferences", ToJson(s));
}
void FakeBackend::SetLogSearchSettings(const model::LogSearchSetting& settings) {
  model::OrgSetting s;
  s.Type = "log-search-settings";
  s.Payload = ToJson(settings);
  SetBody("settings/log-search-settings", ToJson(s));
}
void FakeBackend::SetThrottleStatus(const model::OrgThrottleStatus& status) {
  SetBody("throttle_status", ToJson(status));
}
void FakeBackend::SetOrgState(const model::OrgState& state) { SetBody("state", ToJson(state)); }
void FakeBackend::SetSentimentWords(const model::SentimentWords& words) {
  model::Template t;
  t.Name = "SentimentWords";
  t.Type = "SentimentWords";
  t.Value = ToJson(words);
  SetBody("knowledge/templates", "[" + ToJson(t) + "]");
}
void FakeBackend::SetAgentIP(std::string ip) {
  std::lock_guard lock(impl_->mu);
  impl_->agent_ip = std::move(ip);
}
void FakeBackend::SetBody(std::string resource, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->bodies[std::move(resource)] = std::move(body);
}
void FakeBackend::Script(std::string resource, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[std::move(resource)];
  // Appends to what is still pending: {503} followed by {500} gives 503, then 500.
  q.insert(q.end(), statuses.begin(), statuses.end());
}
void FakeBackend::SetUploadStore(UploadStore store) {
  std::lock_guard lock(impl_->mu);
  impl_->store = std::move(store);
}
void FakeBackend::SetArchiveStore(UploadStore store, std::string window, std::string size) {
  model::ArchiveStoreResourcePayload archive;
  archive.Region = store.region;
  archive.BucketName = store.bucket;
  archive.ForcePresignedUpload = true;
  archive.Window = std::move(window);
  archive.SizeByte = std::move(size);
  model::OrgResource resource;
  resource.Type = "s3";
  resource.Payload = *codec::EncodeJson(archive);
  SetDiscovery("s3", {resource});
  // Comes last because it moves from `store`, whose region and bucket are read above.
  SetUploadStore(std::move(store));
}

std::vector<BackendRequest> FakeBackend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<BackendRequest> FakeBackend::Requests(std::string_view resource) const {
  std::lock_guard lock(impl_->mu);
  std::vector<BackendRequest> out;
  for (const auto& r : impl_->requests) {
    // An empty `resource` selects requests outside the API prefix, puts to the fake's own object
    // store among them.
    if (r.resource == resource) out.push_back(r);
  }
  return out;
}
std::map<std::string, std::string> FakeBackend::Objects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->objects;
}
std::vector<model::LogIngestRequest> FakeBackend::SelfLogs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->self_logs;
}
std::vector<model::PprofIngestRequest> FakeBackend::Pprofs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pprofs;
}
// Forgets only the recorded requests; objects, collected logs and profiles, and pending scripts
// stay.
void FakeBackend::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fq::test
