/*
 * Takes archives posted over HTTP and hands them to the persistence layer, inflating gzip on the
 * way. Admit holds the rules for letting a request in and runs twice: CheckHeaders applies it to
 * the request's head, and HandleConnection applies it again before saving, as the room or the
 * running state may have changed. Start and Stop flip the running flag that Admit looks at, and
 * the health hook is registered between them. Sizes and request counts are kept in counters and in
 * two per-host tables, which Health reports.
 */
#include "fq/archive/archiver/handler.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "fq/base/ascii.h"
#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/metrics/stats_server.h"

namespace fq::archive::archiver {

struct Handler::Counters {
  std::shared_ptr<metrics::Counter> recent_log_size;
  std::shared_ptr<metrics::Counter> request_count;
};

namespace {

constexpr std::string_view kOtherHosts = "other";

// Inflates gzip data piece by piece into the caller's buffer, so the whole inflated payload is not
// held here. It keeps a view of the input, which must outlive it.
class Gunzip final : public net::Body {
 public:
  explicit Gunzip(std::string_view in) : in_(in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(in_.size());
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
    // one.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<size_t> Read(std::span<char> out) override {
    // A constructor has no result to return, so a failed set-up shows at the first Read.
    if (!ok_) return Error("gzip: cannot start inflating");
    if (done_ || out.empty()) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    // The cap keeps the size within zlib's uInt; a larger buffer is filled in several reads.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    while (z_.avail_out > 0) {
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // A gzip stream may be several members end to end. Input left after a member's end starts
        // the next one, so two joined files inflate as one body; without input left, the body is
        // complete and later reads return 0.
        if (z_.avail_in == 0) {
          done_ = true;
          break;
        }
        inflateReset(&z_);  // the next member
        continue;
      }
      // zlib can make no progress and has no input left before the member's end: the data was cut
      // short. Reporting it keeps a truncated upload from passing for a complete one.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return Error("gzip: unexpected EOF");
      if (rc != Z_OK) return Errorf("gzip: %s", z_.msg != nullptr ? z_.msg : "invalid data");
    }
    return static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - out.data());
  }
  Result<void> Close() override { return {}; }

 private:
  std::string_view in_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

// Compares without leaving the position of the first difference in the time it takes.
bool SameToken(std::string_view a, std::string_view b) {
  // The length counts as a difference of its own, because missing bytes are compared as 0: "ab"
  // and "ab" followed by a zero byte would otherwise be equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

class HandlerHealthHook final : public model::Reporter {
 public:
  // A weak pointer, so that the health manager's hook does not keep the handler alive; once the
  // handler is gone the hook reports an empty Health.
  explicit HandlerHealthHook(std::weak_ptr<Handler> h) : h_(std::move(h)) {}
  model::Health Health() override {
    if (auto h = h_.lock()) return h->Health();
    return {};
  }

 private:
  std::weak_ptr<Handler> h_;
};

}  // namespace

// The body reads from the given view, so the caller must keep those bytes until it is done with
// the body.
std::shared_ptr<net::Body> GunzipBody(std::string_view compressed) {
  return std::make_shared<Gunzip>(compressed);
}

// name_ is formatted from the member integration_, as the parameter has been moved from by then;
// integration_ must therefore stay declared before name_.
Handler::Handler(const WriterView& rt, std::string integration,
                 std::shared_ptr<PersistenceLayer> layer, HandlerOptions options)
    : rt_(rt),
      integration_(std::move(integration)),
      name_(Sprintf("%s-archiver-handler", integration_)),
      layer_(std::move(layer)),
      options_(std::move(options)),
      counters_(std::make_unique<Counters>()) {}

std::shared_ptr<Handler> NewHandler(const WriterView& rt, std::string integration_name,
                                    std::shared_ptr<PersistenceLayer> layer,
                                    HandlerOptions options) {
  // Start and Register call weak_from_this(), which needs the handler to be owned by a shared_ptr.
  std::shared_ptr<Handler> h(
      new Handler(rt, std::move(integration_name), std::move(layer), std::move(options)));
  h->counters_->recent_log_size =
      BuildAgentCounter(rt, {"recent_log_size_10m", "count"}, metrics::kTenMinutes);
  h->counters_->request_count =
      BuildAgentCounter(rt, {"request_count_10m", "count"}, metrics::kTenMinutes);
  return h;
}

