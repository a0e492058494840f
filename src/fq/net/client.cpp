#include "fq/net/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/base/task.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/user_error.h"

namespace fq::net {

bool DefaultRetryIf(int status, const std::optional<Error>& err) {
  return err.has_value() || status == 429 || (status >= 500 && status != 501);
}

bool RetryOnFailureRespectRateLimit(int status, const std::optional<Error>& err) {
  return err.has_value() || (status >= 500 && status != 501);
}

namespace {

// ---- name registry ------------------------------------------------------------------------------

// Never destroyed: a client held by a static of its own may release its name during exit.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::set<std::string, std::less<>>& UsedNames() {
  static auto* names = new std::set<std::string, std::less<>>;
  return *names;
}

std::string ChooseName(const std::vector<std::string>& parts) {
  std::string base;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) base.push_back('/');
    base += parts[i];
  }
  std::lock_guard lock(RegistryMutex());
  auto& used = UsedNames();
  std::string name = base;
  for (int n = 1; used.contains(name); ++n) name = Sprintf("%s/%d", base, n);
  used.insert(name);
  return name;
}

// ---- retry layer -------------------------------------------------------------------------------

// The body handed to the caller: closing it also ends the last attempt's deadline context.
class CustomReadCloser final : public Body {
 public:
  CustomReadCloser(std::shared_ptr<Body> inner, CancelFunc on_close)
      : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
  ~CustomReadCloser() override {
    if (on_close_) on_close_();
  }
  Result<size_t> Read(std::span<char> out) override { return inner_->Read(out); }
  Result<void> Close() override {
    auto closed = inner_->Close();
    if (on_close_) {
      on_close_();
      on_close_ = nullptr;
    }
    return closed;
  }

 private:
  std::shared_ptr<Body> inner_;
  CancelFunc on_close_;
};

constexpr size_t kDrainLimit = 4096;

class RetryTransport final : public LoggingLayer {
 public:
  RetryTransport(std::string name, std::shared_ptr<Transport> next, RetryConf conf,
                 runtime::Logger& logger)
      : name_(std::move(name)),
        next_(std::move(next)),
        conf_(std::make_shared<const RetryConf>(std::move(conf))),
        logger_(&logger) {}

  void SetLogger(runtime::Logger& logger) override { logger_ = &logger; }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

