// The Google Compute Engine instance's facts, read from its metadata server: a base set
// (project, instance id and name, zone, host name, network tags, the "cluster-name"
// attribute) fetched together, and any further instance attribute asked for by name. Values
// are cached under "instance.<name>" (and "project.project-id") until Stop. Keys that read
// credentials are refused.
//
//   auto gcp = cloud::NewGCPClient({});
//   auto zone = gcp->Get(ctx, "zone");             // the same as "instance.zone"
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/once_success.h"
#include "fq/expr/program.h"

namespace fq::net {
class HttpClient;
}  // namespace fq::net

namespace fq::platform::cloud {

// The metadata server: the text at a path below its root ("instance/zone").
class GCPMetadataServer {
 public:
  virtual ~GCPMetadataServer() = default;
  virtual Result<std::string> Get(const Context& ctx, std::string_view path) = 0;
};

// The attribute names every client fetches: the base ones and every name a caller asked for.
// One set serves the process (ProcessAttributeNames); tests give a client its own.
class AttributeNames {
 public:
  AttributeNames();
  void Add(const std::vector<std::string>& names);
  std::vector<std::string> List() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};
std::shared_ptr<AttributeNames> ProcessAttributeNames();

struct InstanceMetadata {
  std::map<std::string, std::string> metadata;  // a snapshot
  std::optional<Error> error;                   // every failure of the call, as one error
};

class GCPClient final : public expr::MetadataGetter {
 public:
  explicit GCPClient(std::shared_ptr<GCPMetadataServer> server,
                     std::shared_ptr<AttributeNames> names = ProcessAttributeNames());

  // Runs the base fetch until it has succeeded once, then fetches each known name not yet in
  // the map; a failed one is stored empty and reported once.
  InstanceMetadata GetInstanceMetadata(const Context& ctx, const std::vector<std::string>& names);
  // "zone" and "instance.zone" both read (and fetch) "instance.zone"; "project.project-id"
  // reads the project, and any other "project." key is an error (nothing fetches it). An
  // attribute that failed once reads empty afterwards.
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  // Forgets the metadata; the next call runs the base fetch again.
  void Stop();

 private:
  Result<void> FetchBase(const Context& ctx, std::vector<Error>& failures);

  std::shared_ptr<GCPMetadataServer> server_;
  std::shared_ptr<AttributeNames> names_;
  std::shared_mutex mu_;
  std::shared_ptr<std::map<std::string, std::string>> metadata_;
  std::shared_ptr<OnceSuccess> once_ = std::make_shared<OnceSuccess>();
};

inline constexpr std::string_view kGCPMetadataEndpoint =
    "http://metadata.google.internal/computeMetadata/v1/";

struct GCPSettings {
  // Empty: GCE_METADATA_HOST ("http://<host>/computeMetadata/v1/") when set, else the
  // metadata server's own address.
  std::string endpoint;
  Duration timeout = std::chrono::seconds(2);
  size_t max_answer_bytes = size_t{16} << 20;
  // The base client; a fresh one when null.
  std::shared_ptr<net::HttpClient> http;
};

// The metadata server over HTTP ("Metadata-Flavor: Google" on every request).
std::shared_ptr<GCPMetadataServer> NewGCPMetadataServer(GCPSettings settings);
std::shared_ptr<GCPClient> NewGCPClient(GCPSettings settings);

}  // namespace fq::platform::cloud