Result<void> Handler::Start(const Context&) {
  int32_t stopped = 0;
  // The exchange lets one caller through, so a repeated Start does not register the hook twice.
  if (!is_running_.compare_exchange_strong(stopped, 1)) return {};
  if (rt_.health_manager) {
    rt_.health_manager->Register(name_, std::make_shared<HandlerHealthHook>(weak_from_this()));
  }
  return {};
}

Result<void> Handler::Stop(const Context&) {
  int32_t running = 1;
  if (!is_running_.compare_exchange_strong(running, 0)) return {};
  if (counters_->recent_log_size) counters_->recent_log_size->Stop();
  if (counters_->request_count) counters_->request_count->Stop();
  if (rt_.health_manager) rt_.health_manager->Deregister(name_);
  return {};
}

void Handler::Register(net::HttpServer& server) {
  // The server's callbacks hold the handler weakly and may outlast it; requests arriving after
  // that get a 404.
  std::weak_ptr<Handler> weak = weak_from_this();
  server.Handle(
      "", "/" + integration_,
      [weak](const net::ServerRequest& req, net::ServerResponse& resp) {
        if (auto h = weak.lock()) {
          h->HandleConnection(req, resp);
        } else {
          resp.status = 404;
        }
      },
      [weak](const net::ServerRequest& head, net::ServerResponse& refusal) {
        // With the handler gone the head is let through, so that the main callback gives the 404.
        // A false means Admit has already filled in the refusal.
        auto h = weak.lock();
        return h == nullptr || h->CheckHeaders(head, refusal);
      });
}

void Handler::Fail(net::ServerResponse& response, int status, const std::string& text,
                   bool detailed) {
  metrics::exp::WriteErrorResponse(response, status, text, detailed ? std::string_view(text) : "");
  if (status == 500) rt_.logger->Error("%s", text);
}

// Returns the room for the upload, or nullopt once the response holds a refusal. A room of 0 still
// counts as admitted. The token is checked before the running state and the space, so a request
// without it is told neither.
std::optional<uint64_t> Handler::Admit(const net::ServerRequest& request,
                                       net::ServerResponse& response) {
  if (request.method != "POST") {
    response.header.Set("Allow", "POST");
    Fail(response, 405, Sprintf("method %s is not allowed, use POST", request.method), false);
    return std::nullopt;
  }
  const std::string auth = request.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The length must exceed the prefix, so "Bearer " with nothing after it is no token. The prefix
  // is matched with its exact case.
  const bool has_bearer = auth.size() > kBearer.size() && auth.starts_with(kBearer);
  // Without a configured token every request is refused.
  if (options_.token.empty() || !has_bearer ||
      !SameToken(std::string_view(auth).substr(kBearer.size()), options_.token)) {
    Fail(response, 401, "the request does not carry this archiver's token", false);
    return std::nullopt;
  }
  if (is_running_.load() == 0) {
    Fail(response, 406, "Cannot accept the request as the receiving end is not activated", false);
    return std::nullopt;
  }
  const std::string length_text = request.header.Get("Content-Length");
  if (length_text.empty()) {
    Fail(response, 500, "Empty \"Content-Length\" header, it should be a proper number", true);
    return std::nullopt;
  }
  const auto parsed = number::ParseInt(length_text);
  if (!parsed || *parsed < 0) {
    // A negative length is no length either: it is refused with the same answer.
    Fail(response, 500,
         Sprintf("\"Content-Length\" header's value is not a number, err: %v",
                 parsed ? Errorf("strconv.ParseInt: parsing %q: invalid syntax", length_text)
                        : parsed.Err("ParseInt", length_text)),
         true);
    return std::nullopt;
  }
  const int64_t length = *parsed;
  // This is the length as sent, which for a gzip body is the compressed size; the inflated size is
  // not known yet, so SaveEntry is given the room as well.
  auto space = layer_->HasSpace(length);
  if (!space) {
    Fail(response, 500,
         Sprintf("Failed to get if persistence mechanism has enough space, err: %v", space.error()),
         true);
    return std::nullopt;
  }
  if (!*space) {
    rt_.logger->Error("Cannot process this request as this end does not have enough space");
    const double secs = std::chrono::duration<double>(options_.entry_check_interval).count();
    // The wait suggested is one entry-check interval in whole seconds: 1500 ms is 1.5 and rounds
    // to 2.
    response.header.Set("Retry-After", Sprintf("%d", static_cast<int64_t>(std::round(secs))));
    Fail(response, 413, "Cannot process this request as this end does not have enough space",
         false);
    return std::nullopt;
  }
  auto room = layer_->Room();
  return room ? *room : 0;
}

