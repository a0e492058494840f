// A fake of the vendor's backend REST API on 127.0.0.1: every path under "/v1/orgs/-/", a
// request whose "X-FQ-Config-Id" is not its key refused with 401, every request recorded.
// Answers come from the test (or from a configuration file); statuses can be scripted per
// resource for retry tests. Upload links point at an S3 store (presigned) or, without one, at
// the fake's own object store under "/objects/".
//
//   FakeBackend backend(kKey);
//   ASSERT_TRUE(backend.Start());
//   backend.SetConfigFile(path);                      // "updated" is the file's time
//   backend.Script("throttle_status", {503, 503});    // the next two answers
//   ... a client sends to backend.URL() ...
//   EXPECT_EQ(backend.Requests("throttle_status").size(), 3u);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/org_settings.h"
#include "fq/model/records.h"
#include "fq/net/http.h"

namespace fq::test {

struct BackendRequest {
  std::string method;
  std::string path;      // as sent
  std::string resource;  // the path after "/v1/orgs/-/", "" for other paths
  std::string query;
  net::Headers header;
  std::string body;
};

// Where upload links point: an S3-compatible store that checks presigned links.
struct UploadStore {
  std::string url;  // "http://127.0.0.1:port"
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
};

class FakeBackend {
 public:
  explicit FakeBackend(std::string api_key);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // `port` 0: a free one.
  Result<void> Start(uint16_t port = 0);
  void Stop();
  std::string URL() const;

  // The configuration envelope: read from the file at every request, "updated" from its
  // modification time, so touching the file makes a polling agent reload.
  void SetConfigFile(std::string path);
  void SetConf(model::Conf conf);
  // The organisation the configuration envelope names.
  void SetOrgID(std::string org_id);
  // Discovery resources of a kind ("elasticco", "metricprovider", "s3", "agent_log_ingest").
  void SetDiscovery(std::string kind, std::vector<model::OrgResource> resources);
  // The self-configuration as the "agent_log_ingest" resource's payload.
  void SetSelfConfiguration(const model::AgentLogIngestResourcePayload& payload);
  void SetDataPreferences(const model::DataPreferences& prefs);
  void SetLogSearchSettings(const model::LogSearchSetting& settings);
  void SetThrottleStatus(const model::OrgThrottleStatus& status);
  void SetOrgState(const model::OrgState& state);
  void SetSentimentWords(const model::SentimentWords& words);
  void SetAgentIP(std::string ip);
  // The answer body of a resource ("alerts", "metrics", "throttle_status" ...) as given.
  void SetBody(std::string resource, std::string body);
  // The next answers to a resource (its path without query) get these statuses, one each;
  // the resource "confs" stands for the configuration whatever the key, "objects" for the
  // fake's own object store.
  void Script(std::string resource, std::vector<int> statuses);
  // Upload links are presigned for this store; without it they point at the fake itself.
  void SetUploadStore(UploadStore store);
  // The organisation's archive store: the "s3" discovery resource, forced to presigned uploads,
  // with links presigned for `store` (in its bucket and region) and the window and size given.
  void SetArchiveStore(UploadStore store, std::string window, std::string size = "16MB");

  std::vector<BackendRequest> Requests() const;
  // Requests whose resource (path after "/v1/orgs/-/") is `resource`.
  std::vector<BackendRequest> Requests(std::string_view resource) const;
  // Objects put to the fake's own store, by key.
  std::map<std::string, std::string> Objects() const;
  std::vector<model::LogIngestRequest> SelfLogs() const;
  std::vector<model::PprofIngestRequest> Pprofs() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Go's time.String of a UTC time: "2023-08-04 19:48:51.5 +0000 UTC".
std::string GoTimeString(std::chrono::system_clock::time_point t);

}  // namespace fq::test
