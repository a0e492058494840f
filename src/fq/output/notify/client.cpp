#include "fq/output/notify/client.h"

#include <mutex>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/noop.h"
#include "fq/net/base_client.h"

namespace fq::output::notify {
namespace {

std::shared_ptr<runtime::Logger> LoggerOr(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  return {&runtime::GetDefaultLogger(), [](runtime::Logger*) {}};
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What the shown form leaves out of the endpoint (its path and query), "" when nothing is.
std::string SecretPart(const std::string& endpoint, const std::string& shown) {
  if (!endpoint.starts_with(shown)) return {};
  std::string rest = endpoint.substr(shown.size());
  return rest.size() > 1 ? rest : std::string();
}

// The outermost layer: the layers below it (trace, statistics) see the shown address.
class MaskEndpoint final : public net::Transport {
 public:
  MaskEndpoint(std::shared_ptr<net::Transport> next, std::string endpoint, std::string shown)
      : next_(std::move(next)), endpoint_(std::move(endpoint)), shown_(std::move(shown)) {}
  Result<net::Response> RoundTrip(const net::Request& request) override {
    if (request.url != endpoint_) return next_->RoundTrip(request);
    net::Request masked = request;
    masked.url = shown_;
    return next_->RoundTrip(masked);
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<net::Transport> next_;
  std::string endpoint_;
  std::string shown_;
};

// The innermost layer: the connection gets the full address back, and what comes up names the
// endpoint by its shown form only.
class RestoreEndpoint final : public net::Transport {
 public:
  RestoreEndpoint(std::shared_ptr<net::Transport> next, std::string endpoint, std::string shown)
      : next_(std::move(next)),
        endpoint_(std::move(endpoint)),
        redacted_(net::RedactURL(endpoint_)),
        shown_(std::move(shown)) {}
  Result<net::Response> RoundTrip(const net::Request& request) override {
    Result<net::Response> out = [&] {
      if (request.url != shown_) return next_->RoundTrip(request);
      net::Request full = request;
      full.url = endpoint_;
      return next_->RoundTrip(full);
    }();
    if (out) {
      out->request_url = shown_;
      return out;
    }
    std::string text = out.error().message();
    ReplaceAll(text, endpoint_, shown_);
    ReplaceAll(text, redacted_, shown_);
    return std::unexpected(
        Error(std::move(text))
            .WithDetail(std::make_shared<net::TransportErrorDetail>(net::KindOf(out.error()))));
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<net::Transport> next_;
  std::string endpoint_;
  std::string redacted_;
  std::string shown_;
};

net::Option Layer(std::string endpoint, std::string shown, bool outer) {
  return [endpoint = std::move(endpoint), shown = std::move(shown), outer](net::Client& client) {
    auto next = client.base().transport();
    if (outer) {
      client.base().set_transport(std::make_shared<MaskEndpoint>(next, endpoint, shown));
    } else {
      client.base().set_transport(std::make_shared<RestoreEndpoint>(next, endpoint, shown));
    }
  };
}

// Reads at most `limit` bytes of the answer.
std::string ReadCapped(net::Body& body, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    auto n = body.Read(std::span<char>(buf, std::min(sizeof(buf), limit - out.size())));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

struct NotifyClient::State {
  std::shared_ptr<runtime::Logger> logger;
  std::unique_ptr<metrics::StandaloneStatRuntime> stats;  // outlives the client's statistics layer
  mutable std::mutex mu;
  std::shared_ptr<net::Client> client;  // null once stopped
  std::string name;

  std::shared_ptr<net::Client> Client() const {
    std::lock_guard lock(mu);
    return client;
  }
};

std::shared_ptr<NotifyClient> NotifyClient::New(std::string_view kind, std::string endpoint,
                                                const ClientView& view) {
  std::shared_ptr<NotifyClient> c(new NotifyClient());
  c->endpoint_ = std::move(endpoint);
  c->shown_ = net::RedactURLToHost(c->endpoint_);
  c->state_ = std::make_shared<State>();
  c->state_->logger = LoggerOr(view.logger);
  c->state_->stats = std::make_unique<metrics::StandaloneStatRuntime>(
      view.tag, view.health_manager, c->state_->logger, view.clock);
  std::vector<net::Option> layers;
  layers.push_back(net::WithLogger(*c->state_->logger));
  layers.push_back(Layer(c->endpoint_, c->shown_, false));
  layers.push_back(metrics::WithStat(c->state_->stats->GetHealthManager(), *c->state_->stats));
  layers.push_back(net::WithTrace());
  layers.push_back(Layer(c->endpoint_, c->shown_, true));
  c->state_->client = net::Client::NewClient({std::string(kind), "notify"},
                                             net::DefaultClient(kNotifyTimeout), std::move(layers));
  c->state_->name = c->state_->client->Name();
  return c;
}

NotifyClient::~NotifyClient() { Stop(); }

const std::string& NotifyClient::Name() const { return state_->name; }

net::Request NotifyClient::NewPost(std::string body) const {
  net::Request request = net::NewRequest("POST", endpoint_, std::move(body));
  request.header.Set("Connection", "close");
  return request;
}

std::optional<Error> NotifyClient::Post(net::Request request) const {
  auto client = state_->Client();
  if (!client) return Errorf("web notifier http post error %v", "the notifier is stopped");
  auto response = client->Do(std::move(request));
  if (!response) return Errorf("web notifier http post error %v", response.error());
  std::string answer = ReadCapped(*response->body, kMaxAnswerBytes);
  (void)response->body->Close();
  if (response->status_code >= 200 && response->status_code <= 299) return std::nullopt;
  // A peer may echo the address it was called at.
  ReplaceAll(answer, endpoint_, shown_);
  if (const std::string path = SecretPart(endpoint_, shown_); !path.empty()) {
    ReplaceAll(answer, path, "[redacted]");
  }
  response->body = net::StringBody(std::move(answer));
  response->content_length = -1;
  auto err = net::ResponseToError(shown_, &*response);
  if (!err) return std::nullopt;
  return Errorf("web notifier http post server error %v", *err);
}

void NotifyClient::Stop() {
  if (!state_) return;
  std::shared_ptr<net::Client> client;
  {
    std::lock_guard lock(state_->mu);
    client = std::exchange(state_->client, nullptr);
  }
  if (client) client->Stop();
}

bool NotifyClient::Stopped() const { return state_->Client() == nullptr; }

std::string RewriteAdvancedContent(std::string_view content) {
  static const RegexPtr kPlainReference = Regex::MustCompile(R"(\{\{\s*\.(\w+)\s*\}\})");
  return kPlainReference->ReplaceAll(content, "{{js .$1 }}");
}

// ---- marks ----------------------------------------------------------------------------------

struct Marks::Impl {
  mutable std::mutex mu;
  std::unique_ptr<cache::ExpiringCache<std::string, bool>> cache;
};

Duration Marks::SweepInterval(Duration window) {
  return std::max<Duration>(window / 10, std::chrono::milliseconds(100));
}

Result<std::unique_ptr<Marks>> Marks::New(Duration window, Clock& clock) {
  auto cache = cache::ExpiringCache<std::string, bool>::NewCache(window, SweepInterval(window),
                                                                 nullptr, clock);
  if (!cache) return std::unexpected(cache.error());
  auto impl = std::make_unique<Impl>();
  impl->cache = std::move(*cache);
  return std::unique_ptr<Marks>(new Marks(std::move(impl)));
}

Marks::Marks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Marks::~Marks() { Stop(); }

bool Marks::Has(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->cache && impl_->cache->Get(key).has_value();
}

void Marks::Mark(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  if (impl_->cache) impl_->cache->Put(key, true);
}

void Marks::Mark(const std::string& key, Duration lifetime) {
  std::lock_guard lock(impl_->mu);
  if (impl_->cache) impl_->cache->PutWithExpire(key, true, lifetime);
}

void Marks::Stop() {
  std::unique_ptr<cache::ExpiringCache<std::string, bool>> cache;
  {
    std::lock_guard lock(impl_->mu);
    cache = std::move(impl_->cache);
  }
  if (cache) cache->Stop();
}

bool Marks::Stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cache == nullptr;
}

}  // namespace fq::output::notify
