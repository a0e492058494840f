#include "fakes/influx/influx_fakes.h"

#include <chrono>

#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/stores/url.h"
#include "support/peers.h"

namespace fq::test::influx {

using namespace std::chrono_literals;

namespace {

std::string Param(const stores::QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// An error means that the exchange itself failed; an HTTP error status is still a success here, so
// callers check the number themselves. The client is created on first use and shared by all calls.
Result<std::pair<int, std::string>> Send(net::Request req) {
  static auto client = net::DefaultClient(30s);
  auto resp = client->Do(std::move(req));
  if (!resp) return resp.error();
  auto body = net::ReadAll(*resp->body);
  if (!body) return body.error();
  return std::pair{resp->status_code, std::move(*body)};
}

}  // namespace

InfluxFront::InfluxFront(std::string token)
    : token_(std::move(token)),
      server_(std::make_unique<net::HttpServer>(
          net::ServerOptions{.name = "influx-front", .address = "127.0.0.1", .port = 0,
                             .max_body_bytes = size_t{64} << 20, .threads = 4})) {
  // The handler captures `this` and uses members declared after server_, so it must not run once
  // the destructor has finished.
  server_->Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
    const auto params = stores::ParseQuery(req.query);
    Call call{req.path, Param(params, "org"), Param(params, "bucket"), Param(params, "precision"),
              req.header.Get("Authorization"), req.body, req.header.Get("Content-Encoding")};
    std::unique_lock lock(mu_);
    // Recorded before the token check, so Calls also shows the requests that were turned away.
    calls_.push_back(call);
    if (call.authorization != "Token " + token_) {
      resp.status = 401;
      resp.body = R"({"code":"unauthorized","message":"unauthorized access"})";
      return;
    }
    if (req.path == "/api/v2/query") {
      resp.header.Set("Content-Type", "text/csv; charset=utf-8");
      // With nothing scripted, the status is left as it was and the body stays empty.
      if (queries_.empty()) return;
      auto [status, body] = queries_.front();
      // The last answer is never removed: with two queued, three queries get the first, the second
      // and the second again. That is why the pair is copied out and not moved.
      if (queries_.size() > 1) queries_.pop_front();
      resp.status = status;
      resp.body = std::move(body);
      return;
    }
    if (req.path != "/api/v2/write") {
      resp.status = 404;
      return;
    }
    // One status is used up per write that passed the token check, and such a write is not
    // forwarded.
    if (!write_failures_.empty()) {
      resp.status = write_failures_.front();
      write_failures_.pop_front();
      resp.body = R"({"code":"internal error","message":"scripted failure"})";
      return;
    }
    // The address is copied under the lock, which is then dropped, so a slow server behind the
    // front doesn't block other requests or Calls.
    const std::string forward = forward_;
    lock.unlock();
    resp.status = 204;
    if (forward.empty()) return;
    // The body goes on unchanged and is declared as nanoseconds, so its timestamps must be in that
    // unit.
    auto forwarded = net::NewRequest(
        "POST",
        forward + "/write?" + stores::EncodeQuery({{"db", call.bucket}, {"precision", "ns"}}),
        req.body);
    if (!call.content_encoding.empty())
      forwarded.header.Set("Content-Encoding", call.content_encoding);
    auto answer = Send(std::move(forwarded));
    // An unreachable server becomes 502; a status other than 204 is passed back with its body, so
    // the client sees the real server's refusal.
    if (!answer) {
      resp.status = 502;
      resp.body = answer.error().message();
    } else if (answer->first != 204) {
      resp.status = answer->first;
      resp.body = answer->second;
    }
  });
}

// Members are destroyed in reverse order, so mu_ and the queues would go before server_. Stopping
// the server here keeps its handler from using them after that.
InfluxFront::~InfluxFront() { server_->Stop(1s); }

Result<void> InfluxFront::Start() { return server_->Start(); }

std::vector<InfluxFront::Call> InfluxFront::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Replaces the whole script, including a last answer that was being repeated.
void InfluxFront::AnswerQueries(std::vector<std::pair<int, std::string>> answers) {
  std::lock_guard lock(mu_);
  queries_.assign(answers.begin(), answers.end());
}

void InfluxFront::FailWrites(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  write_failures_.assign(statuses.begin(), statuses.end());
}

Influxd::Influxd() : dir_("influxd") {}
// Defined here because the header only declares PeerProcess, and unique_ptr needs the complete
// type to delete it.
Influxd::~Influxd() = default;

Result<void> Influxd::Start() {
  const std::string program = FindProgram("influxd");
  if (program.empty()) return Errorf("influxd is not installed");
  // Set before the configuration is written, as both that text and URL use it.
  port_ = FreePort();
  const uint16_t rpc = FreePort();
  const std::string config = dir_.Path("influxd.conf");
  WriteFile(config, Sprintf(R"(reporting-disabled = true
bind-address = "127.0.0.1:%d"
[meta]
  dir = "%s/meta"
  logging-enabled = false
[data]
  dir = "%s/data"
  wal-dir = "%s/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:%d"
  log-enabled = false
  auth-enabled = %s
[continuous_queries]
  enabled = false
)",
                            rpc, dir_.path().string(), dir_.path().string(), dir_.path().string(), port_,
                            user_.empty() ? "false" : "true"));
  auto process = PeerProcess::Start({program, "-config", config});
  if (!process) return process.error();
  process_ = std::move(*process);
  // The error carries the server's own error output, which is where a rejected configuration would
  // show.
  if (!WaitForPort(port_, 60s)) return Errorf("influxd did not listen on port %d: %s", port_, process_->Stderr());
  if (!user_.empty()) {
    // The first user may be made without credentials; it must be an administrator.
    auto made = Send(net::NewRequest(
        "POST", URL() + "/query?" +
                    stores::EncodeQuery({{"q", "CREATE USER \"" + user_ + "\" WITH PASSWORD '" +
                                                   password_ + "' WITH ALL PRIVILEGES"}})));
    if (!made) return made.error();
    if (made->first != 200) return Errorf("CREATE USER: %d %s", made->first, made->second);
  }
  return {};
}

// Without EnableAuth the request passes through unchanged, so callers needn't ask which mode is
// on.
net::Request Influxd::Authorized(net::Request req) const {
  if (!user_.empty()) req.header.Set("Authorization", "Basic " + codec::EncodeBase64(user_ + ":" + password_));
  return req;
}

std::string Influxd::URL() const { return Sprintf("http://127.0.0.1:%d", port_); }

Result<void> Influxd::CreateDatabase(const std::string& name) {
  auto answer = Send(Authorized(net::NewRequest(
      "POST",
      URL() + "/query?" + stores::EncodeQuery({{"q", "CREATE DATABASE \"" + name + "\""}}))));
  if (!answer) return answer.error();
  if (answer->first != 200) return Errorf("CREATE DATABASE: %d %s", answer->first, answer->second);
  return {};
}

// Times come back as nanosecond integers because of "epoch". InfluxDB can report a failed
// statement inside a 200 answer, so the caller must still look for an error in the JSON.
Result<std::string> Influxd::Query(const std::string& db, const std::string& influxql) {
  auto answer = Send(Authorized(net::NewRequest(
      "GET",
      URL() + "/query?" + stores::EncodeQuery({{"db", db}, {"q", influxql}, {"epoch", "ns"}}))));
  if (!answer) return answer.error();
  if (answer->first != 200) return Errorf("query: %d %s", answer->first, answer->second);
  return std::move(answer->second);
}

}  // namespace fq::test::influx
