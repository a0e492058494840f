// Keeps an alert of one rule from going out again within the suppression window. In the global
// mode it also asks the backend whether another agent raised a similar alert lately.
#pragma once

#include <memory>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/notification.h"
#include "fq/model/observation.h"
#include "fq/output/notify/client.h"
#include "fq/output/notify/view.h"

namespace fq::output::notify {

// How long the backend may take to answer the global query.
inline constexpr Duration kGlobalQueryTimeout = std::chrono::seconds(5);

// What a web notifier holds of its suppressor.
class AlertSuppressor {
 public:
  virtual ~AlertSuppressor() = default;
  virtual void Stop() = 0;
  virtual void Suppress(const model::ObservationAttributes& attributes) = 0;
  virtual bool WasSuppressed(const model::ObservationAttributes& attributes) = 0;
};

// Keyed by the rule (ObservationAttributes::RuleID): alerts whose names differ only after the
// first "." share a key.
class Suppressor final : public AlertSuppressor {
 public:
  // A window of 0 is 20 minutes.
  static Result<std::unique_ptr<Suppressor>> New(const IntegrationView& view, Duration window,
                                                 model::SuppressionMode mode);

  Duration Window() const { return window_; }
  model::SuppressionMode Mode() const { return mode_; }

  void Stop() override;
  void Suppress(const model::ObservationAttributes& attributes) override;
  bool WasSuppressed(const model::ObservationAttributes& attributes) override;

 private:
  Suppressor(const IntegrationView& view, Duration window, model::SuppressionMode mode,
             std::unique_ptr<Marks> marks);
  bool AskBackend(const model::ObservationAttributes& attributes, const std::string& key);

  IntegrationView view_;
  Duration window_;
  model::SuppressionMode mode_;
  std::unique_ptr<Marks> marks_;
};

}  // namespace fq::output::notify
