// The two pieces the graph's notify strategies share: the suppressor, which keeps an alert of one
// source and metric family from going out again within its window, and the web notifier, which
// posts one prepared request around it. Each strategy owns its own of both.
#pragma once

#include <memory>
#include <string>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/graph/outputs/notify/strategy.h"
#include "fq/item/typed.h"
#include "fq/model/enrichment.h"
#include "fq/model/notification.h"
#include "fq/net/http.h"
#include "fq/output/notify/client.h"

namespace fq::graph::outputs::notify {

// "<source name>|<metric name up to its first '.'>": http.latency.p95 and http.errors of one
// source share a key.
std::string SuppressionKey(const item::AlertItem& alert);

class Suppressor {
 public:
  // The global mode is refused; a window of 0 is 20 minutes.
  static Result<std::unique_ptr<Suppressor>> New(const NotifyStrategyView& view, Duration window,
                                                 model::SuppressionMode mode);
  Duration Window() const { return window_; }
  Duration SweepInterval() const { return output::notify::Marks::SweepInterval(window_); }
  void Suppress(const item::AlertItem& alert);
  bool WasSuppressed(const item::AlertItem& alert);
  // Idempotent.
  void Stop();

 private:
  Suppressor(const NotifyStrategyView& view, Duration window,
             std::unique_ptr<output::notify::Marks> marks)
      : logger_(view.logger), window_(window), marks_(std::move(marks)) {}
  std::shared_ptr<runtime::Logger> logger_;
  Duration window_;
  std::unique_ptr<output::notify::Marks> marks_;
};

class WebNotifier {
 public:
  WebNotifier(std::shared_ptr<output::notify::NotifyClient> client,
              std::unique_ptr<Suppressor> suppressor)
      : client_(std::move(client)), suppressor_(std::move(suppressor)) {}

  // Suppressed: nothing is sent. Otherwise the post; the alert is marked whatever its outcome.
  model::NotifyResult Notify(const item::AlertItem& alert, net::Request request);
  // Releases the client and the suppressor; a later notification fails without sending.
  Result<void> Stop(const Context& deadline);

  const output::notify::NotifyClient& Client() const { return *client_; }

 private:
  std::shared_ptr<output::notify::NotifyClient> client_;
  std::unique_ptr<Suppressor> suppressor_;
};

// The client "<kind>/notify" of a strategy's endpoint.
std::shared_ptr<output::notify::NotifyClient> NewStrategyClient(const NotifyStrategyView& view,
                                                                std::string_view kind,
                                                                std::string endpoint);

// The values the legacy templates see for an alert item.
model::TriggerCustomTemplateData TemplateData(const item::AlertItem& alert, Clock& clock);

}  // namespace fq::graph::outputs::notify