  Result<Response> RoundTrip(const Request& original) override {
    const RetryConf& conf = *conf_;
    // Every attempt sends this copy; a replay source installed once serves all attempts.
    Request request = original;
    const Context base_ctx = original.ctx;
    Clock& clock = base_ctx.clock();
    // A pause the server asked for holds every request's first attempt, not only the retries
    // of the one it refused; one that outlasts this request's budget fails it at once.
    if (const Duration held = Paused(clock.Now()); held > Duration::zero()) {
      if (conf.totalTimeout > Duration::zero() && held > conf.totalTimeout) {
        return WithRetryAfter(Errorf("request %q not sent: the server asked not to be sent to "
                                     "for another %v",
                                     request.RedactedURL(), held),
                              held);
      }
      if (auto slept = clock.Sleep(base_ctx, held); !slept) return slept.error();
    }
    int attempts = 0;
    std::optional<Response> last_response;
    std::optional<Error> last_error;
    CancelFunc current_cancel;

    auto attempt = [&]() -> Result<void> {
      CancelFunc previous_cancel = std::move(current_cancel);
      current_cancel = nullptr;
      struct RunOnExit {
        CancelFunc& fn;
        ~RunOnExit() {
          if (fn) fn();
        }
      } previous{previous_cancel};

      Request sent = request;
      if (conf.requestTimeout) {
        // From a fresh root: the caller's cancellation stops further attempts, never one in
        // flight. A deadline of the caller's that passes (a stop's) ends the attempt too: its
        // answer could no longer be used.
        auto [ctx, cancel] = WithTimeout(Background(), *conf.requestTimeout);
        const Context::CallbackId hook = base_ctx.OnDone([base_ctx, cancel = cancel] {
          if (auto err = base_ctx.Err(); err && err->Is(ErrDeadlineExceeded())) cancel();
        });
        current_cancel = [base_ctx, hook, cancel = cancel] {
          (void)base_ctx.RemoveOnDone(hook);
          cancel();
        };
        sent.ctx = ctx;
      }
      if (request.body) {
        if (!request.get_body) {
          auto bytes = ReadAll(*request.body);
          if (!bytes) {
            last_response.reset();
            last_error = Errorf("failed to copy body %v", bytes.error());
            return Ok();
          }
          if (auto closed = request.body->Close(); !closed) {
            last_response.reset();
            last_error = Errorf("failed to close body %v", closed.error());
            return Ok();
          }
          auto data = std::make_shared<const std::string>(std::move(*bytes));
          request.get_body = [data]() -> Result<std::shared_ptr<Body>> { return StringBody(data); };
          if (request.content_length < 0)
            request.content_length = static_cast<int64_t>(data->size());
          auto fresh = request.get_body();
          if (!fresh) {
            last_response.reset();
            last_error = Errorf("failed to call GetBody %v", fresh.error());
            return Ok();
          }
          request.body = *fresh;
          sent.body = request.body;
          sent.get_body = request.get_body;
          sent.content_length = request.content_length;
        }
        if (attempts > 0) {
          auto fresh = request.get_body();
          if (!fresh) {
            last_response.reset();
            last_error = Errorf("failed to call GetBody %v", fresh.error());
            return Ok();
          }
          request.body = *fresh;
          sent.body = request.body;
        }
      }

      auto result = next_->RoundTrip(sent);
      int status = 0;
      if (result) {
        status = result->status_code;
        last_response = std::move(*result);
        last_error.reset();
        if (auto asked = RetryAfter(*last_response, clock.Now())) Pause(clock.Now() + *asked);
      } else {
        last_response.reset();
        last_error = result.error();
      }
      ++attempts;

      bool retry = (!conf.maxRetry || attempts < *conf.maxRetry) && conf.retryIf &&
                   conf.retryIf(status, last_error);
      if (!retry) return Ok();
      if (last_response && last_response->body) {
        // Drained and closed, the connection can carry the next attempt.
        (void)Discard(*last_response->body, kDrainLimit);
        (void)last_response->body->Close();
      }
      if (last_error) {
        logger_->Trace(
            "Transport_retry %s got err: %v, status code: %d so request %q will be retried", name_,
            *last_error, status, request.RedactedURL());
        return *last_error;
      }
      logger_->Trace("Name %s got response code: %d, request %q will be retried", name_, status,
                     request.RedactedURL());
      Error again = Errorf("got response code: %d, request will be retried", status);
      // A server that says when to come back is not asked again sooner.
      if (auto asked = RetryAfter(*last_response, clock.Now())) {
        return WithRetryAfter(std::move(again), *asked);
      }
      return again;
    };

    (void)DoWithExpBackoffC(base_ctx, attempt, conf.initialInterval, conf.totalTimeout);

    if (last_error || !last_response) {
      if (current_cancel) current_cancel();
      if (last_error) return *last_error;
      return Error("http: no attempt was made");
    }
    if (last_response->body) {
      last_response->header.Set("X-FQ-Retry-Count", Sprintf("%d", attempts));
      last_response->body =
          std::make_shared<CustomReadCloser>(std::move(last_response->body), current_cancel);
    } else if (current_cancel) {
      current_cancel();
    }
    return std::move(*last_response);
  }

 private:
  // How long the server's asked-for pause still lasts at `now`.
  Duration Paused(WallTime now) const {
    std::lock_guard lock(pause_mu_);
    return not_before_ > now ? not_before_ - now : Duration::zero();
  }
  void Pause(WallTime until) {
    std::lock_guard lock(pause_mu_);
    not_before_ = std::max(not_before_, until);
  }

  std::string name_;
  std::shared_ptr<Transport> next_;
  std::shared_ptr<const RetryConf> conf_;
  runtime::Logger* logger_;
  mutable std::mutex pause_mu_;
  WallTime not_before_{};  // the server asked not to be sent to before this
};

// ---- dump layer ---------------------------------------------------------------------------------

class DumpTransport final : public Transport {
 public:
  DumpTransport(std::string name, std::shared_ptr<Transport> next, bool body, DumpLogFunc log)
      : name_(std::move(name)), next_(std::move(next)), body_(body), log_(std::move(log)) {}

  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

