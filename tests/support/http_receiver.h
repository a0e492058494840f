// The local HTTP receiver of every test that sends over HTTP: serves every method and path on
// 127.0.0.1 (a free port), keeps each request as it arrived (method, path, query, headers,
// body) and answers from a script.
//
//   test::HttpReceiver receiver;
//   receiver.Script({500, 200});                     // then 200 for every later request
//   ... send to receiver.URL("/ingest") ...
//   ASSERT_TRUE(receiver.WaitFor(2));
//   EXPECT_EQ(receiver.Requests()[1].body, "...");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/net/http_server.h"

namespace fq::test {

class HttpReceiver {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // After the scripted answers: 200 with no body, or the last scripted answer again.
  enum class Then { kOk, kRepeatLast };

  HttpReceiver() : server_({.address = "127.0.0.1", .threads = 2}) {
    server_.Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        const size_t n = requests_.size() - 1;
        if (n < answers_.size()) {
          answer = answers_[n];
        } else if (then_ == Then::kRepeatLast && !answers_.empty()) {
          answer = answers_.back();
        }
      }
      resp.status = answer.status;
      resp.body = std::move(answer.body);
      for (auto& [k, v] : answer.headers) resp.header.Set(k, v);
      cv_.notify_all();
    });
    EXPECT_TRUE(server_.Start());
  }
  ~HttpReceiver() { server_.Stop(std::chrono::seconds(5)); }
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  // The answers to the requests from the next one on, by status.
  void Script(std::vector<int> statuses, Then then = Then::kOk) {
    std::vector<Answer> answers;
    for (int s : statuses) {
      Answer a;
      a.status = s;
      answers.push_back(std::move(a));
    }
    ScriptAnswers(std::move(answers), then);
  }
  // The same with bodies and headers.
  void ScriptAnswers(std::vector<Answer> answers, Then then = Then::kOk) {
    std::lock_guard lock(mu_);
    answers_.assign(requests_.size(), Answer{});  // requests already answered keep their place
    for (auto& a : answers) answers_.push_back(std::move(a));
    then_ = then;
  }

  bool WaitFor(size_t n, Duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<net::ServerRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const { return server_.URL() + std::string(path); }
  uint16_t Port() const { return server_.Port(); }

 private:
  net::HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  Then then_ = Then::kOk;
  std::vector<net::ServerRequest> requests_;
};

}  // namespace fq::test
