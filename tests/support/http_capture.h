// The HTTP peer of every test that posts to an endpoint: a server on 127.0.0.1 (free port) that
// records each request (method, path, headers, body) and answers with scripted statuses.
//
//   fq::test::HttpCapture hook;                 // answers 200
//   hook.Script({500, 200});                     // then 500, then 200 for the rest
//   post(hook.URL("/services/T0/B0/secret"));
//   ASSERT_TRUE(hook.WaitFor(1));
//   EXPECT_EQ(hook.Requests()[0].body, R"({"a":1})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/net/http_server.h"

namespace fq::test {

class HttpCapture {
 public:
  HttpCapture() : server_(net::ServerOptions{.name = "capture", .address = "127.0.0.1"}) {
    server_.Handle("", "/", [this](const net::ServerRequest& r, net::ServerResponse& w) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      w.status = next_ < statuses_.size() ? statuses_[next_++] : 200;
      w.body = w.status >= 300 ? answer_ : "ok";
      cv_.notify_all();
    });
    if (!server_.Start()) std::abort();
  }
  ~HttpCapture() { server_.Stop(std::chrono::seconds(1)); }

  // The statuses of the next answers, in order; 200 once they are used up.
  void Script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
    next_ = 0;
  }
  // The body of answers outside 2xx.
  void SetErrorBody(std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
  }

  std::string URL(std::string_view path = "/") const { return server_.URL() + std::string(path); }

  std::vector<net::ServerRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Waits (at most `timeout`) until `n` requests arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  net::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::ServerRequest> requests_;
  std::vector<int> statuses_;
  size_t next_ = 0;
  std::string answer_ = "failure";
};

}  // namespace fq::test