  Result<Response> RoundTrip(const Request& original) override {
    Request request = original;
    if (auto dump = DumpRequestOut(request, body_)) {
      log_(request.ctx, Sprintf("%s request:\n%s", name_, *dump));
    } else {
      log_(request.ctx, Sprintf("%s failed to create request dump, err: %v", name_, dump.error()));
    }
    auto resp = next_->RoundTrip(request);
    if (!resp) {
      log_(request.ctx, Sprintf("%s error occurred %v", name_, resp.error()));
      return resp;
    }
    if (auto dump = DumpResponse(*resp, body_)) {
      log_(request.ctx, Sprintf("%s response:\n%s", name_, *dump));
    } else {
      log_(request.ctx, Sprintf("%s failed to create response dump, err: %v", name_, dump.error()));
    }
    return resp;
  }

 private:
  std::string name_;
  std::shared_ptr<Transport> next_;
  bool body_;
  DumpLogFunc log_;
};

// ---- trace layer --------------------------------------------------------------------------------

class TracedTransport final : public LoggingLayer {
 public:
  TracedTransport(std::string name, std::shared_ptr<Transport> next, runtime::Logger& logger)
      : name_(std::move(name)), next_(std::move(next)), logger_(&logger) {}

  void SetLogger(runtime::Logger& logger) override { logger_ = &logger; }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

  Result<Response> RoundTrip(const Request& request) override {
    const auto start = std::chrono::steady_clock::now();
    auto result = next_->RoundTrip(request);
    const auto latency = std::chrono::steady_clock::now() - start;
    const bool failed = !result || result->status_code < 200 || result->status_code > 299;
    if (failed) {
      logger_->Debug("%s %s - stat: %s", name_, request.RedactedURL(),
                     MakeTraceReport(latency, result).String());
    } else if (logger_->TraceOn()) {
      logger_->Trace("%s %s - stat: %s", name_, request.RedactedURL(),
                     MakeTraceReport(latency, result).String());
    }
    return result;
  }

 private:
  std::string name_;
  std::shared_ptr<Transport> next_;
  runtime::Logger* logger_;
};

int64_t WholeMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void WriteHeaders(std::string& out, const Headers& header,
                  std::initializer_list<std::string_view> skip) {
  std::vector<const Headers::Entry*> entries;
  for (const auto& e : header.Entries()) {
    bool skipped = false;
    for (auto s : skip) skipped |= CanonicalHeaderKey(s) == e.first;
    if (!skipped) entries.push_back(&e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : entries) AppendF(out, "%s: %s\r\n", e->first, e->second);
}

}  // namespace

// ---- options ----------------------------------------------------------------------------------

Option WithMaxRetry(Duration total_timeout, Duration request_timeout, Duration initial_interval,
                    int max_retry, RetryIfFunc retry_if) {
  return [=](Client& client) {
    RetryConf conf;
    conf.totalTimeout = total_timeout;
    // A zero time-out would expire every attempt before it starts: it means none.
    if (request_timeout > Duration::zero()) conf.requestTimeout = request_timeout;
    conf.initialInterval = initial_interval;
    if (max_retry >= 1) conf.maxRetry = max_retry;
    conf.retryIf = retry_if;
    auto layer = std::make_shared<RetryTransport>(client.Name(), client.base().transport(),
                                                  std::move(conf), client.logger());
    client.base().set_transport(layer);
    client.set_retry_transport(layer);
  };
}

Option WithRetry(Duration total_timeout, Duration request_timeout, Duration initial_interval,
                 RetryIfFunc retry_if) {
  return WithMaxRetry(total_timeout, request_timeout, initial_interval, kDefaultMaxRetry,
                      std::move(retry_if));
}

Option WithLogger(runtime::Logger& logger) {
  return [&logger](Client& client) { client.set_logger(logger); };
}

Option WithDump(bool body, DumpLogFunc log) {
  return [body, log = std::move(log)](Client& client) {
    auto layer =
        std::make_shared<DumpTransport>(client.Name(), client.base().transport(), body, log);
    client.base().set_transport(layer);
    client.set_dump_transport(layer);
  };
}

Option WithTrace() {
  return [](Client& client) {
    auto layer = std::make_shared<TracedTransport>(client.Name(), client.base().transport(),
                                                   client.logger());
    client.base().set_transport(layer);
    client.set_traced_transport(layer);
  };
}

