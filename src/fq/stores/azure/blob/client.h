// The Azure Blob upload client of one storage account: shared-key signed requests, container
// creation on demand and single-request block-blob uploads, optionally gzip-compressed.
//
//   auto blob = blob::NewClient("account", base64_key, {blob::WithEndpoint("http://127.0.0.1:10000/account")});
//   auto done = (*blob)->Upload(ctx, {.Key = "a/log.gz", .Container = "c", .Data = bytes});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/stores/url.h"

namespace fq::net {
class Client;
}
namespace fq::runtime {
class Logger;
}

namespace fq::stores::azure::blob {

inline constexpr std::string_view kApiVersion = "2021-08-06";

struct Input {
  std::string Key;
  std::string Container;
  std::shared_ptr<const std::string> Data;
  bool Compressed = false;
  bool AutoCreateContainer = false;
};

// A storage-service error answer.
struct StorageError final : ErrorDetail {
  int status = 0;
  std::string service_code;  // x-ms-error-code ("ContainerAlreadyExists")
};

// One blob of a listing: its name, the state of its lease and its metadata.
struct BlobItem {
  std::string name;
  std::string lease_state;  // "available", "leased", "expired", "breaking" or "broken"
  std::map<std::string, std::string> metadata;
};

struct ClientOptions {
  // The account's Blob service address; empty: https://<account>.blob.core.windows.net.
  std::string endpoint;
  int max_tries = 3;
  Duration try_timeout = std::chrono::seconds(60);
  Duration retry_delay = std::chrono::seconds(1);
  Clock* clock = nullptr;
  std::shared_ptr<runtime::Logger> logger;
};
using Option = std::function<void(ClientOptions&)>;
Option WithEndpoint(std::string endpoint);
Option WithClock(Clock& clock);

class Client {
 public:
  // The key is the account's Base64 key; one that does not decode fails here, before any
  // request.
  static Result<std::shared_ptr<Client>> NewClient(std::string account_name, std::string account_key,
                                                   std::vector<Option> options = {});
  ~Client();

  // The context bounds container creation and the upload (span "uploader.Upload").
  Result<void> Upload(const Context& ctx, const Input& input);

  const stores::URL& ServiceURL() const { return base_; }

  // The container, made when it is missing.
  Result<void> EnsureContainer(const Context& ctx, std::string_view container);
  // A blob's content; a StorageError detail (status 404, "BlobNotFound") for a missing one.
  Result<std::string> Download(const Context& ctx, std::string_view container,
                               std::string_view key);
  // Writes a block blob; `lease_id` is required while the blob is leased. The blob's metadata
  // becomes `metadata` (names are lower-case letters, digits and "_").
  Result<void> Put(const Context& ctx, std::string_view container, std::string_view key,
                   std::string data, std::string_view lease_id = "",
                   const std::map<std::string, std::string>& metadata = {});
  // The container's blobs whose names begin with `prefix`, with their leases and metadata,
  // every page of the listing in name order.
  Result<std::vector<BlobItem>> List(const Context& ctx, std::string_view container,
                                     std::string_view prefix);
  // Leases of a blob: acquire gives the lease id (`proposed_id` when given) for `duration`
  // (15 to 60 seconds); a blob leased by another fails with status 409 ("LeaseAlreadyPresent").
  Result<std::string> AcquireLease(const Context& ctx, std::string_view container,
                                   std::string_view key, Duration duration,
                                   std::string_view proposed_id = "");
  Result<void> RenewLease(const Context& ctx, std::string_view container, std::string_view key,
                          std::string_view lease_id);
  Result<void> ReleaseLease(const Context& ctx, std::string_view container, std::string_view key,
                            std::string_view lease_id);
  // Ends whatever lease the blob has, at once.
  Result<void> BreakLease(const Context& ctx, std::string_view container, std::string_view key);

 private:
  struct Answer {
    int status = 0;
    net::Headers header;
    std::string body;
  };
  Client() = default;
  Result<Answer> Exchange(const Context& ctx, std::string method, std::string path,
                          std::string query, std::vector<std::pair<std::string, std::string>> headers,
                          std::shared_ptr<const std::string> body, std::string_view operation);
  Result<void> CreateContainer(const Context& ctx, std::string_view container);
  Result<void> Send(const Context& ctx, std::string method, std::string path, std::string query,
                    std::vector<std::pair<std::string, std::string>> headers,
                    std::shared_ptr<const std::string> body, std::string_view operation);

  std::string account_;
  std::string key_;  // decoded
  stores::URL base_;
  ClientOptions options_;
  std::shared_ptr<net::Client> http_;
};

}  // namespace fq::stores::azure::blob
