// The pieces every alert notifier shares, in both pipeline generations: the named HTTP client of
// one endpoint, the post that turns its outcome into the notifier's errors, the rewrite of
// advanced content and the expiring marks behind the suppressors.
//
// Incoming-webhook addresses are credentials (the path is the secret), so the client shows its
// layers and its errors only the endpoint's scheme and host, and answers are read with a cap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/health.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"

namespace fq::output::notify {

// The whole exchange of one notification.
inline constexpr Duration kNotifyTimeout = std::chrono::seconds(5);
// The most of an answer that is read, and quoted in an error.
inline constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct ClientView {
  std::string tag;
  std::shared_ptr<model::HealthManager> health_manager;  // the do-nothing one when null
  std::shared_ptr<runtime::Logger> logger;               // the default logger when null
  Clock* clock = &SystemClock();
};

// The client "<kind>/notify" of one endpoint: 5 s for a whole exchange, the statistics layer
// reporting to the health manager and the trace layer. Layers, logs and errors see the endpoint
// as net::RedactURLToHost gives it; only the connection itself uses the full address.
class NotifyClient {
 public:
  static std::shared_ptr<NotifyClient> New(std::string_view kind, std::string endpoint,
                                           const ClientView& view);
  ~NotifyClient();
  NotifyClient(const NotifyClient&) = delete;
  NotifyClient& operator=(const NotifyClient&) = delete;

  const std::string& Name() const;
  const std::string& Endpoint() const { return endpoint_; }
  // The endpoint as text may show it.
  const std::string& ShownEndpoint() const { return shown_; }

  // Posts `body` to the endpoint with the connection closed afterwards. Nothing for a 2xx
  // answer; "web notifier http post error %v" when the exchange fails and "web notifier http
  // post server error %v" for any other status (the answer quoted up to kMaxAnswerBytes).
  // Fails at once after Stop.
  std::optional<Error> Post(net::Request request) const;

  // A POST to the endpoint with `body`, the connection to be closed after the exchange.
  net::Request NewPost(std::string body) const;

  // Frees the client's name and statistics; idempotent.
  void Stop();
  bool Stopped() const;

  struct State;

 private:
  NotifyClient() = default;
  std::string endpoint_;
  std::string shown_;
  std::shared_ptr<State> state_;
};

// Advanced content with every plain field reference ("{{ .Title }}") passed through "js", so
// that a value can stand inside a JSON string; other actions stay as written.
std::string RewriteAdvancedContent(std::string_view content);

// The key marks of one suppressor: present from Mark until the first sweep after its lifetime.
class Marks {
 public:
  // The sweep runs every window / 10, but at least every 100 ms.
  static Duration SweepInterval(Duration window);
  static Result<std::unique_ptr<Marks>> New(Duration window, Clock& clock);
  ~Marks();

  bool Has(const std::string& key) const;
  void Mark(const std::string& key);
  void Mark(const std::string& key, Duration lifetime);
  // Ends the sweeper; marks are no longer kept. Idempotent.
  void Stop();
  bool Stopped() const;

  struct Impl;

 private:
  explicit Marks(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::output::notify