std::string TraceReport::String() const {
  return Sprintf(
      "Total: %d ms - Code: %v WasError: %v Conn Reused: %v WasIdle: %v IdleTime: %v ms Remote: "
      "%q - DNS: %d ms - Connect: %d ms - TLS: %d ms - ServerProcessing: %d ms",
      WholeMs(Latency), StatusCode, WasError, Reused, WasIdle, WholeMs(IdleTime), RemoteAddr,
      WholeMs(DNS), WholeMs(Connect), WholeMs(TLSHandshake), WholeMs(ServerProcessing));
}

TraceReport MakeTraceReport(Duration latency, const Result<Response>& result) {
  TraceReport r;
  r.Latency = latency;
  if (!result) {
    r.WasError = true;
    return r;
  }
  r.StatusCode = result->status_code;
  const ConnectionInfo& c = result->connection;
  r.Reused = c.reused;
  r.RemoteAddr = c.remote_addr;
  // The transport records each phase's end from the start of the exchange; a phase that did
  // not happen is zero.
  if (!c.reused) {
    r.DNS = c.dns;
    if (c.connect > Duration::zero()) r.Connect = c.connect - std::min(c.dns, c.connect);
    if (c.tls_handshake > Duration::zero()) {
      r.TLSHandshake = c.tls_handshake - std::min(c.connect, c.tls_handshake);
    }
  }
  if (c.first_response_byte > Duration::zero()) {
    r.ServerProcessing = c.first_response_byte - std::min(c.request_written, c.first_response_byte);
  }
  return r;
}

// ---- client -------------------------------------------------------------------------------------

Client::Client(std::string name, std::shared_ptr<HttpClient> base)
    : base_(std::move(base)), logger_(&runtime::GetDefaultLogger()), name_(std::move(name)) {}

Client::~Client() {
  // An owner that never stopped the client gives its name back here; after Stop, nothing.
  std::lock_guard lock(RegistryMutex());
  if (registered_) UsedNames().erase(name_);
}

std::shared_ptr<Client> Client::NewClient(std::vector<std::string> name_parts,
                                          std::shared_ptr<HttpClient> base,
                                          std::vector<Option> options) {
  // The layers go on a base of the client's own over the given base's transport (and so its
  // connection pool): installed on a base other clients share, each client's requests would also
  // pass the layers of every client made on it before or after, a retry layer below another
  // retrying under the fresh context of the attempt above it.
  auto own = std::make_shared<HttpClient>(*base);
  std::shared_ptr<Client> client(new Client(ChooseName(name_parts), std::move(own)));
  for (const auto& option : options) option(*client);
  if (client->retry_transport_) client->retry_transport_->SetLogger(*client->logger_);
  if (client->traced_transport_) client->traced_transport_->SetLogger(*client->logger_);
  if (client->base_->tls_verification_off()) {
    client->logger_->Warn("TLS certificate verification is off for http client %s", client->name_);
  }
  client->logger_->Debug("Http client is created with name: %s", client->name_);
  return client;
}

void Client::Stop() {
  // Outside the name registry's lock: the hook reaches the health manager and the registries.
  std::call_once(stat_stop_once_, [this] {
    if (stat_stop_) stat_stop_();
  });
  std::lock_guard lock(RegistryMutex());
  auto& used = UsedNames();
  // Only the holder frees a name: a second Stop must not free it from a later client that took
  // the same name.
  if (!registered_) return;
  registered_ = false;
  if (base_) base_->CloseIdleConnections();
  used.erase(name_);
  logger_->Debug("http client %s stopped", name_);
}

// ---- FanOut -------------------------------------------------------------------------------------

namespace {

constexpr size_t kFanOutMaxErrors = 5;

struct FanOutState {
  std::mutex mu;
  multierr::Error errors;
  std::vector<Request> requests;
  Do send;

  void Record(const Result<void>& sent) {
    if (sent) return;
    std::lock_guard lock(mu);
    if (errors.Len() < kFanOutMaxErrors) errors.Append(sent.error());
  }
};

}  // namespace

