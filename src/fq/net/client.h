// The named HTTP client every outgoing HTTP user of the agent sends through: a process-unique
// name and a stack of transport layers (retry, dump, and the statistics and trace layers)
// installed by options on a pooled base client. The layer installed last sees a request first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/net/base_client.h"
#include "fq/net/http.h"

namespace fq::runtime {
class Logger;
}

namespace fq::net {

// (status code, 0 without a response; the exchange's error) -> try again?
using RetryIfFunc = std::function<bool(int status, const std::optional<Error>& err)>;

// Retries errors, 429 and every status from 500 on except 501.
bool DefaultRetryIf(int status, const std::optional<Error>& err);
// As DefaultRetryIf, but 429 is not retried: the server asked to slow down.
bool RetryOnFailureRespectRateLimit(int status, const std::optional<Error>& err);

// The package's attempt limit of WithRetry.
inline constexpr int kDefaultMaxRetry = 3;

struct RetryConf {
  Duration totalTimeout{0};                  // budget of all attempts together
  std::optional<Duration> requestTimeout{};  // deadline of each attempt
  Duration initialInterval{0};               // first pause of the backoff
  std::optional<int> maxRetry{};             // most attempts, the first included
  RetryIfFunc retryIf{};
};

class Client;
using Option = std::function<void(Client&)>;

// The retry layer with the default attempt limit of 3.
Option WithRetry(Duration total_timeout, Duration request_timeout, Duration initial_interval,
                 RetryIfFunc retry_if);
// The retry layer; an attempt limit of 0 or less means no limit.
Option WithMaxRetry(Duration total_timeout, Duration request_timeout, Duration initial_interval,
                    int max_retry, RetryIfFunc retry_if);
// Replaces the client's logger (the process default logger otherwise), for every layer
// whatever the option's position. The logger must outlive the client.
Option WithLogger(runtime::Logger& logger);
// Dumps every request and response in wire form through `log` ("%s request:\n%s" ...);
// `body` adds the bodies. For debugging sessions: no component installs it.
using DumpLogFunc = std::function<void(const Context& ctx, std::string_view text)>;
Option WithDump(bool body, DumpLogFunc log);

// A layer that takes the client's logger once all options ran.
class LoggingLayer : public Transport {
 public:
  virtual void SetLogger(runtime::Logger& logger) = 0;
};

// Times the phases of each exchange from the connection facts the transport records and logs
// them: at debug level for failed exchanges and answers outside 2xx, at trace level otherwise.
Option WithTrace();

// The trace layer's text for one exchange.
struct TraceReport {
  Duration Latency{0};
  bool Reused = false;
  bool WasIdle = false;
  bool WasError = false;
  int StatusCode = 0;
  Duration IdleTime{0};
  std::string RemoteAddr;
  Duration DNS{0};
  Duration Connect{0};
  Duration TLSHandshake{0};
  Duration ServerProcessing{0};

  // "Total: %d ms - Code: %v WasError: %v Conn Reused: %v ..." with durations in whole
  // milliseconds.
  std::string String() const;
};
// The report of one exchange that took `latency`; phases from the response's connection facts.
TraceReport MakeTraceReport(Duration latency, const Result<Response>& result);

class Client {
 public:
  // Joins the name parts with "/" and takes the first free name among it, "<name>/1",
  // "<name>/2", ... Never fails. The options' layers go on a copy of `base` (the same transport
  // and pool below them), so `base` itself, and every other client made on it, stays without
  // them.
  static std::shared_ptr<Client> NewClient(std::vector<std::string> name_parts,
                                           std::shared_ptr<HttpClient> base,
                                           std::vector<Option> options = {});
  // Frees the name when Stop did not.
  ~Client();

  const std::string& Name() const { return name_; }
  // Frees the name and closes idle connections; a stopped client still sends. Idempotent.
  void Stop();

  // The base client's operations, through every installed layer.
  Result<Response> Do(Request request) const { return base_->Do(std::move(request)); }
  Result<Response> Get(const Context& ctx, std::string url) const {
    return base_->Get(ctx, std::move(url));
  }
  Result<Response> Head(const Context& ctx, std::string url) const {
    return base_->Head(ctx, std::move(url));
  }
  Result<Response> Post(const Context& ctx, std::string url, std::string_view content_type,
                        std::string body) const {
    return base_->Post(ctx, std::move(url), content_type, std::move(body));
  }
  Result<Response> PostForm(const Context& ctx, std::string url,
                            const std::map<std::string, std::vector<std::string>>& form) const {
    return base_->PostForm(ctx, std::move(url), form);
  }
  void CloseIdleConnections() const { base_->CloseIdleConnections(); }