bool Handler::CheckHeaders(const net::ServerRequest& head, net::ServerResponse& refusal) {
  return Admit(head, refusal).has_value();
}

void Handler::HandleConnection(const net::ServerRequest& request, net::ServerResponse& response) {
  auto room = Admit(request, response);
  if (!room) return;
  std::shared_ptr<net::Body> body;
  // The encoding's case does not matter. With any other value the body is passed on as it came.
  if (ascii::ToLower(request.header.Get("Content-Encoding")) == "gzip") {
    // Opened as a test alone, so that a payload the reader rejects is answered before anything is
    // saved; the result is dropped and GunzipBody does the inflating.
    if (auto opened = codec::GzipReader::Open(request.body); !opened) {
      Fail(response, 500,
           Sprintf("Failed to create gzip reader for the payload, err: %v", opened.error()), true);
      return;
    }
    body = GunzipBody(request.body);
  } else {
    body = net::StringBody(request.body);
  }
  auto written = layer_->SaveEntry(*body, *room);
  if (!written) {
    // Room can also run out while saving, after Admit has let the request in. That gets the same
    // 413 and Retry-After as a refusal up front instead of a 500.
    if (written.error().Find<NoRoomError>() != nullptr) {
      const double secs = std::chrono::duration<double>(options_.entry_check_interval).count();
      response.header.Set("Retry-After", Sprintf("%d", static_cast<int64_t>(std::round(secs))));
      Fail(response, 413, "Cannot process this request as this end does not have enough space",
           false);
      return;
    }
    Fail(response, 500,
         Sprintf("Failed to save entry for archiver request, err: %v", written.error()), true);
    return;
  }
  const std::string host = request.header.Get("X-FQ-Host");
  rt_.logger->Debug("Obtained a %s file with %s size from host: %s", "parquet",
                    Size(*written).HumanReadable(), host);
  if (counters_->recent_log_size) counters_->recent_log_size->Add(static_cast<double>(*written));
  if (counters_->request_count) counters_->request_count->Add(1);
  {
    std::unique_lock lock(metrics_mu_);
    // A bounded table: senders beyond the first thousand share one row.
    std::string key = host;
    // A host that already has a row keeps it when the table is full. The shared row comes on top,
    // so there are at most kMaxTrackedHosts + 1 rows. Both tables get the same keys, so checking
    // one is enough.
    if (!per_host_requests_.contains(key) && per_host_requests_.size() >= kMaxTrackedHosts) {
      key = std::string(kOtherHosts);
    }
    per_host_log_size_[key] += static_cast<double>(*written);
    per_host_requests_[key] += 1;
  }
  response.status = 200;
}

fq::Health Handler::Health() {
  fq::Health h;
  h.Status = is_running_.load() == 1 ? kHealthOK : kHealthNOK;
  h.Metrics["component"] = Value("archiver_handler");
  for (const auto& c : {counters_->recent_log_size, counters_->request_count}) {
    if (c) h.Metrics[c->Label()] = Value(c->Get());
  }
  // Shared, so health readers do not block one another, while HandleConnection takes the lock
  // exclusively to write. A host web1 appears as web1.log_size and web1.request_count.
  std::shared_lock lock(metrics_mu_);
  for (const auto& [host, v] : per_host_log_size_)
    h.Metrics[Sprintf("%s.log_size", host)] = Value(v);
  for (const auto& [host, v] : per_host_requests_) {
    h.Metrics[Sprintf("%s.request_count", host)] = Value(v);
  }
  return h;
}

}  // namespace fq::archive::archiver