Result<void> FanOut(runtime::Logger& logger, const Do& send, std::vector<Request> requests,
                    int limit, std::string_view name) {
  auto start = std::chrono::steady_clock::now();
  auto state = std::make_shared<FanOutState>();
  state->requests = std::move(requests);
  state->send = send;
  size_t count = state->requests.size();
  auto pool = workerpool::Pool::NewWorkerPool(limit);
  if (!pool) return pool.error();
  for (size_t i = 0; i < count; ++i) {
    (*pool)->Execute([state, i] { state->Record(state->send(state->requests[i])); });
  }
  if (limit != -1) {
    (*pool)->Wait();
  } else {
    // Nobody waits for the sends: the pool is let go once they are done, off this thread.
    StartNamedTask("fanout-release", [p = std::shared_ptr<workerpool::Pool>(
                                          std::move(*pool))]() mutable {
      p.reset();
    }).Detach();
  }
  std::optional<Error> combined;
  size_t kept = 0;
  {
    std::lock_guard lock(state->mu);
    kept = state->errors.Len();
    combined = state->errors.ErrorOrNil();
  }
  if (logger.TraceOn()) {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logger.Trace("Fanout for %s with %d limit, %d requests and %d errors, took %.4f msec", name,
                 limit, count, kept, ms);
  }
  if (combined) return *combined;
  return Ok();
}

// ---- SendWithCaringResponseCode / ResponseToError ------------------------------------------

namespace {

// Bytes of an answer's body read at most: a larger answer is not read further.
constexpr size_t kMaxAnswerBytes = 1 << 20;

Result<std::string> ReadAnswer(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > kMaxAnswerBytes) {
      return Errorf("response body is larger than %d bytes", kMaxAnswerBytes);
    }
    out.append(buf, *n);
  }
}

}  // namespace

namespace {

// A refused answer's error, carrying the pause the answer's "Retry-After" asks for: whoever
// tries the send again later (a kept record's retry) does not come back sooner.
Error WithAnswersRetryAfter(Error err, const Response& response, WallTime now) {
  if (auto asked = RetryAfter(response, now)) return WithRetryAfter(std::move(err), *asked);
  return err;
}

// `answer`, when set, receives a 2xx answer's body (at most kMaxAnswerBytes).
Result<void> SendCaring(const Client& client, Request request, std::string_view name,
                        std::string* answer) {
  Clock& clock = request.ctx.clock();
  auto start = std::chrono::steady_clock::now();
  auto resp = client.base().Do(std::move(request));
  if (!resp) {
    const Error& err = resp.error();
    switch (KindOf(err)) {
      case TransportErrorKind::kNoSuchHost:
        return runtime::AsError(runtime::NewUserError(err.message(), "Unknown endpoint host"));
      case TransportErrorKind::kUnknownAuthority:
        return runtime::AsError(
            runtime::NewUserError(err.message(), "TLS Verify needs to be false"));
      case TransportErrorKind::kCertificate:
        return runtime::AsError(runtime::NewUserError(err.message(), "TLS Certificate Error"));
      default:
        return err;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  struct CloseOnExit {
    Body& body;
    ~CloseOnExit() { (void)body.Close(); }
  } closer{*resp->body};
  runtime::Logger& logger = client.logger();
  int status = resp->status_code;
  if (status >= 200 && status <= 299) {
    if (logger.TraceOn()) logger.Trace("%s returned status code: %v, in %v ms.", name, status, ms);
    if (answer != nullptr) {
      auto body = ReadAnswer(*resp->body);
      if (!body) return Errorf("%s response body read failed err: %v", name, body.error());
      *answer = std::move(*body);
    }
    return Ok();
  }
  auto body = ReadAnswer(*resp->body);
  if (!body) return Errorf("%s response body read failed err: %v", name, body.error());
  if (logger.TraceOn()) {
    logger.Trace("%s status code: %d - response body: %s in %v ms.", name, status, *body, ms);
  }
  if (!body->empty()) {
    return WithAnswersRetryAfter(
        runtime::AsError(runtime::NewUserError(
            Sprintf("%s returned unexpected status code: %v response: %s", name, status, *body),
            *body)),
        *resp, clock.Now());
  }
  return WithAnswersRetryAfter(Errorf("%s returned unexpected status code: %v", name, status),
                               *resp, clock.Now());
}

}  // namespace

Result<void> SendWithCaringResponseCode(const Client& client, Request request,
                                        std::string_view name) {
  return SendCaring(client, std::move(request), name, nullptr);
}

Result<std::string> SendReadingAnswer(const Client& client, Request request,
                                      std::string_view name) {
  std::string answer;
  if (auto sent = SendCaring(client, std::move(request), name, &answer); !sent) {
    return std::unexpected(sent.error());
  }
  return answer;
}

std::optional<Error> ResponseToError(std::string_view url, Response* response, Clock& clock) {
  if (response == nullptr || (response->status_code >= 200 && response->status_code <= 299)) {
    return std::nullopt;
  }
  // The dump begins with the status line, so the text names the status after the URL.
  auto dump = DumpResponse(*response, true);
  if (!dump) {
    return WithAnswersRetryAfter(Errorf("url: %s\nerr: %v", url, dump.error()), *response,
                                 clock.Now());
  }
  return WithAnswersRetryAfter(Errorf("url: %s\nresponse: %v", url, *dump), *response, clock.Now());
}

// ---- wire forms -------------------------------------------------------------------------------

Result<std::string> DumpRequestOut(Request& request, bool body) {
  std::string_view url = request.url;
  size_t se = url.find("://");
  std::string_view rest = se == std::string_view::npos ? url : url.substr(se + 3);
  size_t path_at = rest.find_first_of("/?");
  std::string host(rest.substr(0, path_at));
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.starts_with('?')) target = "/" + target;
  std::string method = request.method.empty() ? "GET" : request.method;

  std::string out = Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n", method, target,
                            request.header.Has("Host") ? request.header.Get("Host") : host);
  std::string content;
  if (request.body && body) {
    auto bytes = ReadAll(*request.body);
    if (!bytes) return bytes.error();
    (void)request.body->Close();
    content = std::move(*bytes);
    request.body = StringBody(content);
  }
  if (request.body && request.content_length > 0) {
    AppendF(out, "Content-Length: %d\r\n", request.content_length);
  } else if (request.body && request.content_length < 0) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  WriteHeaders(out, request.header, {"Host", "Content-Length", "Transfer-Encoding"});
  out += "\r\n";
  out += content;
  return out;
}