  HttpClient& base() const { return *base_; }
  runtime::Logger& logger() const { return *logger_; }
  const std::shared_ptr<LoggingLayer>& retry_transport() const { return retry_transport_; }
  const std::shared_ptr<Transport>& dump_transport() const { return dump_transport_; }
  const std::shared_ptr<LoggingLayer>& traced_transport() const { return traced_transport_; }
  const std::shared_ptr<Transport>& stat_transport() const { return stat_transport_; }

  // For option implementations.
  void set_retry_transport(std::shared_ptr<LoggingLayer> t) { retry_transport_ = std::move(t); }
  void set_dump_transport(std::shared_ptr<Transport> t) { dump_transport_ = std::move(t); }
  void set_traced_transport(std::shared_ptr<LoggingLayer> t) { traced_transport_ = std::move(t); }
  // The statistics layer and what Stop runs for it (deregistering it from the health manager,
  // then stopping it); the layer itself is built where the metric instruments are.
  void set_stat_transport(std::shared_ptr<Transport> t, std::function<void()> on_stop) {
    stat_transport_ = std::move(t);
    stat_stop_ = std::move(on_stop);
  }
  void set_logger(runtime::Logger& logger) { logger_ = &logger; }

 private:
  Client(std::string name, std::shared_ptr<HttpClient> base);

  std::shared_ptr<HttpClient> base_;
  runtime::Logger* logger_;
  std::string name_;
  bool registered_ = true;  // guarded by the name registry's mutex
  std::shared_ptr<LoggingLayer> retry_transport_;
  std::shared_ptr<Transport> dump_transport_;
  std::shared_ptr<LoggingLayer> traced_transport_;
  std::shared_ptr<Transport> stat_transport_;
  std::function<void()> stat_stop_;
  std::once_flag stat_stop_once_;
};

// One send of FanOut.
using Do = std::function<Result<void>(const Request&)>;

// Sends every request through `send` with at most `limit` in flight (-1: no bound, and the
// call returns at once with the failures seen so far). Keeps at most 5 failures.
Result<void> FanOut(runtime::Logger& logger, const Do& send, std::vector<Request> requests,
                    int limit, std::string_view name);

// Sends and turns failures into user-facing errors: unknown host, TLS trust and certificate
// problems, and non-2xx answers with their body (and, for a 429 or 503 that says when to come
// back, a RetryAfterDetail with that pause). The response body is always closed.
Result<void> SendWithCaringResponseCode(const Client& client, Request request,
                                        std::string_view name);
// The same, giving back a 2xx answer's body; an answer over 1 MiB fails the send.
Result<std::string> SendReadingAnswer(const Client& client, Request request,
                                      std::string_view name);

// Nothing for an absent or 2xx response; otherwise "url: %s\nresponse: %v" with the response in
// wire form, its status line first (its body stays readable). A 429 or 503 that says when to come
// back gives the error a RetryAfterDetail with that pause (a date is read against `clock`).
std::optional<Error> ResponseToError(std::string_view url, Response* response,
                                     Clock& clock = SystemClock());

// The wire forms (HTTP/1.x) used by the dump layer and ResponseToError. Dumping a body
// replaces it by an identical in-memory copy, so it stays readable.
Result<std::string> DumpRequestOut(Request& request, bool body);
Result<std::string> DumpResponse(Response& response, bool body);

// A named client as a long-lived component: Start takes the name (NewClient), Stop frees it.
class ClientComponent final : public Component {
 public:
  ClientComponent(std::vector<std::string> name_parts, std::shared_ptr<HttpClient> base,
                  std::vector<Option> options = {});

  // The name asked for before Start, the name taken after.
  std::string Name() const override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // The client; null before Start.
  std::shared_ptr<Client> client() const;

 private:
  const std::vector<std::string> name_parts_;
  const std::shared_ptr<HttpClient> base_;
  const std::vector<Option> options_;
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  bool running_ = false;
};

}  // namespace fq::net
