/*
 * Reads facts about the Compute Engine instance from its metadata server and keeps them in a map
 * that GCPClient fills in two steps. The first is a base fetch run through a once object; the
 * second goes through the known attribute names and fetches those the map lacks. Get is a thin
 * layer over GetInstanceMetadata, so even a single key goes through both steps and is then picked
 * out of the returned snapshot. By default the set of names is shared by the clients of the
 * process, while the map and the once object belong to one client and are reset together by Stop.
 */
#include "fq/platform/cloud/gcp.h"

#include <cstdlib>

#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/http.h"

namespace fq::platform::cloud {
namespace {

// FetchBase stores a value, empty on failure, under the key of each of these names, so after a
// base fetch the loop in GetInstanceMetadata skips them.
constexpr std::string_view kBaseNames[] = {"id",   "name",     "tags",
                                           "zone", "hostname", "attributes.cluster-name"};

std::string InstanceKey(std::string_view name) { return "instance." + std::string(name); }

class HttpMetadataServer final : public GCPMetadataServer {
 public:
  HttpMetadataServer(std::string root, size_t cap, std::shared_ptr<net::HttpClient> http)
      : root_(std::move(root)), cap_(cap), http_(std::move(http)) {}

  Result<std::string> Get(const Context& ctx, std::string_view path) override {
    net::Request req = net::NewRequest("GET", root_ + std::string(path));
    req.ctx = ctx;
    req.header.Set("Metadata-Flavor", "Google");
    auto resp = http_->Do(std::move(req));
    if (!resp) return resp.error();
    std::string body;
    std::string chunk(64 << 10, '\0');
    while (true) {
      auto n = resp->body->Read(chunk);
      if (!n) {
        (void)resp->body->Close();
        return Errorf("metadata: reading %q failed, err: %v", path, n.error());
      }
      if (*n == 0) break;
      // Checked before the append, so body never holds more than cap_ bytes; an answer of exactly
      // cap_ bytes still passes.
      if (body.size() + *n > cap_) {
        (void)resp->body->Close();
        return Errorf("metadata: answer of %q larger than %d bytes", path, cap_);
      }
      body.append(chunk.data(), *n);
    }
    (void)resp->body->Close();
    // The status is judged only after the body has been read to its end, so the size limit and
    // read errors come first for error answers too.
    if (resp->status_code == 404) return Errorf("metadata: GCE metadata %q not defined", path);
    if (resp->status_code != 200) {
      return Errorf("metadata: GCE metadata %q: status code %d", path, resp->status_code);
    }
    return body;
  }

