// The base of the AWS service fakes: an HTTP server on 127.0.0.1 that records every request and
// checks its SigV4 signature by recomputing it with the independent aws4 package (node).
//
//   auto keys = std::make_shared<KeyRing>();
//   keys->Add("AKID", "secret");
//   StsFake sts(keys);
//   ASSERT_TRUE(sts.Start());
//   ... the client under test sends to sts.URL() ...
//   EXPECT_TRUE(sts.AllSigned());
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/net/http_server.h"

namespace fq::test::aws {

// The aws4 signer running in a node process shared by the test binary; null when node or the
// package is missing.
class Aws4 {
 public:
  static Aws4* Shared();
  struct Input {
    std::string method, host, path;              // path with its query
    std::vector<std::pair<std::string, std::string>> headers;  // the signed ones
    std::optional<std::string> body;
    std::string service, region, datetime, key, secret, token;
    bool presign = false;
  };
  struct Output {
    std::string signature;
    std::string canonical;
  };
  Result<Output> Sign(const Input& input);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Access keys the fakes accept, shared so STS can hand out keys the other fakes know.
class KeyRing {
 public:
  void Add(std::string id, std::string secret, std::string token = "");
  struct Key {
    std::string secret;
    std::string token;
  };
  std::optional<Key> Find(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;
};

struct Received {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  net::Headers header;
  // From the Authorization header or the presigned query; empty when unsigned.
  std::string access_key;
  std::string service;
  std::string region;
  std::string amz_date;
  bool signature_ok = false;
  std::string signature_error;
};

class FakeService {
 public:
  // `keys` null: requests are not checked (services outside SigV4).
  explicit FakeService(std::string name, std::shared_ptr<KeyRing> keys);
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  Result<void> Start();
  void Stop();
  std::string URL() const { return server_->URL(); }

  std::vector<Received> Requests() const;
  // Every request carried a signature that aws4 computes the same way.
  bool AllSigned() const;
  // Requests whose `what` (operation, target, action) is `op`.
  size_t Count(std::string_view op) const;
  void Clear();

 protected:
  // Called for requests whose signature checked out (or every request without a key ring).
  virtual void Serve(const Received& request, net::ServerResponse& response) = 0;
  // The operation a request names, for Count.
  virtual std::string OperationOf(const Received& request) const = 0;
  std::shared_ptr<KeyRing> keys_;
  mutable std::mutex mu_;  // guards the subclasses' state too

 private:
  void Verify(Received& r) const;
  std::unique_ptr<net::HttpServer> server_;
  std::vector<Received> received_;
};

// A query-protocol error answer.
std::string XmlError(std::string_view code, std::string_view message);
// A JSON 1.1 error answer.
std::string JsonError(std::string_view code, std::string_view message);

}  // namespace fq::test::aws