Result<std::string> DumpResponse(Response& response, bool body) {
  std::string status = response.status.empty() ? Sprintf("%d %s", response.status_code,
                                                         StatusText(response.status_code))
                                               : response.status;
  std::string proto = response.proto.starts_with("HTTP/2") ? "HTTP/1.1" : response.proto;
  std::string out = Sprintf("%s %s\r\n", proto, status);
  std::string content;
  if (body && response.body) {
    auto bytes = ReadAll(*response.body);
    if (!bytes) return bytes.error();
    (void)response.body->Close();
    content = std::move(*bytes);
    response.body = StringBody(content);
  }
  int64_t length = response.content_length >= 0
                       ? response.content_length
                       : (body ? static_cast<int64_t>(content.size()) : -1);
  if (length >= 0) {
    AppendF(out, "Content-Length: %d\r\n", length);
  } else if (!response.header.Has("Transfer-Encoding")) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  WriteHeaders(out, response.header, {"Content-Length"});
  out += "\r\n";
  out += content;
  return out;
}

// ---- ClientComponent ---------------------------------------------------------------------------

ClientComponent::ClientComponent(std::vector<std::string> name_parts,
                                 std::shared_ptr<HttpClient> base, std::vector<Option> options)
    : name_parts_(std::move(name_parts)), base_(std::move(base)), options_(std::move(options)) {}

std::string ClientComponent::Name() const {
  std::lock_guard lock(mu_);
  if (client_) return client_->Name();
  std::string name;
  for (const auto& part : name_parts_) name += (name.empty() ? "" : "/") + part;
  return name;
}

Result<void> ClientComponent::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (client_) return Ok();
  client_ = Client::NewClient(name_parts_, base_, options_);
  running_ = true;
  return Ok();
}

Result<void> ClientComponent::Stop(const Context&) {
  std::lock_guard lock(mu_);
  if (client_) client_->Stop();  // frees the name once
  running_ = false;
  return Ok();
}

fq::Health ClientComponent::Health() {
  std::lock_guard lock(mu_);
  fq::Health h = LifecycleHealth("http_client", running_);
  if (client_) h.Metrics.Set("name", Value(client_->Name()));
  return h;
}

std::shared_ptr<Client> ClientComponent::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace fq::net
