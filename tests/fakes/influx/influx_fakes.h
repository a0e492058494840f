// An InfluxDB 2 HTTP front for the client's tests: /api/v2/query answers with canned annotated
// CSV; /api/v2/write checks the token and either keeps the body or forwards it byte for byte to
// a real InfluxDB 1 server (the installed influxd), bucket as database. And the launcher of
// that server.
//
//   Influxd db;                       // influxd on free ports in a temporary folder
//   ASSERT_TRUE(db.Start());
//   InfluxFront front("token");
//   front.ForwardWritesTo(db.URL());
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/net/http_server.h"
#include "support/temp_dir.h"

namespace fq::test {
class PeerProcess;
}

namespace fq::test::influx {

class InfluxFront {
 public:
  explicit InfluxFront(std::string token);
  ~InfluxFront();
  Result<void> Start();
  std::string URL() const { return server_->URL(); }

  struct Call {
    std::string path;
    std::string org, bucket, precision;
    std::string authorization;
    std::string body;  // as sent, compressed when content_encoding says so
    std::string content_encoding;
  };
  std::vector<Call> Calls() const;

  // Query answers in order; once used up, the last one repeats.
  void AnswerQueries(std::vector<std::pair<int, std::string>> answers);
  // Statuses the next writes get before any is accepted.
  void FailWrites(std::vector<int> statuses);
  void ForwardWritesTo(std::string influxd_url) { forward_ = std::move(influxd_url); }

 private:
  std::string token_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<std::pair<int, std::string>> queries_;
  std::deque<int> write_failures_;
  std::string forward_;
};

// influxd (InfluxDB 1) on free loopback ports, its files in a temporary folder.
class Influxd {
 public:
  Influxd();
  ~Influxd();
  // Before Start: HTTP authentication on, with `user` as the administrator every call of this
  // launcher then authenticates as.
  void EnableAuth(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
  }
  // An error when influxd is missing or does not come up.
  Result<void> Start();
  std::string URL() const;
  Result<void> CreateDatabase(const std::string& name);
  // An InfluxQL query's JSON answer.
  Result<std::string> Query(const std::string& db, const std::string& influxql);

 private:
  net::Request Authorized(net::Request req) const;
  TempDir dir_;
  uint16_t port_ = 0;
  std::string user_, password_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace fq::test::influx