 private:
  const std::string root_;
  const size_t cap_;
  const std::shared_ptr<net::HttpClient> http_;
};

// The zone's own name from "projects/<number>/zones/<zone>".
std::string LastElement(const std::string& s) {
  // Text without a slash is returned whole, which also keeps the empty string that FetchBase
  // passes after a failed read.
  auto at = s.rfind('/');
  return at == std::string::npos ? s : s.substr(at + 1);
}

}  // namespace

AttributeNames::AttributeNames() {
  for (auto n : kBaseNames) names_.insert(std::string(n));
}

void AttributeNames::Add(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  // A set, so repeated names cost nothing. Names are only ever added: one asked for once is
  // fetched by later calls of the clients sharing this object.
  for (const auto& n : names) names_.insert(n);
}

std::vector<std::string> AttributeNames::List() const {
  std::lock_guard lock(mu_);
  // A copy in sorted order, which lets the caller make slow requests while walking it without
  // holding the lock.
  return {names_.begin(), names_.end()};
}

std::shared_ptr<AttributeNames> ProcessAttributeNames() {
  static const auto names = std::make_shared<AttributeNames>();
  return names;
}

GCPClient::GCPClient(std::shared_ptr<GCPMetadataServer> server,
                     std::shared_ptr<AttributeNames> names)
    : server_(std::move(server)), names_(std::move(names)) {}

// Tries each base value even when earlier ones failed, adding one error per failure to the
// caller's list and storing an empty string in its place. The map is replaced even after a partial
// failure, so the values that could be read are available.
Result<void> GCPClient::FetchBase(const Context& ctx, std::vector<Error>& failures) {
  const size_t before = failures.size();
  auto one = [&](std::string_view path, const char* what) -> std::string {
    auto v = server_->Get(ctx, path);
    if (!v) {
      failures.push_back(Errorf(what, v.error()));
      return "";
    }
    return *v;
  };
  auto map = std::make_shared<std::map<std::string, std::string>>();
  (*map)["project.project-id"] = one("project/project-id", "failed to get project ID, err: %v");
  (*map)["instance.hostname"] = one("instance/hostname", "failed to get hostname, err: %v");
  (*map)["instance.zone"] = LastElement(one("instance/zone", "failed to get zone, err: %v"));
  (*map)["instance.id"] = one("instance/id", "failed to get instance ID, err: %v");
  (*map)["instance.name"] = one("instance/name", "failed to get instance name, err: %v");
  std::string tags = one("instance/tags", "failed to get instance tags, err: %v");
  std::string joined;
  if (!tags.empty()) {
    auto parsed = codec::ParseJson(tags);
    // Null both for text that does not parse and for JSON that is not a list; the branch below
    // reports the matching error.
    const ValueList* list = parsed ? parsed->AsList() : nullptr;
    if (list == nullptr) {
      failures.push_back(Errorf("failed to get instance tags, err: %v",
                                parsed ? Error("the answer is not a JSON list") : parsed.error()));
    } else {
      for (const auto& t : *list) {
        // The answer ["web","db"] is stored as "web,db".
        if (!joined.empty()) joined += ',';
        joined += std::string(t.AsText().value_or(""));
      }
    }
  }
  (*map)["instance.tags"] = joined;
  (*map)["instance.attributes.cluster-name"] =
      one("instance/attributes/cluster-name", "failed to get cluster name, err: %v");
  {
    // The new map is built without the lock and only swapped in here, so readers do not wait for
    // the requests above.
    std::unique_lock lock(mu_);
    metadata_ = std::move(map);
  }
  // The details are already in failures; this error only tells the once object that the fetch has
  // to run again on the next call.
  if (failures.size() > before) return Errorf("the base metadata fetch failed");
  return Ok();
}

InstanceMetadata GCPClient::GetInstanceMetadata(const Context& ctx,
                                                const std::vector<std::string>& names) {
  std::vector<Error> failures;
  std::shared_ptr<OnceSuccess> once;
  {
    std::shared_lock lock(mu_);
    once = once_;
  }
  // Called without mu_, which FetchBase locks itself to store its map.
  once->Do([&] { return FetchBase(ctx, failures); });
  names_->Add(names);
  for (const auto& name : names_->List()) {
    const std::string key = InstanceKey(name);
    {
      std::shared_lock lock(mu_);
      // A name stored empty after a failure counts as present, so it is not requested again while
      // this map lasts.
      if (metadata_ && metadata_->contains(key)) continue;
    }
    std::string path = "instance/" + name;
    // Dots in a name separate path elements: "attributes.cluster-name" is read from
    // "instance/attributes/cluster-name", while its key in the map keeps the dots.
    for (char& c : path) {
      if (c == '.') c = '/';
    }
    auto v = server_->Get(ctx, path);
    if (!v) {
      failures.push_back(
          Errorf("failed to get value of instance attribute %q, err: %v", name, v.error()));
    }
    std::unique_lock lock(mu_);
    // The map can be null here when Stop ran after the base fetch.
    if (!metadata_) metadata_ = std::make_shared<std::map<std::string, std::string>>();
    (*metadata_)[key] = v ? *v : "";
  }
  InstanceMetadata out;
  {
    std::shared_lock lock(mu_);
    if (metadata_) out.metadata = *metadata_;
  }
  multierr::Error errs;
  for (auto& f : failures) errs.Append(f);
  out.error = errs.ErrorOrNil();
  return out;
}

Result<std::string> GCPClient::Get(const Context& ctx, std::string_view key) {
  if (expr::IsCredentialMetadataKey(key)) {
    return Errorf("refusing to read the credential metadata path %q", key);
  }
  // Project keys are read from what the base fetch stored; only instance attributes are
  // fetched by name.
  if (key.starts_with("project.")) {
    // Adds no name, but still fetches the known ones the map lacks.
    auto got = GetInstanceMetadata(ctx, {});
    if (got.error) return *got.error;
    auto it = got.metadata.find(std::string(key));
    if (it == got.metadata.end()) {
      return Errorf("value of GCP metadata attribute %s was not found in the metadata map", key);
    }
    return it->second;
  }
  std::string name(key);
  // Stripped so that "zone" and "instance.zone" enter the shared set as one name; InstanceKey puts
  // the prefix back for the lookup.
  if (name.starts_with("instance.")) name.erase(0, std::string_view("instance.").size());
  auto got = GetInstanceMetadata(ctx, {name});
  // This error covers the whole call: the base fetch and each name tried, not just the key asked
  // for.
  if (got.error) return *got.error;
  auto it = got.metadata.find(InstanceKey(name));
  return it == got.metadata.end() ? std::string() : it->second;
}

void GCPClient::Stop() {
  std::unique_lock lock(mu_);
  metadata_.reset();
  once_ = std::make_shared<OnceSuccess>();
}

std::shared_ptr<GCPMetadataServer> NewGCPMetadataServer(GCPSettings settings) {
  std::string root = settings.endpoint;
  if (root.empty()) {
    // A variable that is set but empty counts as unset.
    const char* host = std::getenv("GCE_METADATA_HOST");
    root = host != nullptr && *host != '\0' ? Sprintf("http://%s/computeMetadata/v1/", host)
                                            : std::string(kGCPMetadataEndpoint);
  }
  // HttpMetadataServer appends paths such as "instance/zone" directly to the root, so the root has
  // to end with a slash.
  if (!root.ends_with('/')) root += '/';
  auto http = settings.http;
  if (!http) {
    net::TransportOptions t;
    t.connect_timeout = settings.timeout;
    http = std::make_shared<net::HttpClient>(net::NewCurlTransport(t), settings.timeout);
  }
  return std::make_shared<HttpMetadataServer>(std::move(root), settings.max_answer_bytes,
                                              std::move(http));
}

std::shared_ptr<GCPClient> NewGCPClient(GCPSettings settings) {
  return std::make_shared<GCPClient>(NewGCPMetadataServer(std::move(settings)));
}

}  // namespace fq::platform::cloud
